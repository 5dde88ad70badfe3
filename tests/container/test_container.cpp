/*
 * Builds patch containers from generated source and target pairs, checks their bytes against
 * values computed in the tests, then reads them back and applies them to recover the target.
 * Image-form tests first call run_state to fill the global plan and build, then make to produce a
 * container; some then inspect what was left in g_build. Reading goes through read_container,
 * which splits header, extend header, bitmap and body, and through apply_container, which also
 * needs the source and the geometry used when building. The two-zone and diff-file tests at the
 * end use their own makers and skip the shared plan.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/console.hpp"
#include "base/crc32.hpp"
#include "base/errors.hpp"
#include "container/container.hpp"
#include "container/container_reader.hpp"
#include "format/image_pair_reader.hpp"
#include "container/xz.hpp"
#include "tests/support/plan.hpp"
#include "engine/diff_raw.hpp"
#include "engine/streams.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/fwgen.hpp"
#include "tests/support/corpus.hpp"

using namespace diffzop;
using diffzop::testing::Stdout;
using diffzop::testing::make_pair;
using diffzop::testing::random_bytes;

namespace {

constexpr std::int64_t BUF = 4096;
constexpr std::int64_t BLOCK = 4096;
constexpr std::uint32_t LEN_SRC = 70000;  // trailer positions: any value, carried into the extend header
constexpr std::uint32_t LEN_DST = 71000;

// The plan of one pair with equal abilities, and a fresh build of it.
PatchPlan g_plan;
// Global because diffzop_patch_make leaves its tail header here, and tests inspect that after make
// has returned.
ImageBuild g_build;
// Holds the attachment for as long as the plan is in use. Callers pass temporaries such as
// Bytes(100, 0xAB), which are gone once run_state returns.
Bytes g_attach;
// Call this before make. It replaces the plan and the build whole, so a src_ability edited by an
// earlier case doesn't leak into the next one.
void run_state(std::uint32_t ability, const Bytes& attach, DiffIgnore ig = {}, std::uint32_t attr1 = 0,
               std::uint32_t attr3 = 0) {
    g_attach = attach;
    g_plan = diffzop::testing::image_plan({.ability = ability,
                                           .ignore = ig,
                                           .attr1 = attr1,
                                           .attr3 = attr3,
                                           .len_src = LEN_SRC,
                                           .len_dst = LEN_DST,
                                           .attach = g_attach});
    // Must follow the plan assignment, since the build is started from that plan.
    g_build = start_build(g_plan, 0, {});
}

// The ability is passed for this attempt separately from the one stored in the plan, which lets a
// test make the two disagree. Printed progress is captured and dropped; a test that needs the text
// calls diffzop_patch_make itself.
Bytes make(const Bytes& src, const Bytes& dst, std::uint32_t ability, int mode = 0) {
    Stdout cap1;
    Bytes c = diffzop_patch_make(g_plan, {src, dst}, g_build, {ability, mode});
    cap1.text();
    return c;
}

// Applying needs the same ability, ignore setting and app_start as building, so pass here what was
// given to run_state.
engine::UnitGeometry geometry(std::uint32_t ability, DiffIgnore ig = {}, std::int64_t app_start = 0) {
    return engine::unit_geometry(BUF, BLOCK, ig, ability, app_start);
}

// The fields every image-form header carries, against values computed here.
void expect_header(const Bytes& c, const Bytes& src, const Bytes& dst, std::uint32_t bin_type, int mode_byte,
                   std::uint32_t extend_len, std::uint32_t attr1 = 0, std::uint32_t attr2 = 0) {
    // Guards the fixed-offset loads below, which reach up to byte 63.
    ASSERT_GE(c.size(), 64u);
    EXPECT_EQ(load_le32(c, 0), 0x004D4D4Du);
    // Bytes 0 and 3 are checked singly to pin the byte order on disk: 0x004D4D4D little-endian is
    // 4D 4D 4D 00.
    EXPECT_EQ(c[0], 0x4D);
    EXPECT_EQ(c[3], 0x00);
    EXPECT_EQ(load_le32(c, 4), bin_type);
    EXPECT_EQ(load_le32(c, 8), crc32(src));
    EXPECT_EQ(load_le32(c, 12), crc32(dst));
    EXPECT_EQ(load_le32(c, 16), src.size());
    EXPECT_EQ(load_le32(c, 20), dst.size());
    EXPECT_EQ(load_le32(c, 24), 64u);
    EXPECT_EQ(load_le32(c, 28), 0u);
    const std::uint32_t payload_len = load_le32(c, 32);
    // The payload may end before the container does, because an attachment and tail header can
    // follow it. This bound keeps the subspan below inside the buffer, and the CRC covers just the
    // payload.
    ASSERT_LE(payload_len, c.size() - 64);
    EXPECT_EQ(load_le32(c, 36), crc32(ByteView(c).subspan(64, payload_len)));
    EXPECT_EQ(load_le32(c, 40), 0u);
    EXPECT_EQ(load_le32(c, 44), static_cast<std::uint32_t>(BUF));
    // The expected byte is 10 when a bitmap is stored; otherwise it is the mode handed to make, 0
    // or 1 in these tests.
    EXPECT_EQ(c[48], mode_byte);
    EXPECT_EQ(c[49], 0);
    EXPECT_EQ(load_le16(c, 50), 2);
    EXPECT_EQ(load_le32(c, 52), attr1);
    EXPECT_EQ(load_le32(c, 56), attr2);
    EXPECT_EQ(load_le32(c, 60), extend_len);
}

}  // namespace

// Bitmap layout: a count byte, then that many bytes with one bit per block, lowest bit first.
// Block n sits in bitmap byte n / 8, at bit n % 8.
TEST(Bitmap, Cases) {
    const Bytes src = random_bytes(10 * 4096, 7);
    auto flg = [](const Bytes& s, const Bytes& d, std::int64_t block) {
        Stdout cap2;
        Bytes b = add_diff_flg(s, d, block);
        cap2.text();
        return b;
    };
    // Without any difference there is still one zero bitmap byte, so the shortest result is two
    // bytes long.
    EXPECT_EQ(flg(src, src, 4096), (Bytes{0x01, 0x00}));
    EXPECT_EQ(flg(src, Bytes{}, 4096), (Bytes{0x01, 0x00}));

    Bytes blocks_0_9 = src;
    blocks_0_9[5] ^= 1;
    // Last byte of block 9, to show that a block is compared up to its end. Blocks 0 and 9 give
    // bit 0 of the first bitmap byte and bit 1 of the second: 01 02, behind a count of 2.
    blocks_0_9[9 * 4096 + 4095] ^= 1;
    EXPECT_EQ(flg(src, blocks_0_9, 4096), (Bytes{0x02, 0x01, 0x02}));

    // Longer target: blocks 10 and 11 hold bytes past the source's end.
    Bytes longer = src;
    // 4097 extra bytes fill block 10 and put one byte into block 11. Those are bits 2 and 3 of the
    // second bitmap byte, 0x04 + 0x08 = 0x0C.
    longer.resize(src.size() + 4097, 0);
    EXPECT_EQ(flg(src, longer, 4096), (Bytes{0x02, 0x00, 0x0C}));
    // A partly covered last block counts as soon as one byte is past the end.
    Bytes src_odd(4100, 1), dst_odd(4101, 1);
    // Both buffers hold the same value, so length alone makes the difference: byte 4100 lies in
    // block 1, which sets bit 1, 0x02.
    EXPECT_EQ(flg(src_odd, dst_odd, 4096), (Bytes{0x01, 0x02}));
    // Shorter target: the source's surplus is never compared.
    EXPECT_EQ(flg(src, Bytes(src.begin(), src.begin() + 4096), 4096), (Bytes{0x01, 0x00}));

    // Block 2039 is the last the 255 bytes can mark; 2040 is an error.
    const Bytes s16(2041 * 16, 0);
    Bytes last_ok = s16;
    // 2039 = 254 * 8 + 7, so the mark is bit 7 of the 255th bitmap byte. With the count byte in
    // front that is index 255, value 0x80.
    last_ok[2039 * 16] = 1;
    const Bytes full = flg(s16, last_ok, 16);
    ASSERT_EQ(full.size(), 256u);
    EXPECT_EQ(full[0], 255);
    EXPECT_EQ(full[255], 0x80);
    Bytes too_far = s16;
    // Block 2040 would need a 256th bitmap byte, and a one-byte count can't express 256.
    too_far[2040 * 16 + 3] = 1;
    Stdout cap3;
    EXPECT_THROW(add_diff_flg(s16, too_far, 16), GeometryError);
    EXPECT_THROW(add_diff_flg(s16, s16, 0), GeometryError);
    cap3.text();
}

// The two lines, read from the console sink, whole and in their order.
TEST(Bitmap, StandardOutputLines) {
    Bytes src(8192, 0), dst(8192, 0);
    dst[4096] = 1;
    console::Capture console;
    add_diff_flg(src, dst, 4096);
    // The braces are literal text in the expected line; the values come after them rather than in
    // their place.
    EXPECT_EQ(console.text(), "len(dst_data): 8192\ndata_len:{}, index:{} 1 8191 b'\\x01\\x02\\x00\\x00'\n");
}

// Compress-only containers: the body is the target itself.
struct CompressCase {
    std::uint32_t ability;
    std::uint32_t bin_type;
    // True when the ability holds an A/B bit, which is what makes attr1 appear in the header.
    bool ab;
};

TEST(CompressOnly, BinTypesAndRoundTrip) {
    // With both A/B bits set, ABIL_AB2 decides the type. ABIL_CRC_FLASH leaves the type alone and
    // shows up in attr2 instead.
    const CompressCase cases[] = {
        {ABIL_COMPRESS_ONLY, bin_type_compress, false},
        {ABIL_COMPRESS_ONLY | ABIL_AB1, bin_type_ab_3, true},
        {ABIL_COMPRESS_ONLY | ABIL_AB2, bin_type_ab_4, true},
        {ABIL_COMPRESS_ONLY | ABIL_AB1 | ABIL_AB2, bin_type_ab_4, true},
        {ABIL_COMPRESS_ONLY | ABIL_AB1 | ABIL_CRC_FLASH, bin_type_ab_3, true},
    };
    auto [src, dst] = make_pair(30000, 11);
    const DiffIgnore ig{32, 2, 0};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.ability);
        run_state(k.ability, Bytes(100, 0xAB), ig, 20000);
        const Bytes c = make(src, dst, k.ability);
        // Packs the ignore setting {32, 2}: 32 is 0x20 in the upper half, 2 in the lower half. It
        // is expected only when an A/B bit and ABIL_CRC_FLASH are both set.
        const std::uint32_t attr2 = (k.ab && (k.ability & ABIL_CRC_FLASH)) ? 0x00200002u : 0u;
        // The plan carries 20000 in all cases, but the header must show 0 when there is no A/B
        // bit.
        expect_header(c, src, dst, k.bin_type, 0, 0, k.ab ? 20000u : 0u, attr2);
        const ContainerView v = read_container(c);
        EXPECT_EQ(v.kind, BodyKind::compress_only);
        // The second argument is an upper limit on the body size, and a limit equal to the exact
        // size must be accepted.
        EXPECT_EQ(container_body(v, dst.size()), dst);
        EXPECT_EQ(apply_container(src, c, geometry(k.ability, ig)), dst);
    }
}

// Two optional prefixes may stand before the compressed stream, in this order: the 144-byte extend
// header, then the bitmap. extend_len is the sum of those present, and the stream starts at 64 +
// extend_len.
TEST(CompressOnly, PrefixesAndModeByte) {
    auto [src, dst] = make_pair(40000, 12);
    const Bytes attach(300, 0x5C);
    struct Case {
        std::uint32_t extra;
        int mode;
        int mode_byte;
        bool ext;
        bool bitmap;
    } cases[] = {
        {ABIL_SPEED_UPDATE, 0, 10, false, true},
        {ABIL_EXTEND_HEAD, 0, 0, true, false},
        {ABIL_SPEED_UPDATE | ABIL_EXTEND_HEAD, 0, 10, true, true},
        {ABIL_SPEED_UPDATE, 1, 1, false, false},  // a non-zero mode gets no bitmap
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.extra);
        const std::uint32_t ability = ABIL_COMPRESS_ONLY | ABIL_CRC_SIZE | k.extra;
        run_state(ability, attach);
        const Bytes c = make(src, dst, ability, k.mode);
        Stdout cap5;
        // For these abilities the bitmap compares the plain images, so it can be recomputed
        // directly from src and dst.
        const Bytes bitmap = add_diff_flg(src, dst, BLOCK);
        cap5.text();
        const std::uint32_t n1 = k.bitmap ? static_cast<std::uint32_t>(bitmap.size()) : 0;
        const std::uint32_t extend_len = (k.ext ? 144 : 0) + n1;
        expect_header(c, src, dst, bin_type_compress, k.mode_byte, extend_len);
        std::size_t pos = 64;
        if (k.ext) {
            const ByteView e = ByteView(c).subspan(pos, 144);
            EXPECT_EQ(load_le32(e, 0), 0u);
            // Of the ability only the two check-byte bits go into the extend header.
            EXPECT_EQ(load_le32(e, 4), static_cast<std::uint32_t>(ABIL_CRC_SIZE));
            EXPECT_EQ(load_le32(e, 8), LEN_SRC);
            EXPECT_EQ(load_le32(e, 12), LEN_DST);
            EXPECT_EQ(load_le32(e, 16), crc32(attach));
            // The five words checked above take 20 bytes; the other 124 bytes of the extend header
            // must be zero.
            EXPECT_TRUE(std::all_of(e.begin() + 20, e.end(), [](std::uint8_t b) { return b == 0; }));
            pos += 144;
        }
        if (k.bitmap) {
            EXPECT_TRUE(std::equal(bitmap.begin(), bitmap.end(), c.begin() + pos));
        }
        // The payload is extend header, bitmap and stream: nothing more.
        EXPECT_EQ(load_le32(c, 32), c.size() - 64);
        // A byte-for-byte comparison, so the container must compress with the same xz settings as
        // a direct xz_compress call.
        EXPECT_EQ(Bytes(c.begin() + 64 + extend_len, c.end()), xz_compress(dst));
        EXPECT_FALSE(g_build.tail_header.has_value());  // no A/B bit in the attempt
        const ContainerView v = read_container(c);
        EXPECT_EQ(v.extend.has_value(), k.ext);
        // The reader's bitmap view includes the count byte, since n1 is the full size returned by
        // add_diff_flg.
        EXPECT_EQ(v.bitmap.size(), n1);
        EXPECT_EQ(apply_container(src, c, geometry(ability)), dst);
    }
}

// Identical images give the smallest bitmap, 01 00, so the lengths are known in advance: 2 alone,
// and 144 + 2 = 146 with the extend header.
TEST(CompressOnly, IdenticalPairBitmapAndExtendLengths) {
    const Bytes data = random_bytes(9000, 5);
    run_state(ABIL_COMPRESS_ONLY | ABIL_SPEED_UPDATE, {});
    Bytes c = make(data, data, ABIL_COMPRESS_ONLY | ABIL_SPEED_UPDATE);
    EXPECT_EQ(load_le32(c, 60), 2u);
    EXPECT_EQ(c[48], 10);
    EXPECT_EQ(c[64], 0x01);
    EXPECT_EQ(c[65], 0x00);
    const std::uint32_t both = ABIL_COMPRESS_ONLY | ABIL_SPEED_UPDATE | ABIL_EXTEND_HEAD;
    run_state(both, {});
    c = make(data, data, both);
    EXPECT_EQ(load_le32(c, 60), 146u);
    EXPECT_EQ(c[64 + 144], 0x01);
}

TEST(CompressOnly, AbilityMismatchDropsBitmapAndExtendHeader) {
    auto [src, dst] = make_pair(20000, 13);
    const std::uint32_t ability = ABIL_COMPRESS_ONLY | ABIL_SPEED_UPDATE | ABIL_EXTEND_HEAD | ABIL_AB1;
    // Differing only in the A/B bits keeps both.
    run_state(ability, Bytes(10, 1), {}, 15000);
    // Edited after run_state, which would otherwise overwrite it, and before make, which reads it.
    g_plan.src_ability = (ability & ~ABIL_AB1) | ABIL_AB2;
    Bytes c = make(src, dst, ability);
    EXPECT_EQ(c[48], 10);
    // More than the 144 bytes of the extend header means that the bitmap is there as well.
    EXPECT_GT(load_le32(c, 60), 144u);
    // Any other bit: neither, and no tail header either.
    run_state(ability, Bytes(10, 1), {}, 15000);
    g_plan.src_ability = ability & ~ABIL_SPEED_UPDATE;
    c = make(src, dst, ability);
    // The type and attr1 still follow the attempt's ability; the mismatch removes just the
    // prefixes and resets the mode byte to 0.
    expect_header(c, src, dst, bin_type_ab_3, 0, 0, 15000);
    EXPECT_FALSE(g_build.tail_header.has_value());
}

TEST(CompressOnly, TailHeaderStoredForAbWithExtendHead) {
    auto [src, dst] = make_pair(20000, 14);
    const Bytes attach(777, 0x42);
    const std::uint32_t ability = ABIL_COMPRESS_ONLY | ABIL_EXTEND_HEAD | ABIL_AB2 | ABIL_CRC_SIZE;
    run_state(ability, attach, {32, 2, 0}, 12345);
    Stdout cap6;
    // Called directly instead of through make, because the printed text is checked below.
    const Bytes c = diffzop_patch_make(g_plan, {src, dst}, g_build, {ability});
    const std::string out = cap6.text();
    expect_header(c, src, dst, bin_type_ab_4, 0, 144, 12345);
    ASSERT_TRUE(g_build.tail_header.has_value());
    Bytes expect(64, 0);
    store_le32(expect, 0, 0x004D4D4D);
    store_le32(expect, 8, 1);
    store_le32(expect, 12, crc32(attach));
    // Stored last: this CRC covers bytes 8 to 63, so the fields at 8 and 12 must already be in
    // place.
    store_le32(expect, 4, crc32(ByteView(expect).subspan(8)));
    EXPECT_EQ(g_build.tail_header.value(), expect);
    EXPECT_NE(out.find("use compress mode"), std::string::npos);
    EXPECT_NE(out.find("tail head add "), std::string::npos);
    EXPECT_NE(out.find("src size:" + std::to_string(src.size()) + ", dst size:" + std::to_string(dst.size()) +
                       ", patch size:" + std::to_string(c.size())),
              std::string::npos)
        << out;
    // What the budget loop appends: the reader splits it off again.
    Bytes whole = c;
    append(whole, attach);
    // The order matters: the attachment comes first and the 64-byte tail header ends the file.
    // Here 777 + 64 = 841 bytes follow the payload, and the reader hands them over as v.trailing.
    append(whole, expect);
    const ContainerView v = read_container(whole);
    const TrailingParts t = split_trailing(v.trailing);
    ASSERT_TRUE(t.tail.has_value());
    EXPECT_EQ(Bytes(t.attach.begin(), t.attach.end()), attach);
    EXPECT_EQ(t.tail->part_b_crc, crc32(attach));
    EXPECT_EQ(apply_container(src, whole, geometry(ability)), dst);
}

TEST(Reader, RefusesDamagedContainers) {
    auto [src, dst] = make_pair(8000, 16);
    const std::uint32_t ability = ABIL_COMPRESS_ONLY | ABIL_SPEED_UPDATE | ABIL_EXTEND_HEAD;
    run_state(ability, {});
    const Bytes good = make(src, dst, ability);
    const auto g = geometry(ability);
    // The undamaged container has to apply first, or the expected exceptions below would prove
    // nothing about the damage.
    ASSERT_EQ(apply_container(src, good, g), dst);

    auto with = [&](std::size_t off, std::uint8_t x) {
        Bytes b = good;
        b[off] ^= x;
        return b;
    };
    // Header fields: magic, bin type, offset, payload length, payload CRC,
    // extend_len, mode byte; then a payload byte, truncations and a wrong source.
    const std::size_t fields[] = {0, 4, 24, 32, 34, 36, 48, 60, 62};
    // Offsets 34 and 62 hit the third byte of the length words at 32 and 60, where 0x10 shifts the
    // value by 1 MiB rather than by 16.
    for (std::size_t off : fields) {
        SCOPED_TRACE(off);
        EXPECT_THROW(apply_container(src, with(off, 0x10), g), FormatError);
    }
    // Offset 150 in the payload lies beyond the 144-byte extend header; the next check damages the
    // payload's last byte.
    EXPECT_THROW(apply_container(src, with(64 + 150, 0x10), g), FormatError);
    EXPECT_THROW(apply_container(src, with(good.size() - 1, 0x10), g), FormatError);
    // The cuts cover an empty input, a header one byte short, a header without its payload and a
    // payload lacking its last byte.
    for (std::size_t cut : {std::size_t{0}, std::size_t{63}, std::size_t{64}, good.size() - 1}) {
        EXPECT_THROW(read_container(ByteView(good).first(cut)), FormatError);
    }
    // Same length but one bit changed, so the size alone can't reveal the wrong source; the
    // shortened source below covers the size.
    Bytes other = src;
    other[0] ^= 1;
    EXPECT_THROW(apply_container(other, good, g), FormatError);
    EXPECT_THROW(apply_container(ByteView(src).first(src.size() - 1), good, g), FormatError);

    // A bitmap length byte that disagrees with extend_len, CRCs made right.
    Bytes bad_bitmap = good;
    bad_bitmap[64 + 144] += 1;
    // With the payload CRC recomputed, the reader gets past that check and has to notice the
    // length conflict itself.
    store_le32(bad_bitmap, 36, crc32(ByteView(bad_bitmap).subspan(64, load_le32(bad_bitmap, 32))));
    EXPECT_THROW(read_container(bad_bitmap), FormatError);

    // A body larger than the caller allows fails before it is decompressed.
    const ContainerView v = read_container(good);
    EXPECT_THROW(container_body(v, dst.size() - 1), FormatError);
}

// Difference containers: built, read back and applied in place.
TEST(OnlyDiff, EveryFormRebuildsTheTarget) {
    auto [src, dst] = make_pair(48 * 1024, 31);
    const Bytes attach(200, 0x77);
    struct Case {
        std::uint32_t ability;
        std::uint32_t bin_type;
        int mode_byte;
        bool ext;
        bool bitmap;
    } cases[] = {
        {0, bin_type_single, 0, false, false},
        {ABIL_SPEED_UPDATE, bin_type_single, 10, false, true},
        {ABIL_EXTEND_HEAD, bin_type_single, 0, true, false},
        {ABIL_SPEED_UPDATE | ABIL_EXTEND_HEAD, bin_type_single, 10, true, true},
        {ABIL_AB1 | ABIL_EXTEND_HEAD, bin_type_ab_1, 0, true, false},
        {ABIL_AB2 | ABIL_SPEED_UPDATE, bin_type_ab_2, 10, false, true},
        {ABIL_AB1 | ABIL_AB2, bin_type_ab_2, 0, false, false},
    };
    Stdout cap8;
    // Computed once, as all cases share the same image pair and none of them uses the flash form.
    const Bytes bitmap = add_diff_flg(src, dst, BLOCK);
    cap8.text();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.ability);
        run_state(k.ability, attach, {}, 9999);
        const Bytes c = make(src, dst, k.ability);
        const bool ab = (k.ability & (ABIL_AB1 | ABIL_AB2)) != 0;
        const std::uint32_t extend_len =
            (k.ext ? 144u : 0u) + (k.bitmap ? static_cast<std::uint32_t>(bitmap.size()) : 0u);
        expect_header(c, src, dst, k.bin_type, k.mode_byte, extend_len, ab ? 9999u : 0u);
        if (k.bitmap) {
            const std::size_t at = 64 + (k.ext ? 144 : 0);
            EXPECT_TRUE(std::equal(bitmap.begin(), bitmap.end(), c.begin() + static_cast<std::ptrdiff_t>(at)));
        }
        // A tail header needs both an A/B bit and the extend header. The ABIL_AB2 case with just a
        // bitmap therefore has none.
        EXPECT_EQ(g_build.tail_header.has_value(), ab && k.ext);
        const ContainerView v = read_container(c);
        EXPECT_EQ(v.kind, BodyKind::only_diff);
        EXPECT_EQ(apply_container(src, c, geometry(k.ability)), dst);
    }
}

TEST(OnlyDiff, CheckByteFlashBitmapUsesFlashForms) {
    auto [src, dst] = make_pair(40 * 1024, 32);
    const DiffIgnore ig{32, 2, 0};
    auto form = [](const Bytes& x) {
        Bytes b = x;
        // Grows the image by two bytes for each whole group of 32, the room that check bytes take
        // in flash: 40960 bytes become 40960 + 2 * 1280 = 43520.
        b.insert(b.end(), x.begin(), x.begin() + static_cast<std::ptrdiff_t>(2 * (x.size() / 32)));
        return engine::bk_calc_crc(x, b);
    };
    const std::int64_t app_start = 0x11000 + 96;  // not at an erase-block boundary in flash
    // Position within the erase block after conversion to flash addresses, where 32 bytes take up
    // 34: 69728 / 32 = 2179, times 34 is 74086, and modulo 4096 that leaves 358.
    const std::int64_t app_remain = ((app_start / 32) * 34) % BLOCK;
    // app_start is in the plan both times, but it should shift the bitmap only when
    // ABIL_APP_OFFSET is set.
    for (std::uint32_t extra : {0u, static_cast<std::uint32_t>(ABIL_APP_OFFSET)}) {
        SCOPED_TRACE(extra);
        const std::uint32_t ability = ABIL_CRC_FLASH | ABIL_SPEED_UPDATE | extra;
        run_state(ability, {}, ig, 0, static_cast<std::uint32_t>(app_start));
        const Bytes c = make(src, dst, ability);
        Bytes fs = form(src), fd = form(dst);
        if (extra) {
            // Both sides get the same leading source bytes, so the padding marks no block by
            // itself. It moves the block boundaries: flash-form byte 3738 becomes byte 4096, the
            // first of block 1.
            fs.insert(fs.begin(), src.begin(), src.begin() + app_remain);
            fd.insert(fd.begin(), src.begin(), src.begin() + app_remain);
        }
        Stdout cap9;
        const Bytes bitmap = add_diff_flg(fs, fd, BLOCK);
        cap9.text();
        expect_header(c, src, dst, bin_type_single, 10, static_cast<std::uint32_t>(bitmap.size()));
        EXPECT_TRUE(std::equal(bitmap.begin(), bitmap.end(), c.begin() + 64));
        EXPECT_EQ(apply_container(src, c, geometry(ability, ig, app_start)), dst);
    }
}

TEST(OnlyDiff, RealFirmwarePair) {
    DIFFZOP_SKIP_WITHOUT_CORPUS();
    const std::string dir = std::string(DIFFZOP_CORPUS_DIR) + "/rp2040-sigrok-pico/";
    const Bytes src = engine::read_data(dir + "old.bin");
    const Bytes dst = engine::read_data(dir + "new.bin");
    ASSERT_FALSE(src.empty());
    run_state(ABIL_SPEED_UPDATE, {});
    const Bytes c = make(src, dst, ABIL_SPEED_UPDATE);
    // Under half the target's size shows that the diff found shared content in real firmware,
    // which a round trip alone would not.
    EXPECT_LT(c.size(), dst.size() / 2);
    EXPECT_EQ(apply_container(src, c, geometry(ABIL_SPEED_UPDATE)), dst);
}

// This form is built without a plan. Its payload runs to the end of the container, and it applies
// with a default geometry.
TEST(DoubleZone, HeaderAndRoundTrip) {
    auto [src, dst] = make_pair(30000, 33);
    DiffProgress dp;
    Stdout cap10;
    const Bytes c = diffzop_patch_make_double(src, dst, dp, {});
    const std::string out = cap10.text();
    EXPECT_NE(out.find("raw patch size: "), std::string::npos);
    ASSERT_GT(c.size(), 64u);
    EXPECT_EQ(load_le32(c, 0), 0x004D4D4Du);
    EXPECT_EQ(load_le32(c, 4), 0u);
    EXPECT_EQ(load_le32(c, 8), crc32(src));
    EXPECT_EQ(load_le32(c, 12), crc32(dst));
    EXPECT_EQ(load_le32(c, 16), src.size());
    EXPECT_EQ(load_le32(c, 20), dst.size());
    EXPECT_EQ(load_le32(c, 24), 64u);
    EXPECT_EQ(load_le32(c, 32), c.size() - 64);
    EXPECT_EQ(load_le32(c, 36), crc32(ByteView(c).subspan(64)));
    // The header words from offset 40 on stay zero, including the one at 44 where the image form
    // stores its buffer size.
    EXPECT_TRUE(std::all_of(c.begin() + 40, c.begin() + 64, [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(read_container(c).kind, BodyKind::plain_double);
    EXPECT_EQ(apply_container(src, c, {}), dst);
}

TEST(DiffFile, HeaderAndRoundTrip) {
    auto [src, dst] = make_pair(30000, 34);
    Stdout cap11;
    const Bytes c = diffzop_diff_make(src, dst);
    const std::string out = cap11.text();
    EXPECT_NE(out.find("raw diff size: "), std::string::npos);
    ASSERT_GT(c.size(), 64u);
    EXPECT_EQ(load_le32(c, 4), 0u);
    EXPECT_EQ(load_le32(c, 8), crc32(src));
    EXPECT_EQ(load_le32(c, 12), crc32(dst));
    EXPECT_EQ(load_le32(c, 32), c.size() - 64);
    EXPECT_EQ(load_le32(c, 36), crc32(ByteView(c).subspan(64)));
    EXPECT_EQ(load_le32(c, 40), 0u);
    EXPECT_EQ(load_le32(c, 44), 0u);
    // Bin type 0 is shared with the two-zone form, whose byte here is 0; the value 20 sets the
    // diff file apart.
    EXPECT_EQ(c[48], 20);
    EXPECT_TRUE(std::all_of(c.begin() + 49, c.begin() + 64, [](std::uint8_t b) { return b == 0; }));
    const ContainerView v = read_container(c);
    EXPECT_EQ(v.kind, BodyKind::bsdiff40);
    // The limit of 1 MiB is just ample room for the decompressed patch body, whose exact size the
    // test doesn't know.
    const Bytes body = container_body(v, 1 << 20);
    // The decompressed body keeps its own eight-byte signature, so it begins as a standard bsdiff
    // patch does.
    EXPECT_EQ(Bytes(body.begin(), body.begin() + 8), to_bytes("BSDIFF40"));
    EXPECT_EQ(apply_container(src, c, {}), dst);
}
