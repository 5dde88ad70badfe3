#include "engine/window.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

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

BlockExtremes::BlockExtremes(std::vector<std::int32_t> block_values, bool is_max) : is_max_(is_max) {
    levels_.push_back(std::move(block_values));
    for (std::size_t half = 1; half * 2 <= levels_[0].size(); half *= 2) {
        const auto& prev = levels_.back();
        std::vector<std::int32_t> next(prev.size() - half);
        for (std::size_t i = 0; i < next.size(); ++i)
            next[i] = is_max_ ? std::max(prev[i], prev[i + half]) : std::min(prev[i], prev[i + half]);
        levels_.push_back(std::move(next));
    }
}

// Gallops away from b over runs of blocks that do not pass (1, 2, 4, ...
// blocks), then narrows the last run down: O(log distance), and the near
// blocks, where most hits are, stay in cache.
std::int64_t BlockExtremes::left_hit(std::int64_t b, std::int64_t key) const {
    const auto top = static_cast<std::int64_t>(levels_.size());
    std::int64_t pos = b;  // no hit in [pos, b)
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

std::int64_t BlockExtremes::right_hit(std::int64_t b, std::int64_t key) const {
    const auto top = static_cast<std::int64_t>(levels_.size());
    const auto nb = static_cast<std::int64_t>(levels_[0].size());
    std::int64_t pos = b + 1;  // no hit in (b, pos)
    std::int64_t k = 0;
    while (k < top && pos + (std::int64_t{1} << k) <= nb && !passes(levels_[k][pos], key)) {
        pos += std::int64_t{1} << k;
        ++k;
    }
    for (--k; k >= 0; --k) {
        std::int64_t span = std::int64_t{1} << k;
        if (pos + span <= nb && !passes(levels_[k][pos], key)) pos += span;
    }
    return (pos < nb && passes(levels_[0][pos], key)) ? pos : -1;
}

struct WindowIndex::Built {
    std::vector<std::int32_t> sa, isa, src_max, dst_min;
};

WindowIndex::Built WindowIndex::build(ByteView src, ByteView dst) {
    const std::size_t n = src.size() + dst.size();
    if (n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw std::length_error("zones of " + std::to_string(src.size()) + " and " + std::to_string(dst.size()) +
                                " bytes are too large to index together");
    Built b;
    {
        Bytes text;
        text.reserve(n);
        text.insert(text.end(), src.begin(), src.end());
        text.insert(text.end(), dst.begin(), dst.end());
        b.sa = core::build_suffix_array(text);
    }
    // Queries start only in the target, so only target positions need a rank:
    // that keeps the source's 4 bytes a position out of the index.
    b.isa.resize(dst.size());
    const std::size_t nb = (n + WindowIndex::kBlock - 1) / WindowIndex::kBlock;
    const auto lold = static_cast<std::int32_t>(src.size());
    b.src_max.assign(std::max<std::size_t>(nb, 1), -1);
    b.dst_min.assign(std::max<std::size_t>(nb, 1), std::numeric_limits<std::int32_t>::max());
    for (std::size_t r = 0; r < n; ++r) {
        std::int32_t x = b.sa[r];
        std::size_t blk = r / WindowIndex::kBlock;
        if (x < lold) {
            b.src_max[blk] = std::max(b.src_max[blk], x);
        } else {
            b.dst_min[blk] = std::min(b.dst_min[blk], x);
            b.isa[static_cast<std::size_t>(x - lold)] = static_cast<std::int32_t>(r);
        }
    }
    return b;
}

WindowIndex::WindowIndex(ByteView src, ByteView dst)
    : WindowIndex(src, dst, build(src, dst)) {}

WindowIndex::WindowIndex(ByteView src, ByteView dst, Built&& b)
    : src_(src),
      dst_(dst),
      lold_(static_cast<std::int64_t>(src.size())),
      n_(static_cast<std::int64_t>(src.size() + dst.size())),
      sa_(std::move(b.sa)),
      isa_(std::move(b.isa)),
      src_max_(std::move(b.src_max), true),
      dst_min_(std::move(b.dst_min), false) {}

std::int64_t WindowIndex::nearest(std::int64_t r, bool left, bool source_side, std::int64_t w) const {
    const BlockExtremes& table = source_side ? src_max_ : dst_min_;
    const std::int64_t key = source_side ? w : lold_ + w;
    // Allowed positions form one interval [lo, lo + span) of src ++ dst.
    const auto lo = static_cast<std::uint32_t>(source_side ? w : lold_);
    const auto span = static_cast<std::uint32_t>(source_side ? lold_ - w : w);
    const std::int32_t* sa = sa_.data();
    auto ok = [&](std::int64_t j) { return static_cast<std::uint32_t>(sa[j]) - lo < span; };
    const std::int64_t b = r / kBlock;
    if (left) {
        for (std::int64_t j = r - 1; j >= b * kBlock; --j)
            if (ok(j)) return j;
        std::int64_t hit = table.left_hit(b, key);
        if (hit < 0) return -1;
        for (std::int64_t j = std::min(n_, (hit + 1) * kBlock) - 1; j >= hit * kBlock; --j)
            if (ok(j)) return j;
    } else {
        const std::int64_t end = std::min(n_, (b + 1) * kBlock);
        for (std::int64_t j = r + 1; j < end; ++j)
            if (ok(j)) return j;
        std::int64_t hit = table.right_hit(b, key);
        if (hit < 0) return -1;
        for (std::int64_t j = hit * kBlock; j < std::min(n_, (hit + 1) * kBlock); ++j)
            if (ok(j)) return j;
    }
    return -1;  // the tables promised a hit; an empty block means none
}

core::Match WindowIndex::longest_match(std::int64_t w, std::int64_t unit_end, std::int64_t qpos) const {
    const std::uint8_t* d = dst_.data();
    const std::uint8_t* s = src_.data();
    const std::int64_t qlen = unit_end - qpos;
    const std::int64_t r = isa_[static_cast<std::size_t>(qpos)];
    core::Match best;
    // In suffix order the longest allowed match on each side of the query is
    // its nearest allowed neighbour there; the real length is then measured on
    // the window's own bytes, across the seam at w where need be.
    for (int side = 0; side < 2; ++side) {
        const bool source_side = side == 0;
        if (source_side ? (w >= lold_) : (w == 0)) continue;
        for (int dir = 0; dir < 2; ++dir) {
            std::int64_t j = nearest(r, dir == 0, source_side, w);
            if (j < 0) continue;
            std::int64_t x = sa_[static_cast<std::size_t>(j)];
            std::int64_t len;
            if (source_side) {
                len = core::common_prefix(s + x, d + qpos, std::min(qlen, lold_ - x));
            } else {
                x -= lold_;
                std::int64_t head = std::min(qlen, w - x);
                len = core::common_prefix(d + x, d + qpos, head);
                if (len == w - x && w < lold_ && len < qlen)
                    len += core::common_prefix(s + w, d + qpos + len, std::min(qlen - len, lold_ - w));
            }
            if (len > best.len) {
                best = core::Match{x, len};
                if (len == qlen) return best;  // nothing can be longer
            }
        }
    }
    return best;
}

core::Difference WindowIndex::diff_unit(std::int64_t w, std::int64_t len) const {
    WindowOld old{dst_.data(), src_.data(), w, std::max(w, lold_)};
    ByteView unit = dst_.subspan(static_cast<std::size_t>(w), static_cast<std::size_t>(len));
    return core::bsdiff_scan(old, unit, [&](std::int64_t scan) { return longest_match(w, w + len, w + scan); });
}

}  // namespace diffzop::engine
