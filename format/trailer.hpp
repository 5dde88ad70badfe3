// The 64-byte big-endian trailer an outside image tool appends to every
// firmware image, and its ability bits. Read by the image route and the chip
// routes, written by the trailer tool.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/bytes.hpp"

namespace diffzop {

inline constexpr std::uint32_t ABIL_ZIGBEE = 0x0004;
inline constexpr std::uint32_t ABIL_AB1 = 0x0008;
inline constexpr std::uint32_t ABIL_AB2 = 0x0010;
inline constexpr std::uint32_t ABIL_CRC_FLASH = 0x0020;
inline constexpr std::uint32_t ABIL_CRC_SIZE = 0x0040;
inline constexpr std::uint32_t ABIL_MATTER = 0x0080;
inline constexpr std::uint32_t ABIL_APP_OFFSET = 0x0100;
inline constexpr std::uint32_t ABIL_SPEED_UPDATE = 0x0200;
inline constexpr std::uint32_t ABIL_TEST_MODE = 0x0400;
inline constexpr std::uint32_t ABIL_EXTEND_HEAD = 0x0800;
inline constexpr std::uint32_t ABIL_COMPRESS_ONLY = 0x1000;

inline constexpr std::uint32_t MAGIC_VEXA = 0x76657861;  // "vexa"
inline constexpr std::uint32_t MAGIC_VEXB = 0x76657862;  // "vexb": cn route
inline constexpr std::uint32_t MAGIC_VEXC = 0x76657863;  // "vexc": NB-IoT route

inline constexpr std::size_t TRAILER_SIZE = 64;

// Word offsets; 4, 28 and 52-59 are neither read nor written (zero when stamped).
namespace trailer_off {
inline constexpr std::size_t magic = 0, max_flash = 8, ability = 12, buf_size = 16, part_num = 20,
                             block_size = 24, up_bin_crc = 32, attr0 = 36, attr1 = 40, attr2 = 44, attr3 = 48,
                             extend_len = 60;
}  // namespace trailer_off
static_assert(trailer_off::extend_len + 4 == TRAILER_SIZE, "extend_len is the trailer's last word");

struct ImageTrailer {
    std::uint32_t magic = 0;
    std::uint32_t max_flash = 0;
    std::uint32_t ability = 0;
    std::uint32_t buf_size = 0;
    std::uint32_t part_num = 0;
    std::uint32_t block_size = 0;
    std::uint32_t up_bin_crc = 0;  // the test parameter under ABIL_TEST_MODE
    std::uint32_t attr0 = 0;
    std::uint32_t attr1 = 0;
    std::uint32_t attr2 = 0;
    std::uint32_t attr3 = 0;
    std::uint32_t extend_len = 0;

    bool has_extend() const { return extend_len != 0 && extend_len != 0xFFFFFFFFu; }
};

// The field stored at a word offset; nullptr for a word that is no field.
std::uint32_t* trailer_word(ImageTrailer& t, std::size_t offset);

// Parses the 64 bytes at pos; pos + 64 must lie inside the image, else
// FormatError. The magic is not judged.
ImageTrailer read_trailer(ByteView image, std::int64_t pos);
std::array<std::uint8_t, TRAILER_SIZE> encode_trailer(const ImageTrailer& t);

}  // namespace diffzop
