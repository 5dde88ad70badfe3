// The Zigbee OTA header, its sub-element, the GBL file and the SOIF block
// against byte fixtures written out by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "base/crc32.hpp"
#include "base/errors.hpp"
#include "format/zigbee_ota_file.hpp"

namespace diffzop {
namespace {

// Every field its own bytes, so a swapped field or byte order shows.
Bytes ota_fixture() {
    const Bytes head = {
        0x1E, 0xF1, 0xEE, 0x0B,  //  0 file identifier 0x0BEEF11E
        0x00, 0x01,              //  4 header version 0x0100
        0x38, 0x00,              //  6 header length 56
        0x00, 0x00,              //  8 field control
        0x41, 0x11,              // 10 manufacturer code 0x1141 (Telink)
        0xA3, 0xD3,              // 12 image type 0xD3A3
        0x4B, 0x00, 0x00, 0x00,  // 14 file version 0x4B (1.0.11)
        0x02, 0x00,              // 18 stack version 2 (Zigbee PRO)
        'l',  'a',  'm',  'p',   // 20 header name "lamp", zero-filled to 32 bytes
    };
    // Built in a buffer of its full size: GCC 12's -Warray-bounds misreads a
    // resize of a vector made from a short initializer list at -O3.
    Bytes b(52, 0);
    std::copy(head.begin(), head.end(), b.begin());
    const Bytes tail = {
        0x45, 0x00, 0x00, 0x00,  // 52 total image size 69 (62 + a 7-byte payload)
        0x00, 0x00,              // 56 sub-element tag 0: upgrade image
        0x07, 0x00, 0x00, 0x00,  // 58 sub-element length 7
    };
    append(b, tail);
    return b;
}

// A GBL file around the three bytes AA BB CC.
Bytes gbl_fixture() {
    Bytes b = {
        0xEB, 0x17, 0xA6, 0x03,  //  0 header tag
        0x08, 0x00, 0x00, 0x00,  //  4 header tag length 8
        0x00, 0x00, 0x00, 0x03,  //  8 version 3
        0x00, 0x00, 0x00, 0x00,  // 12 type: neither encrypted nor signed
        0xF6, 0x08, 0x08, 0xF6,  // 16 metadata tag
        0x03, 0x00, 0x00, 0x00,  // 20 metadata length 3
        0xAA, 0xBB, 0xCC,        // 24 the patch
        0xFC, 0x04, 0x04, 0xFC,  // 27 end tag
        0x04, 0x00, 0x00, 0x00,  // 31 end tag length 4
    };
    append_le32(b, crc32(b));  // 35 CRC-32 of all before it
    return b;
}

// The SOIF block of a PhyPlus file whose image is 0x0102 bytes with CRC-32 0x0A0B0C0D.
Bytes soif_fixture() {
    Bytes b = {
        0x53, 0x4F, 0x49, 0x46,  // 56 "SOIF"
        0x02, 0x01, 0x2C, 0x00,  // 60 word 1
        0xFF, 0x00, 0x01, 0x03,  // 64 word 2
        0x00, 0x00, 0x00, 0x00,  // 68 word 3
        0x00, 0x10, 0x02, 0x00,  // 72 word 4
        0x02, 0x01, 0x00, 0x00,  // 76 word 5: image length
        0x0D, 0x0C, 0x0B, 0x0A,  // 80 word 6: image CRC-32
        0x02, 0x01, 0x00, 0x00,  // 84 word 7: image length again
        0x0D, 0x0C, 0x0B, 0x0A,  // 88 word 8: image CRC-32 again
        0x00, 0x00, 0x08, 0x11,  // 92 word 9
    };
    append_le32(b, crc32(b));  // 96 CRC-32 of the 40 bytes
    return b;
}

TEST(ZigbeeOtaFile, HeaderAndSubElementFixture) {
    const Bytes f = ota_fixture();
    const OtaHeader h = parse_ota_header(f);
    EXPECT_EQ(h.file_id, OTA_FILE_ID);
    EXPECT_EQ(h.header_version, 0x0100);
    EXPECT_EQ(h.header_length, 56);
    EXPECT_EQ(h.field_control, 0);
    EXPECT_EQ(h.manu_code, MANU_CODE_TELINK);
    EXPECT_EQ(h.image_type, IMAGE_TYPE_TELINK);
    EXPECT_EQ(h.file_version, 0x4Bu);
    EXPECT_EQ(h.stack_version, 2);
    EXPECT_EQ(ota_header_name_text(h), "lamp");
    EXPECT_EQ(h.total_size, 69u);
    // The defaults are the fixed fields, so a writer sets only the rest.
    OtaHeader w;
    w.manu_code = MANU_CODE_TELINK;
    w.image_type = IMAGE_TYPE_TELINK;
    w.file_version = version_string_to_hex("1.0.11");
    w.header_name = ota_header_name("lamp");
    w.total_size = 69;
    EXPECT_EQ(w, h);
    const auto enc = encode_ota_header(h);
    EXPECT_EQ(Bytes(enc.begin(), enc.end()), Bytes(f.begin(), f.begin() + OTA_HEADER_SIZE));

    const OtaSubElement s = parse_ota_sub_element(f);
    EXPECT_EQ(s, (OtaSubElement{0, 7}));
    const auto se = encode_ota_sub_element(s);
    EXPECT_EQ(Bytes(se.begin(), se.end()), Bytes(f.begin() + OTA_HEADER_SIZE, f.end()));

    EXPECT_THROW(parse_ota_header(ByteView(f).first(OTA_HEADER_SIZE - 1)), FormatError);
    EXPECT_NO_THROW(parse_ota_header(ByteView(f).first(OTA_HEADER_SIZE)));
    EXPECT_THROW(parse_ota_sub_element(ByteView(f).first(OTA_PAYLOAD_AT - 1)), FormatError);
}

// One byte changed shows in the field that holds it and in no other: putting
// that field back gives the fixture's header again.
TEST(ZigbeeOtaFile, OneChangedByteChangesItsOwnField) {
    const Bytes f = ota_fixture();
    const OtaHeader h = parse_ota_header(f);
    struct Case {
        std::size_t at;
        void (*restore)(OtaHeader& x, const OtaHeader& h);
    } cases[] = {
        {3, [](OtaHeader& x, const OtaHeader& h) { x.file_id = h.file_id; }},
        {5, [](OtaHeader& x, const OtaHeader& h) { x.header_version = h.header_version; }},
        {6, [](OtaHeader& x, const OtaHeader& h) { x.header_length = h.header_length; }},
        {9, [](OtaHeader& x, const OtaHeader& h) { x.field_control = h.field_control; }},
        {11, [](OtaHeader& x, const OtaHeader& h) { x.manu_code = h.manu_code; }},
        {12, [](OtaHeader& x, const OtaHeader& h) { x.image_type = h.image_type; }},
        {17, [](OtaHeader& x, const OtaHeader& h) { x.file_version = h.file_version; }},
        {18, [](OtaHeader& x, const OtaHeader& h) { x.stack_version = h.stack_version; }},
        {20, [](OtaHeader& x, const OtaHeader& h) { x.header_name = h.header_name; }},
        {51, [](OtaHeader& x, const OtaHeader& h) { x.header_name = h.header_name; }},
        {52, [](OtaHeader& x, const OtaHeader& h) { x.total_size = h.total_size; }},
    };
    for (const Case& c : cases) {
        Bytes g = f;
        g[c.at] ^= 0x10;
        OtaHeader x = parse_ota_header(g);
        EXPECT_NE(x, h) << c.at;
        c.restore(x, h);
        EXPECT_EQ(x, h) << c.at;
    }
    Bytes g = f;
    g[57] ^= 0x01;
    EXPECT_NE(parse_ota_sub_element(g).tag, 0);
    g = f;
    g[61] ^= 0x01;
    EXPECT_NE(parse_ota_sub_element(g).length, 7u);
}

TEST(ZigbeeOtaFile, HeaderNameIsCutAtItsField) {
    const std::string exact(32, 'n');
    EXPECT_EQ(ota_header_name(exact)[31], 'n');  // no final zero
    const auto cut = ota_header_name(exact + "tail");
    EXPECT_EQ(std::string(cut.begin(), cut.end()), exact);
    OtaHeader h;
    h.header_name = cut;
    EXPECT_EQ(ota_header_name_text(h), exact);
}

TEST(ZigbeeOtaFile, GblFixture) {
    const Bytes b = gbl_fixture();
    const GblFile g = parse_gbl(b);
    EXPECT_EQ(g.header_tag, GBL_HEADER_TAG_ID);
    EXPECT_EQ(g.header_tag_len, 8u);
    EXPECT_EQ(g.version, 0x03000000u);
    EXPECT_EQ(g.type, 0u);
    EXPECT_EQ(g.metadata_tag, GBL_METADATA_TAG_ID);
    EXPECT_EQ(g.metadata_len, 3u);
    EXPECT_EQ(Bytes(g.metadata.begin(), g.metadata.end()), (Bytes{0xAA, 0xBB, 0xCC}));
    EXPECT_EQ(g.end_tag, GBL_END_TAG_ID);
    EXPECT_EQ(g.end_tag_len, 4u);
    EXPECT_EQ(g.crc, load_le32(b, 35));
    EXPECT_EQ(encode_gbl(g), b);
    EXPECT_EQ(parse_gbl(encode_gbl(g)), g);
    // A writer sets the metadata alone; the CRC is computed whatever it holds.
    const Bytes patch = {0xAA, 0xBB, 0xCC};
    GblFile w;
    w.metadata = patch;
    w.metadata_len = 3;
    w.crc = 0x12345678;
    EXPECT_EQ(encode_gbl(w), b);

    // An empty patch is the smallest file; one byte less is none.
    const GblFile empty = parse_gbl(encode_gbl(GblFile{}));
    EXPECT_TRUE(empty.metadata.empty());
    EXPECT_THROW(parse_gbl(ByteView(b).first(GBL_OVERHEAD - 1)), FormatError);
    // The metadata is what lies between head and end, whatever its length field says.
    Bytes wrong_len = b;
    wrong_len[20] = 9;
    EXPECT_EQ(parse_gbl(wrong_len).metadata.size(), 3u);
    EXPECT_EQ(parse_gbl(wrong_len).metadata_len, 9u);
    // One changed byte of the end block shows in its field.
    Bytes bad_end = b;
    bad_end[27] ^= 1;
    EXPECT_NE(parse_gbl(bad_end).end_tag, GBL_END_TAG_ID);
    Bytes bad_crc = b;
    bad_crc.back() ^= 1;
    EXPECT_NE(parse_gbl(bad_crc).crc, crc32(ByteView(bad_crc).first(bad_crc.size() - 4)));
}

TEST(ZigbeeOtaFile, SoifBlockFixture) {
    const Bytes blk = soif_fixture();
    Bytes file(SOIF_AT, 0);
    append(file, blk);
    const SoifBlock s = parse_soif_block(file);
    SoifBlock want = soif_block_for(0x0102, 0x0A0B0C0D);
    want.crc = load_le32(blk, SOIF_BLOCK_SIZE);
    EXPECT_EQ(s, want);
    const auto enc = encode_soif_block(s);
    EXPECT_EQ(Bytes(enc.begin(), enc.end()), blk);
    // The CRC is computed on encoding, not copied.
    SoifBlock stale = s;
    stale.crc = 0;
    const auto enc2 = encode_soif_block(stale);
    EXPECT_EQ(Bytes(enc2.begin(), enc2.end()), blk);

    EXPECT_THROW(parse_soif_block(ByteView(file).first(PHYPLUS_HEAD_SIZE - 1)), FormatError);
    for (std::size_t i = 0; i < SOIF_WORDS; ++i) {
        Bytes g = file;
        g[SOIF_AT + 4 * i + 1] ^= 0x01;
        const SoifBlock x = parse_soif_block(g);
        for (std::size_t k = 0; k < SOIF_WORDS; ++k) EXPECT_EQ(x.word[k] != s.word[k], k == i) << i << " " << k;
        EXPECT_EQ(x.crc, s.crc);
    }
}

TEST(ZigbeeOtaFile, VendorNeedsBothCodes) {
    EXPECT_EQ(ota_vendor(MANU_CODE_SILICON, IMAGE_TYPE_SILICON), OtaVendor::silicon);
    EXPECT_EQ(ota_vendor(MANU_CODE_TELINK, IMAGE_TYPE_TELINK), OtaVendor::telink);
    EXPECT_EQ(ota_vendor(MANU_CODE_PHYPLUS, IMAGE_TYPE_PHYPLUS), OtaVendor::phyplus);
    EXPECT_EQ(ota_vendor(MANU_CODE_SILICON, IMAGE_TYPE_TELINK), OtaVendor::none);
    EXPECT_EQ(ota_vendor(MANU_CODE_PHYPLUS, IMAGE_TYPE_SILICON), OtaVendor::none);
}

}  // namespace
}  // namespace diffzop
