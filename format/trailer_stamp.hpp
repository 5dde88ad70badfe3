// The 64-byte "vexa" trailer that format_up_bin appends to a raw image, shared
// by the tool and by the package checker, which rebuilds the stamped files.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "format/trailer.hpp"

namespace diffzop {

// Decimal or 0x-prefixed hexadecimal, at most 0xFFFFFFFF, no sign.
bool parse_stamp_word(const std::string& text, std::uint32_t& out);

struct StampWords {
    std::uint32_t flash_size = 0;
    std::uint32_t buf_size = 0;
    std::uint32_t part_num = 0;
    std::uint32_t block_size = 0;
    // Further words by trailer offset (each a field of ImageTrailer), written
    // last; every other word is 0.
    std::vector<std::pair<std::size_t, std::uint32_t>> extra;
};

// The image followed by its trailer, every field big-endian.
Bytes stamp_image(ByteView image, const StampWords& words);

}  // namespace diffzop
