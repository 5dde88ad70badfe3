// The 64-byte little-endian tail header that ends an A/B patch after its
// part B; its check word is the CRC-32 of bytes 8-63.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/bytes.hpp"

namespace diffzop {

inline constexpr std::size_t TAIL_HEADER_SIZE = 64;

namespace tail_off {
// Offsets 16-63 are zero; the check covers offsets from check_from on.
inline constexpr std::size_t magic = 0, check = 4, platform_ability = 8, part_b_crc = 12, check_from = 8;
}  // namespace tail_off

struct TailHeader {
    std::uint32_t check = 0;
    std::uint32_t platform_ability = 0;  // bit 0: the budget counted check bytes
    std::uint32_t part_b_crc = 0;
};

// The header with its magic and its check computed; h.check is not used.
Bytes encode_tail_header(const TailHeader& h);
// The fields of 64 bytes that are a tail header (magic and check both right),
// otherwise nothing; a view of any other length is none.
std::optional<TailHeader> parse_tail_header(ByteView b);

}  // namespace diffzop
