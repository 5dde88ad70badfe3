// Each on-flash structure against a byte fixture written out by hand: parsing
// the fixture gives the fields, encoding the fields gives the fixture back.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/crc32.hpp"
#include "base/errors.hpp"
#include "format/attr2.hpp"
#include "format/bitmap.hpp"
#include "format/extend_header.hpp"
#include "format/patch_header.hpp"
#include "format/tail_header.hpp"
#include "format/trailer.hpp"
#include "format/zone_table.hpp"
#include "tests/support/error_kind.hpp"

namespace diffzop {
namespace {

// Every word its own bytes, so a swapped field or byte order shows.
const Bytes kTrailer = {
    0x76, 0x65, 0x78, 0x61,  //  0 magic "vexa", big-endian
    0xEE, 0xEE, 0xEE, 0xEE,  //  4 not read
    0x08, 0x09, 0x0A, 0x0B,  //  8 max_flash
    0x00, 0x00, 0x0A, 0x28,  // 12 ability: SPEED_UPDATE | EXTEND_HEAD | AB1 | CRC_FLASH
    0x00, 0x00, 0x10, 0x00,  // 16 buf_size 4096
    0x14, 0x15, 0x16, 0x17,  // 20 part_num
    0x00, 0x01, 0x00, 0x00,  // 24 block_size 65536
    0xEE, 0xEE, 0xEE, 0xEE,  // 28 not read
    0x20, 0x21, 0x22, 0x23,  // 32 up_bin_crc
    0x24, 0x25, 0x26, 0x27,  // 36 attr0
    0x28, 0x29, 0x2A, 0x2B,  // 40 attr1
    0xFF, 0x20, 0xFF, 0x02,  // 44 attr2: offest 32, ignore_num 2
    0x30, 0x31, 0x32, 0x33,  // 48 attr3
    0xEE, 0xEE, 0xEE, 0xEE,  // 52 not read
    0xEE, 0xEE, 0xEE, 0xEE,  // 56 not read
    0x00, 0x00, 0x00, 0x90,  // 60 extend_len 144
};

const Bytes kPatchHeader = {
    0x4D, 0x4D, 0x4D, 0x00,  //  0 magic, little-endian from here on
    0x49, 0x53, 0x42, 0x41,  //  4 bin_type ABSI
    0x08, 0x09, 0x0A, 0x0B,  //  8 src_crc
    0x0C, 0x0D, 0x0E, 0x0F,  // 12 dst_crc
    0x10, 0x11, 0x12, 0x00,  // 16 src_len
    0x14, 0x15, 0x16, 0x00,  // 20 dst_len
    0x40, 0x00, 0x00, 0x00,  // 24 bin_offset 64
    0x00, 0x00, 0x00, 0x00,  // 28 zero
    0x20, 0x21, 0x00, 0x00,  // 32 payload_len
    0x24, 0x25, 0x26, 0x27,  // 36 payload_crc
    0x00, 0x00, 0x00, 0x00,  // 40 step
    0x00, 0x10, 0x00, 0x00,  // 44 buf_size 4096
    0x0A,                    // 48 mode 10: bitmap present
    0x01,                    // 49 file_index
    0x02, 0x00,              // 50 verSuppMinDiffNum 2
    0x34, 0x35, 0x00, 0x00,  // 52 attr1
    0x02, 0x00, 0x20, 0x00,  // 56 attr2: offest 32, ignore_num 2
    0x93, 0x00, 0x00, 0x00,  // 60 extend_len 147: extend header and a 3-byte bitmap
};

Bytes extend_fixture() {
    Bytes b = {
        0x00, 0x00, 0x00, 0x00,  //  0 extend_type 0
        0x60, 0x00, 0x00, 0x00,  //  4 patch_bin_ability CRC_FLASH | CRC_SIZE
        0x08, 0x09, 0x0A, 0x00,  //  8 src_bin_len
        0x0C, 0x0D, 0x0E, 0x00,  // 12 dst_bin_len
        0x10, 0x11, 0x12, 0x13,  // 16 part_b_crc
    };
    b.resize(EXTEND_HEADER_SIZE, 0);  // 20-143 zero
    return b;
}

Bytes tail_fixture() {
    Bytes b = {
        0x4D, 0x4D, 0x4D, 0x00,  //  0 magic
        0x00, 0x00, 0x00, 0x00,  //  4 check, filled in below
        0x01, 0x00, 0x00, 0x00,  //  8 platform_ability: check bytes counted
        0x0C, 0x0D, 0x0E, 0x0F,  // 12 part_b_crc
    };
    b.resize(TAIL_HEADER_SIZE, 0);  // 16-63 zero
    store_le32(b, 4, crc32(ByteView(b).subspan(8)));
    return b;
}

Bytes zeroed_unread(Bytes b) {
    for (std::size_t off : {4u, 28u, 52u, 56u}) store_be32(b, off, 0);
    return b;
}

TEST(Format, TrailerFixture) {
    static_assert(sizeof(encode_trailer({})) == TRAILER_SIZE);
    const ImageTrailer t = read_trailer(kTrailer, 0);
    EXPECT_EQ(t.magic, MAGIC_VEXA);
    EXPECT_EQ(t.max_flash, 0x08090A0Bu);
    EXPECT_EQ(t.ability, ABIL_SPEED_UPDATE | ABIL_EXTEND_HEAD | ABIL_AB1 | ABIL_CRC_FLASH);
    EXPECT_EQ(t.buf_size, 4096u);
    EXPECT_EQ(t.part_num, 0x14151617u);
    EXPECT_EQ(t.block_size, 65536u);
    EXPECT_EQ(t.up_bin_crc, 0x20212223u);
    EXPECT_EQ(t.attr0, 0x24252627u);
    EXPECT_EQ(t.attr1, 0x28292A2Bu);
    EXPECT_EQ(t.attr2, 0xFF20FF02u);
    EXPECT_EQ(t.attr3, 0x30313233u);
    EXPECT_EQ(t.extend_len, 144u);
    EXPECT_TRUE(t.has_extend());
    // The words that are no field come back as zero.
    const auto enc = encode_trailer(t);
    EXPECT_EQ(Bytes(enc.begin(), enc.end()), zeroed_unread(kTrailer));

    ImageTrailer w;
    ASSERT_NE(trailer_word(w, trailer_off::attr3), nullptr);
    *trailer_word(w, trailer_off::attr3) = 7;
    EXPECT_EQ(w.attr3, 7u);
    for (std::size_t off : {4u, 28u, 52u, 56u, 61u}) EXPECT_EQ(trailer_word(w, off), nullptr) << off;
}

TEST(Format, TrailerOutsideTheImageIsRefused) {
    const Bytes image(100, 0);
    EXPECT_NO_THROW(read_trailer(image, 36));
    EXPECT_THROW(read_trailer(image, 37), FormatError);
    EXPECT_THROW(read_trailer(image, -1), FormatError);
    EXPECT_FALSE(ImageTrailer{.extend_len = 0xFFFFFFFFu}.has_extend());
}

TEST(Format, PatchHeaderFixture) {
    static_assert(sizeof(encode_patch_header({})) == PATCH_HEADER_SIZE);
    const PatchHeader h = parse_patch_header(kPatchHeader);
    EXPECT_EQ(h.magic, PATCH_MAGIC);
    EXPECT_EQ(h.bin_type, bin_type_ab_1);
    EXPECT_EQ(h.src_crc, 0x0B0A0908u);
    EXPECT_EQ(h.dst_crc, 0x0F0E0D0Cu);
    EXPECT_EQ(h.src_len, 0x121110u);
    EXPECT_EQ(h.dst_len, 0x161514u);
    EXPECT_EQ(h.bin_offset, PATCH_HEADER_SIZE);
    EXPECT_EQ(h.reserved, 0u);
    EXPECT_EQ(h.payload_len, 0x2120u);
    EXPECT_EQ(h.payload_crc, 0x27262524u);
    EXPECT_EQ(h.step, 0u);
    EXPECT_EQ(h.buf_size, 4096u);
    EXPECT_EQ(h.mode, MODE_BITMAP_ADD);
    EXPECT_EQ(h.file_index, 1);
    EXPECT_EQ(h.ver_supp_min_diff_num, 2);
    EXPECT_EQ(h.attr1, 0x3534u);
    EXPECT_EQ(h.attr2, attr2_from_diff_ignore({.offest = 32, .ignore_num = 2}));
    EXPECT_EQ(h.extend_len, EXTEND_HEADER_SIZE + 3);
    const auto enc = encode_patch_header(h);
    EXPECT_EQ(Bytes(enc.begin(), enc.end()), kPatchHeader);
    // A default header is the magic and the payload offset and nothing else.
    const auto empty = encode_patch_header({});
    EXPECT_EQ(load_le32(empty, 0), PATCH_MAGIC);
    EXPECT_EQ(load_le32(empty, 24), 64u);

    EXPECT_THROW(parse_patch_header(ByteView(kPatchHeader).first(63)), FormatError);
}

TEST(Format, ExtendAndTailHeaderFixtures) {
    const Bytes e = extend_fixture();
    const ExtendHeader x = parse_extend_header(e);
    EXPECT_EQ(x.extend_type, 0u);
    EXPECT_EQ(x.patch_bin_ability, ABIL_CRC_FLASH | ABIL_CRC_SIZE);
    EXPECT_EQ(x.src_bin_len, 0x0A0908u);
    EXPECT_EQ(x.dst_bin_len, 0x0E0D0Cu);
    EXPECT_EQ(x.part_b_crc, 0x13121110u);
    EXPECT_EQ(encode_extend_header(x), e);
    EXPECT_THROW(parse_extend_header(ByteView(e).first(EXTEND_HEADER_SIZE - 1)), FormatError);

    const Bytes t = tail_fixture();
    const auto h = parse_tail_header(t);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->check, load_le32(t, 4));
    EXPECT_EQ(h->platform_ability, 1u);
    EXPECT_EQ(h->part_b_crc, 0x0F0E0D0Cu);
    EXPECT_EQ(encode_tail_header(*h), t);
    // Not a tail header: a wrong check, a wrong magic, a short view.
    Bytes bad_check = t, bad_magic = t;
    bad_check[20] ^= 1;
    bad_magic[0] ^= 1;
    EXPECT_FALSE(parse_tail_header(bad_check));
    EXPECT_FALSE(parse_tail_header(bad_magic));
    EXPECT_FALSE(parse_tail_header(ByteView(t).first(63)));
}

TEST(Format, ChangedBlockBitmapLayout) {
    // Blocks 0 and 9: 02 01 02.
    const Bytes b = {0x02, 0x01, 0x02};
    EXPECT_EQ(bitmap_size(b[BITMAP_LEN_POS]), b.size());
    EXPECT_EQ(bitmap_blocks(b), (std::vector<std::int64_t>{0, 9}));
    EXPECT_EQ(bitmap_byte(9), 2u);
    EXPECT_EQ(bitmap_mask(9), 0x02);
    // The last block the length byte can reach.
    EXPECT_EQ(bitmap_byte(BITMAP_MAX_BLOCKS - 1), BITMAP_MAX_BYTES);
    EXPECT_EQ(bitmap_mask(BITMAP_MAX_BLOCKS - 1), 0x80);
    EXPECT_TRUE(bitmap_blocks(Bytes{0x01, 0x00}).empty());

    Bytes marked(bitmap_size(2), 0);
    bitmap_mark(marked, 0);
    bitmap_mark(marked, 9);
    EXPECT_EQ(Bytes(marked.begin() + 1, marked.end()), Bytes(b.begin() + 1, b.end()));
    EXPECT_RAISES(bitmap_mark(marked, 16), ErrKind::out_of_range);
    EXPECT_RAISES(bitmap_mark(marked, -1), ErrKind::out_of_range);
}

TEST(Format, ZoneTableLayout) {
    EXPECT_EQ(zone_entry_pos(0), 168);
    EXPECT_EQ(zone_entry_pos(2), 168 + 2 * 208);
    EXPECT_EQ(zone_table_end(10), 168 + 9 * 208 + 4);
    EXPECT_EQ(zone_head_len(4096), 4356);
    EXPECT_FALSE(zone_count_usable(0));
    EXPECT_TRUE(zone_count_usable(10));
    EXPECT_FALSE(zone_count_usable(11));

    Bytes head(zone_head_len(2048), 0);
    head[96] = 3;  // zone count, little-endian
    write_zone_size(head, 1, 0x01020304);
    EXPECT_EQ(read_zone_count(head), 3u);
    EXPECT_EQ(head[zone_entry_pos(1)], 0x04);
    EXPECT_EQ(read_zone_size(head, 1), 0x01020304u);
    EXPECT_RAISES(read_zone_size(ByteView(head).first(zone_entry_pos(1) + 3), 1), ErrKind::out_of_range);

    // The size fields of the first count zones, and nothing around them.
    for (const std::int64_t pos : {zone_entry_pos(0), zone_entry_pos(0) + 3, zone_entry_pos(2) + 3})
        EXPECT_TRUE(in_zone_size_field(pos, 3)) << pos;
    for (const std::int64_t pos : {zone_entry_pos(0) - 1, zone_entry_pos(0) + 4, zone_entry_pos(3), ZONE_COUNT_POS})
        EXPECT_FALSE(in_zone_size_field(pos, 3)) << pos;
}

// A body with a zone table of count zones of the given sizes behind a head
// region of block_size + 260 bytes.
Bytes zoned_body(std::uint32_t count, std::vector<std::uint32_t> sizes, std::int64_t block_size = 256) {
    Bytes b(static_cast<std::size_t>(zone_head_len(block_size)), 0x5A);
    store_le32(b, ZONE_COUNT_POS, count);
    std::uint32_t data = 0;
    for (std::uint32_t k = 0; k < sizes.size(); ++k) {
        write_zone_size(b, k, sizes[k]);
        data += sizes[k];
    }
    b.resize(b.size() + data, 0xA5);
    return b;
}

TEST(Format, ZoneTableReader) {
    const ZoneTable t = read_zone_table(zoned_body(2, {10, 20}), zoned_body(2, {30, 5}), 256);
    EXPECT_TRUE(t.counts_usable());
    EXPECT_EQ(t.head_len, 516);
    ASSERT_EQ(t.src.size(), 2u);
    ASSERT_EQ(t.dst.size(), 2u);
    EXPECT_EQ(t.src[0].start, 516);
    EXPECT_EQ(t.src[1].start, 526);
    EXPECT_EQ(t.src[1].size, 20);
    EXPECT_EQ(t.dst[1].start, 546);
    EXPECT_EQ(t.dst[1].size, 5);

    // Counts no patch is made of are read, not refused: the route answers them.
    for (const auto& [s, d] : {std::pair{2u, 3u}, std::pair{0u, 0u}, std::pair{11u, 11u}}) {
        const ZoneTable u = read_zone_table(zoned_body(s, {}), zoned_body(d, {}), 256);
        EXPECT_FALSE(u.counts_usable()) << s << " " << d;
        EXPECT_TRUE(u.src.empty() && u.dst.empty());
    }

    struct Bad {
        const char* name;
        Bytes src, dst;
        std::int64_t block_size;
        const char* what;
    };
    Bytes short_dst = zoned_body(1, {4});
    short_dst.resize(200);
    const Bad bad[] = {
        {"source without a zone count", Bytes(99, 0), zoned_body(1, {4}), 256,
         "source body of 99 bytes is too short to hold the zone count at offset 96"},
        {"target without a zone count", zoned_body(1, {4}), Bytes(99, 0), 256, "target body of 99 bytes"},
        {"target shorter than its head region", zoned_body(1, {4}), short_dst, 256,
         "is shorter than its zone head region of 516 bytes"},
        {"entry outside the head region", zoned_body(3, {1, 1}), zoned_body(3, {1, 1}), 256,
         "zone 2 entry ends at offset 588, outside the zone head region of 516 bytes"},
        {"zone past the end of its body", zoned_body(2, {10, 20}), [] {
             Bytes b = zoned_body(2, {10, 20});
             b.pop_back();
             return b;
         }(), 256, "target zone 1 of 20 bytes at offset 526 runs past the end of its body of 545 bytes"},
    };
    for (const Bad& c : bad) {
        SCOPED_TRACE(c.name);
        try {
            (void)read_zone_table(c.src, c.dst, c.block_size);
            ADD_FAILURE() << "not refused";
        } catch (const FormatError& e) {
            EXPECT_NE(std::string(e.what()).find(c.what), std::string::npos) << e.what();
        }
    }
}

TEST(Format, Attr2Coding) {
    struct Case {
        std::uint32_t word;
        std::int64_t offest, ignore_num;
    };
    for (const Case& c : {Case{0x00200002, 32, 2}, Case{0xFF20FF02, 32, 2}, Case{0, 0, 0}, Case{0x00FF00FF, 255, 255}}) {
        const DiffIgnore d = diff_ignore_from_attr2(c.word);
        EXPECT_EQ(d.offest, c.offest) << std::hex << c.word;
        EXPECT_EQ(d.ignore_num, c.ignore_num) << std::hex << c.word;
        EXPECT_EQ(d.diff_size, 0);
        EXPECT_EQ(attr2_from_diff_ignore(d), c.word & 0x00FF00FFu) << std::hex << c.word;
    }
}

}  // namespace
}  // namespace diffzop
