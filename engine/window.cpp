#include "engine/window.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/errors.hpp"
#include "base/threads.hpp"
#include "engine/bsdiff_scan.hpp"
#include "engine/suffix.hpp"

namespace diffzop::engine {
namespace {

// The window of the unit at w: target bytes below w, source bytes from w on.
struct WindowOld {
    const std::uint8_t* dst;
    const std::uint8_t* src;
    std::int64_t w;
    std::int64_t n;
    std::int64_t size() const { return n; }
    std::uint8_t operator[](std::int64_t i) const { return i < w ? dst[i] : src[i]; }
};

}  // namespace

BlockExtremes::BlockExtremes(std::vector<std::int32_t> block_values, bool is_max)
    : blocks_(std::move(block_values)), is_max_(is_max) {
    const std::size_t groups = (blocks_.size() + kGroup - 1) / kGroup;
    std::vector<std::int32_t> base(groups);
    for (std::size_t g = 0; g < groups; ++g) {
        const auto first = blocks_.begin() + static_cast<std::ptrdiff_t>(g * kGroup);
        const auto last = blocks_.begin() + static_cast<std::ptrdiff_t>(std::min(blocks_.size(), (g + 1) * kGroup));
        base[g] = is_max_ ? *std::max_element(first, last) : *std::min_element(first, last);
    }
    levels_.push_back(std::move(base));
    for (std::size_t half = 1; half * 2 <= levels_[0].size(); half *= 2) {
        const auto& prev = levels_.back();
        std::vector<std::int32_t> next(prev.size() - half);
        for (std::size_t i = 0; i < next.size(); ++i)
            next[i] = is_max_ ? std::max(prev[i], prev[i + half]) : std::min(prev[i], prev[i + half]);
        levels_.push_back(std::move(next));
    }
}

// Gallops away from group g over runs of groups that do not pass (1, 2, 4,
// ... groups), then narrows the last run down: O(log distance), and the near
// groups, where most hits are, stay in cache.
std::int64_t BlockExtremes::group_left(std::int64_t g, std::int64_t key) const {
    const auto top = static_cast<std::int64_t>(levels_.size());
    std::int64_t pos = g;  // no hit in [pos, g)
    std::int64_t k = 0;
    while (k < top && pos - (std::int64_t{1} << k) >= 0 && !passes(levels_[k][pos - (std::int64_t{1} << k)], key)) {
        pos -= std::int64_t{1} << k;
        ++k;
    }
    // Any hit lies in [pos - 2^k, pos); skip the runs without one, longest first.
    for (--k; k >= 0; --k) {
        std::int64_t span = std::int64_t{1} << k;
        if (pos - span >= 0 && !passes(levels_[k][pos - span], key)) pos -= span;
    }
    return (pos >= 1 && passes(levels_[0][pos - 1], key)) ? pos - 1 : -1;
}

std::int64_t BlockExtremes::group_right(std::int64_t g, std::int64_t key) const {
    const auto top = static_cast<std::int64_t>(levels_.size());
    const auto ng = static_cast<std::int64_t>(levels_[0].size());
    std::int64_t pos = g + 1;  // no hit in (g, pos)
    std::int64_t k = 0;
    while (k < top && pos + (std::int64_t{1} << k) <= ng && !passes(levels_[k][pos], key)) {
        pos += std::int64_t{1} << k;
        ++k;
    }
    for (--k; k >= 0; --k) {
        std::int64_t span = std::int64_t{1} << k;
        if (pos + span <= ng && !passes(levels_[k][pos], key)) pos += span;
    }
    return (pos < ng && passes(levels_[0][pos], key)) ? pos : -1;
}

std::int64_t BlockExtremes::left_hit(std::int64_t b, std::int64_t key) const {
    const std::int64_t g = b / kGroup;
    for (std::int64_t j = b - 1; j >= g * kGroup; --j)
        if (passes(blocks_[static_cast<std::size_t>(j)], key)) return j;
    const std::int64_t hit = group_left(g, key);
    if (hit < 0) return -1;
    for (std::int64_t j = std::min<std::int64_t>(static_cast<std::int64_t>(blocks_.size()), (hit + 1) * kGroup) - 1;
         j >= hit * kGroup; --j)
        if (passes(blocks_[static_cast<std::size_t>(j)], key)) return j;
    return -1;
}

std::int64_t BlockExtremes::right_hit(std::int64_t b, std::int64_t key) const {
    const auto nb = static_cast<std::int64_t>(blocks_.size());
    const std::int64_t g = b / kGroup;
    for (std::int64_t j = b + 1; j < std::min(nb, (g + 1) * kGroup); ++j)
        if (passes(blocks_[static_cast<std::size_t>(j)], key)) return j;
    const std::int64_t hit = group_right(g, key);
    if (hit < 0) return -1;
    for (std::int64_t j = hit * kGroup; j < std::min(nb, (hit + 1) * kGroup); ++j)
        if (passes(blocks_[static_cast<std::size_t>(j)], key)) return j;
    return -1;
}

namespace {

// Per block of kBlock array entries, the largest (or smallest) position in it.
std::vector<std::int32_t> block_values(const IndexArray& sa, bool is_max) {
    constexpr auto kBlock = static_cast<std::size_t>(WindowIndex::kBlock);
    const std::size_t nb = std::max<std::size_t>((sa.size() + kBlock - 1) / kBlock, 1);
    std::vector<std::int32_t> v(nb, is_max ? -1 : std::numeric_limits<std::int32_t>::max());
    // One block at a time, each side in a loop of its own, so that the
    // compiler can take several entries a turn.
    auto each = [&](auto pick) {
        for (std::size_t b = 0; b < nb; ++b) {
            std::int32_t e = v[b];
            for (std::size_t r = b * kBlock, end = std::min(sa.size(), r + kBlock); r < end; ++r) e = pick(e, sa[r]);
            v[b] = e;
        }
    };
    if (is_max)
        each([](std::int32_t a, std::int32_t b) { return std::max(a, b); });
    else
        each([](std::int32_t a, std::int32_t b) { return std::min(a, b); });
    return v;
}

// The last allowed entry of a[low, high] (walking down) or the first (walking
// up), or -1: a position p is allowed when lo <= p < lo + span.
std::int64_t scan_allowed(const std::int32_t* a, std::int64_t low, std::int64_t high, std::uint32_t lo,
                          std::uint32_t span, bool left) {
    auto ok = [&](std::int64_t j) { return static_cast<std::uint32_t>(a[j]) - lo < span; };
    if (left) {
        for (std::int64_t j = high; j >= low; --j)
            if (ok(j)) return j;
    } else {
        for (std::int64_t j = low; j <= high; ++j)
            if (ok(j)) return j;
    }
    return -1;
}

// The first allowed entry of sa in the blocks past block b, walking down
// (left) or up: the block table finds the next block with one, so a far hit
// costs O(log n), not a walk.
[[gnu::noinline]] std::int64_t far_allowed(const IndexArray& sa, const BlockExtremes& table, std::int64_t key,
                                           std::uint32_t lo, std::uint32_t span, std::int64_t b, bool left) {
    constexpr std::int64_t kBlock = WindowIndex::kBlock;
    const auto n = static_cast<std::int64_t>(sa.size());
    const std::int64_t hit = left ? table.left_hit(b, key) : table.right_hit(b, key);
    if (hit < 0) return -1;
    // The table promised a hit; an empty block means none.
    return scan_allowed(sa.data(), hit * kBlock, std::min(n, (hit + 1) * kBlock) - 1, lo, span, left);
}

// The nearest allowed entries of sa on either side of `rank`: the last one
// below it and the first one from it on, or -1. Both walks start in the same
// block, so they are taken in one call.
std::pair<std::int64_t, std::int64_t> nearest(const IndexArray& sa, const BlockExtremes& table, std::int64_t key,
                                              std::uint32_t lo, std::uint32_t span, std::int64_t rank) {
    constexpr std::int64_t kBlock = WindowIndex::kBlock;
    const auto n = static_cast<std::int64_t>(sa.size());
    const std::int32_t* a = sa.data();
    std::int64_t left = -1, right = -1;
    if (rank > 0) {
        const std::int64_t start = rank - 1, b = start / kBlock;
        left = scan_allowed(a, b * kBlock, start, lo, span, true);
        if (left < 0) left = far_allowed(sa, table, key, lo, span, b, true);
    }
    if (rank < n) {
        const std::int64_t b = rank / kBlock;
        right = scan_allowed(a, rank, std::min(n, (b + 1) * kBlock) - 1, lo, span, false);
        if (right < 0) right = far_allowed(sa, table, key, lo, span, b, false);
    }
    return {left, right};
}

}  // namespace

// Zones up to this many bytes together also keep the target's inverse array:
// a target suffix's rank among the target suffixes is then one read instead
// of a table step a byte. Its 4 bytes a target byte, and the target's step
// tables when a unit needs them after all, stay within 8 x (source + target)
// + 64 MiB only this far (a generated pair of 7 + 7 MiB peaks at 161 MiB of
// its 176 without the tables).
constexpr std::size_t kInverseZones = std::size_t{12} << 20;

struct WindowIndex::Built {
    IndexArray src_sa, dst_sa, dst_isa;
    std::optional<BackwardRanks> src_ranks, dst_ranks;
    std::optional<BlockExtremes> src_max, dst_min;
};

WindowIndex::Built WindowIndex::build(ByteView src, ByteView dst, unsigned threads) {
    if (src.size() + dst.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw Error(ErrKind::too_large, "zones of " + std::to_string(src.size()) + " and " + std::to_string(dst.size()) +
                    " bytes are too large to index together");
    Built b;
    // The two sides are independent: the target's on a second thread when
    // there is one; the rank tables split over the threads there are.
    const unsigned half = std::max(1u, threads / 2);
    run_both(
        threads,
        [&] {
            b.src_sa = core::build_suffix_array(src);
            b.src_ranks.emplace(src, b.src_sa, half);
            b.src_max.emplace(block_values(b.src_sa, true), true);
        },
        [&] {
            b.dst_sa = core::build_suffix_array(dst);
            const bool inverse = src.size() + dst.size() <= kInverseZones;
            if (inverse) {
                b.dst_isa.resize(dst.size());
                for (std::size_t r = 0; r < dst.size(); ++r)
                    b.dst_isa[static_cast<std::size_t>(b.dst_sa[r])] = static_cast<std::int32_t>(r);
            }
            b.dst_ranks.emplace(dst, b.dst_sa, half, !inverse);
            b.dst_min.emplace(block_values(b.dst_sa, false), false);
        });
    return b;
}

WindowIndex::WindowIndex(ByteView src, ByteView dst, unsigned threads)
    : WindowIndex(src, dst, build(src, dst, threads)) {}

// The rank tables view the arrays' buffers, which the moves keep.
WindowIndex::WindowIndex(ByteView src, ByteView dst, Built&& b)
    : src_(src),
      dst_(dst),
      lold_(static_cast<std::int64_t>(src.size())),
      src_sa_(std::move(b.src_sa)),
      dst_sa_(std::move(b.dst_sa)),
      dst_isa_(std::move(b.dst_isa)),
      src_ranks_(std::move(*b.src_ranks)),
      dst_ranks_(std::move(*b.dst_ranks)),
      src_max_(std::move(*b.src_max)),
      dst_min_(std::move(*b.dst_min)) {}

const BackwardRanks& WindowIndex::dst_steps() const {
    if (dst_isa_.empty()) return dst_ranks_;
    std::call_once(dst_steps_built_, [&] { dst_steps_.emplace(dst_, dst_sa_); });
    return *dst_steps_;
}

// Where each suffix of one unit sorts among the source suffixes and among the
// target suffixes. The query is cut at the unit's end, but its ranks are taken
// with up to kTieReach target bytes past that end: of equally long matches,
// the neighbours in suffix order are then the ones that go on agreeing, so the
// next unit tends to keep the same alignment. A few queries are answered by
// search; once a unit asks for more, the rest come from one backward pass, a
// table step a byte on each side, the two walks side by side so that their
// memory waits overlap. Both ways give the same exact counts, so the matches
// do not depend on which answered.
class WindowIndex::UnitRanks {
public:
    struct Pair {
        std::int64_t src, dst;
    };

    UnitRanks(const WindowIndex& index, std::int64_t w, std::int64_t len)
        : index_(index), w_(w), len_(len), end_(reach_end(index, w + len)), inverse_(!index.dst_isa_.empty()) {}

    static std::int64_t reach_end(const WindowIndex& index, std::int64_t unit_end) {
        return std::min<std::int64_t>(static_cast<std::int64_t>(index.dst_.size()), unit_end + kTieReach);
    }

    static Pair search(const WindowIndex& index, ByteView query, std::int64_t* compared = nullptr) {
        return {index.src_ranks_.rank_of(query, compared), index.dst_ranks_.rank_of(query, compared)};
    }

    Pair at(std::int64_t scan) {
        if (scan >= lo_ && scan < hi_) {
            ++span_queries_;
            last_query_ = scan;
            prefetch_next(scan + 1);
            return {src_[idx(scan)], span_dst(scan)};
        }
        if (++searches_ <= kSearches && len_ - scan > kSearchCost) {
            if (!inverse_) return search(index_, tail(w_ + scan));
            const std::int64_t dst = inverse_rank(w_ + scan);
            return {index_.src_ranks_.rank_of(tail(w_ + scan)), dst >= 0 ? dst : index_.dst_ranks_.rank_of(tail(w_ + scan))};
        }
        // The ranks of one span, from scan up: a unit of many megabytes never
        // holds more than kSpan of them, and its next span starts with a search.
        // Spans start short, so a few queries around one change in a near-copy
        // do not pay steps for the whole rest of the unit. After a span asked
        // densely to its end the next one takes the rest at once (in a
        // near-copy a search, comparing long prefixes, costs more than many
        // steps); otherwise it is twice what the scan used of the last one.
        if (hi_ > lo_) {
            const bool dense = (span_queries_ + 1) * kSearchCost >= hi_ - lo_;
            const std::int64_t used = last_query_ - lo_ + 1;
            span_ = dense && used * 2 >= hi_ - lo_ ? kSpan : std::clamp(used * 2, kFirstSpan, kSpan);
        }
        span_queries_ = 0;
        last_query_ = scan;
        lo_ = scan;
        hi_ = std::min(len_, scan + span_);
        src_.resize(static_cast<std::size_t>(hi_ - lo_));
        dst_filled_ = !inverse_;
        if (inverse_) {
            fill_span<false>();
        } else {
            dst_.resize(static_cast<std::size_t>(hi_ - lo_));
            fill_span<true>();
        }
        return {src_[idx(scan)], span_dst(scan)};
    }

private:
    static constexpr std::int64_t kTieReach = std::int64_t{1} << 16;
    // Units that match whole ask a query or two: those are searched. A search
    // costs about as much as kSearchCost backward steps, often more, since
    // near-copies compare long prefixes.
    static constexpr std::int64_t kSearches = 2;
    static constexpr std::int64_t kSearchCost = 64;
    static constexpr std::int64_t kSpan = std::int64_t{1} << 16;
    static constexpr std::int64_t kFirstSpan = 128;
    static constexpr std::int64_t kChains = 4;
    static constexpr std::int64_t kSplitSpan = 2048;
    static constexpr std::int64_t kBytesPerStep = 16;

    std::size_t idx(std::int64_t pos) const { return static_cast<std::size_t>(pos - lo_); }

    // The rank of dst[pos, end_) among the target suffixes from the inverse
    // array, or -1 when it cannot tell. The whole suffix at pos sorts where
    // the array says; the query, cut at end_, sorts lower only by the
    // suffixes just below it that begin with all of the query, and the one
    // right below tells whether there are any (repeats of 64 KiB and more).
    std::int64_t inverse_rank(std::int64_t pos) const {
        const std::int64_t r = index_.dst_isa_[static_cast<std::size_t>(pos)];
        const auto ldst = static_cast<std::int64_t>(index_.dst_.size());
        if (end_ == ldst || r == 0) return r;
        const std::int64_t below = index_.dst_sa_[static_cast<std::size_t>(r - 1)];
        const std::int64_t m = end_ - pos;
        const std::uint8_t* d = index_.dst_.data();
        if (ldst - below < m || core::common_prefix(d + below, d + pos, m) < m) return r;
        return -1;
    }

    // A span's target ranks come from the inverse array; the first time it
    // cannot tell, the span takes its steps as without the array.
    std::int64_t span_dst(std::int64_t scan) {
        if (!dst_filled_) {
            const std::int64_t r = inverse_rank(w_ + scan);
            if (r >= 0) return r;
            dst_.resize(static_cast<std::size_t>(hi_ - lo_));
            fill_dst();
            dst_filled_ = true;
        }
        return dst_[idx(scan)];
    }

    // The ranks of [lo_, hi_): the source's and, with kBoth, the target's.
    // Each step waits on a table read that depends on the step before, so a
    // long span is cut into kChains pieces, each started by a search at its
    // top end and walked down side by side with the others, unless the span's
    // own search showed that searches here are dear (in a near-copy they
    // compare long prefixes).
    template <bool kBoth>
    void fill_span() {
        const std::uint8_t* d = index_.dst_.data() + w_;
        const BackwardRanks& bs = index_.src_ranks_;
        const BackwardRanks& bd = index_.dst_ranks_;
        std::int64_t compared = 0;
        auto top = [&](std::int64_t i) {
            const std::uint8_t c = d[i];
            if (w_ + i + 1 < end_) {
                if constexpr (kBoth) {
                    const Pair past = search(index_, tail(w_ + i + 1), &compared);
                    src_[idx(i)] = static_cast<std::int32_t>(bs.prepend(c, past.src));
                    dst_[idx(i)] = static_cast<std::int32_t>(bd.prepend(c, past.dst));
                } else {
                    src_[idx(i)] = static_cast<std::int32_t>(bs.prepend(c, bs.rank_of(tail(w_ + i + 1), &compared)));
                }
            } else {
                src_[idx(i)] = static_cast<std::int32_t>(bs.single(c));
                if constexpr (kBoth) dst_[idx(i)] = static_cast<std::int32_t>(bd.single(c));
            }
        };
        auto step = [&](std::int64_t i) {
            src_[idx(i)] = static_cast<std::int32_t>(bs.prepend(d[i], src_[idx(i + 1)]));
            if constexpr (kBoth) dst_[idx(i)] = static_cast<std::int32_t>(bd.prepend(d[i], dst_[idx(i + 1)]));
        };
        const std::int64_t n = hi_ - lo_;
        top(hi_ - 1);
        // A search costs about a step per kBytesPerStep bytes compared, plus
        // kSearchCost; the pieces pay for kChains - 1 more when they save a
        // quarter of the span's steps.
        const std::int64_t search_cost = compared / kBytesPerStep + kSearchCost;
        if (n < kSplitSpan || (kChains - 1) * search_cost * 4 > n) {
            for (std::int64_t i = hi_ - 2; i >= lo_; --i) step(i);
            return;
        }
        // Pieces of `piece` positions from lo_ up; the last one also takes the rest.
        const std::int64_t piece = n / kChains;
        for (std::int64_t c = 0; c + 1 < kChains; ++c) top(lo_ + (c + 1) * piece - 1);
        for (std::int64_t i = hi_ - 2; i >= lo_ + kChains * piece - 1; --i) step(i);
        for (std::int64_t k = piece - 2; k >= 0; --k)
            for (std::int64_t c = 0; c < kChains; ++c) step(lo_ + c * piece + k);
    }

    // The target's ranks of [lo_, hi_) by steps, in one walk.
    void fill_dst() {
        const std::uint8_t* d = index_.dst_.data() + w_;
        const BackwardRanks& bd = index_.dst_steps();
        const std::int64_t last = hi_ - 1;
        dst_[idx(last)] = static_cast<std::int32_t>(
            w_ + last + 1 < end_ ? bd.prepend(d[last], bd.rank_of(tail(w_ + last + 1))) : bd.single(d[last]));
        for (std::int64_t i = hi_ - 2; i >= lo_; --i)
            dst_[idx(i)] = static_cast<std::int32_t>(bd.prepend(d[i], dst_[idx(i + 1)]));
    }

    // Where a scan steps a byte at a time, the next query is the next
    // position: its neighbours' array entries are asked for while this one runs.
    void prefetch_next(std::int64_t pos) const {
        if (pos >= hi_) return;
        const std::int32_t rs = src_[idx(pos)];
        const std::int32_t rd =
            dst_filled_ ? dst_[idx(pos)] : index_.dst_isa_[static_cast<std::size_t>(w_ + pos)];
        if (rs < index_.lold_) __builtin_prefetch(index_.src_sa_.data() + rs);
        if (static_cast<std::size_t>(rd) < index_.dst_sa_.size()) __builtin_prefetch(index_.dst_sa_.data() + rd);
    }

    ByteView tail(std::int64_t from) const {
        return index_.dst_.subspan(static_cast<std::size_t>(from), static_cast<std::size_t>(end_ - from));
    }

    const WindowIndex& index_;
    std::int64_t w_, len_, end_;
    bool inverse_;                  // the index has the target's inverse array
    bool dst_filled_ = true;        // dst_ holds the span's target ranks
    std::int64_t lo_ = 0, hi_ = 0;  // the vectors hold the ranks of unit positions [lo_, hi_)
    std::int64_t searches_ = 0;
    std::int64_t span_ = kFirstSpan;  // the length of the next span
    std::int64_t span_queries_ = 0;   // queries the current span answered
    std::int64_t last_query_ = 0;     // the highest position asked of it
    std::vector<std::int32_t> src_, dst_;
};

core::Match WindowIndex::match(std::int64_t w, std::int64_t unit_end, std::int64_t qpos, std::int64_t src_rank,
                               std::int64_t dst_rank) const {
    const std::uint8_t* d = dst_.data();
    const std::uint8_t* s = src_.data();
    const std::int64_t qlen = unit_end - qpos;
    const bool use_src = w < lold_, use_dst = w > 0;
    // The query's neighbours in both arrays and then their bytes are read at
    // random: each group is asked for before any of it is used, so that the
    // memory waits overlap instead of following one another.
    const auto ldst = static_cast<std::int64_t>(dst_sa_.size());
    if (use_src) __builtin_prefetch(src_sa_.data() + std::min(src_rank, lold_ - 1));
    if (use_dst) __builtin_prefetch(dst_sa_.data() + std::min(dst_rank, ldst - 1));
    // In suffix order the longest allowed match on each side of the query is
    // its nearest allowed neighbour there; source suffixes below the query
    // rank before src_rank, the rest from it on. The query's own target
    // suffix ranks at dst_rank or above; it is never allowed (qpos >= w).
    std::int64_t x[4] = {-1, -1, -1, -1};  // source left, right; target left, right
    if (use_src) {
        const auto lo = static_cast<std::uint32_t>(w), span = static_cast<std::uint32_t>(lold_ - w);
        const auto [left, right] = nearest(src_sa_, src_max_, w, lo, span, src_rank);
        for (int dir = 0; dir < 2; ++dir) {
            const std::int64_t j = dir == 0 ? left : right;
            if (j >= 0) {
                x[dir] = src_sa_[static_cast<std::size_t>(j)];
                __builtin_prefetch(s + x[dir]);
            }
        }
    }
    if (use_dst) {
        const auto [left, right] = nearest(dst_sa_, dst_min_, w, 0, static_cast<std::uint32_t>(w), dst_rank);
        for (int dir = 0; dir < 2; ++dir) {
            const std::int64_t j = dir == 0 ? left : right;
            if (j >= 0) {
                x[2 + dir] = dst_sa_[static_cast<std::size_t>(j)];
                __builtin_prefetch(d + x[2 + dir]);
            }
        }
    }
    // The real length is measured on the window's own bytes, across the seam
    // at w where need be; of equal lengths the first in the order above wins.
    core::Match best;
    for (int k = 0; k < 2; ++k) {
        if (x[k] < 0) continue;
        const std::int64_t len = core::common_prefix(s + x[k], d + qpos, std::min(qlen, lold_ - x[k]));
        if (len > best.len) {
            best = core::Match{x[k], len};
            if (len == qlen) return best;  // nothing can be longer
        }
    }
    for (int k = 2; k < 4; ++k) {
        if (x[k] < 0) continue;
        const std::int64_t head = std::min(qlen, w - x[k]);
        std::int64_t len = core::common_prefix(d + x[k], d + qpos, head);
        if (len == w - x[k] && w < lold_ && len < qlen)
            len += core::common_prefix(s + w, d + qpos + len, std::min(qlen - len, lold_ - w));
        if (len > best.len) {
            best = core::Match{x[k], len};
            if (len == qlen) return best;
        }
    }
    return best;
}

core::Match WindowIndex::longest_match(std::int64_t w, std::int64_t unit_end, std::int64_t qpos) const {
    const std::int64_t end = UnitRanks::reach_end(*this, unit_end);
    const UnitRanks::Pair r =
        UnitRanks::search(*this, dst_.subspan(static_cast<std::size_t>(qpos), static_cast<std::size_t>(end - qpos)));
    return match(w, unit_end, qpos, r.src, r.dst);
}

core::Difference WindowIndex::diff_unit(std::int64_t w, std::int64_t len) const {
    WindowOld old{dst_.data(), src_.data(), w, std::max(w, lold_)};
    ByteView unit = dst_.subspan(static_cast<std::size_t>(w), static_cast<std::size_t>(len));
    UnitRanks ranks(*this, w, len);
    return core::bsdiff_scan(old, unit, [&](std::int64_t scan) {
        const UnitRanks::Pair r = ranks.at(scan);
        return match(w, w + len, w + scan, r.src, r.dst);
    });
}

}  // namespace diffzop::engine
