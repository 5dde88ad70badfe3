// The 64-byte little-endian PatchHeader every patch container starts with,
// its bin types and mode bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/bytes.hpp"

namespace diffzop {

inline constexpr std::uint32_t PATCH_MAGIC = 0x004D4D4D;  // bytes "MMM\0"
// Four letters read big-endian; stored little-endian they appear reversed.
inline constexpr std::uint32_t bin_type_single = 0x53494E47;    // SING
inline constexpr std::uint32_t bin_type_compress = 0x4C5A4350;  // LZCP
inline constexpr std::uint32_t bin_type_ab_1 = 0x41425349;      // ABSI
inline constexpr std::uint32_t bin_type_ab_3 = 0x4C5A4352;      // LZCR
inline constexpr std::uint32_t bin_type_ab_2 = 0x41425238;      // ABR8
inline constexpr std::uint32_t bin_type_ab_4 = 0x4C5A4351;      // LZCQ

// The version this generator gives its patches: the header carries
// verSuppMinDiffNum, the log names all three.
struct VerCode {
    std::string verName = "V1.2.0";
    std::int64_t verNum = 3;
    std::int64_t verSuppMinDiffNum = 2;
};

inline constexpr std::size_t PATCH_HEADER_SIZE = 64;
// Added to the mode byte when a changed-block bitmap precedes the stream.
inline constexpr std::uint8_t MODE_BITMAP_ADD = 10;
// The mode byte of a container that carries a BSDIFF40 stream.
inline constexpr std::uint8_t MODE_DIFF_FILE = 20;

namespace header_off {
inline constexpr std::size_t magic = 0, bin_type = 4, src_crc = 8, dst_crc = 12, src_len = 16, dst_len = 20,
                             bin_offset = 24, reserved = 28, payload_len = 32, payload_crc = 36, step = 40,
                             buf_size = 44, mode = 48, file_index = 49, ver_supp_min_diff_num = 50, attr1 = 52,
                             attr2 = 56, extend_len = 60;
}  // namespace header_off
static_assert(header_off::extend_len + 4 == PATCH_HEADER_SIZE, "extend_len is the header's last word");

struct PatchHeader {
    std::uint32_t magic = PATCH_MAGIC;
    std::uint32_t bin_type = 0;
    std::uint32_t src_crc = 0;
    std::uint32_t dst_crc = 0;
    std::uint32_t src_len = 0;
    std::uint32_t dst_len = 0;
    std::uint32_t bin_offset = PATCH_HEADER_SIZE;
    std::uint32_t reserved = 0;  // offset 28, always written 0
    std::uint32_t payload_len = 0;
    std::uint32_t payload_crc = 0;
    std::uint32_t step = 0;
    std::uint32_t buf_size = 0;
    std::uint8_t mode = 0;
    std::uint8_t file_index = 0;
    std::uint16_t ver_supp_min_diff_num = 0;
    std::uint32_t attr1 = 0;
    std::uint32_t attr2 = 0;
    std::uint32_t extend_len = 0;
};

// The fields of the first 64 bytes, judged in nothing; FormatError when
// fewer than 64 bytes are given.
PatchHeader parse_patch_header(ByteView container);
std::array<std::uint8_t, PATCH_HEADER_SIZE> encode_patch_header(const PatchHeader& h);

}  // namespace diffzop
