// The index behind the fast windowed difference: one suffix array over the
// source zone followed by the target zone, built once per call, from which the
// longest match of a unit's suffix in any unit's window is found.
#pragma once

#include <cstdint>
#include <vector>

#include "base/bytes.hpp"
#include "engine/bsdiff_scan.hpp"

namespace diffzop::engine {

// Per block of the suffix array, one extreme value, with a sparse table on top
// so that the nearest block on either side whose extreme passes a bound is
// found in O(log n).
class BlockExtremes {
public:
    // is_max: the blocks keep maxima and a block passes when its value >= key;
    // otherwise minima, passing when the value < key.
    BlockExtremes(std::vector<std::int32_t> block_values, bool is_max);
    // Nearest block below b (above b) that passes key, or -1.
    std::int64_t left_hit(std::int64_t b, std::int64_t key) const;
    std::int64_t right_hit(std::int64_t b, std::int64_t key) const;

private:
    bool passes(std::int32_t v, std::int64_t key) const { return is_max_ ? v >= key : v < key; }
    std::vector<std::vector<std::int32_t>> levels_;  // levels_[k][i]: extreme of blocks [i, i + 2^k)
    bool is_max_;
};

class WindowIndex {
public:
    static constexpr std::int64_t kBlock = 64;

    // The views must outlive the index.
    WindowIndex(ByteView src, ByteView dst);

    // The bsdiff difference of dst[w, w + len) against its window:
    // dst[0, w) followed by src[w, lold). Safe to call from several threads.
    core::Difference diff_unit(std::int64_t w, std::int64_t len) const;

    core::Match longest_match(std::int64_t w, std::int64_t unit_end, std::int64_t qpos) const;

private:
    struct Built;
    static Built build(ByteView src, ByteView dst);
    WindowIndex(ByteView src, ByteView dst, Built&& b);
    std::int64_t nearest(std::int64_t r, bool left, bool source_side, std::int64_t w) const;

    ByteView src_;
    ByteView dst_;
    std::int64_t lold_;
    std::int64_t n_;
    std::vector<std::int32_t> sa_;   // over src ++ dst
    std::vector<std::int32_t> isa_;  // rank of every target position in the array
    BlockExtremes src_max_;          // largest source position in each block
    BlockExtremes dst_min_;          // smallest target position (as a position of src ++ dst)
};

}  // namespace diffzop::engine
