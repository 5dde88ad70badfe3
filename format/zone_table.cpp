/*
 * Reads and writes the zone table's little-endian words at the positions zone_table.hpp computes.
 */
#include "format/zone_table.hpp"

namespace diffzop {

std::uint32_t read_zone_count(ByteView body) { return load_le32(body, static_cast<std::size_t>(ZONE_COUNT_POS)); }

// Zone 2 is read at 168 + 2 * 208 = 584; k is not compared with the zone count.
std::uint32_t read_zone_size(ByteView body, std::uint32_t k) {
    return load_le32(body, static_cast<std::size_t>(zone_entry_pos(k)));
}

void write_zone_size(std::span<std::uint8_t> head, std::uint32_t k, std::uint32_t size) {
    store_le32(head, static_cast<std::size_t>(zone_entry_pos(k)), size);
}

}  // namespace diffzop
