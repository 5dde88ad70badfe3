// docs/formats.md against the code: the tables of the on-flash structures must
// name the fields of format/ at their offsets and widths and tile the whole
// structure, and the tables of the wrappers and the xz form must give the bytes
// the builders really write.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/crc32.hpp"
#include "chip/zigbee_ota.hpp"
#include "container/xz.hpp"
#include "format/bitmap.hpp"
#include "format/extend_header.hpp"
#include "format/patch_header.hpp"
#include "format/tail_header.hpp"
#include "format/trailer.hpp"
#include "format/zone_table.hpp"

namespace {

using diffzop::Bytes;
using diffzop::ByteView;

struct Row {
    std::string offset, width, field, value;
    int line = 0;
};
// Heading text (without the #s) -> its table rows.
using Tables = std::map<std::string, std::vector<Row>>;

std::string trim(std::string s) {
    const auto a = s.find_first_not_of(' '), b = s.find_last_not_of(' ');
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

std::vector<std::string> cells(const std::string& line) {
    std::vector<std::string> out;
    std::string cur;
    for (std::size_t i = 1; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '|') {
            cur += '|';
            ++i;
        } else if (line[i] == '|') {
            out.push_back(trim(cur));
            cur.clear();
        } else {
            cur += line[i];
        }
    }
    return out;
}

Tables read_tables() {
    std::ifstream in(std::string(DIFFZOP_SOURCE_DIR) + "/docs/formats.md");
    EXPECT_TRUE(in) << "docs/formats.md is missing";
    Tables t;
    std::string line, heading;
    bool in_table = false, in_fence = false;
    int n = 0;
    while (std::getline(in, line)) {
        ++n;
        if (line.rfind("```", 0) == 0) in_fence = !in_fence;
        if (in_fence) continue;
        if (line.rfind("#", 0) == 0) {
            const auto text = line.find_first_not_of('#');
            heading = text == std::string::npos ? std::string() : trim(line.substr(text));
            in_table = false;
            continue;
        }
        if (line.rfind("|", 0) != 0) {
            in_table = false;
            continue;
        }
        auto c = cells(line);
        if (!in_table) {  // the header row, then the separator
            EXPECT_EQ(c, (std::vector<std::string>{"Offset", "Width", "Field", "Value"}))
                << "formats.md:" << n << ": a layout table has the columns Offset, Width, Field, Value";
            EXPECT_EQ(t.count(heading), 0u) << "formats.md:" << n << ": a second table under " << heading;
            t[heading];
            in_table = true;
            std::getline(in, line);
            ++n;
            continue;
        }
        if (c.size() != 4) {
            ADD_FAILURE() << "formats.md:" << n << ": a row of " << c.size() << " cells";
            continue;
        }
        t[heading].push_back(Row{c[0], c[1], c[2], c[3], n});
    }
    return t;
}

std::string unquote(const std::string& f) {
    return f.size() > 2 && f.front() == '`' && f.back() == '`' ? f.substr(1, f.size() - 2) : std::string();
}

struct Field {
    std::string name;
    std::size_t offset, width;
};

// A structure's table: its named rows are exactly the fields, and every row
// starts where the one before it ends, the last at the structure's end.
void expect_struct(const Tables& t, const std::string& heading, const std::vector<Field>& fields, std::size_t size) {
    SCOPED_TRACE(heading);
    auto it = t.find(heading);
    ASSERT_NE(it, t.end()) << "formats.md has no table under " << heading;
    std::vector<std::string> named, want;
    std::size_t at = 0;
    for (const Row& r : it->second) {
        std::size_t off = std::stoul(r.offset), width = std::stoul(r.width);
        EXPECT_EQ(off, at) << "formats.md:" << r.line << ": " << r.field << " does not start where the row before ends";
        at = off + width;
        if (!unquote(r.field).empty())
            named.push_back(unquote(r.field) + " " + std::to_string(off) + "/" + std::to_string(width));
    }
    EXPECT_EQ(at, size) << "the rows end at " << at << ", the structure at " << size;
    for (const Field& f : fields) want.push_back(f.name + " " + std::to_string(f.offset) + "/" + std::to_string(f.width));
    EXPECT_EQ(named, want);
}

const Row* row(const Tables& t, const std::string& heading, const std::string& field) {
    auto it = t.find(heading);
    if (it == t.end()) return nullptr;
    for (const Row& r : it->second)
        if (unquote(r.field) == field || r.field == field) return &r;
    return nullptr;
}

std::string hex(std::uint32_t v, int digits = 8) {
    std::ostringstream o;
    o << "0x" << std::uppercase << std::hex;
    o.width(digits);
    o.fill('0');
    o << v;
    return o.str();
}

// "24 + n" and the like, over the named values.
std::optional<std::uint64_t> eval(const std::string& text, const std::map<std::string, std::uint64_t>& vars) {
    static const std::regex term(R"(^\s*(0x[0-9A-Fa-f]+|[0-9]+|[A-Za-z])\s*$)");
    std::uint64_t sum = 0;
    std::size_t start = 0;
    while (true) {
        const auto plus = text.find(" + ", start);
        const std::string part = text.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
        std::smatch m;
        if (!std::regex_match(part, m, term)) return std::nullopt;
        const std::string tok = m[1];
        if (std::isalpha(static_cast<unsigned char>(tok[0])) && tok.size() == 1) {
            auto v = vars.find(tok);
            if (v == vars.end()) return std::nullopt;
            sum += v->second;
        } else {
            sum += std::stoull(tok, nullptr, 0);
        }
        if (plus == std::string::npos) return sum;
        start = plus + 3;
    }
}

// A wrapper's table against a file the builder made: rows follow each other
// from offset 0, and a value that is a number, an expression of the sizes or
// a list of bytes is what the file holds there (numbers little-endian).
void expect_bytes(const Tables& t, const std::string& heading, ByteView file,
                  const std::map<std::string, std::uint64_t>& vars, bool whole) {
    SCOPED_TRACE(heading);
    auto it = t.find(heading);
    ASSERT_NE(it, t.end()) << "formats.md has no table under " << heading;
    static const std::regex byte_list(R"(^[0-9A-F]{2}( [0-9A-F]{2})*$)");
    std::uint64_t at = 0;
    int checked = 0;
    for (const Row& r : it->second) {
        auto off = eval(r.offset, vars), width = eval(r.width, vars);
        ASSERT_TRUE(off && width) << "formats.md:" << r.line << ": offset or width not understood";
        EXPECT_EQ(*off, at) << "formats.md:" << r.line << ": " << r.field << " does not start where the row before ends";
        at = *off + *width;
        ASSERT_LE(at, file.size()) << "formats.md:" << r.line << ": " << r.field << " lies past the file's end";
        const ByteView got = file.subspan(*off, *width);
        if (std::regex_match(r.value, byte_list) && (r.value.size() + 1) / 3 == *width) {
            std::string seen;
            for (auto b : got) seen += (seen.empty() ? "" : " ") + hex(b, 2).substr(2);
            EXPECT_EQ(seen, r.value) << "formats.md:" << r.line << ": " << r.field;
            ++checked;
        } else if (auto v = eval(r.value, vars); v && *width <= 8) {
            std::uint64_t le = 0;
            for (std::size_t i = got.size(); i-- > 0;) le = le << 8 | got[i];
            EXPECT_EQ(le, *v) << "formats.md:" << r.line << ": " << r.field << " is " << hex(static_cast<std::uint32_t>(le));
            ++checked;
        }
    }
    if (whole) {
        EXPECT_EQ(at, file.size()) << "the rows end at " << at << ", the file at " << file.size();
    }
    EXPECT_GT(checked, 0) << "no value of the table was checked";
}

class FormatsDoc : public ::testing::Test {
protected:
    static void SetUpTestSuite() { tables_ = new Tables(read_tables()); }
    static void TearDownTestSuite() { delete tables_; }
    static const Tables& t() { return *tables_; }
    static Tables* tables_;
};
Tables* FormatsDoc::tables_ = nullptr;

TEST_F(FormatsDoc, TrailerMatchesItsStructure) {
    using namespace diffzop;
    namespace o = trailer_off;
    const std::size_t w = sizeof(ImageTrailer::magic);
    expect_struct(t(), "Image trailer",
                  {{"magic", o::magic, w}, {"max_flash", o::max_flash, w}, {"ability", o::ability, w},
                   {"buf_size", o::buf_size, w}, {"part_num", o::part_num, w}, {"block_size", o::block_size, w},
                   {"up_bin_crc", o::up_bin_crc, w}, {"attr0", o::attr0, w}, {"attr1", o::attr1, w},
                   {"attr2", o::attr2, w}, {"attr3", o::attr3, w}, {"extend_len", o::extend_len, w}},
                  TRAILER_SIZE);
    const Row* m = row(t(), "Image trailer", "magic");
    ASSERT_NE(m, nullptr);
    EXPECT_NE(m->value.find(hex(MAGIC_VEXA)), std::string::npos) << m->value;
}

TEST_F(FormatsDoc, PatchHeaderMatchesItsStructure) {
    using namespace diffzop;
    namespace o = header_off;
    using H = PatchHeader;
    expect_struct(t(), "Patch header",
                  {{"magic", o::magic, sizeof(H::magic)},
                   {"bin_type", o::bin_type, sizeof(H::bin_type)},
                   {"src_crc", o::src_crc, sizeof(H::src_crc)},
                   {"dst_crc", o::dst_crc, sizeof(H::dst_crc)},
                   {"src_len", o::src_len, sizeof(H::src_len)},
                   {"dst_len", o::dst_len, sizeof(H::dst_len)},
                   {"bin_offset", o::bin_offset, sizeof(H::bin_offset)},
                   {"reserved", o::reserved, sizeof(H::reserved)},
                   {"payload_len", o::payload_len, sizeof(H::payload_len)},
                   {"payload_crc", o::payload_crc, sizeof(H::payload_crc)},
                   {"step", o::step, sizeof(H::step)},
                   {"buf_size", o::buf_size, sizeof(H::buf_size)},
                   {"mode", o::mode, sizeof(H::mode)},
                   {"file_index", o::file_index, sizeof(H::file_index)},
                   {"ver_supp_min_diff_num", o::ver_supp_min_diff_num, sizeof(H::ver_supp_min_diff_num)},
                   {"attr1", o::attr1, sizeof(H::attr1)},
                   {"attr2", o::attr2, sizeof(H::attr2)},
                   {"extend_len", o::extend_len, sizeof(H::extend_len)}},
                  PATCH_HEADER_SIZE);
    const Row* magic = row(t(), "Patch header", "magic");
    const Row* types = row(t(), "Patch header", "bin_type");
    const Row* mode = row(t(), "Patch header", "mode");
    ASSERT_TRUE(magic && types && mode);
    EXPECT_NE(magic->value.find(hex(PATCH_MAGIC)), std::string::npos) << magic->value;
    for (auto [name, v] : std::vector<std::pair<std::string, std::uint32_t>>{
             {"SING", bin_type_single}, {"LZCP", bin_type_compress}, {"ABSI", bin_type_ab_1},
             {"LZCR", bin_type_ab_3}, {"ABR8", bin_type_ab_2}, {"LZCQ", bin_type_ab_4}})
        EXPECT_NE(types->value.find(name + " " + hex(v)), std::string::npos) << name << " in " << types->value;
    EXPECT_NE(mode->value.find(std::to_string(MODE_BITMAP_ADD) + " with the bitmap"), std::string::npos);
    EXPECT_NE(mode->value.find(std::to_string(MODE_DIFF_FILE) + " for a diff file"), std::string::npos);
}

TEST_F(FormatsDoc, ExtendAndTailHeadersMatchTheirStructures) {
    using namespace diffzop;
    namespace e = extend_off;
    using E = ExtendHeader;
    expect_struct(t(), "Extend header",
                  {{"extend_type", e::extend_type, sizeof(E::extend_type)},
                   {"patch_bin_ability", e::patch_bin_ability, sizeof(E::patch_bin_ability)},
                   {"src_bin_len", e::src_bin_len, sizeof(E::src_bin_len)},
                   {"dst_bin_len", e::dst_bin_len, sizeof(E::dst_bin_len)},
                   {"part_b_crc", e::part_b_crc, sizeof(E::part_b_crc)},
                   {"reserved", e::reserved, EXTEND_HEADER_SIZE - e::reserved}},
                  EXTEND_HEADER_SIZE);
    namespace ta = tail_off;
    using T = TailHeader;
    expect_struct(t(), "Tail header",
                  {{"magic", ta::magic, sizeof(PATCH_MAGIC)},
                   {"check", ta::check, sizeof(T::check)},
                   {"platform_ability", ta::platform_ability, sizeof(T::platform_ability)},
                   {"part_b_crc", ta::part_b_crc, sizeof(T::part_b_crc)}},
                  TAIL_HEADER_SIZE);
    const Row* check = row(t(), "Tail header", "check");
    ASSERT_NE(check, nullptr);
    EXPECT_NE(check->value.find("bytes " + std::to_string(ta::check_from) + " to 63"), std::string::npos);
}

TEST_F(FormatsDoc, BitmapAndZoneTableGiveTheCodesPlaces) {
    using namespace diffzop;
    const Row* n = row(t(), "Changed-block bitmap", "n");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->offset, std::to_string(BITMAP_LEN_POS));
    EXPECT_NE(n->value.find("1 to " + std::to_string(BITMAP_MAX_BYTES)), std::string::npos);
    const Row* bits = row(t(), "Changed-block bitmap", "bits");
    ASSERT_NE(bits, nullptr);
    EXPECT_EQ(bits->offset, std::to_string(bitmap_byte(0)));
    EXPECT_EQ(bitmap_byte(9), 2u);  // "byte 1 + k div 8", least significant bit first
    EXPECT_EQ(bitmap_mask(9), 0x02);

