#include <gtest/gtest.h>

#include "base/errors.hpp"
#include "format/image_pair_reader.hpp"
#include "tests/support/images.hpp"

using namespace diffzop;

namespace {
using diffzop::testing::encode_trailer;
using diffzop::testing::TrailerFields;

// body + extend data + trailer + tail (a tail ends in its own big-endian length)
Bytes image(std::size_t body, std::size_t extend, TrailerFields f, std::size_t tail = 0) {
    // Each region has its own fill byte, so a cut at the wrong offset can show in the content as
    // well as in the sizes.
    Bytes out(body, 0x11);
    out.insert(out.end(), extend, 0x22);
    // Real extend data sets the length itself. With extend 0 the caller's extend_len stays, which
    // lets a test claim bytes that are not there.
    f.extend_len = extend ? static_cast<std::uint32_t>(extend) : f.extend_len;
    append(out, encode_trailer(f));
    if (tail) {
        Bytes t(tail, 0x33);
        // The stored length counts its own four bytes: a tail of 100 holds the value 100 at offset
        // 96. A tail must therefore be 0 or at least 4 bytes, or tail - 4 wraps around.
        store_be32(t, tail - 4, static_cast<std::uint32_t>(tail));
        append(out, t);
    }
    return out;
}

class TrailerTest : public ::testing::Test {};
}  // namespace

TEST_F(TrailerTest, ParsesEveryFieldBigEndian) {
    TrailerFields f;
    f.ability = 0x1234;
    f.attr0 = 0x1141D3A3;
    f.attr1 = 7;
    f.attr2 = 0x00200002;
    f.attr3 = 0x11000;
    f.up_bin_crc = 0x02010300;
    f.part_num = 3;
    f.extend_len = 0xFFFFFFFF;
    Bytes t = encode_trailer(f);
    ImageTrailer r = read_trailer(t, 0);
    EXPECT_EQ(r.magic, MAGIC_VEXA);
    EXPECT_EQ(r.max_flash, 0x100000u);
    EXPECT_EQ(r.ability, 0x1234u);
    EXPECT_EQ(r.buf_size, 4096u);
    EXPECT_EQ(r.part_num, 3u);
    EXPECT_EQ(r.block_size, 4096u);
    EXPECT_EQ(r.attr0, 0x1141D3A3u);
    EXPECT_EQ(r.attr1, 7u);
    EXPECT_EQ(r.attr2, 0x00200002u);
    EXPECT_EQ(r.attr3, 0x11000u);
    EXPECT_FALSE(r.has_extend());
    // The word is split from the top byte down: 0x02010300 gives 2, 1 and 3.
    auto tp = split_test_param(r.up_bin_crc);
    EXPECT_EQ(tp.ab_mode, 2u);
    EXPECT_EQ(tp.mode, 1u);
    EXPECT_EQ(tp.step, 3u);
    // The encoded trailer is exactly 64 bytes, so a start at 1 would run one byte past the end.
    EXPECT_THROW(read_trailer(t, 1), FormatError);
    EXPECT_THROW(read_trailer(t, -1), FormatError);
}

TEST_F(TrailerTest, CheckByteGeometryIgnoresUnreadBits) {
    // The two words differ only in bits 8 to 15 and 24 to 31. Both keep 0x20 in bits 16 to 23,
    // giving offest 32, and 2 in the low byte, giving ignore_num.
    for (std::uint32_t attr2 : {0x00200002u, 0xFF20FF02u}) {
        DiffIgnore d = diff_ignore_from_attr2(attr2);
        EXPECT_EQ(d.offest, 32);
        EXPECT_EQ(d.ignore_num, 2);
        EXPECT_EQ(d.diff_size, 0);
    }
}

TEST_F(TrailerTest, PairWithoutTailsOrExtendData) {
    Bytes src = image(100, 0, {}), dst = image(200, 0, {});
    auto [s, d] = read_image_pair(src, dst);
    EXPECT_EQ(s.tail_len, 0u);
    EXPECT_EQ(s.trailer_pos, 100);
    EXPECT_EQ(d.trailer_pos, 200);
    EXPECT_EQ(s.body.size(), 100u);
    EXPECT_EQ(s.extend_data.size(), src.size());  // no extend data: the whole file
    EXPECT_EQ(d.attach_data.size(), 200u);        // attr1 0: the whole body
}

