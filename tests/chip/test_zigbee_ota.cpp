#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "base/crc32.hpp"
#include "chip/zigbee_ota.hpp"
#include "tests/support/error_kind.hpp"
#include "tests/support/fwgen.hpp"

using namespace diffzop;

namespace {

// The file is empty when the conversion was refused; out is filled either way, so refusals can be
// told apart by their printed lines.
struct Converted {
    std::optional<Bytes> file;
    std::string out;
};

Converted convert(ByteView patch, std::uint16_t manu, std::uint16_t type, const std::string& version,
                  const std::string& name, ByteView src_ext = {}, ByteView dst_ext = {}) {
    ::testing::internal::CaptureStdout();
    Converted c;
    // GoogleTest allows one stdout capture at a time, so the capture must be ended before the
    // exception moves on, or the next convert would fail.
    try {
        c.file = Patch_convert(patch, manu, type, version, name, src_ext, dst_ext);
    } catch (...) {
        ::testing::internal::GetCapturedStdout();
        throw;
    }
    c.out = ::testing::internal::GetCapturedStdout();
    return c;
}

// The result is a view into b, so b must outlive it.
ByteView sub(const Bytes& b, std::size_t off, std::size_t len) { return ByteView(b).subspan(off, len); }

// Bytes 0 to 51, common to every vendor's file.
void expect_ota_header(const Bytes& f, std::uint16_t manu, std::uint16_t type, std::uint32_t version,
                       const std::string& name) {
    EXPECT_EQ(load_le32(f, 0), 0x0BEEF11Eu);
    EXPECT_EQ(load_le16(f, 4), 0x0100);
    // The header length is 56, which is why the vendor part begins at offset 56 in each file.
    EXPECT_EQ(load_le16(f, 6), 56);
    EXPECT_EQ(load_le16(f, 8), 0);
    EXPECT_EQ(load_le16(f, 10), manu);
    EXPECT_EQ(load_le16(f, 12), type);
    EXPECT_EQ(load_le32(f, 14), version);
    EXPECT_EQ(load_le16(f, 18), 2);
    // The name field is zero-padded to 32 bytes, and a longer name is compared by its first 32
    // bytes only.
    Bytes want(32, 0);
    for (std::size_t i = 0; i < name.size() && i < 32; ++i) want[i] = static_cast<std::uint8_t>(name[i]);
    EXPECT_EQ(Bytes(f.begin() + 20, f.begin() + 52), want);
}

// The odd length 157 puts the fields after the patch at unaligned offsets: in the GBL data the end
// tag sits at 24 + 157 = 181.
const Bytes kPatch = diffzop::testing::random_bytes(157, 5);

}  // namespace

TEST(ZigbeeOta, SiliconLabsWrapsAGblFile) {
    auto c = convert(kPatch, MANU_CODE_SILICON, IMAGE_TYPE_SILICON, "1.0.11", "lamp_fw");
    // The two codes are printed in decimal: 4098 is 0x1002 and 5634 is 0x1602.
    EXPECT_EQ(c.out, "4098\n5634\nsilab test\n");
    ASSERT_TRUE(c.file);
    const Bytes& f = *c.file;
    const std::size_t n = kPatch.size();
    // 62 bytes of header and element prefix, 24 before the patch and 12 after it make 98 + n.
    ASSERT_EQ(f.size(), 98 + n);
    expect_ota_header(f, 0x1002, 0x1602, 0x4B, "lamp_fw");
    EXPECT_EQ(load_le32(f, 52), 98 + n);
    EXPECT_EQ(load_le16(f, 56), 0);
    EXPECT_EQ(load_le32(f, 58), 36 + n);

    Bytes gbl(f.begin() + 62, f.end());
    // This equality alone would still hold if the GBL layout changed in both places, so the words
    // are also pinned one by one below.
    EXPECT_EQ(gbl, proc_covert_to_gbl(kPatch));
    EXPECT_EQ(load_le32(gbl, 0), 0x03A617EBu);
    EXPECT_EQ(load_le32(gbl, 4), 8u);
    EXPECT_EQ(load_le32(gbl, 8), 0x03000000u);
    EXPECT_EQ(load_le32(gbl, 12), 0u);
    EXPECT_EQ(load_le32(gbl, 16), 0xF60808F6u);
    EXPECT_EQ(load_le32(gbl, 20), n);
    EXPECT_EQ(Bytes(gbl.begin() + 24, gbl.begin() + 24 + n), kPatch);
    EXPECT_EQ(load_le32(gbl, 24 + n), 0xFC0404FCu);
    EXPECT_EQ(load_le32(gbl, 28 + n), 4u);
    // The checksum covers everything before itself, including the end tag and its length.
    EXPECT_EQ(load_le32(gbl, 32 + n), crc32(sub(gbl, 0, 32 + n)));
}

