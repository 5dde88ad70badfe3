// The bsdiff 4.0 scan loop, generic over how the old bytes are reached and how
// the longest match of a new suffix is found, so that the whole-image
// difference and the windowed difference share one matcher.
//
// Old:    std::int64_t size() const; std::uint8_t operator[](std::int64_t) const
//         (called only with 0 <= index < size())
// Finder: core::Match operator()(std::int64_t scan) — the longest match of
//         new_bytes[scan, end) in old (pos in old, exact length in old bytes).
//         A result that reaches past either end is clamped, so a Finder that
//         only approximates the longest match still gives a correct difference.
//
// The result's triples cover new_bytes from first to last (sum of x + y equals
// its size), diff holds sum x bytes, extra the sum y bytes in triple order, and
// every triple reads old only inside [0, old.size()).
//
// Work is bounded: every new byte is visited a constant number of times by the
// score, extension and overlap loops; the one place where the classic loop
// steps a single byte after an expensive search (a long match that is only
// slightly better than the running alignment, as in 0xFF padding or a repeated
// pattern) steps half the match instead, so long runs cost O(run) searches of
// O(run) each only logarithmically often.
#pragma once

#include <algorithm>
#include <cstdint>

#include "base/bytes.hpp"
#include "base/interrupt.hpp"
#include "engine/core.hpp"

namespace diffzop::core {

struct Match {
    std::int64_t pos = 0;
    std::int64_t len = 0;
};

namespace scan_tuning {
// A match must beat the running alignment by more than this many agreeing
// bytes to be worth a new triple.
inline constexpr std::int64_t kMinGain = 8;
// A rejected match at least this long advances the scan by half its length.
inline constexpr std::int64_t kLongMatch = 64;
// How many searches run between two interrupt checks.
inline constexpr std::int64_t kCheckEvery = 4096;
}  // namespace scan_tuning

template <class Old, class Finder>
Difference bsdiff_scan(const Old& old, ByteView new_bytes, Finder&& find) {
    using scan_tuning::kCheckEvery;
    using scan_tuning::kLongMatch;
    using scan_tuning::kMinGain;

    Difference d;
    const std::int64_t oldsize = static_cast<std::int64_t>(old.size());
    const std::int64_t newsize = static_cast<std::int64_t>(new_bytes.size());
    const std::uint8_t* nb = new_bytes.data();
    d.diff.reserve(static_cast<std::size_t>(newsize));

    // Does new[i] agree with old[o], o possibly outside old.
    auto agree = [&](std::int64_t i, std::int64_t o) { return o >= 0 && o < oldsize && old[o] == nb[i]; };

    std::int64_t scan = 0, len = 0, pos = 0;
    std::int64_t lastscan = 0, lastpos = 0, lastoffset = 0;
    std::int64_t searches = 0;

    while (scan < newsize) {
        std::int64_t oldscore = 0;
        scan += len;
        std::int64_t scsc = scan;
        while (scan < newsize) {
            if (++searches % kCheckEvery == 0) check_interrupt();
            Match m = find(scan);
            pos = std::clamp<std::int64_t>(m.pos, 0, oldsize);
            len = std::clamp<std::int64_t>(m.len, 0, std::min(newsize - scan, oldsize - pos));

            // oldscore: bytes of [scan, scsc) on which the running alignment agrees.
            for (; scsc < scan + len; ++scsc) {
                if (agree(scsc, scsc + lastoffset)) ++oldscore;
            }
            if ((len == oldscore && len != 0) || len > oldscore + kMinGain) break;

            const std::int64_t step = len >= kLongMatch ? len / 2 : 1;
            for (std::int64_t k = 0; k < step; ++k, ++scan) {
                if (agree(scan, scan + lastoffset)) --oldscore;
            }
        }

        if (len == oldscore && scan != newsize) continue;

        // Forward extension from the last match while at least half agrees.
        std::int64_t lenf = 0;
        {
            std::int64_t s = 0, best = 0;
            for (std::int64_t i = 0; lastscan + i < scan && lastpos + i < oldsize;) {
                if (old[lastpos + i] == nb[lastscan + i]) ++s;
                ++i;
                if (s * 2 - i > best * 2 - lenf) {
                    best = s;
                    lenf = i;
                }
            }
        }
        // Backward extension of the new match, the same rule.
        std::int64_t lenb = 0;
        if (scan < newsize) {
            std::int64_t s = 0, best = 0;
            for (std::int64_t i = 1; scan >= lastscan + i && pos >= i; ++i) {
                if (old[pos - i] == nb[scan - i]) ++s;
                if (s * 2 - i > best * 2 - lenb) {
                    best = s;
                    lenb = i;
                }
            }
        }
        // The two extensions overlap: split where the forward one stops paying.
        if (lastscan + lenf > scan - lenb) {
            const std::int64_t overlap = (lastscan + lenf) - (scan - lenb);
            std::int64_t s = 0, best = 0, lens = 0;
            for (std::int64_t i = 0; i < overlap; ++i) {
                if (nb[lastscan + lenf - overlap + i] == old[lastpos + lenf - overlap + i]) ++s;
                if (nb[scan - lenb + i] == old[pos - lenb + i]) --s;
                if (s > best) {
                    best = s;
                    lens = i + 1;
                }
            }
            lenf += lens - overlap;
            lenb -= lens;
        }

        for (std::int64_t i = 0; i < lenf; ++i) {
            d.diff.push_back(static_cast<std::uint8_t>(nb[lastscan + i] - old[lastpos + i]));
        }
        const std::int64_t extra_len = (scan - lenb) - (lastscan + lenf);
        d.extra.insert(d.extra.end(), nb + lastscan + lenf, nb + lastscan + lenf + extra_len);
        d.ctrl.push_back(Triple{lenf, extra_len, (pos - lenb) - (lastpos + lenf)});

        lastscan = scan - lenb;
        lastpos = pos - lenb;
        lastoffset = pos - scan;
    }
    return d;
}

}  // namespace diffzop::core
