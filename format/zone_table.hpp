// The zone table of a multi-zone image body and patch, little-endian: the
// zone count at offset 96, zone k's size at 168 + 208 k, inside a head region
// of block_size + 260 bytes. In a patch, the target's head region comes first
// with each size field holding the length of that zone's patch. Read by the
// image route (read_zone_table), the check and diffzop-verify.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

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

// The words themselves; a buffer too short for one raises ErrKind::out_of_range.
std::uint32_t read_zone_count(ByteView body);
std::uint32_t read_zone_size(ByteView body, std::uint32_t k);
void write_zone_size(std::span<std::uint8_t> head, std::uint32_t k, std::uint32_t size);

// The zone table of a multi-zone pair: zone k of a body is [start, start + size).
struct ZoneSpan {
    std::int64_t start = 0;
    std::int64_t size = 0;
};
struct ZoneTable {
    std::uint32_t zone_num_src = 0;
    std::uint32_t zone_num_dst = 0;
    std::int64_t head_len = 0;  // block_size + 260: the target head copied to the output
    std::vector<ZoneSpan> src, dst;  // empty unless the counts are usable

    bool counts_usable() const { return zone_num_src == zone_num_dst && zone_count_usable(zone_num_dst); }
};
// Reads both zone counts and, when they are usable, every zone entry. A body
// too short for its count, an entry outside the target's head region or its
// body, or a zone's data past the end of its body raises FormatError naming
// the side and the zone.
ZoneTable read_zone_table(ByteView src_body, ByteView dst_body, std::int64_t block_size);

}  // namespace diffzop