    const Row* count = row(t(), "Zone table", "zone count");
    const Row* size = row(t(), "Zone table", "size of zone k");
    const Row* data = row(t(), "Zone table", "zone data");
    ASSERT_TRUE(count && size && data);
    EXPECT_EQ(count->offset, std::to_string(ZONE_COUNT_POS));
    EXPECT_EQ(count->width, std::to_string(ZONE_FIELD_LEN));
    EXPECT_EQ(count->value, "1 to " + std::to_string(ZONE_COUNT_MAX));
    EXPECT_EQ(size->offset, std::to_string(ZONE_ENTRY_FIRST) + " + " + std::to_string(ZONE_ENTRY_LEN) + " × k");
    EXPECT_EQ(size->width, std::to_string(ZONE_FIELD_LEN));
    EXPECT_EQ(data->offset, "`block_size` + " + std::to_string(ZONE_HEAD_EXTRA));
}

TEST_F(FormatsDoc, XzFormIsWhatTheCompressorWrites) {
    Bytes raw;
    for (int i = 0; i < 20000; ++i) raw.push_back(static_cast<std::uint8_t>((i * 7) % 251 ^ (i >> 6)));
    const Bytes xz = diffzop::xz_compress(raw);
    expect_bytes(t(), "The xz form", xz, {}, false);
    ASSERT_GT(xz.size(), 24u);
    EXPECT_EQ(xz[24] & 0xE0, 0xE0) << "the first chunk resets the dictionary and sets the properties";
}

