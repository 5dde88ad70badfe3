// Suffix array of a byte string (built by libdivsufsort) and the longest-match
// search over it that the difference scan uses.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "base/bytes.hpp"
#include "base/large_array.hpp"
#include "engine/bsdiff_scan.hpp"

namespace diffzop::core {

// The rest of common_prefix once 16 bytes agreed: 32 bytes a turn.
std::int64_t common_prefix_long(const std::uint8_t* a, const std::uint8_t* b, std::int64_t n, std::int64_t k);

// Length of the common prefix of a[0, n) and b[0, n), comparing from byte k on
// (the first k bytes are known to agree). Eight bytes at a time for the
// first sixteen, where most prefixes end; the long ones of near-copies go on
// out of line.
inline std::int64_t common_prefix(const std::uint8_t* a, const std::uint8_t* b, std::int64_t n, std::int64_t k = 0) {
    for (int t = 0; t < 2 && k + 8 <= n; ++t, k += 8) {
        std::uint64_t x, y;
        std::memcpy(&x, a + k, 8);
        std::memcpy(&y, b + k, 8);
        // Loads are little-endian on every target this builds for.
        if (x != y) return k + (__builtin_ctzll(x ^ y) >> 3);
    }
    if (k + 8 <= n) return common_prefix_long(a, b, n, k);
    while (k < n && a[k] == b[k]) ++k;
    return k;
}

// Suffix array of text in 32-bit entries; a text of 2^31 bytes or more raises
// ErrKind::too_large (no firmware image comes near it).
IndexArray build_suffix_array(ByteView text);

// The suffix array of one text plus a table of where each two-byte prefix
// starts in it, so a search begins inside the right bucket. The text must
// outlive the index.
class SuffixIndex {
public:
    explicit SuffixIndex(ByteView text);
    SuffixIndex(ByteView text, IndexArray sa);

    // The longest prefix of query that occurs in the text: where and how long.
    // An empty text or query gives {0, 0}.
    Match longest_match(ByteView query) const;

    const IndexArray& array() const { return sa_; }
    ByteView text() const { return text_; }

private:
    void build_buckets();
    Match search(const std::uint8_t* q, std::int64_t qn, std::int64_t lo, std::int64_t hi, std::int64_t known) const;

    ByteView text_;
    IndexArray sa_;
    // bucket_[k]: how many suffixes of two or more bytes have a two-byte
    // prefix below k (k = first * 256 + second); 65537 entries, none for a
    // text under 4 KiB.
    std::vector<std::int32_t> bucket_;
    // One bit per three-byte string that occurs in the text (texts of 64 KiB
    // or more): a query whose first three bytes never occur matches exactly
    // two bytes, found without a search. Unrelated data makes most queries so.
    std::vector<std::uint64_t> trigram_;
    // With the table: text position of the first suffix of each bucket, so the
    // answer of two bytes costs no access to the (large) array.
    std::vector<std::int32_t> first_pos_;
};

}  // namespace diffzop::core
