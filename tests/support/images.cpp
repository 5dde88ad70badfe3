/*
 * Assembles synthetic images in memory. image() joins a body, extend data, the encoded trailer and
 * an optional tail; zone_body() makes a body that image() can take, and zone_sizes() reads its
 * size table back. Trailer and tail words are big-endian, the zone table little-endian.
 */
#include "tests/support/images.hpp"

#include <stdexcept>

#include "tests/support/fwgen.hpp"

namespace diffzop::testing {

Bytes encode_trailer(const TrailerFields& t) {
    Bytes out(64, 0);
    // Sixteen words fill the 64 bytes, so a word's place here fixes its offset: extend_len, the
    // last, lands at 60.
    const std::uint32_t words[] = {t.magic, 0, t.max_flash, t.ability, t.buf_size, t.part_num, t.block_size, 0,
                                   t.up_bin_crc, t.attr0, t.attr1, t.attr2, t.attr3, 0, 0, t.extend_len};
    for (std::size_t i = 0; i < 16; ++i) store_be32(out, 4 * i, words[i]);
    return out;
}

Bytes image(const ImageParts& p) {
    TrailerFields t = p.trailer;
    if (!p.keep_extend_len) t.extend_len = static_cast<std::uint32_t>(p.extend.size());
    Bytes out = p.body;
    append(out, p.extend);
    append(out, encode_trailer(t));
    if (p.tail_len) {
        if (p.tail_len < 4) throw std::invalid_argument("a tail holds at least its 4-byte length");
        // The length doubles as the seed, so equal tail lengths give equal filler.
        Bytes tail = random_bytes(p.tail_len, p.tail_len);
        store_be32(tail, tail.size() - 4, p.tail_len);
        append(out, tail);
    }
    return out;
}

Bytes zone_body(std::uint32_t block_size, const std::vector<Bytes>& zones, std::uint64_t seed) {
    Bytes head = random_bytes(block_size + 260, seed);
    // The last size word must fit: a 4096-byte block gives a 4356-byte head, enough for 21 zones
    // (4332 bytes) but not 22 (4540).
    if (!zones.empty() && 168 + 208 * (zones.size() - 1) + 4 > head.size()) throw std::invalid_argument("zone table does not fit the head");
    store_le32(head, 96, static_cast<std::uint32_t>(zones.size()));
    for (std::size_t k = 0; k < zones.size(); ++k)
        store_le32(head, 168 + 208 * k, static_cast<std::uint32_t>(zones[k].size()));
    for (const Bytes& z : zones) append(head, z);
    return head;
}

std::vector<std::uint32_t> zone_sizes(ByteView head, std::uint32_t count) {
    std::vector<std::uint32_t> out;
    for (std::uint32_t k = 0; k < count; ++k) out.push_back(load_le32(head, 168 + 208 * k));
    return out;
}

}  // namespace diffzop::testing