TEST_F(FormatsDoc, ZigbeeWrappersAreWhatTheBuildersWrite) {
    using namespace diffzop;
    Bytes patch(100);
    for (std::size_t i = 0; i < patch.size(); ++i) patch[i] = static_cast<std::uint8_t>(i * 13 + 5);
    const std::uint64_t n = patch.size();

    const Bytes gbl = proc_covert_to_gbl(patch);
    expect_bytes(t(), "GBL file", gbl, {{"n", n}}, true);
    EXPECT_EQ(crc32(ByteView(gbl).first(32 + n)),
              std::uint32_t(gbl[32 + n]) | gbl[33 + n] << 8 | gbl[34 + n] << 16 | std::uint32_t(gbl[35 + n]) << 24);

    auto telink = Patch_convert(patch, MANU_CODE_TELINK, IMAGE_TYPE_TELINK, "1.0.11", "lamp", {}, {});
    ASSERT_TRUE(telink);
    expect_bytes(t(), "OTA file", *telink, {{"p", n}}, true);
    EXPECT_EQ((*telink)[14], 0x4B) << "1.0.11 gives 0x4B";

    auto phy = Patch_convert(patch, MANU_CODE_PHYPLUS, IMAGE_TYPE_PHYPLUS, "1.0.11", "lamp", {}, {});
    ASSERT_TRUE(phy);
    expect_bytes(t(), "PhyPlus file", *phy, {{"m", n}, {"C", crc32(patch)}}, true);
    const std::uint32_t soif_crc = crc32(ByteView(*phy).subspan(56, 40));
    EXPECT_EQ((*phy)[96], soif_crc & 0xFF);
}

// Every table of the page is one of the above, so a new layout gets a check too.
TEST_F(FormatsDoc, EveryTableIsChecked) {
    const std::vector<std::string> known = {"Image trailer", "Patch header", "Extend header", "Tail header",
                                            "Changed-block bitmap", "Zone table", "The xz form",
                                            "GBL file", "OTA file", "PhyPlus file"};
    for (const auto& [heading, rows] : t()) {
        EXPECT_NE(std::find(known.begin(), known.end(), heading), known.end())
            << "formats.md: the table under \"" << heading << "\" is checked by no test";
    }
}

}  // namespace
