// The bsdiff 4.0 scan loop, generic over how the old bytes are reached and how
// the longest match of a new suffix is found, so that the whole-image
// difference and the windowed difference share one matcher.
//
// Old:    std::int64_t size() const; std::uint8_t operator[](std::int64_t) const
// Finder: core::Match operator()(std::int64_t scan) — the longest match of
//         new_bytes[scan, end) in old (pos in old, exact length in old bytes)
#pragma once

#include <cstdint>

#include "base/bytes.hpp"
#include "engine/core.hpp"

namespace diffzop::core {

struct Match {
    std::int64_t pos = 0;
    std::int64_t len = 0;
};

template <class Old, class Finder>
Difference bsdiff_scan(const Old& old, ByteView new_bytes, Finder&& find);

}  // namespace diffzop::core
