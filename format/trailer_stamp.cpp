/*
 * Turns text into 32-bit trailer words and appends a trailer made of such words to a copy of an
 * image.
 */
#include "format/trailer_stamp.hpp"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "base/errors.hpp"

namespace diffzop {

bool parse_stamp_word(const std::string& text, std::uint32_t& out) {
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* start = text.c_str() + (hex ? 2 : 0);
    // strtoull accepts a leading sign itself, so "0x-1" has to be refused here, after the prefix
    // is skipped.
    if (*start == '\0' || *start == '-' || *start == '+' || *start == ' ') return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(start, &end, hex ? 16 : 10);
    // errno catches values beyond 64 bits, the comparison those beyond 32, and *end trailing text
    // such as "12k".
    if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
}

Bytes stamp_image(ByteView image, const StampWords& words) {
    ImageTrailer t;
    t.magic = MAGIC_VEXA;
    t.max_flash = words.flash_size;
    t.buf_size = words.buf_size;
    t.part_num = words.part_num;
    t.block_size = words.block_size;
    // Applied after the named words, so an entry here overrides them, and the later of two entries
    // for one offset wins.
    for (const auto& [off, v] : words.extra) {
        std::uint32_t* word = trailer_word(t, off);
        if (word == nullptr) throw Error(ErrKind::bad_value, "trailer offset " + std::to_string(off) + " is no field");
        *word = v;
    }
    Bytes out(image.begin(), image.end());
    append(out, encode_trailer(t));
    return out;
}

}  // namespace diffzop
