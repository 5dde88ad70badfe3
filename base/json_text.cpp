/*
 * Repairs byte text to valid UTF-8 and, on top of that, writes JSON string literals in pure ASCII.
 * json_quote first runs its input through body_text, and its own decoder relies on that: it reads
 * continuation bytes without bounds or shape checks. Malformed input does not fail, it turns into
 * U+FFFD.
 */
#include "base/json_text.hpp"

#include <cstdint>

namespace diffzop {

namespace {

void append_u_escape(std::string& out, std::uint32_t unit) {
    static const char* hex = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += hex[(unit >> shift) & 0xF];
}

}  // namespace

std::string body_text(ByteView b) {
    std::string out;
    out.reserve(b.size());
    std::size_t i = 0;
    while (i < b.size()) {
        std::uint8_t c = b[i];
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        // A sequence cut off by the end of the input is refused here, before its continuation
        // bytes are read.
        bool ok = len != 0 && i + len <= b.size();
        std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t j = 1; ok && j < len; ++j) {
            if ((b[i + j] & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (b[i + j] & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if (ok && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
                   (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)) {
            ok = false;
        }
        if (ok) {
            out.append(reinterpret_cast<const char*>(b.data() + i), len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // Only one byte is skipped, so good text right behind a bad lead byte survives: C3 28
            // gives U+FFFD and then "(".
            i += 1;
        }
    }
    return out;
}

std::string json_quote(std::string_view text) {
    // body_text leaves only valid UTF-8, so the decoding below needs no checks.
    std::string valid = body_text(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    std::string out = "\"";
    for (std::size_t i = 0; i < valid.size();) {
        auto c = static_cast<unsigned char>(valid[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                default:
                    // Everything outside space..tilde is escaped, DEL included.
                    if (c < 0x20 || c == 0x7F)
                        append_u_escape(out, c);
                    else
                        out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        std::size_t len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
        std::uint32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t j = 1; j < len; ++j) cp = (cp << 6) | (static_cast<unsigned char>(valid[i + j]) & 0x3F);
        if (cp >= 0x10000) {
            // Surrogate pair: U+1F600 leaves 0xF600, whose upper ten bits 0x3D give D83D and lower
            // ten 0x200 give DE00.
            cp -= 0x10000;
            append_u_escape(out, 0xD800 + (cp >> 10));
            append_u_escape(out, 0xDC00 + (cp & 0x3FF));
        } else {
            append_u_escape(out, cp);
        }
        i += len;
    }
    out += '"';
    return out;
}

}  // namespace diffzop
