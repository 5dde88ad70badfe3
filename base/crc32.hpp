#pragma once
#include <cstdint>

#include "base/bytes.hpp"

namespace diffzop {
// Standard CRC-32 as zlib computes it, over a whole byte string.
std::uint32_t crc32(ByteView data);
}  // namespace diffzop
