#include "format/zone_table.hpp"

#include <string>
#include <vector>

#include "base/errors.hpp"

namespace diffzop {

std::uint32_t read_zone_count(ByteView body) { return load_le32(body, static_cast<std::size_t>(ZONE_COUNT_POS)); }

// Zone 2 is read at 168 + 2 * 208 = 584; k is not compared with the zone count.
std::uint32_t read_zone_size(ByteView body, std::uint32_t k) {
    return load_le32(body, static_cast<std::size_t>(zone_entry_pos(k)));
}

void write_zone_size(std::span<std::uint8_t> head, std::uint32_t k, std::uint32_t size) {
    store_le32(head, static_cast<std::size_t>(zone_entry_pos(k)), size);
}

namespace {

std::string u64s(std::int64_t v) { return std::to_string(v); }

// The table's words are read only once the body is known to hold them, so
// the refusal names the side and the field.
void need_zone_word(ByteView body, std::int64_t pos, const char* side, const std::string& what) {
    if (pos < 0 || pos + ZONE_FIELD_LEN > static_cast<std::int64_t>(body.size())) {
        throw FormatError(std::string(side) + " body of " + u64s(static_cast<std::int64_t>(body.size())) +
                          " bytes is too short to hold " + what + " at offset " + u64s(pos));
    }
}

// Every zone of one side, checked to lie inside its body, so that no zone is
// built before a later one proves bad.
std::vector<ZoneSpan> read_zones(ByteView body, std::uint32_t count, std::int64_t head_len, const char* side) {
    std::vector<ZoneSpan> zones;
    std::int64_t start = head_len;
    const auto len = static_cast<std::int64_t>(body.size());
    for (std::uint32_t k = 0; k < count; ++k) {
        need_zone_word(body, zone_entry_pos(k), side, "the size field of zone " + std::to_string(k));
        const std::int64_t size = read_zone_size(body, k);
        if (start + size > len) {
            throw FormatError(std::string(side) + " zone " + std::to_string(k) + " of " + u64s(size) +
                              " bytes at offset " + u64s(start) + " runs past the end of its body of " + u64s(len) +
                              " bytes");
        }
        zones.push_back({start, size});
        start += size;
    }
    return zones;
}

}  // namespace

ZoneTable read_zone_table(ByteView src_body, ByteView dst_body, std::int64_t block_size) {
    ZoneTable t;
    need_zone_word(src_body, ZONE_COUNT_POS, "source", "the zone count");
    need_zone_word(dst_body, ZONE_COUNT_POS, "target", "the zone count");
    t.zone_num_src = read_zone_count(src_body);
    t.zone_num_dst = read_zone_count(dst_body);
    t.head_len = zone_head_len(block_size);
    if (!t.counts_usable()) return t;
    // The output head is the target's head region with its size fields
    // rewritten, so the target must hold the whole region and every entry
    // must lie inside it.
    if (t.head_len > static_cast<std::int64_t>(dst_body.size())) {
        throw FormatError("target body of " + u64s(static_cast<std::int64_t>(dst_body.size())) +
                          " bytes is shorter than its zone head region of " + u64s(t.head_len) + " bytes");
    }
    const std::int64_t last_entry_end = zone_table_end(t.zone_num_dst);
    if (last_entry_end > t.head_len) {
        throw FormatError("zone " + std::to_string(t.zone_num_dst - 1) + " entry ends at offset " +
                          u64s(last_entry_end) + ", outside the zone head region of " + u64s(t.head_len) +
                          " bytes (block_size " + u64s(block_size) + ")");
    }
    t.src = read_zones(src_body, t.zone_num_src, t.head_len, "source");
    t.dst = read_zones(dst_body, t.zone_num_dst, t.head_len, "target");
    return t;
}

}  // namespace diffzop