TEST(ZigbeeOta, TelinkCarriesThePatchItself) {
    auto c = convert(kPatch, MANU_CODE_TELINK, IMAGE_TYPE_TELINK, "1.2.3.4", "tl");
    EXPECT_EQ(c.out, "4417\n54179\ntelink test\n");
    ASSERT_TRUE(c.file);
    const Bytes& f = *c.file;
    const std::size_t n = kPatch.size();
    ASSERT_EQ(f.size(), 62 + n);
    expect_ota_header(f, 0x1141, 0xD3A3, 0x62, "tl");
    EXPECT_EQ(load_le32(f, 52), 62 + n);
    EXPECT_EQ(load_le16(f, 56), 0);
    EXPECT_EQ(load_le32(f, 58), n);
    EXPECT_EQ(Bytes(f.begin() + 62, f.end()), kPatch);
}

TEST(ZigbeeOta, PhyPlusSoifBlockWithAndWithoutExtendData) {
    struct Case {
        Bytes src_ext, dst_ext;
    };
    const Case cases[] = {{{}, {}}, {Bytes{1, 2, 3}, Bytes{9, 8, 7, 6, 5}}, {{}, Bytes(40, 0xAA)}};
    for (const auto& cs : cases) {
        // The trace number encodes both lengths: 3 and 5 bytes give 305.
        SCOPED_TRACE(cs.src_ext.size() * 100 + cs.dst_ext.size());
        auto c = convert(kPatch, MANU_CODE_PHYPLUS, IMAGE_TYPE_PHYPLUS, "2.3.12", "phy", cs.src_ext, cs.dst_ext);
        EXPECT_EQ(c.out, "4369\n7452\nphypluse test\n");
        ASSERT_TRUE(c.file);
        const Bytes& f = *c.file;
        // Order matters here: source extension, destination extension, then patch. Length and CRC
        // are taken over the joined bytes, so for the second case m is 3 + 5 + 157 = 165.
        Bytes joined = cs.src_ext;
        append(joined, cs.dst_ext);
        append(joined, kPatch);
        const std::uint32_t m = static_cast<std::uint32_t>(joined.size());
        const std::uint32_t crc = crc32(joined);
        ASSERT_EQ(f.size(), 100 + m);
        expect_ota_header(f, 0x1111, 0x1D1C, 0xBC, "phy");
        EXPECT_EQ(load_le32(f, 52), 100 + m);
        EXPECT_EQ(std::string(f.begin() + 56, f.begin() + 60), "SOIF");
        // The first word is the text "SOIF" read as little-endian, and m and crc each appear
        // twice.
        const std::uint32_t words[] = {0x46494F53, 0x002C0102, 0x030100FF, 0, 0x00021000, m, crc, m, crc, 0x11080000};
        for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(load_le32(f, 56 + 4 * i), words[i]) << "word " << i;
        // This second CRC covers only the ten words above, not the data after it.
        EXPECT_EQ(load_le32(f, 96), crc32(sub(f, 56, 40)));
        EXPECT_EQ(Bytes(f.begin() + 100, f.end()), joined);
    }
}

TEST(ZigbeeOta, PairMustMatchOneVendorExactly) {
    // The first three pairs mix valid codes of different vendors, so matching just one of the two
    // is not enough.
    const std::pair<std::uint16_t, std::uint16_t> pairs[] = {
        {MANU_CODE_SILICON, IMAGE_TYPE_TELINK}, {MANU_CODE_TELINK, IMAGE_TYPE_PHYPLUS},
        {MANU_CODE_PHYPLUS, IMAGE_TYPE_SILICON}, {0, 0}, {0xFFFF, 0xFFFF}};
    for (auto [manu, type] : pairs) {
        auto c = convert(kPatch, manu, type, "1.0.0", "x");
        EXPECT_FALSE(c.file);
        EXPECT_EQ(c.out, std::to_string(manu) + "\n" + std::to_string(type) + "\nerror\n");
    }
}

