// Build-then-apply round trips of the windowed difference, the fast index
// against brute force, and damaged bodies.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "engine/apply.hpp"
#include "engine/backward_ranks.hpp"
#include "engine/core.hpp"
#include "engine/suffix.hpp"
#include "engine/units.hpp"
#include "engine/window.hpp"
#include "tests/support/fwgen.hpp"
#include "tests/support/reference_window.hpp"

namespace diffzop::engine {
namespace {

// With units of 512 bytes, a 6000-byte target falls into eleven full units and a last one of 368,
// so even small inputs cross many seams. The two flags are the only fields the cutting cases vary;
// tests that need other sizes overwrite the fields after this call.
UnitGeometry geometry(bool crc_flash, bool app_offset) {
    UnitGeometry g;
    g.buf_size = 512;
    g.block_size = 1024;
    g.ignore.offest = 32;
    g.ignore.ignore_num = 2;
    g.crc_flash = crc_flash;
    g.app_offset = app_offset;
    g.app_start = 1000;  // R = 936
    return g;
}

Bytes fast_body(ByteView src, ByteView dst, const UnitGeometry& g) { return diff_units(src, dst, g); }

struct Cutting {
    const char* name;
    bool crc_flash, app_offset;
};
// The four rows are all combinations of the two flags, so a fault that needs both at once shows
// apart from one that either flag brings alone.
const Cutting kCuttings[] = {
    {"plain", false, false},
    {"check bytes", true, false},
    {"app offset", false, true},
    {"both", true, true},
};

struct Pair {
    const char* name;
    Bytes src, dst;
};

// The sources differ in how they repeat: firmware-like bytes, one long run, a 16-byte period, and
// random bytes where a long match has only one true place. Each target is an edit of its source,
// so both the matching and the leftover bytes get used.
std::vector<Pair> pairs() {
    std::vector<Pair> out;
    auto [s, d] = testing::make_pair(6000, 5);
    out.push_back({"firmware", s, d});
    Bytes ff(6000, 0xFF);
    Bytes ff_edit = ff;
    // Six single bytes change, at 100, 1097, 2094, 3091, 4088 and 5085. The cast keeps the low
    // eight bits, so 1097 stores 73; none of the six values is 0xFF, so each one does break the
    // run.
    for (std::size_t k = 100; k < ff_edit.size(); k += 997) ff_edit[k] = static_cast<std::uint8_t>(k);
    out.push_back({"0xFF padding", ff, ff_edit});
    Bytes pattern;
    for (int k = 0; k < 6000; ++k) pattern.push_back(static_cast<std::uint8_t>("0123456789abcdef"[k % 16]));
    // Dropping five bytes puts the target out of step with the 16-byte period, and the 40 zeros
    // put it out of step again, since 40 is not a multiple of 16. The target ends up 6035 bytes
    // long.
    Bytes shifted(pattern.begin() + 5, pattern.end());
    shifted.insert(shifted.begin() + 2000, 40, 0x00);
    out.push_back({"repeated pattern", pattern, shifted});
    Bytes rnd = testing::random_bytes(6000, 9);
    out.push_back({"random", rnd, testing::light_edit(rnd, 10)});
    return out;
}

TEST(RoundTrip, EveryCuttingCaseAndTargetSizeRebuildsFastAndReference) {
    // Each entry turns the edited target into one of another length, because the end of the target
    // and the end of the source are where the window changes shape. The empty target must also
    // give a body that applies and yields nothing.
    const std::vector<std::pair<const char*, std::function<Bytes(const Bytes&)>>> sizes = {
        {"as edited", [](const Bytes& d) { return d; }},
        {"longer than the source",
         [](const Bytes& d) {
             Bytes out = d;
             Bytes tail = testing::make_firmware(1700, 77);
             out.insert(out.end(), tail.begin(), tail.end());
             return out;
         }},
        {"shorter than one unit", [](const Bytes& d) { return Bytes(d.begin(), d.begin() + 300); }},
        {"exactly n units",
         [](const Bytes& d) {
             Bytes out = d;
             // The resize cuts a longer target or pads a shorter one, so the length is 4096 either
             // way: eight whole units and no short one at the end.
             out.resize(8 * 512, 0xFF);
             return out;
         }},
        {"empty", [](const Bytes&) { return Bytes{}; }},
    };
    for (const auto& pair : pairs()) {
        for (const Cutting& cut : kCuttings) {
            for (const auto& [sname, resize] : sizes) {
                SCOPED_TRACE(std::string(pair.name) + " / " + cut.name + " / " + sname);
                const UnitGeometry g = geometry(cut.crc_flash, cut.app_offset);
                const Bytes dst = resize(pair.dst);
                // The fast and the reference body are not compared with each other, since two
                // different matches may both be right. Each has only to rebuild the target, and
                // with the same geometry it was built with.
                EXPECT_EQ(apply_only_diff_inplace(pair.src, fast_body(pair.src, dst, g), g), dst);
                EXPECT_EQ(apply_only_diff_inplace(pair.src, testing::reference_only_diff_body(pair.src, dst, g), g),
                          dst);
            }
        }
    }
}

// A file that cannot be opened gives empty Bytes and no error, so the caller has to test for
// emptiness itself.
Bytes read_corpus(const std::string& pair, const char* name) {
    std::ifstream f(std::string(DIFFZOP_CORPUS_DIR) + "/" + pair + "/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

TEST(RoundTrip, RealFirmwarePairsWithFourKilobyteUnits) {
    for (const char* pair : {"rp2040-sigrok-pico", "zigbee-telink-tlsr825x-pvvx-mhoc401"}) {
        const Bytes src = read_corpus(pair, "old.bin"), dst = read_corpus(pair, "new.bin");
        // The skip leaves the whole test, not just this turn of the loop: without the first pair
        // the second is not tried, while a missing second pair still lets the first be checked.
        if (src.empty() || dst.empty()) GTEST_SKIP() << "no corpus pair " << pair;
        for (const Cutting& cut : kCuttings) {
            SCOPED_TRACE(std::string(pair) + " / " + cut.name);
            // The flags come from the cutting, while the three sizes below replace the small ones.
            // They must be set before the body is built, as building and applying read the same
            // geometry.
            UnitGeometry g = geometry(cut.crc_flash, cut.app_offset);
            g.buf_size = 4096;
            g.block_size = 4096;
            g.app_start = 69632;
            EXPECT_EQ(apply_only_diff_inplace(src, fast_body(src, dst, g), g), dst);
        }
    }
}

// With an empty source the first unit has nothing to match, and the second can only draw on the
// 512 target bytes before it. One-byte units then make every byte its own unit, with a seam after
// each.
TEST(RoundTrip, EmptySourceAndOneByteUnits) {
    UnitGeometry g = geometry(false, false);
    Bytes dst = testing::make_firmware(700, 3);
    EXPECT_EQ(apply_only_diff_inplace(Bytes{}, fast_body(Bytes{}, dst, g), g), dst);
    g.buf_size = 1;
    Bytes src = testing::make_firmware(64, 4);
    Bytes small(src.begin() + 3, src.end());
    EXPECT_EQ(apply_only_diff_inplace(src, fast_body(src, small, g), g), small);
    // More units than the workers may run ahead of the writer (4096).
    g.buf_size = 2;
    // A target of 9000 bytes makes 4500 units at two bytes each, which is over that limit.
    auto [s, d] = testing::make_pair(9000, 6);
    EXPECT_EQ(apply_only_diff_inplace(s, fast_body(s, d, g), g), d);
}

// Brute-force longest match of dst[q, end) in the window of the unit at w.
core::Match brute(const Bytes& src, const Bytes& dst, std::int64_t w, std::int64_t end, std::int64_t q) {
    // The window has one position space: below w it holds the target bytes already rebuilt, from w
    // on the source bytes not yet overwritten. Once w passes the end of the source only target
    // bytes remain, so its length is the larger of the two. With a 700-byte source, w = 300 gives
    // 300 target and 400 source bytes, and w = 750 gives 750 target bytes.
    const std::int64_t n = std::max<std::int64_t>(w, static_cast<std::int64_t>(src.size()));
    auto at = [&](std::int64_t i) { return i < w ? dst[i] : src[i]; };
    core::Match best;
    for (std::int64_t p = 0; p < n; ++p) {
        std::int64_t l = 0;
        while (q + l < end && p + l < n && at(p + l) == dst[q + l]) ++l;
        // The strict comparison keeps the lowest position among equally long matches. The index
        // may pick another one, so callers compare lengths and not positions.
        if (l > best.len) best = {p, l};
    }
    return best;
}

// Holds each answer of the index to two rules: the bytes it points at must really agree, and it
// may not claim more than the exhaustive search finds. Falling short is allowed, but counted.
TEST(WindowIndex, MatchesAreRealAndAsLongAsBruteForce) {
    // A small alphabet gives many long, competing matches.
    Bytes src = testing::random_bytes(700, 31), dst;
    for (auto& b : src) b %= 3;
    dst.assign(src.begin() + 50, src.end());
    // Adding one modulo three always gives a different value, so every 37th byte breaks the match
    // with the source, and the text stays within its three values.
    for (std::size_t k = 0; k < dst.size(); k += 37) dst[k] = static_cast<std::uint8_t>((dst[k] + 1) % 3);
    dst.insert(dst.end(), src.begin(), src.begin() + 200);
    WindowIndex index(src, dst, 3);
    int shorter = 0, total = 0;
    // The starts cover a window of source only (0), mixed windows, and windows of target only (700
    // and 750, as the source has 700 bytes). The target has 850 bytes, so the last unit is cut to
    // 100 queries and the others have 128, 868 in all.
    for (std::int64_t w : {0, 1, 64, 300, 640, 700, 750}) {
        const std::int64_t end = std::min<std::int64_t>(w + 128, static_cast<std::int64_t>(dst.size()));
        for (std::int64_t q = w; q < end; ++q) {
            core::Match m = index.longest_match(w, end, q);
            core::Match b = brute(src, dst, w, end, q);
            const std::int64_t n = std::max<std::int64_t>(w, static_cast<std::int64_t>(src.size()));
            // Checked before the bytes are compared, because the loop below reads the window at
            // these positions.
            ASSERT_LE(m.pos + m.len, n);
            for (std::int64_t l = 0; l < m.len; ++l)
                ASSERT_EQ(m.pos + l < w ? dst[m.pos + l] : src[m.pos + l], dst[q + l]) << "w " << w << " q " << q;
            ASSERT_LE(m.len, b.len);
            shorter += m.len < b.len;
            ++total;
        }
    }
    // Only matches that run into the seam or the window's end may come up short.
    EXPECT_LE(shorter * 50, total) << shorter << " of " << total;
}

// The ranks a unit takes from its spans of backward steps (short and long,
// walked in one piece or in several) or from the target's inverse array must
// be the ones a search gives, or the patch would depend on how the spans fell:
// the whole unit's difference is compared with one whose every query is
// searched.
TEST(WindowIndex, UnitDifferenceIsTheSameAsWithSearchedRanks) {
    // Each case carries its own units, as the places worth asking about depend on how its target
    // was put together.
    struct Case {
        std::string name;
        Bytes src, dst;
        std::vector<std::pair<std::int64_t, std::int64_t>> units;  // where and how long
    };
    std::vector<Case> cases;
    {
        auto [src, dst] = testing::make_pair(400000, 12);
        // A stretch of short pieces of the source from all over it: a query at
        // every piece, each answer a different place, so a wrong rank shows.
        Bytes pieces;
        const Bytes picks = testing::random_bytes(4000, 13);
        for (std::size_t k = 0; pieces.size() < 60000; k += 3) {
            // Two random bytes give a start that is a multiple of 4 and at most 262140, and a
            // third gives a length from 20 to 79, so neighbouring pieces seldom continue one
            // another in the source.
            const std::size_t from = (picks[k] << 10 | picks[k + 1] << 2) % 390000, n = 20 + picks[k + 2] % 60;
            pieces.insert(pieces.end(), src.begin() + static_cast<std::ptrdiff_t>(from),
                          src.begin() + static_cast<std::ptrdiff_t>(from + n));
        }
        dst.insert(dst.begin() + 140000, pieces.begin(), pieces.end());
        const auto ldst = static_cast<std::int64_t>(dst.size());
        // The pieces lie at 140000 and run on for about 60000 bytes. The unit from 131072 to
        // 196608 therefore holds most of them and the next one their tail, while the last unit
        // runs to the end of the target.
        cases.push_back({"firmware", src, dst, {{0, 4096}, {131072, 65536}, {196608, 131072}, {393216, ldst - 393216}}});
    }
    {
        // A periodic stretch of the target longer than a query reaches: a query
        // there is a prefix of the suffixes a period on, which sort just below
        // its own suffix, so its rank is not the inverse array's. The source
        // has nothing like it, so the first unit asks at every byte.
        const Bytes src = testing::random_bytes(300000, 14);
        Bytes dst(src.begin(), src.begin() + 100000);
        // Every 50th byte counts up and wraps after 256 steps, so the stretch repeats exactly
        // every 50 * 256 = 12800 bytes, more than fifteen times over its 200000 bytes.
        for (int k = 0; k < 200000; ++k) dst.push_back(k % 50 == 0 ? static_cast<std::uint8_t>(k / 50) : 0xFF);
        dst.insert(dst.end(), src.begin() + 100000, src.end());
        // The first unit starts the stretch, with no earlier period in its window. The second has
        // 50000 bytes of it behind. The third crosses its end at 300000: the 4192 bytes after that
        // equal the source from 100000 on, which this window no longer holds, as target bytes have
        // taken those positions.
        cases.push_back({"period", src, dst, {{100000, 4096}, {150000, 4096}, {296000, 8192}}});
    }
    // The same window as in brute, in the form the scan reads it: a size and a byte at a signed
    // position. It keeps references, so it must not outlive the case it was made from.
    struct Old {
        const Bytes& dst;
        const Bytes& src;
        std::int64_t w, n;
        std::int64_t size() const { return n; }
        std::uint8_t operator[](std::int64_t i) const {
            return i < w ? dst[static_cast<std::size_t>(i)] : src[static_cast<std::size_t>(i)];
        }
    };
    for (const Case& c : cases) {
        WindowIndex index(c.src, c.dst, 2);
        for (const auto& unit_at : c.units) {
            // Named variables, not a structured binding: clang 14 cannot capture one in a lambda.
            const std::int64_t w = unit_at.first, len = unit_at.second;
            SCOPED_TRACE(c.name + ": unit at " + std::to_string(w));
            const Old old{c.dst, c.src, w, std::max<std::int64_t>(w, static_cast<std::int64_t>(c.src.size()))};
            const ByteView unit = ByteView(c.dst).subspan(static_cast<std::size_t>(w), static_cast<std::size_t>(len));
            // The scan counts from the start of the unit, but the index wants positions in the
            // whole target, hence w + scan. The end w + len stops a match from running into the
            // next unit.
            const core::Difference searched = core::bsdiff_scan(
                old, unit, [&](std::int64_t scan) { return index.longest_match(w, w + len, w + scan); });
            const core::Difference stepped = index.diff_unit(w, len);
            // All three parts have to be equal, not just rebuild the same bytes, since together
            // they decide what goes into the patch.
            EXPECT_EQ(stepped.ctrl, searched.ctrl);
            EXPECT_EQ(stepped.diff, searched.diff);
            EXPECT_EQ(stepped.extra, searched.extra);
        }
    }
}

// Counted by hand: how many suffixes of text sort below q.
std::int64_t suffixes_below(const Bytes& text, const Bytes& q) {
    std::int64_t n = 0;
    for (std::size_t p = 0; p < text.size(); ++p)
        n += std::lexicographical_compare(text.begin() + static_cast<std::ptrdiff_t>(p), text.end(), q.begin(), q.end());
    return n;
}

// The backward steps and the search must give the same exact count, or the
// matches would depend on which of them a unit used.
TEST(BackwardRanks, StepsAndSearchAgreeWithACount) {
    Bytes small = testing::random_bytes(70000, 5);  // past one superblock of the tables
    for (auto& b : small) b %= 4;
    Bytes runs(3000, 0xFF);
    runs[1000] = 0;
    runs.back() = 0;
    // The texts include the edge cases of an empty text, a single byte and one repeated value. In
    // the long runs of 0xFF, suffixes agree for hundreds of bytes before they part.
    const std::vector<Bytes> texts = {Bytes{}, Bytes{7}, Bytes{0, 0, 0}, runs, small, testing::random_bytes(900, 6)};
    std::uint64_t seed = 1;
    for (const Bytes& text : texts) {
        const IndexArray sa = core::build_suffix_array(text);
        for (unsigned threads : {1u, 4u}) {
            const BackwardRanks br(text, sa, threads);
            for (int t = 0; t < 40; ++t) {
                Bytes q = testing::random_bytes(static_cast<std::size_t>(t % 9 + 1), ++seed);
                // Every third query stays random, with one to nine bytes; so do all queries on the
                // empty text, which has nothing to cut from and would make the modulo below divide
                // by zero.
                if (!text.empty() && t % 3 != 0) {
                    // Cut from the text, so that long agreements exist; sometimes changed at the end.
                    const std::size_t at = static_cast<std::size_t>(seed * 7919) % text.size();
                    q.assign(text.begin() + static_cast<std::ptrdiff_t>(at),
                             text.begin() + static_cast<std::ptrdiff_t>(std::min(text.size(), at + t % 40 + 1)));
                    if (t % 4 == 0) q.back() ^= 1;
                }
                // Bytes reduced to 0 to 3 can occur in the small-alphabet text, where a random
                // query would mostly fail at its first byte.
                if (t % 5 == 0) for (auto& b : q) b %= 4;
                const std::int64_t want = suffixes_below(text, q);
                SCOPED_TRACE("text of " + std::to_string(text.size()) + ", query of " + std::to_string(q.size()));
                EXPECT_EQ(br.rank_of(q), want);
                // Ranks are built from the back: for a query a b c, the rank of c comes first,
                // then that of b c, then that of a b c. A one-byte query needs no step, and no
                // query here is empty, so back() is always valid.
                std::int64_t r = br.single(q.back());
                for (std::size_t i = q.size() - 1; i-- > 0;) r = br.prepend(q[i], r);
                EXPECT_EQ(r, want);
            }
        }
    }
}

// Compares the table with a plain walk outwards from b. Block b itself does not count, and -1
// means that no block on that side passes.
TEST(WindowIndex, NearestPassingBlockOnEitherSideAgreesWithAScan) {
    for (std::size_t nb : {1u, 2u, 5u, 64u, 65u, 133u, 700u}) {
        std::vector<std::int32_t> v(nb);
        Bytes r = testing::random_bytes(nb, nb);
        for (std::size_t k = 0; k < nb; ++k) v[k] = r[k];
        for (bool is_max : {true, false}) {
            BlockExtremes table(v, is_max);
            auto passes = [&](std::int32_t x, std::int64_t key) { return is_max ? x >= key : x < key; };
            // The values lie between 0 and 255, so the keys 0 and 256 are the extremes: for
            // maxima, 0 lets every block pass and 256 none, and for minima it is the other way
            // round.
            for (std::int64_t key : {0, 1, 100, 200, 250, 256}) {
                for (std::int64_t b = 0; b < static_cast<std::int64_t>(nb); ++b) {
                    std::int64_t left = -1, right = -1;
                    for (std::int64_t j = b - 1; j >= 0 && left < 0; --j)
                        if (passes(v[j], key)) left = j;
                    for (std::int64_t j = b + 1; j < static_cast<std::int64_t>(nb) && right < 0; ++j)
                        if (passes(v[j], key)) right = j;
                    ASSERT_EQ(table.left_hit(b, key), left) << nb << " " << is_max << " " << key << " " << b;
                    ASSERT_EQ(table.right_hit(b, key), right) << nb << " " << is_max << " " << key << " " << b;
                }
            }
        }
    }
}

TEST(Apply, DamagedOnlyDiffBodyIsRejected) {
    const UnitGeometry g = geometry(true, true);
    // Named members, not a structured binding: clang 14 cannot capture one in a lambda.
    const auto pair = testing::make_pair(6000, 41);
    const Bytes& src = pair.first;
    const Bytes& dst = pair.second;
    const Bytes good = fast_body(src, dst, g);
    // The undamaged body must apply first; otherwise the rejections below could come from
    // something other than the damage.
    ASSERT_EQ(apply_only_diff_inplace(src, good, g), dst);
    auto set64 = [](Bytes& b, std::size_t at, std::int64_t v) {
        auto c = core::encode_int64(v);
        std::copy(c.begin(), c.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    };
    // The true lengths are read back so that the damage can be as small as one byte or one triple.
    // The head holds eight bytes of magic, then the lengths of control and diff and of the target
    // at 8, 16 and 24; the first triple's x, y and z follow at 32, 40 and 48.
    const std::int64_t c = core::decode_int64(ByteView(good).subspan(8, 8));
    const std::int64_t d = core::decode_int64(ByteView(good).subspan(16, 8));
    const std::vector<std::pair<const char*, std::function<void(Bytes&)>>> damage = {
        {"shorter than its head", [](Bytes& b) { b.resize(20); }},
        {"one byte cut off", [](Bytes& b) { b.pop_back(); }},
        {"one byte too many", [](Bytes& b) { b.push_back(0); }},
        {"wrong magic", [](Bytes& b) { b[7] = '1'; }},
        {"control length not a multiple of 24", [&](Bytes& b) { set64(b, 8, c + 1); }},
        {"control length too long", [&](Bytes& b) { set64(b, 8, c + 24); }},
        {"diff length too long", [&](Bytes& b) { set64(b, 16, d + 1); }},
        {"diff length past the body", [&](Bytes& b) { set64(b, 16, static_cast<std::int64_t>(b.size())); }},
        {"target one byte longer", [&](Bytes& b) { set64(b, 24, static_cast<std::int64_t>(dst.size()) + 1); }},
        {"huge target", [&](Bytes& b) { set64(b, 24, std::int64_t{1} << 40); }},
        {"negative target", [&](Bytes& b) { set64(b, 24, -5); }},
        {"first x past its unit", [&](Bytes& b) { set64(b, 32, 100000); }},
        {"first y negative", [&](Bytes& b) { set64(b, 40, -1); }},
        {"first z far outside", [&](Bytes& b) {
             set64(b, 48, std::int64_t{1} << 50);
         }},
    };
    for (const auto& [name, hurt] : damage) {
        SCOPED_TRACE(name);
        // Each damage starts from a fresh copy, so the rejection belongs to that one change alone.
        Bytes bad = good;
        hurt(bad);
        // Only FormatError will do: a huge length that ended in a failed allocation would throw
        // another type and fail the test.
        EXPECT_THROW(apply_only_diff_inplace(src, bad, g), FormatError);
    }
}

TEST(Apply, DamagedPlainBodyIsRejected) {
    const auto pair = testing::make_pair(5000, 43);
    const Bytes& src = pair.first;
    const Bytes& dst = pair.second;
    const Bytes good = diff_plain(src, dst);
    ASSERT_EQ(apply_plain_body(src, good), dst);
    auto set64 = [](Bytes& b, std::size_t at, std::int64_t v) {
        auto c = core::encode_int64(v);
        std::copy(c.begin(), c.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    };
    // The body's own size times 24 is a whole number of triples, so that entry can be caught only
    // by comparing the length with the body, not by the check for multiples of 24.
    const std::vector<std::pair<const char*, std::function<void(Bytes&)>>> damage = {
        {"one byte cut off", [](Bytes& b) { b.pop_back(); }},
        {"one byte too many", [](Bytes& b) { b.push_back(0); }},
        {"wrong magic", [](Bytes& b) { b[0] = 'X'; }},
        {"control length past the body", [&](Bytes& b) { set64(b, 8, static_cast<std::int64_t>(b.size()) * 24); }},
        {"target one byte shorter", [&](Bytes& b) { set64(b, 24, static_cast<std::int64_t>(dst.size()) - 1); }},
        {"first x negative", [&](Bytes& b) { set64(b, 32, -3); }},
    };
    for (const auto& [name, hurt] : damage) {
        SCOPED_TRACE(name);
        Bytes bad = good;
        hurt(bad);
        EXPECT_THROW(apply_plain_body(src, bad), FormatError);
    }
}

}  // namespace
}  // namespace diffzop::engine
