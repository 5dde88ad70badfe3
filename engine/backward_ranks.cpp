#include "engine/backward_ranks.hpp"

#include <algorithm>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <stdexcept>
#include <string>

#include "base/errors.hpp"
#include "base/threads.hpp"

#include "engine/suffix.hpp"

namespace diffzop::engine {
namespace {

// How many of p[0, k) equal c, for k <= 256: 16 bytes at a time, each lane
// counting its matches (at most 16), summed at the end. The table is padded
// so that a whole last group can be read.
std::int64_t count_byte(const std::uint8_t* p, std::int64_t k, std::uint8_t c) {
#if defined(__SSE2__)
    const __m128i needle = _mm_set1_epi8(static_cast<char>(c));
    const __m128i zero = _mm_setzero_si128();
    __m128i acc = zero;
    std::int64_t i = 0;
    for (; i + 16 <= k; i += 16)
        acc = _mm_sub_epi8(acc, _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), needle));
    if (i < k) {
        const __m128i lane = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
        const __m128i keep = _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(k - i)), lane);
        const __m128i eq = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), needle);
        acc = _mm_sub_epi8(acc, _mm_and_si128(eq, keep));
    }
    const __m128i sums = _mm_sad_epu8(acc, zero);
    return _mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4);
#else
    std::int64_t n = 0;
    for (std::int64_t i = 0; i < k; ++i) n += p[i] == c;
    return n;
#endif
}

}  // namespace

BackwardRanks::BackwardRanks(ByteView text, std::span<const std::int32_t> sa, unsigned threads, bool steps)
    : text_(text), sa_(sa), n_(static_cast<std::int64_t>(text.size())) {
    if (sa.size() != text.size())
        throw Error(ErrKind::bad_value, "suffix array of " + std::to_string(sa.size()) + " entries for a text of " +
                    std::to_string(text.size()) + " bytes");
    if (n_ == 0 || !steps) return;
    last_ = text[static_cast<std::size_t>(n_ - 1)];

    std::array<std::int64_t, 256> hist{};
    for (std::uint8_t b : text) ++hist[b];
    std::int64_t below = 0;
    for (int c = 0; c < 256; ++c) {
        first_[static_cast<std::size_t>(c)] = below;
        below += hist[static_cast<std::size_t>(c)];
    }

    before_.resize(static_cast<std::size_t>(n_) + kPad);
    const std::int64_t nblocks = (n_ >> kBlockBits) + 1;
    const std::int64_t nsuper = (n_ >> kSuperBits) + 1;
    constexpr std::int64_t kBlocksPerSuper = std::int64_t{1} << (kSuperBits - kBlockBits);
    run_parts(nsuper, threads, [&](std::int64_t s) {
        const std::int64_t lo = s << kSuperBits, hi = std::min(n_, (s + 1) << kSuperBits);
        // Plain pointers: a byte store may alias anything, which would make
        // every turn reload the vectors' pointers.
        const std::int32_t* in = sa.data();
        const std::uint8_t* t = text.data();
        std::uint8_t* out = before_.data();
        for (std::int64_t r = lo; r < hi; ++r) {
            const std::int32_t p = in[r];
            out[r] = p > 0 ? t[p - 1] : 0;
            if (p == 0) start_rank_ = r;  // one part only; read after the join
        }
    });

    block_.assign(static_cast<std::size_t>(nblocks * 256), 0);
    std::vector<std::uint32_t> totals(static_cast<std::size_t>(nsuper * 256), 0);
    run_parts(nsuper, threads, [&](std::int64_t s) {
        std::array<std::uint32_t, 256> counts{};
        const std::int64_t b_end = std::min(nblocks, (s + 1) * kBlocksPerSuper);
        for (std::int64_t b = s * kBlocksPerSuper; b < b_end; ++b) {
            for (int c = 0; c < 256; ++c)
                block_[static_cast<std::size_t>(b * 256 + c)] = static_cast<std::uint16_t>(counts[static_cast<std::size_t>(c)]);
            const std::int64_t lo = b << kBlockBits, hi = std::min(n_, (b + 1) << kBlockBits);
            const std::uint8_t* bytes = before_.data();
            for (std::int64_t r = lo; r < hi; ++r) ++counts[bytes[r]];
        }
        std::copy(counts.begin(), counts.end(), totals.begin() + s * 256);
    });
    super_.assign(static_cast<std::size_t>(nsuper * 256), 0);
    for (std::int64_t s = 1; s < nsuper; ++s)
        for (int c = 0; c < 256; ++c)
            super_[static_cast<std::size_t>(s * 256 + c)] =
                super_[static_cast<std::size_t>((s - 1) * 256 + c)] + totals[static_cast<std::size_t>((s - 1) * 256 + c)];
}

std::int64_t BackwardRanks::occurrences(std::uint8_t c, std::int64_t r) const {
    if (r <= 0) return 0;
    const std::int64_t b = r >> kBlockBits;
    const std::int64_t in = r & ((std::int64_t{1} << kBlockBits) - 1);
    const std::uint8_t* p = before_.data() + (b << kBlockBits);
    auto at_block = [&](std::int64_t blk) {
        return static_cast<std::int64_t>(super_[static_cast<std::size_t>((blk >> (kSuperBits - kBlockBits)) * 256 + c)]) +
               block_[static_cast<std::size_t>(blk * 256 + c)];
    };
    constexpr std::int64_t kSize = std::int64_t{1} << kBlockBits;
    std::int64_t k;
    // Count from whichever end of the block is nearer.
    if (in > kSize / 2 && ((b + 1) << kBlockBits) <= n_)
        k = at_block(b + 1) - count_byte(p + in, kSize - in, c);
    else
        k = at_block(b) + count_byte(p, in, c);
    // The suffix at 0 follows no byte; its slot holds 0 and is not counted.
    if (c == 0 && start_rank_ < r) --k;
    return k;
}

std::int64_t BackwardRanks::rank_of(ByteView s, std::int64_t* compared) const {
    const std::uint8_t* t = text_.data();
    const std::uint8_t* q = s.data();
    const auto qn = static_cast<std::int64_t>(s.size());
    // Is the suffix at rank idx below s; lcp: how far they agree (from `from` on).
    auto below = [&](std::int64_t idx, std::int64_t from, std::int64_t& lcp) {
        const std::int64_t p = sa_[static_cast<std::size_t>(idx)];
        lcp = core::common_prefix(t + p, q, std::min(qn, n_ - p), from);
        if (compared) *compared += lcp - from + 1;
        if (lcp == qn) return false;         // s is a prefix of the suffix, or equals it
        if (lcp == n_ - p) return true;      // the suffix is a proper prefix of s
        return t[p + lcp] < q[lcp];
    };
    // Invariant: suffixes below lo are below s, those from hi on are not; llo
    // and lhi are how far s agrees with the suffixes at lo - 1 and hi.
    std::int64_t lo = 0, hi = n_, llo = 0, lhi = 0;
    while (lo < hi) {
        const std::int64_t mid = lo + (hi - lo) / 2;
        std::int64_t lcp = 0;
        if (below(mid, std::min(llo, lhi), lcp)) {
            lo = mid + 1;
            llo = lcp;
        } else {
            hi = mid;
            lhi = lcp;
        }
    }
    return lo;
}

}  // namespace diffzop::engine