TEST(ZigbeeOta, HeaderNameOfThirtyTwoCharactersFitsAndThirtyThreeFails) {
    struct Vendor {
        std::uint16_t manu, type;
        const char* line;
        const char* message;
    };
    const Vendor vendors[] = {
        {MANU_CODE_SILICON, IMAGE_TYPE_SILICON, "silab test", "silicon head string length error."},
        {MANU_CODE_TELINK, IMAGE_TYPE_TELINK, "telink test", "telink head string length error."},
        {MANU_CODE_PHYPLUS, IMAGE_TYPE_PHYPLUS, "phypluse test", "phyplus head string length error."}};
    const std::string name32(32, 'n');
    for (const auto& v : vendors) {
        SCOPED_TRACE(v.line);
        auto ok = convert(kPatch, v.manu, v.type, "1.0.5", name32);
        ASSERT_TRUE(ok.file);
        // All 32 bytes are the name: no terminating zero.
        EXPECT_EQ(std::string(ok.file->begin() + 20, ok.file->begin() + 52), name32);
        EXPECT_EQ(load_le32(*ok.file, 14), 0x45u);

        auto bad = convert(kPatch, v.manu, v.type, "1.0.5", name32 + "n");
        EXPECT_FALSE(bad.file);
        const std::string head = std::to_string(v.manu) + "\n" + std::to_string(v.type) + "\n";
        // The vendor line comes before the length message, so the vendor is chosen before the name
        // is checked.
        EXPECT_EQ(bad.out, head + v.line + "\n" + v.message + "\n");
    }
}

TEST(ZigbeeOta, NonAsciiNameCountsCharactersAndStoresItsFirst32Bytes) {
    std::string e_acute = "\xC3\xA9";
    std::string name20;  // 20 characters, 40 bytes
    for (int i = 0; i < 20; ++i) name20 += e_acute;
    auto c = convert(kPatch, MANU_CODE_TELINK, IMAGE_TYPE_TELINK, "1.0.11", name20);
    ASSERT_TRUE(c.file);
    // The cut is by bytes: 32 of the 40 bytes are kept, which is 16 whole two-byte characters.
    EXPECT_EQ(std::string(c.file->begin() + 20, c.file->begin() + 52), name20.substr(0, 32));
    EXPECT_EQ(load_le32(*c.file, 52), 62 + kPatch.size());

    std::string name33;
    for (int i = 0; i < 33; ++i) name33 += e_acute;
    EXPECT_FALSE(convert(kPatch, MANU_CODE_TELINK, IMAGE_TYPE_TELINK, "1.0.11", name33).file);
}

TEST(ZigbeeOta, VersionByte) {
    const std::pair<const char*, int> cases[] = {
        {"1.0.11", 0x4B}, {"1.0.5", 0x45},   {"2.3.12", 0xBC}, {"3.3.15", 0xFF}, {"1.0.16", 0x40},
        {"5.0.0", 0x40},  {"1.2.3.4", 0x62}, {"10.0.1", 0x41}, {"1.0.01", 0x41}, {"123", 0x63},
        {"0.0.0", 0x00},  {"1.2.3.4.x", 0x62} /* characters after the fourth are not read */};
    for (auto [v, want] : cases) EXPECT_EQ(version_string_to_hex(v), want) << v;

    auto c = convert(kPatch, MANU_CODE_TELINK, IMAGE_TYPE_TELINK, "1.2.3.4", "v");
    ASSERT_TRUE(c.file);
    EXPECT_EQ(load_le32(*c.file, 14), 0x00000062u);
}

TEST(ZigbeeOta, UnconvertibleVersionRaises) {
    for (const char* v : {"", "1.0", "...", "a.0.1", "1.b.1", "1.0.c", "1.0.1x", "1.0.-1", "v1.0.0"}) {
        EXPECT_RAISES(version_string_to_hex(v), ErrKind::bad_value) << v;
    }
    // The vendor line is out before the version is read; the error leaves Patch_convert.
    ::testing::internal::CaptureStdout();
    EXPECT_RAISES(Patch_convert(kPatch, MANU_CODE_TELINK, IMAGE_TYPE_TELINK, "1.0", "x", {}, {}), ErrKind::bad_value);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "4417\n54179\ntelink test\n");
}

TEST(ZigbeeOta, EmptyPatch) {
    auto c = convert({}, MANU_CODE_SILICON, IMAGE_TYPE_SILICON, "1.0.0", "");
    ASSERT_TRUE(c.file);
    // With no patch bytes the wrapping alone remains, 62 + 36 = 98, and the patch length word at
    // GBL offset 20 is zero.
    EXPECT_EQ(c.file->size(), 98u);
    EXPECT_EQ(load_le32(*c.file, 62 + 20), 0u);
}
