// Where a string would sort among the suffixes of one text, found a byte at a
// time from its end: the rank of c·X follows from the rank of X with one table
// lookup, so the ranks of every suffix of a write unit cost one step a byte.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/bytes.hpp"
#include "base/large_array.hpp"

namespace diffzop::engine {

class BackwardRanks {
public:
    // sa: the suffix array of text (both must outlive the ranks). Built on up
    // to `threads` threads; the tables do not depend on how many. Without
    // steps no table is built and only rank_of may be asked.
    BackwardRanks(ByteView text, std::span<const std::int32_t> sa, unsigned threads = 1, bool steps = true);

    // How many suffixes of the text are below the one-byte string c.
    std::int64_t single(std::uint8_t c) const { return first_[c]; }
    // How many are below c·X, given r: how many are below X, X not empty.
    std::int64_t prepend(std::uint8_t c, std::int64_t r) const {
        return first_[c] + occurrences(c, r) + (c == last_ ? 1 : 0);
    }

    // The same count for a whole string, by binary search over the array;
    // compared, when given, grows by how many bytes the search compared.
    std::int64_t rank_of(ByteView s, std::int64_t* compared = nullptr) const;

private:
    static constexpr int kBlockBits = 9;    // a count table every 512 ranks: a byte a rank
    static constexpr int kSuperBits = 16;   // a full count every 65536 ranks
    static constexpr std::size_t kPad = 16;  // bytes after before_'s end that a count may read

    // How many suffixes among the first r (in array order) follow the byte c.
    std::int64_t occurrences(std::uint8_t c, std::int64_t r) const;

    ByteView text_;
    std::span<const std::int32_t> sa_;
    std::int64_t n_;
    int last_ = -1;                    // the text's last byte (it precedes the empty suffix); none when empty
    std::int64_t start_rank_ = 0;      // rank of the suffix at 0, which follows no byte
    std::array<std::int64_t, 256> first_{};
    LargeVector<std::uint8_t> before_;                     // the byte before each suffix, in array order
    std::vector<std::uint32_t> super_;  // [s][c]: c among before_[0, s << kSuperBits)
    LargeVector<std::uint16_t> block_; // [b][c]: c among before_ from b's superblock to b << kBlockBits
};

}  // namespace diffzop::engine
