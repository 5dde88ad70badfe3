#include "engine/suffix.hpp"

#include <divsufsort.h>

#include <algorithm>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "base/errors.hpp"

namespace diffzop::core {

std::int64_t common_prefix_long(const std::uint8_t* a, const std::uint8_t* b, std::int64_t n, std::int64_t k) {
#if defined(__SSE2__)
    for (; k + 32 <= n; k += 32) {
        const __m128i e0 = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + k)),
                                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + k)));
        const __m128i e1 = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + k + 16)),
                                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + k + 16)));
        if (_mm_movemask_epi8(_mm_and_si128(e0, e1)) != 0xFFFF) {
            // The lowest clear bit of a 16-bit mask: the first byte that differs.
            const unsigned m0 = static_cast<unsigned>(_mm_movemask_epi8(e0));
            if (m0 != 0xFFFF) return k + __builtin_ctz(~m0);
            return k + 16 + __builtin_ctz(~static_cast<unsigned>(_mm_movemask_epi8(e1)));
        }
    }
#endif
    for (; k + 8 <= n; k += 8) {
        std::uint64_t x, y;
        std::memcpy(&x, a + k, 8);
        std::memcpy(&y, b + k, 8);
        if (x != y) return k + (__builtin_ctzll(x ^ y) >> 3);
    }
    while (k < n && a[k] == b[k]) ++k;
    return k;
}

IndexArray build_suffix_array(ByteView text) {
    if (text.size() >= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw Error(ErrKind::too_large, "suffix array of " + std::to_string(text.size()) +
                    " bytes: texts of 2^31 bytes or more are not supported");
    }
    IndexArray sa(text.size());
    if (text.empty()) return sa;
    if (divsufsort(text.data(), sa.data(), static_cast<saidx_t>(text.size())) != 0) {
        throw Error(ErrKind::failed, "divsufsort failed on " + std::to_string(text.size()) + " bytes");
    }
    return sa;
}

SuffixIndex::SuffixIndex(ByteView text) : SuffixIndex(text, build_suffix_array(text)) {}

SuffixIndex::SuffixIndex(ByteView text, IndexArray sa) : text_(text), sa_(std::move(sa)) {
    if (sa_.size() != text_.size()) {
        throw Error(ErrKind::bad_value, "suffix array of " + std::to_string(sa_.size()) + " entries for a text of " +
                    std::to_string(text_.size()) + " bytes");
    }
    build_buckets();
}

void SuffixIndex::build_buckets() {
    const std::size_t n = text_.size();
    // Below this a plain binary search is cheaper than filling the table.
    if (n < 4096) return;
    bucket_.assign(65537, 0);
    for (std::size_t i = 0; i + 1 < n; ++i) ++bucket_[(text_[i] << 8 | text_[i + 1]) + 1];
    for (std::size_t k = 1; k < bucket_.size(); ++k) bucket_[k] += bucket_[k - 1];
    if (n >= (1u << 16)) {
        trigram_.assign(std::size_t{1} << 18, 0);
        for (std::size_t i = 0; i + 2 < n; ++i) {
            const std::uint32_t t = static_cast<std::uint32_t>(text_[i]) << 16 | text_[i + 1] << 8 | text_[i + 2];
            trigram_[t >> 6] |= std::uint64_t{1} << (t & 63);
        }
        first_pos_.assign(65536, 0);
        const std::int32_t shift_byte = text_[n - 1];
        for (std::size_t k = 0; k < 65536; ++k) {
            const std::int64_t lo = bucket_[k] + (shift_byte <= static_cast<std::int32_t>(k >> 8) ? 1 : 0);
            if (lo < static_cast<std::int64_t>(n)) first_pos_[k] = sa_[static_cast<std::size_t>(lo)];
        }
    }
}

Match SuffixIndex::longest_match(ByteView query) const {
    const std::int64_t n = static_cast<std::int64_t>(sa_.size());
    const std::int64_t qn = static_cast<std::int64_t>(query.size());
    if (n == 0 || qn == 0) return {};
    if (qn >= 2 && !bucket_.empty()) {
        const int first = query[0];
        const int key = first << 8 | query[1];
        // The one-byte suffix (the last text byte) sorts before every longer
        // suffix that starts with the same byte.
        const std::int64_t shift = text_[n - 1] <= first ? 1 : 0;
        const std::int64_t lo = bucket_[key] + shift;
        const std::int64_t hi = bucket_[key + 1] + shift;
        if (lo < hi) {
            if (qn >= 3 && !trigram_.empty()) {
                const std::uint32_t t = static_cast<std::uint32_t>(key) << 8 | query[2];
                if (!((trigram_[t >> 6] >> (t & 63)) & 1)) return {first_pos_[static_cast<std::size_t>(key)], 2};
            }
            return search(query.data(), qn, lo, hi - 1, 2);
        }
    }
    return search(query.data(), qn, 0, n - 1, 0);
}

// Binary search for the query's place among sa_[lo..hi], every suffix of which
// agrees with the query on its first `known` bytes. The longest match is one of
// the two suffixes beside that place; the common prefix with both bounds is
// tracked so each probe skips the bytes that all suffixes between them share.
Match SuffixIndex::search(const std::uint8_t* q, std::int64_t qn, std::int64_t lo, std::int64_t hi,
                          std::int64_t known) const {
    const std::uint8_t* t = text_.data();
    const std::int64_t n = static_cast<std::int64_t>(text_.size());
    auto lcp_at = [&](std::int64_t idx, std::int64_t from) {
        const std::int64_t p = sa_[idx];
        return common_prefix(q, t + p, std::min(qn, n - p), from);
    };
    // Is the query below the suffix at p, given they agree on k < qn bytes.
    auto below = [&](std::int64_t k, std::int64_t p) { return k < n - p && q[k] < t[p + k]; };

    std::int64_t llo = lcp_at(lo, known);
    if (llo == qn) return {sa_[lo], qn};
    if (below(llo, sa_[lo]) || lo == hi) return {sa_[lo], llo};
    std::int64_t lhi = lcp_at(hi, known);
    if (lhi == qn) return {sa_[hi], qn};
    if (!below(lhi, sa_[hi])) return {sa_[hi], lhi};

    while (hi - lo > 1) {
        const std::int64_t mid = lo + (hi - lo) / 2;
        const std::int64_t k = lcp_at(mid, std::min(llo, lhi));
        if (k == qn) return {sa_[mid], qn};
        if (below(k, sa_[mid])) {
            hi = mid;
            lhi = k;
        } else {
            lo = mid;
            llo = k;
        }
    }
    return llo >= lhi ? Match{sa_[lo], llo} : Match{sa_[hi], lhi};
}

}  // namespace diffzop::core