TEST_F(TrailerTest, ExtendDataAndTailAreCut) {
    TrailerFields f;
    f.attr1 = 150;
    // Body at 0 to 299, extend data at 300 to 339, trailer at 340 to 403, tail at 404 to 503.
    Bytes src = image(300, 40, f, 100);
    TrailerFields g;
    g.attr1 = 200;  // attr1 at the end of the body: empty attach data
    Bytes dst = image(200, 0, g);
    auto [s, d] = read_image_pair(src, dst);
    EXPECT_EQ(s.tail_len, 100u);
    EXPECT_EQ(s.trailer_pos, 340);
    EXPECT_EQ(s.extend_data.size(), 40u);
    EXPECT_EQ(s.extend_data[0], 0x22);
    EXPECT_EQ(s.body.size(), 300u);
    EXPECT_EQ(s.attach_data.size(), 150u);
    EXPECT_TRUE(d.attach_data.empty());
}

TEST_F(TrailerTest, OneBadTailDropsBothTails) {
    // A valid 100-byte tail on the source, and a target whose trailer ends in
    // 0xFFFFFFFF: both tails are dropped, so the source trailer is looked for
    // at its last 64 bytes.
    Bytes src = image(300, 0, {}, 100);
    TrailerFields f;
    f.extend_len = 0xFFFFFFFF;
    Bytes dst = image(200, 0, f);
    auto [s, d] = read_image_pair(src, dst);
    EXPECT_EQ(s.tail_len, 0u);
    EXPECT_EQ(d.tail_len, 0u);
    // The file has 300 + 64 + 100 = 464 bytes, so the position is 400, inside the tail filler and
    // not at the real trailer at 300. The call still returns.
    EXPECT_EQ(s.trailer_pos, static_cast<std::int64_t>(src.size()) - 64);
    EXPECT_EQ(d.trailer_pos, 200);
}

// The rule alone, as a side the reader cannot cut is located by it too: the
// limit is the file less its trailer, and one side past it resets both.
TEST_F(TrailerTest, TailRuleAtItsLimit) {
    struct Case {
        std::uint32_t src_word, dst_word;
        bool reset;
    } cases[] = {{36, 0, false}, {37, 0, true}, {0, 37, true}, {0xFFFFFFFF, 36, true}, {0, 0, false}};
    for (const Case& c : cases) {
        Bytes src(100, 0), dst(100, 0);
        store_be32(src, 96, c.src_word);
        store_be32(dst, 96, c.dst_word);
        const PairTails t = pair_tail_lens(src, dst);
        EXPECT_EQ(t.reset, c.reset) << c.src_word << " " << c.dst_word;
        EXPECT_EQ(t.src, c.reset ? 0u : c.src_word);
        EXPECT_EQ(t.dst, c.reset ? 0u : c.dst_word);
        EXPECT_EQ(t.src_word, c.src_word);
        EXPECT_EQ(trailer_pos_before(src, t.src), 36 - static_cast<std::int64_t>(t.src));
    }
}

TEST_F(TrailerTest, TailAsLongAsTheFileLessTrailerPutsTrailerAtZero) {
    TrailerFields f;
    // 64 bytes of trailer and 36 of tail make 100, and 100 - 36 - 64 leaves 0, the lowest position
    // a trailer can have.
    Bytes src = encode_trailer(f);
    Bytes tail(36, 0);
    store_be32(tail, 32, 36);
    append(src, tail);
    Bytes dst = image(10, 0, {});
    auto [s, d] = read_image_pair(src, dst);
    EXPECT_EQ(s.trailer_pos, 0);
    EXPECT_EQ(s.trailer.magic, MAGIC_VEXA);
    EXPECT_TRUE(s.body.empty());
}

TEST_F(TrailerTest, ShortFilesAndOversizedExtendAreErrorsNamingTheSide) {
    Bytes ok = image(10, 0, {});
    // One byte less than a trailer needs.
    Bytes shorty(63, 0);
    try {
        read_image_pair(shorty, ok);
        FAIL();
    } catch (const FormatError& e) {
        EXPECT_NE(std::string(e.what()).find("source"), std::string::npos);
        EXPECT_NE(std::string(e.what()).find("63"), std::string::npos);
    }
    EXPECT_THROW(read_image_pair(ok, shorty), FormatError);
    TrailerFields f;
    f.extend_len = 11;  // more than the 10 bytes in front of the trailer
    Bytes bad = image(10, 0, f);
    try {
        read_image_pair(ok, bad);
        FAIL();
    } catch (const FormatError& e) {
        EXPECT_NE(std::string(e.what()).find("target"), std::string::npos);
    }
}
