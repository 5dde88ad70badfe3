/*
 * Turns values into text in the style of Python's str and repr, and puts texts into the {} places
 * of a message. A string on its own only has its control characters and stray bytes escaped, while
 * strings inside a map or list are also quoted, so the borders between items stay visible. Both
 * forms go through escaped, which keeps other valid UTF-8 as it is and shows a stray byte as \xNN.
 * Values of type double go through py_double.
 */
#include "base/pytext.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace diffzop {

std::string py_double(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    // Shortest digits that read back to the same double, then laid out the way
    // Python's repr does: plain notation for exponents -4..15, else d.ddde+XX.
    char buf[64];
    // 1234.5 comes out as 1.2345e+03, from which digits becomes 12345 and exp 3; the branches
    // below only place the point and add zeros or an exponent.
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    auto epos = sci.find('e');
    std::string mant = sci.substr(0, epos);
    int exp = std::atoi(sci.c_str() + epos + 1);
    // The sign is set apart and put back at the end, so negative zero, -0e+00 here, becomes -0.0.
    bool neg = !mant.empty() && mant[0] == '-';
    if (neg) mant.erase(0, 1);
    std::string digits;
    for (char c : mant)
        if (c != '.') digits += c;
    std::string out;
    if (exp >= -4 && exp < 16) {
        if (exp < 0) {
            // 0.00012 has digits 12 and exp -4: three zeros go between the point and the digits.
            out = "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
        } else if (static_cast<std::size_t>(exp) + 1 >= digits.size()) {
            // 100 has the single digit 1 and exp 2, so two zeros are added; the .0 marks it as a
            // double.
            out = digits + std::string(static_cast<std::size_t>(exp) + 1 - digits.size(), '0') + ".0";
        } else {
            out = digits.substr(0, static_cast<std::size_t>(exp) + 1) + "." +
                  digits.substr(static_cast<std::size_t>(exp) + 1);
        }
    } else {
        // 1e16 gives 1e+16 without a point, and 1.5e-7 gives 1.5e-07, as the exponent has at least
        // two digits.
        out = digits.substr(0, 1);
        // Appended piecewise: GCC 12 at -O3 reports a false -Wrestrict overlap
        // for `"." + std::string` here.
        if (digits.size() > 1) {
            out += '.';
            out.append(digits, 1);
        }
        char e[16];
        std::snprintf(e, sizeof e, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
        out += e;
    }
    return neg ? "-" + out : out;
}

namespace {

void append_hex_escape(std::string& out, unsigned v) {
    static const char* hex = "0123456789abcdef";
    out += "\\x";
    out += hex[(v >> 4) & 0xF];
    out += hex[v & 0xF];
}

// Length of the valid UTF-8 sequence at s[i], or 0 when there is none.
std::size_t utf8_length(std::string_view s, std::size_t i, std::uint32_t& cp) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // The length is checked before continuation bytes are read. On a return of 0 cp may hold a
    // partial value and must not be used.
    if (len == 0 || i + len > s.size()) return 0;
    cp = len == 1 ? c : len == 2 ? (c & 0x1Fu) : len == 3 ? (c & 0x0Fu) : (c & 0x07u);
    for (std::size_t j = 1; j < len; ++j) {
        auto b = static_cast<unsigned char>(s[i + j]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3Fu);
    }
    // Overlong forms, surrogates and values past U+10FFFF are no UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
        return 0;
    }
    return len;
}

std::string escaped(std::string_view s, bool quoted) {
    std::string out;
    out.reserve(s.size() + 2);
    if (quoted) out += '\'';
    for (std::size_t i = 0; i < s.size();) {
        std::uint32_t cp = 0;
        std::size_t len = utf8_length(s, i, cp);
        if (len == 0) {
            append_hex_escape(out, static_cast<unsigned char>(s[i]));
            ++i;
            continue;
        }
        if (cp == '\t') {
            out += "\\t";
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
            // Also the two-byte controls U+0080 to U+009F: C2 85 is shown as \x85, the same text
            // as a lone byte 85.
            append_hex_escape(out, cp);
        } else if (quoted && (cp == '\\' || cp == '\'')) {
            // Only the quoted form escapes these, so that a quote in the text cannot end it early:
            // it's becomes 'it\'s'.
            out += '\\';
            out += static_cast<char>(cp);
        } else {
            out.append(s.substr(i, len));
        }
        i += len;
    }
    if (quoted) out += '\'';
    return out;
}

}  // namespace

std::string escape_controls(std::string_view s) { return escaped(s, false); }

std::string py_quote(std::string_view s) { return escaped(s, true); }

namespace {
std::string scalar_repr(const PyScalar& v) {
    if (auto* s = std::get_if<std::string>(&v)) return py_quote(*s);
    if (auto* d = std::get_if<double>(&v)) return py_double(*d);
    return std::to_string(std::get<std::int64_t>(v));
}
}  // namespace

std::string to_text(const PyScalar& v) {
    if (auto* s = std::get_if<std::string>(&v)) return escape_controls(*s);
    return scalar_repr(v);
}

std::string to_text(const PyMap& m) {
    std::string out = "{";
    for (std::size_t i = 0; i < m.size(); ++i) {
        if (i) out += ", ";
        out += py_quote(m[i].first) + ": " + scalar_repr(m[i].second);
    }
    return out + "}";
}

std::string to_text(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += py_quote(items[i]);
    }
    return out + "]";
}

std::string to_text(const std::vector<std::int64_t>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(items[i]);
    }
    return out + "]";
}

std::string fill_placeholders(std::string_view msg, const std::vector<std::string>& values) {
    std::string out;
    out.reserve(msg.size() + 16 * values.size());
    std::size_t next = 0;
    for (std::size_t i = 0; i < msg.size(); ++i) {
        if (next < values.size() && msg[i] == '{' && i + 1 < msg.size() && msg[i + 1] == '}') {
            // Inserted values are not scanned again, so a {} inside one stays as it is. Spare
            // placeholders are kept and spare values dropped: "a {} b {}" with the single value 1
            // gives "a 1 b {}".
            out += values[next++];
            ++i;
        } else {
            out += msg[i];
        }
    }
    return out;
}

}  // namespace diffzop
