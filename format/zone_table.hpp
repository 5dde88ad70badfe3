// The zone table of a multi-zone image body and patch, little-endian: the
// zone count at offset 96, zone k's size at 168 + 208 k, inside a head region
// of block_size + 260 bytes. In a patch, the target's head region comes first
// with each size field holding the length of that zone's patch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes.hpp"

namespace diffzop {

inline constexpr std::int64_t ZONE_COUNT_POS = 96;
inline constexpr std::int64_t ZONE_ENTRY_FIRST = 168;
inline constexpr std::int64_t ZONE_ENTRY_LEN = 208;
inline constexpr std::int64_t ZONE_HEAD_EXTRA = 260;  // head region = block_size + 260
inline constexpr std::uint32_t ZONE_COUNT_MAX = 10;
inline constexpr std::int64_t ZONE_FIELD_LEN = 4;

constexpr std::int64_t zone_entry_pos(std::uint32_t k) { return ZONE_ENTRY_FIRST + ZONE_ENTRY_LEN * k; }
// Whether byte pos of a head region lies in the size field of one of the
// first count zones.
constexpr bool in_zone_size_field(std::int64_t pos, std::uint32_t count) {
    const std::int64_t in_entry = pos - ZONE_ENTRY_FIRST;
    return in_entry >= 0 && in_entry % ZONE_ENTRY_LEN < ZONE_FIELD_LEN && in_entry / ZONE_ENTRY_LEN < count;
}
// Where the table of count zones ends (count >= 1).
constexpr std::int64_t zone_table_end(std::uint32_t count) { return zone_entry_pos(count - 1) + ZONE_FIELD_LEN; }
constexpr std::int64_t zone_head_len(std::int64_t block_size) { return block_size + ZONE_HEAD_EXTRA; }
// 1 to 10 zones.
constexpr bool zone_count_usable(std::uint32_t count) { return count >= 1 && count <= ZONE_COUNT_MAX; }

// The words themselves; a buffer too short for one raises std::out_of_range.
std::uint32_t read_zone_count(ByteView body);
std::uint32_t read_zone_size(ByteView body, std::uint32_t k);
void write_zone_size(std::span<std::uint8_t> head, std::uint32_t k, std::uint32_t size);

}  // namespace diffzop
