// The 144-byte little-endian ExtendHeader that may open a container's payload.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/bytes.hpp"

namespace diffzop {

inline constexpr std::size_t EXTEND_HEADER_SIZE = 144;

namespace extend_off {
// The bytes from reserved (20) to the end are zero.
inline constexpr std::size_t extend_type = 0, patch_bin_ability = 4, src_bin_len = 8, dst_bin_len = 12,
                             part_b_crc = 16, reserved = 20;
}  // namespace extend_off
static_assert(extend_off::part_b_crc + 4 == extend_off::reserved && extend_off::reserved < EXTEND_HEADER_SIZE);

struct ExtendHeader {
    std::uint32_t extend_type = 0;
    std::uint32_t patch_bin_ability = 0;  // ABIL_CRC_FLASH and ABIL_CRC_SIZE only
    std::uint32_t src_bin_len = 0;
    std::uint32_t dst_bin_len = 0;
    std::uint32_t part_b_crc = 0;
};

// The fields of the first 144 bytes, judged in nothing; FormatError when
// fewer are given.
ExtendHeader parse_extend_header(ByteView b);
Bytes encode_extend_header(const ExtendHeader& h);

}  // namespace diffzop
