/*
 * Checks the difference core against answers that can be worked out without it. Pairs of inputs go
 * through diff and back through patch, and between the two the control triples are added up and
 * their source positions followed. The suffix search is held to plain sorting and brute force, and
 * the scan is also run on answers spoiled on purpose. patch is then given unsound triples by hand,
 * and the integer codings and check bytes are compared with written-out values. Generated inputs
 * use fixed seeds, so a failure comes back on the next run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "engine/bsdiff_scan.hpp"
#include "engine/core.hpp"
#include "engine/suffix.hpp"
#include "tests/support/error_kind.hpp"
#include "tests/support/fwgen.hpp"
#include "tests/support/corpus.hpp"

namespace diffzop::core {
namespace {

using diffzop::testing::light_edit;
using diffzop::testing::make_pair;
using diffzop::testing::random_bytes;

Bytes fill(std::size_t n, std::uint8_t v) { return Bytes(n, v); }
// The digits repeat every 16 bytes and the XOR every 3, so the whole pattern repeats every 48,
// with near matches at shifts of 16.
Bytes pattern16(std::size_t n) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>("0123456789abcdef"[i % 16] ^ (i % 3));
    return out;
}

// What a bsdiff 4.0 difference promises besides rebuilding the target.
void expect_well_formed(const Difference& d, std::size_t old_n, std::size_t new_n) {
    std::int64_t covered = 0, xs = 0, ys = 0, oldpos = 0;
    for (const Triple& t : d.ctrl) {
        ASSERT_GE(t.x, 0);
        ASSERT_GE(t.y, 0);
        // The position matters only when something is read there. A triple with x = 0, or the end
        // of the list, may leave it outside the source.
        if (t.x > 0) {
            ASSERT_GE(oldpos, 0);
            ASSERT_LE(oldpos + t.x, static_cast<std::int64_t>(old_n));
        }
        covered += t.x + t.y;
        xs += t.x;
        ys += t.y;
        oldpos += t.x + t.z;
    }
    // The lengths must add up exactly: x and y together cover the target, the x alone use up the
    // diff block, and the y alone the extra block, with no bytes left over in either.
    EXPECT_EQ(covered, static_cast<std::int64_t>(new_n));
    EXPECT_EQ(xs, static_cast<std::int64_t>(d.diff.size()));
    EXPECT_EQ(ys, static_cast<std::int64_t>(d.extra.size()));
}

struct PairCase {
    std::string name;
    Bytes old_bytes;
    Bytes new_bytes;
};

// Gathers the degenerate inputs (either side empty, single bytes that differ), one clean edit of
// each kind, and content with long runs or short periods, where many matches compete for the same
// bytes.
std::vector<PairCase> pair_cases() {
    std::vector<PairCase> c;
    const Bytes fw = diffzop::testing::make_firmware(20000, 5);
    c.push_back({"empty_empty", {}, {}});
    c.push_back({"empty_old", {}, random_bytes(300, 1)});
    c.push_back({"empty_new", random_bytes(300, 2), {}});
    c.push_back({"identical", fw, fw});
    Bytes one = fw;
    one[12345] ^= 1;
    c.push_back({"one_byte_changed", fw, one});
    Bytes ins = fw;
    // A block that the source does not have, so the bytes behind it sit 500 further on in the
    // target than in the source.
    ins.insert(ins.begin() + 7000, 500, 0x42);
    c.push_back({"insertion", fw, ins});
    Bytes del = fw;
    del.erase(del.begin() + 3000, del.begin() + 4500);
    c.push_back({"deletion", fw, del});
    // The two halves change places, so the source position has to jump back once to reuse both,
    // which takes a negative z.
    Bytes moved(fw.begin() + 10000, fw.end());
    moved.insert(moved.end(), fw.begin(), fw.begin() + 10000);
    c.push_back({"moved_block", fw, moved});
    c.push_back({"random_unrelated", random_bytes(5000, 3), random_bytes(6000, 4)});
    auto [o, n] = make_pair(64 * 1024, 9);
    c.push_back({"firmware_pair", o, n});
    c.push_back({"ff_against_edit", fill(40000, 0xFF), light_edit(fill(40000, 0xFF), 1)});
    c.push_back({"edit_against_ff", light_edit(fill(40000, 0xFF), 1), fill(40000, 0xFF)});
    c.push_back({"pattern_against_edit", pattern16(40000), light_edit(pattern16(40000), 2)});
    Bytes r = random_bytes(40000, 6);
    c.push_back({"random_against_edit", r, light_edit(r, 3)});
    c.push_back({"one_byte_each", Bytes{7}, Bytes{9}});
    return c;
}

TEST(CoreDiff, RoundTripsEveryPair) {
    for (const PairCase& pc : pair_cases()) {
        SCOPED_TRACE(pc.name);
        const Difference d = diff(pc.old_bytes, pc.new_bytes);
        expect_well_formed(d, pc.old_bytes.size(), pc.new_bytes.size());
        const Bytes rebuilt =
            patch(pc.old_bytes, static_cast<std::int64_t>(pc.new_bytes.size()), d.ctrl, d.diff, d.extra);
        EXPECT_EQ(rebuilt, pc.new_bytes);
    }
}

TEST(CoreDiff, SimilarInputsNeedLittleExtra) {
    // A difference that falls back to copying the target whole would still
    // round-trip; the extra block shows whether the matcher found the source.
    auto [o, n] = make_pair(64 * 1024, 11);
    // For a target of about 64 KiB the bound is about 8 KiB of bytes carried as they are.
    EXPECT_LT(diff(o, n).extra.size(), n.size() / 8);
    const Bytes fw = diffzop::testing::make_firmware(20000, 5);
    const Difference same = diff(fw, fw);
    // Asserted before ctrl[0] is read, since an empty list would make the lines below read out of
    // bounds.
    ASSERT_EQ(same.ctrl.size(), 1u);
    EXPECT_EQ(same.ctrl[0].x, 20000);  // z of a last triple is never used
    EXPECT_EQ(same.ctrl[0].y, 0);
    EXPECT_TRUE(std::all_of(same.diff.begin(), same.diff.end(), [](std::uint8_t b) { return b == 0; }));
}

// Real releases of two products: the difference must rebuild each.
TEST(CoreDiff, RoundTripsCorpusPairs) {
    DIFFZOP_SKIP_WITHOUT_CORPUS();
    for (const char* name : {"rp2040-sigrok-pico", "zigbee-telink-tlsr825x-pvvx-mhoc401"}) {
        SCOPED_TRACE(name);
        const std::string dir = std::string(DIFFZOP_CORPUS_DIR) + "/" + name;
        auto read = [](const std::string& p) {
            std::ifstream in(p, std::ios::binary);
            return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        };
        const Bytes o = read(dir + "/old.bin"), n = read(dir + "/new.bin");
        // A file that cannot be read gives empty Bytes, and two empty inputs would round-trip
        // without testing anything.
        ASSERT_FALSE(o.empty());
        ASSERT_FALSE(n.empty());
        const Difference d = diff(o, n);
        expect_well_formed(d, o.size(), n.size());
        EXPECT_EQ(patch(o, static_cast<std::int64_t>(n.size()), d.ctrl, d.diff, d.extra), n);
        EXPECT_LT(d.extra.size(), n.size() / 4);
    }
}

// Brute-force longest match, to hold the suffix search to.
std::int64_t naive_longest(const Bytes& text, ByteView q) {
    std::int64_t best = 0;
    for (std::size_t p = 0; p < text.size(); ++p) {
        std::int64_t k = 0;
        while (p + k < text.size() && static_cast<std::size_t>(k) < q.size() && text[p + k] == q[k]) ++k;
        best = std::max(best, k);
    }
    return best;
}

TEST(SuffixIndex, ArrayAndLongestMatchAgreeWithBruteForce) {
    std::mt19937 rng(4);
    const std::vector<Bytes> texts = {
        Bytes{}, Bytes{5}, fill(50, 0xFF), to_bytes("abracadabra"), to_bytes("mississippi"),
        pattern16(200), random_bytes(300, 8), Bytes{0, 0, 1, 0, 0, 1, 0, 0},
        random_bytes(5000, 10),  // large enough for the two-byte table
        random_bytes(70000, 9),  // and for the three-byte table
    };
    for (const Bytes& text : texts) {
        const SuffixIndex index(text);
        // Only the shorter texts are compared entry by entry with a plain sort. A suffix that is a
        // prefix of another sorts first, as the final "a" of "abracadabra" comes before "abra".
        // The longer texts are checked through their matches alone.
        if (text.size() <= 1000) {
            std::vector<std::int32_t> naive(text.size());
            for (std::size_t i = 0; i < naive.size(); ++i) naive[i] = static_cast<std::int32_t>(i);
            std::sort(naive.begin(), naive.end(), [&](std::int32_t a, std::int32_t b) {
                return std::lexicographical_compare(text.begin() + a, text.end(), text.begin() + b, text.end());
            });
            ASSERT_EQ(std::vector<std::int32_t>(index.array().begin(), index.array().end()), naive);
        }
        const int queries = text.size() > 1000 ? 60 : 200;
        for (int t = 0; t < queries; ++t) {
            // Queries cut from the text (so long matches exist), mutated a little.
            Bytes q;
            // An empty text takes the other branch, as there is nothing to cut and the modulo
            // would divide by zero.
            if (!text.empty() && t % 4 != 0) {
                const std::size_t at = rng() % text.size();
                q.assign(text.begin() + static_cast<std::ptrdiff_t>(at), text.end());
                // The length is 1 to 40 or whatever is left of the text, so a cut near the end
                // gives a query that reaches the end of the text, and a byte added later runs past
                // it.
                q.resize(std::min<std::size_t>(q.size(), rng() % 40 + 1));
                // The lowest bit of the mask is always set, so the chosen byte really changes.
                if (t % 3 == 0 && !q.empty()) q[rng() % q.size()] ^= static_cast<std::uint8_t>(rng() | 1);
                if (t % 5 == 0) q.push_back(static_cast<std::uint8_t>(rng()));
            } else {
                // Short texts get 0 to 4 bytes, which includes the empty query with an expected
                // length of 0. Long ones get 3 to 7, enough to fill a three-byte key.
                q = random_bytes(rng() % 5 + (text.size() > 1000 ? 3 : 0), static_cast<std::uint64_t>(t));
            }
            const Match m = index.longest_match(q);
            SCOPED_TRACE("text of " + std::to_string(text.size()) + ", query of " + std::to_string(q.size()));
            ASSERT_EQ(m.len, naive_longest(text, q));
            // The position is judged by the bytes found there, not by its value, as equal matches
            // may lie elsewhere.
            ASSERT_TRUE(std::equal(q.begin(), q.begin() + m.len, text.begin() + m.pos));
        }
    }
}

// The scan must hold up against a Finder that is not exact, as the windowed
// matcher's may be: a clamped, shortened or wild answer still round-trips.
// Every length around the eight-byte start and the 32-byte turns, every place
// of the first difference (or none), with and without a known head.
TEST(CommonPrefix, AgreesWithAByteLoop) {
    const Bytes a = random_bytes(100, 3);
    for (std::int64_t n = 0; n <= 100; ++n) {
        // diff equal to n stands for no difference. b then equals a past n as well, so the right
        // answer comes only if the comparison stops at n.
        for (std::int64_t diff = 0; diff <= n; ++diff) {
            Bytes b = a;
            // A single byte differs and the bytes after it agree again, so a comparison that
            // stepped over it would return too much.
            if (diff < n) b[static_cast<std::size_t>(diff)] ^= 0x40;
            // k is the part already known to agree, so it may never be larger than diff; the
            // smaller of diff and 5 keeps to that.
            for (std::int64_t k : {std::int64_t{0}, std::min(diff, std::int64_t{5})}) {
                ASSERT_EQ(common_prefix(a.data(), b.data(), n, k), diff) << "n " << n << " k " << k;
            }
        }
    }
}

TEST(BsdiffScan, SurvivesAnInexactFinder) {
    // Named members, not a structured binding: clang 14 cannot capture one in a lambda.
    const auto pair = make_pair(16 * 1024, 3);
    const Bytes& o = pair.first;
    const Bytes& n = pair.second;
    const SuffixIndex index(o);
    // The least the scan asks of a source: a size and a byte at a signed position.
    struct Old {
        const Bytes& b;
        std::int64_t size() const { return static_cast<std::int64_t>(b.size()); }
        std::uint8_t operator[](std::int64_t i) const { return b[static_cast<std::size_t>(i)]; }
    } old{o};
    std::mt19937 rng(1);
    const Difference d = bsdiff_scan(old, n, [&](std::int64_t scan) {
        Match m = index.longest_match(ByteView(n).subspan(static_cast<std::size_t>(scan)));
        // A quarter of the answers each, on average: a true match cut to half its length, one that
        // claims to run far past both buffers, one that starts before the source, and one left
        // exact. The scan has to turn all of them into triples that stay inside the source.
        switch (rng() % 4) {
            case 0: m.len /= 2; break;
            case 1: m.len += 1000000; break;
            case 2: m.pos = -5; break;
            default: break;
        }
        return m;
    });
    expect_well_formed(d, o.size(), n.size());
    EXPECT_EQ(patch(o, static_cast<std::int64_t>(n.size()), d.ctrl, d.diff, d.extra), n);
}

// Each row breaks one rule, and the words looked for in the message show which check caught it, so
// that a row cannot pass because of another check.
TEST(CorePatch, RejectsTriplesOutsideTheBuffers) {
    const Bytes old = to_bytes("0123456789");
    // With a diff block of zeros, x bytes are plain copies of the source, which makes the rebuilt
    // targets easy to read.
    const Bytes df(10, 0), ex(10, 'x');
    struct Bad {
        std::string name;
        std::int64_t new_len;
        std::vector<Triple> ctrl;
        std::string words;  // expected in the message
    };
    // The triples before the bad one must be sound. In "diff block short" the first uses all ten
    // diff bytes and moves the source position back to 0, so the second reads valid source and
    // lacks only diff bytes. In "old position overflow" the first x brings the position to 1, and
    // adding INT64_MAX goes past the range.
    const std::vector<Bad> bad = {
        {"negative target", -1, {}, "negative"},
        {"negative x", 4, {{-1, 5, 0}}, "negative length"},
        {"negative y", 4, {{5, -1, 0}}, "negative length"},
        {"writes past target", 4, {{5, 0, 0}}, "past the target"},
        {"diff block short", 12, {{10, 0, -10}, {2, 0, 0}}, "diff block"},
        {"extra block short", 11, {{0, 11, 0}}, "past the extra block"},
        {"old read below 0", 3, {{0, 0, -1}, {3, 0, 0}}, "outside the source"},
        {"old read past end", 4, {{0, 0, 8}, {4, 0, 0}}, "outside the source"},
        {"old position overflow", 2, {{1, 0, INT64_MAX}, {1, 0, 0}}, "overflows"},
        {"short cover", 5, {{2, 0, 0}}, "cover 2 bytes"},
        {"huge target, no triples", INT64_MAX, {}, "cover 0 bytes"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        try {
            patch(old, b.new_len, b.ctrl, df, ex);
            // Reached only when patch returns. An exception of another type is not caught here and
            // fails the test as well.
            ADD_FAILURE() << "no error";
        } catch (const FormatError& e) {
            EXPECT_NE(std::string(e.what()).find(b.words), std::string::npos) << e.what();
        }
    }
    // The same buffers with sound triples: z may leave the source when no x reads it.
    EXPECT_EQ(patch(old, 6, std::vector<Triple>{{2, 1, 100}, {0, 1, -101}, {2, 0, 0}}, df, ex),
              to_bytes("01xx12"));
    // An empty source will do as long as no triple has an x: the position goes to 5 and then to
    // -5, and the two bytes come from the extra block.
    EXPECT_EQ(patch({}, 2, std::vector<Triple>{{0, 1, 5}, {0, 1, -10}}, {}, to_bytes("ab")), to_bytes("ab"));
}

TEST(Int64Coding, Table) {
    struct Row {
        std::int64_t v;
        Bytes coded;
    };
    // The coding is sign and magnitude, low byte first, with the sign in the top bit of the last
    // byte. So -256 has the bytes of 256 plus 0x80 at the end, not the two's complement form.
    const std::vector<Row> rows = {
        {0, {0, 0, 0, 0, 0, 0, 0, 0}},
        {1, {1, 0, 0, 0, 0, 0, 0, 0}},
        {127, {0x7F, 0, 0, 0, 0, 0, 0, 0}},
        {128, {0x80, 0, 0, 0, 0, 0, 0, 0}},
        {129, {0x81, 0, 0, 0, 0, 0, 0, 0}},
        {255, {0xFF, 0, 0, 0, 0, 0, 0, 0}},
        {256, {0, 1, 0, 0, 0, 0, 0, 0}},
        {257, {1, 1, 0, 0, 0, 0, 0, 0}},
        {-1, {1, 0, 0, 0, 0, 0, 0, 0x80}},
        {-128, {0x80, 0, 0, 0, 0, 0, 0, 0x80}},
        {-256, {0, 1, 0, 0, 0, 0, 0, 0x80}},
        {INT64_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
        {-INT64_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.v);
        const auto coded = encode_int64(r.v);
        EXPECT_EQ(Bytes(coded.begin(), coded.end()), r.coded);
        EXPECT_EQ(decode_int64(r.coded), r.v);
    }
    // Zero with its sign bit set still reads as 0, though encoding 0 gives eight zero bytes.
    // INT64_MIN is refused because its magnitude does not fit in the 63 bits left beside the sign.
    EXPECT_EQ(decode_int64(Bytes{0, 0, 0, 0, 0, 0, 0, 0x80}), 0);
    EXPECT_RAISES(encode_int64(INT64_MIN), ErrKind::out_of_range);
    EXPECT_RAISES(decode_int64(Bytes(7, 0)), ErrKind::bad_value);
    EXPECT_RAISES(decode_int64(Bytes(9, 0)), ErrKind::bad_value);
    EXPECT_RAISES(decode_int64(Bytes{}), ErrKind::bad_value);
}

// The value must fit one unsigned byte: 0 and 255 are the ends of the range, and -1 and 256 are
// refused rather than wrapped.
TEST(EncodeInt32One, IsTheByteItself) {
    EXPECT_EQ(encode_int32_1(0), Bytes{0});
    EXPECT_EQ(encode_int32_1(0xA5), Bytes{0xA5});
    EXPECT_EQ(encode_int32_1(255), Bytes{255});
    EXPECT_RAISES(encode_int32_1(256), ErrKind::out_of_range);
    EXPECT_RAISES(encode_int32_1(-1), ErrKind::out_of_range);
}

TEST(BkCalcCrc, ChecksEveryFullGroup) {
    // 70 bytes: two full groups with their check bytes, then 6 bytes as they are.
    Bytes image(70);
    // Seven is odd, so the values do not repeat within 70 bytes, and a group copied from the wrong
    // place would show.
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7 + 1);
    Bytes buffer = image;
    // The second argument is 74 bytes long, as the result will be: 70 bytes of image and two for
    // each of the two full groups. The last line of this test passes the 70-byte image instead and
    // expects a refusal.
    buffer.insert(buffer.end(), image.begin(), image.begin() + 4);
    const Bytes flash = bk_calc_crc(image, buffer);
    ASSERT_EQ(flash.size(), 74u);
    // In the result, the groups lie at 0 and 34, their check bytes at 32 and 66, and the six
    // remaining bytes at 68 with no check bytes of their own.
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + 32, flash.begin()));
    EXPECT_TRUE(std::equal(image.begin() + 32, image.begin() + 64, flash.begin() + 34));
    EXPECT_TRUE(std::equal(image.begin() + 64, image.end(), flash.begin() + 68));
    // A change in one group changes that group's check bytes only.
    Bytes changed = image;
    // Byte 40 belongs to the second group, which covers 32 to 63, so only the check bytes at 66
    // and 67 may change.
    changed[40] ^= 1;
    const Bytes flash2 = bk_calc_crc(changed, buffer);
    EXPECT_EQ(flash2[32], flash[32]);
    EXPECT_EQ(flash2[33], flash[33]);
    // Compared as a pair, because a changed CRC may still agree in one of its two bytes.
    EXPECT_NE(Bytes(flash2.begin() + 66, flash2.begin() + 68), Bytes(flash.begin() + 66, flash.begin() + 68));

    // The check bytes are CRC-16/CMS, high byte first.
    const std::uint16_t c0 = crc16_cms(ByteView(image).first(32));
    EXPECT_EQ(flash[32], c0 >> 8);
    EXPECT_EQ(flash[33], c0 & 0xFF);
    EXPECT_EQ(crc16_cms(view("123456789")), 0xAEE7);  // the catalogue check value

    // With fewer than 32 bytes there is no full group, so the image comes back as it is, and an
    // empty one stays empty.
    EXPECT_EQ(bk_calc_crc({}, {}), Bytes{});
    EXPECT_EQ(bk_calc_crc(Bytes{1, 2, 3}, Bytes{1, 2, 3}), (Bytes{1, 2, 3}));
    EXPECT_RAISES(bk_calc_crc(image, image), ErrKind::bad_value);
}

}  // namespace
}  // namespace diffzop::core
