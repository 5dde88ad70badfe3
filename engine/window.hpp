// The index behind the fast windowed difference: a suffix array of the source
// zone and one of the target zone, built side by side once per call, from
// which the longest match of a unit's suffix in any unit's window is found.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "base/bytes.hpp"
#include "engine/backward_ranks.hpp"
#include "engine/bsdiff_scan.hpp"

namespace diffzop::engine {

// Per block of a suffix array, one extreme value, so that the nearest block
// on either side whose extreme passes a bound is found in O(log n): blocks are
// grouped, and a sparse table over the groups' extremes finds the group.
class BlockExtremes {
public:
    // is_max: the blocks keep maxima and a block passes when its value >= key;
    // otherwise minima, passing when the value < key.
    BlockExtremes(std::vector<std::int32_t> block_values, bool is_max);
    // Nearest block below b (above b) that passes key, or -1.
    std::int64_t left_hit(std::int64_t b, std::int64_t key) const;
    std::int64_t right_hit(std::int64_t b, std::int64_t key) const;

private:
    static constexpr std::int64_t kGroup = 64;
    bool passes(std::int32_t v, std::int64_t key) const { return is_max_ ? v >= key : v < key; }
    std::int64_t group_left(std::int64_t g, std::int64_t key) const;
    std::int64_t group_right(std::int64_t g, std::int64_t key) const;

    std::vector<std::int32_t> blocks_;
    std::vector<std::vector<std::int32_t>> levels_;  // levels_[k][i]: extreme of groups [i, i + 2^k)
    bool is_max_;
};

class WindowIndex {
public:
    static constexpr std::int64_t kBlock = 64;

    // The views must outlive the index. threads: how many may build it; the
    // index and every match it gives are the same for any count.
    WindowIndex(ByteView src, ByteView dst, unsigned threads = 1);
    WindowIndex(const WindowIndex&) = delete;
    WindowIndex& operator=(const WindowIndex&) = delete;

    // The bsdiff difference of dst[w, w + len) against its window:
    // dst[0, w) followed by src[w, lold). Safe to call from several threads.
    core::Difference diff_unit(std::int64_t w, std::int64_t len) const;

    // The longest match of dst[qpos, unit_end) in the window of the unit at w.
    core::Match longest_match(std::int64_t w, std::int64_t unit_end, std::int64_t qpos) const;

private:
    struct Built;
    class UnitRanks;
    static Built build(ByteView src, ByteView dst, unsigned threads);
    WindowIndex(ByteView src, ByteView dst, Built&& b);

    // src_rank, dst_rank: how many source and target suffixes are below the
    // query (dst[qpos, unit_end) and a little past it, see UnitRanks).
    core::Match match(std::int64_t w, std::int64_t unit_end, std::int64_t qpos, std::int64_t src_rank,
                      std::int64_t dst_rank) const;

    ByteView src_;
    ByteView dst_;
    std::int64_t lold_;
    IndexArray src_sa_;
    IndexArray dst_sa_;
    // The target's backward steps: dst_ranks_ itself, or with dst_isa_ built
    // when a unit first needs them (rarely: see UnitRanks).
    const BackwardRanks& dst_steps() const;

    IndexArray dst_isa_;                  // where each target suffix sorts among them; empty for large zones
    BackwardRanks src_ranks_;             // where a target string sorts among the source suffixes
    BackwardRanks dst_ranks_;             // and among the target suffixes; with dst_isa_ by search only
    mutable std::optional<BackwardRanks> dst_steps_;
    mutable std::once_flag dst_steps_built_;
    BlockExtremes src_max_;               // largest source position in each block of src_sa_
    BlockExtremes dst_min_;               // smallest target position in each block of dst_sa_
};

}  // namespace diffzop::engine
