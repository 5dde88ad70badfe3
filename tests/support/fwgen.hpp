// Firmware-like test data: code-like words, string tables, 0xFF padding, and
// the kinds of edits a new release makes.
#pragma once

#include <cstdint>
#include <utility>

#include "base/bytes.hpp"

namespace diffzop::testing {

// Deterministic pseudo-random code-like image of n bytes.
Bytes make_firmware(std::size_t n, std::uint64_t seed);

// A new release of old: scattered word edits, an inserted block, a deleted
// block, a moved block; the same 0xFF tail padding.
Bytes edit_firmware(const Bytes& old, std::uint64_t seed);

std::pair<Bytes, Bytes> make_pair(std::size_t n, std::uint64_t seed);

Bytes random_bytes(std::size_t n, std::uint64_t seed);
// Changes about one byte in 4096 and a couple of short runs.
Bytes light_edit(const Bytes& data, std::uint64_t seed);

}  // namespace diffzop::testing
