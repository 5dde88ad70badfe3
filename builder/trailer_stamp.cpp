/*
 * Parses number words given as text and appends a freshly built 64-byte trailer to an image,
 * leaving the image bytes as they were.
 */
#include "builder/trailer_stamp.hpp"

#include <cerrno>
#include <cstdlib>

namespace diffzop {

bool parse_stamp_word(const std::string& text, std::uint32_t& out) {
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    // A bare "0x" is too short to count as hex, so it is parsed as decimal and refused at the x.
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* start = text.c_str() + (hex ? 2 : 0);
    // strtoull takes a sign itself, so "0x-1" has to be stopped here.
    if (*start == '\0' || *start == '-' || *start == '+' || *start == ' ') return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(start, &end, hex ? 16 : 10);
    if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
}

Bytes stamp_image(ByteView image, const StampWords& words) {
    Bytes trailer(64, 0);
    store_be32(trailer, STAMP_OFF_MAGIC, 0x76657861);  // "vexa"
    store_be32(trailer, STAMP_OFF_MAX_FLASH, words.flash_size);
    store_be32(trailer, STAMP_OFF_BUF_SIZE, words.buf_size);
    store_be32(trailer, STAMP_OFF_PART_NUM, words.part_num);
    store_be32(trailer, STAMP_OFF_BLOCK_SIZE, words.block_size);
    // Written last, so an extra word replaces a standard one at the same offset.
    for (const auto& [off, v] : words.extra) store_be32(trailer, off, v);
    Bytes out(image.begin(), image.end());
    append(out, trailer);
    return out;
}

}  // namespace diffzop
