// The changed-block bitmap: byte 0 holds n (1 to 255), bytes 1 to n one bit
// per erase block, block k in bit k mod 8 (least significant first) of byte
// 1 + k div 8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/bytes.hpp"

namespace diffzop {

// The length byte leaves room for 255 bytes of bits.
inline constexpr std::size_t BITMAP_MAX_BYTES = 255;
inline constexpr std::int64_t BITMAP_MAX_BLOCKS = 8 * BITMAP_MAX_BYTES;
static_assert(BITMAP_MAX_BLOCKS == 2040);

inline constexpr std::size_t BITMAP_LEN_POS = 0;

// Where block k's bit lives; k lies in [0, BITMAP_MAX_BLOCKS).
constexpr std::size_t bitmap_byte(std::int64_t k) { return 1 + static_cast<std::size_t>(k / 8); }
constexpr std::uint8_t bitmap_mask(std::int64_t k) { return static_cast<std::uint8_t>(1u << (k % 8)); }

// The size of a bitmap of n bit bytes, its length byte included.
constexpr std::size_t bitmap_size(std::size_t n) { return n + 1; }

// Sets block k's bit; ErrKind::out_of_range when the bitmap has no byte for it.
void bitmap_mark(std::span<std::uint8_t> bitmap, std::int64_t k);
// Every marked block of a bitmap whose length byte has been checked, ascending.
std::vector<std::int64_t> bitmap_blocks(ByteView bitmap);

}  // namespace diffzop
