// Builders of test images: a body, optional extend data, the 64-byte trailer
// and an optional tail, plus multi-zone bodies with their zone table.
#pragma once

#include <cstdint>
#include <vector>

#include "base/bytes.hpp"

namespace diffzop::testing {

// Trailer fields as an image tool writes them; everything big-endian.
struct TrailerFields {
    std::uint32_t magic = 0x76657861;  // "vexa"
    std::uint32_t max_flash = 0x100000;
    std::uint32_t ability = 0;
    std::uint32_t buf_size = 4096;
    std::uint32_t part_num = 0;
    std::uint32_t block_size = 4096;
    std::uint32_t up_bin_crc = 0;
    std::uint32_t attr0 = 0;
    std::uint32_t attr1 = 0;
    std::uint32_t attr2 = 0;
    std::uint32_t attr3 = 0;
    // Written as given; image() sets it from the extend data unless asked not to.
    std::uint32_t extend_len = 0;
};

Bytes encode_trailer(const TrailerFields& t);

struct ImageParts {
    Bytes body;
    Bytes extend;           // placed between body and trailer
    TrailerFields trailer;
    std::uint32_t tail_len = 0;  // bytes after the trailer (at least 4; its last 4 hold the length)
    bool keep_extend_len = false;  // write trailer.extend_len unchanged
};

// body + extend + trailer + tail.
Bytes image(const ImageParts& parts);
inline Bytes image(const Bytes& body, const TrailerFields& t) { return image(ImageParts{body, {}, t}); }

// A multi-zone body: a head region of block_size + 260 bytes (filled with
// filler, zone count at 96, zone k's size at 168 + 208k, little-endian) and
// then the zones back to back.
Bytes zone_body(std::uint32_t block_size, const std::vector<Bytes>& zones, std::uint64_t seed = 1);

// The zone sizes of a multi-zone output head (or body), read back.
std::vector<std::uint32_t> zone_sizes(ByteView head, std::uint32_t count);

}  // namespace diffzop::testing
