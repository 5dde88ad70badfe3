// SHA-256 of a whole byte string, as lower-case hex: the digest a result file
// gives for its patch, so a script can tell one patch from another. Written
// here rather than taken from a crypto library, which nothing else needs.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/bytes.hpp"

namespace diffzop {

std::array<std::uint8_t, 32> sha256(ByteView data);
std::string sha256_hex(ByteView data);

// The same digest from the portable code alone, whatever instructions the
// processor has, so a test can hold the two against each other.
std::array<std::uint8_t, 32> sha256_portable(ByteView data);

}  // namespace diffzop
