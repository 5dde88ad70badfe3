// The image route through the built program: `diffzop SRC DST PATCH 0` on
// generated image pairs; every patch is read back, applied and compared with
// the target.
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/crc32.hpp"
#include "container/container.hpp"
#include "container/container_reader.hpp"
#include "format/image_pair_reader.hpp"
#include "engine/streams.hpp"
#include "tests/support/e2e.hpp"
#include "tests/support/fwgen.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/images.hpp"
#include "tests/support/patch_proof.hpp"

namespace diffzop {
namespace {

using testing::Device;
using testing::ImageParts;
using testing::TrailerFields;
namespace fs = std::filesystem;

// What one program run left behind, copied into memory so a test can inspect it after run_pair has
// returned. A missing patch file and an empty one both give an empty patch, so tests that must
// tell them apart also look at the code or the logs.
struct Outcome {
    testing::RunResult run;
    testing::LogFiles logs;
    Bytes patch;
    // The result code as the run flow logs it; 0 when it logged none.
    int code = 0;
};

// File names inside the run's own directory. The zigbee tests override them because the program
// takes the header name and version from the file name.
struct Names {
    std::string src = "src.bin";
    std::string dst = "dst.bin";
};

// Writes both images to a new directory, runs the program there with task id 0, and gathers the
// logs and patch. Failures are not asserted here: the caller judges the returned Outcome, so the
// same helper serves the error cases.
Outcome run_pair(const Bytes& src, const Bytes& dst, const Names& names = {},
                 std::vector<std::string> env = {}) {
    testing::TempDir dir("diffzop-route");
    testing::write_file(dir / names.src, src);
    testing::write_file(dir / names.dst, dst);
    testing::RunOptions opt;
    opt.cwd = dir.path();
    env.push_back("DIFFZOP_SCRATCH_DIR=" + (dir / "scratch").string());
    opt.env = env;
    Outcome o;
    // The names are relative and resolve against opt.cwd, so the program sees bare file names
    // rather than full temporary paths.
    o.run = testing::run_program(DIFFZOP_BIN, {names.src, names.dst, "out.patch", "0"}, opt);
    o.logs = testing::read_logs(o.run.home);
    // A failing run may leave no file. The check keeps that from being a read error and leaves the
    // patch empty.
    if (fs::exists(dir / "out.patch")) o.patch = testing::read_file_bytes(dir / "out.patch");
    std::smatch m;
    static const std::regex code_re("make patch err\\.\\.\\.res:(\\d+)");
    // The match results point into o.logs.error, so that string must stay unchanged until stoi has
    // read the group. "make patch err...res:12" gives 12; a log without such a line leaves 0.
    if (std::regex_search(o.logs.error, m, code_re)) o.code = std::stoi(m[1]);
    return o;
}

// Says nothing about whether a patch was made: a refused input still exits with 0 and shows its
// code in the log, as the runs expecting code 6 rely on. It is a macro so that failures point at
// the calling test, and it uses EXPECT so the later checks still run.
#define EXPECT_CLEAN_RUN(o)                                                \
    do {                                                                   \
        EXPECT_EQ((o).run.exit_status, 0) << (o).run.err;                  \
        EXPECT_EQ(testing::count_lines_with((o).logs.error, "Error,traceback"), 0) << (o).logs.error; \
    } while (0)

// An image pair whose target body changes part B too, so the whole-image
// patch is about as long as part B.
struct AbPair {
    // Part A comes first and part B follows it directly; attr1 is the offset where B begins, so it
    // must equal the length of A.
    Bytes src_body, dst_body;
    std::uint32_t attr1;
};
AbPair ab_pair(std::uint64_t seed) {
    // The A parts are a related pair and give a small patch.
    auto [a, b] = testing::make_pair(16000, seed);
    AbPair p;
    p.attr1 = 16000;
    p.src_body = a;
    p.dst_body = b;
    // Pins part A to exactly attr1 bytes on both sides, whatever length make_pair returned.
    // Without it part B would start somewhere else than the trailer says.
    p.src_body.resize(16000);
    p.dst_body.resize(16000);
    // The two B parts come from different seeds, so the target's 12000 bytes can neither be found
    // in the source nor be compressed. Each body ends up 28000 bytes long.
    append(p.src_body, testing::random_bytes(12000, seed + 1));
    append(p.dst_body, testing::random_bytes(12000, seed + 2));
    return p;
}

// One row of trailer settings with the container they must produce. The defaults describe a plain
// single container, so a row names only what differs from that.
struct FormCase {
    const char* name;
    std::uint32_t ability;
    std::uint32_t attr2 = 0;
    std::uint32_t attr3 = 0;
    std::uint32_t want_bin_type = bin_type_single;
    std::uint8_t want_mode = 0;
    bool extend_header = false;
};

// Holds no state: each test builds its own images and runs the program in directories of its own.
class ImageRouteProgram : public ::testing::Test {};

// The same pair of bodies runs through every row, so differences between the containers come from
// the trailer fields alone.
TEST_F(ImageRouteProgram, SingleZoneForms) {
    const FormCase cases[] = {
        {"plain", 0},
        {"check bytes", ABIL_CRC_FLASH, 0x00200002},
        {"application offset", ABIL_APP_OFFSET, 0x00200002, 0x08001200},
        {"check bytes and application offset", ABIL_CRC_FLASH | ABIL_APP_OFFSET, 0x00200002, 0x08001200},
        {"bitmap", ABIL_SPEED_UPDATE, 0, 0, bin_type_single, 10},
        {"extend header", ABIL_EXTEND_HEAD, 0, 0, bin_type_single, 0, true},
        {"bitmap and extend header", ABIL_SPEED_UPDATE | ABIL_EXTEND_HEAD, 0, 0, bin_type_single, 10, true},
        {"compress only", ABIL_COMPRESS_ONLY, 0, 0, bin_type_compress},
        {"matter", ABIL_MATTER},
    };
    auto [a, b] = testing::make_pair(20000, 41);
    for (const FormCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Extend data and a tail on both sides: the body alone is patched.
        ImageParts sp{a, testing::random_bytes(96, 1), {}, 24};
        // The extend data and tail lengths differ between the sides, so a mix-up of source and
        // target lengths shows in the checks below.
        ImageParts dp{b, testing::random_bytes(160, 2), {}, 12};
        for (ImageParts* p : {&sp, &dp}) {
            // Both trailers get the same values; sides that disagree are the subject of
            // TrailerMismatches.
            p->trailer.ability = c.ability;
            p->trailer.attr2 = c.attr2;
            p->trailer.attr3 = c.attr3;
        }
        Outcome o = run_pair(testing::image(sp), testing::image(dp));
        EXPECT_CLEAN_RUN(o);
        ASSERT_EQ(o.code, 0) << o.logs.error;
        // The device applying the patch must be set up from the same trailer fields as the run
        // that made it. Otherwise a correct patch for the check bytes or application offset rows
        // would rebuild the wrong bytes.
        Device dev;
        dev.ability = c.ability;
        dev.ignore = diff_ignore_from_attr2(c.attr2);
        dev.app_start = c.attr3;
        // The comparison is with the bare bodies a and b, which shows that extend data, tail and
        // trailer stayed out of the diff.
        EXPECT_PATCH_REBUILDS(a, b, o.patch, dev);
        ContainerView v = read_container(o.patch);
        EXPECT_EQ(v.bin_type, c.want_bin_type);
        EXPECT_EQ(v.mode, c.want_mode);
        // Must be an ASSERT: the lines below dereference the optional, which is undefined when it
        // is empty.
        ASSERT_EQ(v.extend.has_value(), c.extend_header);
        if (c.extend_header) {
            // The header counts extend data but not the tail: a source body of 20000 bytes would
            // be recorded as 20096, with the 24 tail bytes left out. The log line checked further
            // down gives the body length alone.
            EXPECT_EQ(v.extend->src_bin_len, a.size() + 96) << "body plus extend data";
            EXPECT_EQ(v.extend->dst_bin_len, b.size() + 160);
        }
        EXPECT_EQ(testing::count_lines_with(o.logs.info, "-----is_double_zone:0-----"), 1);
        // Equality is enough here because no row combines the matter bit with another one.
        EXPECT_EQ(testing::count_lines_with(o.logs.info, "add matter head"), c.ability == ABIL_MATTER ? 1 : 0);
        EXPECT_EQ(testing::count_lines_with(o.logs.info, "len_src:" + std::to_string(a.size()) +
                                                             ", len_dst:" + std::to_string(b.size()) +
                                                             ", max_flash_dst:1048576, buf_size:4096, part_num:0, "
                                                             "block_size:4096"),
                  1);
    }
}

// Shows how the form is chosen from ability bits, preset and flash budget. One pair serves all
// rows, so a changed bin type or code is due to the trailer.
TEST_F(ImageRouteProgram, AbFormsAndTestPresets) {
    AbPair p = ab_pair(50);
    // The whole-image container (about 12 KiB for the random part B) misses
    // this budget; part A's container fits it.
    const std::uint32_t max_flash = 32768 + 4096 + 2 * 4096 + 64 + 8192;
    struct Case {
        const char* name;
        std::uint32_t ability;
        // Goes into the trailer's up_bin_crc field, which carries the preset in the rows with
        // ABIL_TEST_MODE. With both A/B bits set, 0x02000000 yields the second form; 0x01000000
        // yields the first form even where the whole image would fit.
        std::uint32_t test_param;
        int want_code;
        std::uint32_t want_bin_type;
        std::uint32_t max_flash;
    } cases[] = {
        {"first form", ABIL_AB1, 0, 0, bin_type_ab_1, max_flash},
        {"first form with extend header", ABIL_AB1 | ABIL_EXTEND_HEAD, 0, 0, bin_type_ab_1, max_flash},
        {"second form by preset", ABIL_AB1 | ABIL_AB2 | ABIL_TEST_MODE, 0x02000000, 0, bin_type_ab_2, max_flash},
        {"A/B preset skips a whole image that fits", ABIL_AB1 | ABIL_TEST_MODE, 0x01000000, 0, bin_type_ab_1,
         0x100000},
        {"whole image fits an A/B target", ABIL_AB1, 0, 0, bin_type_single, 0x100000},
        {"preset step without mode", ABIL_TEST_MODE, 0x00000100, 1, 0, 0x100000},
        {"preset mode 1", ABIL_TEST_MODE, 0x00010000, 5, 0, 0x100000},
        {"no A/B bit and no room", 0, 0, 5, 0, max_flash},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrailerFields t;
        t.ability = c.ability;
        t.up_bin_crc = c.test_param;
        t.attr1 = p.attr1;
        t.max_flash = c.max_flash;
        Outcome o = run_pair(testing::image(p.src_body, t), testing::image(p.dst_body, t));
        EXPECT_CLEAN_RUN(o);
        ASSERT_EQ(o.code, c.want_code) << o.logs.error;
        // A refused run must leave no patch, and there is then no container to read, so the row
        // ends here.
        if (c.want_code != 0) {
            EXPECT_TRUE(o.patch.empty());
            continue;
        }
        // Rebuilding is checked against the complete bodies, parts A and B together, whichever
        // form was chosen.
        EXPECT_PATCH_REBUILDS(p.src_body, p.dst_body, o.patch);
        ContainerView v = read_container(o.patch);
        EXPECT_EQ(v.bin_type, c.want_bin_type);
        // In the A/B forms the data behind the container is split into parts. A single container
        // is not split here.
        if (c.want_bin_type != bin_type_single) {
            TrailingParts tp = split_trailing(v.trailing);
            // Part B travels as plain bytes: the attached piece must equal the target's last 12000
            // bytes, from offset 16000 on. The tail part is there exactly when the extend header
            // was asked for.
            EXPECT_EQ(Bytes(tp.attach.begin(), tp.attach.end()), Bytes(p.dst_body.begin() + p.attr1, p.dst_body.end()));
            EXPECT_EQ(tp.tail.has_value(), (c.ability & ABIL_EXTEND_HEAD) != 0);
        }
    }
}

// Separates disagreements that are tolerated with a warning from those that stop the run. In the
// fatal rows just one side's trailer is edited.
TEST_F(ImageRouteProgram, TrailerMismatches) {
    auto [a, b] = testing::make_pair(12000, 60);
    struct Case {
        const char* name;
        // A lambda without captures converts to this plain function pointer. It changes default
        // trailers in place, so a row shows just the fields that disagree.
        void (*edit)(TrailerFields& s, TrailerFields& d);
        int code;
        // Selects which log must hold the lines: the tolerated case reports in the warning log,
        // the fatal ones in the error log.
        std::string testing::LogFiles::*log;
        std::vector<std::string> lines;  // each logged once
    } cases[] = {
        {"flash sizes and abilities that differ only warn",
         [](TrailerFields& s, TrailerFields& d) {
             // The log prints decimals: 0x100000 is 1048576 and 0x80000 is 524288. The attr2 value
             // 0x00200002 below likewise appears as 2097154.
             s.max_flash = 0x100000;
             d.max_flash = 0x80000;
             s.ability = ABIL_SPEED_UPDATE;
         },
         0, &testing::LogFiles::warn,
         {"file max_flash_src != max_flash_dst err...res:3, max_flash_src:1048576, max_flash_dst:524288",
          "src_ability != dst_ability err...res:1, src_ability:512, dst_ability:0"}},
        {"attr2 must agree", [](TrailerFields& s, TrailerFields&) { s.attr2 = 0x00200002; }, 1,
         &testing::LogFiles::error,
         {"src_ability_attr2 != dst_ability err...res:1, src_ability_attr2:2097154, dst_ability_attr2:0"}},
        {"one-sided magic", [](TrailerFields&, TrailerFields& d) { d.magic = 0x12345678; }, 2,
         &testing::LogFiles::error,
         {"file magic err...magic:1986361441, magic_src:1986361441, magic_dst:305419896"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh trailers for each row, so one row's edits cannot leak into the next.
        TrailerFields s, d;
        c.edit(s, d);
        Outcome o = run_pair(testing::image(a, s), testing::image(b, d));
        EXPECT_EQ(o.code, c.code);
        for (const std::string& line : c.lines)
            EXPECT_EQ(testing::count_lines_with(o.logs.*c.log, line), 1) << line << "\n" << o.logs.*c.log;
        if (c.code != 0) {
            EXPECT_TRUE(o.patch.empty());
            continue;
        }
        EXPECT_CLEAN_RUN(o);
        EXPECT_PATCH_REBUILDS(a, b, o.patch);
        // Reached by the tolerated row alone. The source has ABIL_SPEED_UPDATE and the target does
        // not, and the target's setting decides: the mode is 0 instead of the 10 that the bitmap
        // rows of SingleZoneForms expect.
        EXPECT_EQ(read_container(o.patch).mode, 0) << "no bitmap: the target lacks the bit";
    }
}

TEST_F(ImageRouteProgram, DoubleZone) {
    // Images without trailers, and "vexb" images that the cn route does not claim.
    Bytes a = testing::make_firmware(14000, 70);
    // The target is an edit of the source, so the two share most of their content.
    Bytes b = testing::edit_firmware(a, 71);
    TrailerFields vexb;
    vexb.magic = MAGIC_VEXB;
    const std::pair<Bytes, Bytes> pairs[] = {{a, b}, {testing::image(a, vexb), testing::image(b, vexb)}};
    for (const auto& [src, dst] : pairs) {
        Outcome o = run_pair(src, dst);
        EXPECT_CLEAN_RUN(o);
        ASSERT_EQ(o.code, 0) << o.logs.error;
        // Here src and dst are the whole files. For the vexb pair that includes the trailers,
        // which this route diffs as ordinary data instead of stripping them.
        EXPECT_PATCH_REBUILDS(src, dst, o.patch);
        EXPECT_EQ(testing::count_lines_with(o.logs.info, "-----is_double_zone:1-----"), 1);
    }
}

// Finished images together with the bare zones they were built from, so that each zone's patch can
// be checked separately.
struct Zoned {
    Bytes src, dst;
    std::vector<Bytes> src_zones, dst_zones;
};

// Takes the trailer by value and sets part_num to 1 itself, which marks the image as multi-zone.
// Other fields, such as max_flash, stay as the caller gave them.
Zoned zoned(std::size_t zones, std::uint64_t seed, TrailerFields t = {}) {
    Zoned z;
    for (std::size_t k = 0; k < zones; ++k) {
        // Zones get different sizes, 5000, 7000 and 9000 bytes for k = 0, 1, 2, so a patch made
        // from the wrong zone or length does not pass unnoticed.
        auto [a, b] = testing::make_pair(5000 + 2000 * k, seed + k);
        z.src_zones.push_back(a);
        z.dst_zones.push_back(b);
    }
    t.part_num = 1;
    z.src = testing::image(testing::zone_body(t.block_size, z.src_zones, seed), t);
    z.dst = testing::image(testing::zone_body(t.block_size, z.dst_zones, seed + 1), t);
    return z;
}

// The output is the target's head region followed by one container per zone, back to back.
TEST_F(ImageRouteProgram, MultiZone) {
    for (std::size_t zones : {2u, 3u}) {
        SCOPED_TRACE(zones);
        Zoned z = zoned(zones, 80);
        Outcome o = run_pair(z.src, z.dst);
        EXPECT_CLEAN_RUN(o);
        ASSERT_EQ(o.code, 0) << o.logs.error;
        // One 4096-byte block and 260 bytes of zone data, 4356 in all; the first zone's patch
        // starts there.
        const std::size_t head_len = 4096 + 260;
        ASSERT_GT(o.patch.size(), head_len);
        auto sizes = testing::zone_sizes(o.patch, static_cast<std::uint32_t>(zones));
        Bytes head(o.patch.begin(), o.patch.begin() + head_len);
        Bytes want(z.dst.begin(), z.dst.begin() + head_len);
        // The target's zone entries are 208 bytes apart, so the length fields lie at 168, 376 and
        // 584. The output differs from the target's head in these fields alone, which now hold
        // patch lengths.
        for (std::size_t k = 0; k < zones; ++k) store_le32(want, 168 + 208 * k, sizes[k]);
        EXPECT_EQ(head, want) << "the target's head region with the patch lengths";
        std::size_t pos = head_len;
        for (std::size_t k = 0; k < zones; ++k) {
            // Guards the subspan below: a length that reaches past the patch must stop the test
            // rather than form an invalid view.
            ASSERT_LE(pos + sizes[k], o.patch.size());
            EXPECT_PATCH_REBUILDS(z.src_zones[k], z.dst_zones[k], ByteView(o.patch).subspan(pos, sizes[k]));
            pos += sizes[k];
            EXPECT_EQ(testing::count_lines_with(o.logs.info, "zone_num:" + std::to_string(zones) + ", index:" +
                                                                 std::to_string(k) + ", "),
                      1);
        }
        // Nothing may follow the last zone's patch, and there is no padding between zones.
        EXPECT_EQ(pos, o.patch.size());
    }
}

// Covers four ways a multi-zone run can fail: bad zone counts, a zone over budget, a zone table
// out of bounds, and counts that disagree. None of them may deliver a partial patch.
TEST_F(ImageRouteProgram, MultiZoneErrors) {
    Zoned z = zoned(2, 90);
    struct Case {
        // 0 and 11 are refused although both sides agree; 2 against 3 is refused because they
        // differ.
        std::uint32_t src_count, dst_count;
    } counts[] = {{0, 0}, {11, 11}, {2, 3}};
    for (const Case& c : counts) {
        // Fresh copies for every row; z must stay intact because the last case below starts from
        // it again.
        Bytes src = z.src, dst = z.dst;
        // The zone count sits at offset 96 of the body, ahead of the first length field at 168.
        store_le32(src, 96, c.src_count);
        store_le32(dst, 96, c.dst_count);
        Outcome o = run_pair(src, dst);
        EXPECT_CLEAN_RUN(o);
        EXPECT_EQ(o.code, 6);
        EXPECT_TRUE(o.patch.empty());
        EXPECT_EQ(testing::count_lines_with(o.logs.error, "do multi zone patch err...zone_num_src:" +
                                                              std::to_string(c.src_count) + ", zone_num_dst:" +
                                                              std::to_string(c.dst_count) + ", part_num:1"),
                  1);
    }

    // The second zone is random, so its patch misses a budget that the first
    // zone's patch fits: the run delivers nothing.
    TrailerFields t;
    // Adds up to 41024 bytes. The 16000 random bytes of the second zone do not compress, whereas
    // the first zone is a related pair with a small patch.
    t.max_flash = 4 * 4096 + 4096 + 2 * 4096 + 64 + 3 * 4096;
    t.part_num = 1;
    Zoned f = zoned(2, 95, t);
    f.dst_zones[1] = testing::random_bytes(16000, 9);
    // zoned() had already assembled the image from the old zone, so it has to be built again after
    // the replacement.
    f.dst = testing::image(testing::zone_body(4096, f.dst_zones, 96), t);
    Outcome o = run_pair(f.src, f.dst);
    EXPECT_EQ(o.code, 5);
    EXPECT_TRUE(o.patch.empty());
    // The first zone was finished before the second one failed, and still the patch is empty.
    EXPECT_EQ(testing::count_lines_with(o.logs.info, "index:0, "), 1);
    EXPECT_EQ(testing::count_lines_with(o.logs.error, "get_diffzop_patch err, zone_num:2, index:1, "), 1);

    // A zone table that points outside the body fails the run without a read
    // outside it.
    Bytes bad = z.dst;
    // Offset 376 is the length of target zone 1; 1 << 30 is the 1073741824 that the error line
    // reports, far beyond the body.
    store_le32(bad, 168 + 208, 1u << 30);
    o = run_pair(z.src, bad);
    EXPECT_EQ(o.run.exit_status, 0);
    EXPECT_TRUE(o.patch.empty());
    EXPECT_EQ(testing::count_lines_with(o.logs.error, "target zone 1 of 1073741824 bytes"), 1) << o.logs.error;
}

// attr0 picks the vendor: its high half is the manufacturer code and its low half the image type.
// 0x1141D3A3 gives 0x1141 and 0xD3A3, logged as 4417 and 54179.
TEST_F(ImageRouteProgram, ZigbeeWrap) {
    auto [a, b] = testing::make_pair(12000, 100);
    Names names{"k7-lamp_ctrl_QIO_1.0.5.bin", "k7-lamp_ctrl_QIO_1.0.11.bin"};
    TrailerFields t;
    t.ability = ABIL_ZIGBEE;

    // Telink: the OTA header, then the patch unchanged.
    t.attr0 = 0x1141D3A3;
    Outcome o = run_pair(testing::image(a, t), testing::image(b, t), names);
    EXPECT_CLEAN_RUN(o);
    ASSERT_EQ(o.code, 0) << o.logs.error;
    // The wrapper is 62 bytes long; this must hold before the fixed offsets below are read.
    ASSERT_GT(o.patch.size(), 62u);
    EXPECT_EQ(load_le32(o.patch, 0), 0x0BEEF11Eu);
    EXPECT_EQ(load_le16(o.patch, 10), 0x1141);
    EXPECT_EQ(load_le16(o.patch, 12), 0xD3A3);
    // The version comes from the target's name: 1.0.11 becomes 1 * 64 + 0 * 16 + 11 = 75, or 0x4B.
    EXPECT_EQ(load_le32(o.patch, 14), 0x4Bu);
    // The string ends at the first zero byte, so this also relies on the name field being padded
    // with zeros.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(o.patch.data() + 20)), "lamp_ctrl");
    EXPECT_PATCH_REBUILDS(a, b, ByteView(o.patch).subspan(62));
    EXPECT_EQ(testing::count_lines_with(o.logs.info, "manu_code:4417, image_type:54179, src_file_name:lamp_ctrl, "
                                                     "dst_file_name:lamp_ctrl, src_ver:1.0.5, dst_ver:1.0.11"),
              1);

    // PhyPlus with no extend data in the trailers: the whole files go in.
    t.attr0 = 0x11111D1C;
    Bytes src = testing::image(a, t), dst = testing::image(b, t);
    o = run_pair(src, dst, names);
    ASSERT_EQ(o.code, 0) << o.logs.error;
    // The layout is 100 header bytes, the source file, the target file and then the patch. The
    // size check comes first because the two comparisons below read that far without bounds
    // checks.
    ASSERT_GT(o.patch.size(), 100 + src.size() + dst.size());
    EXPECT_TRUE(std::equal(src.begin(), src.end(), o.patch.begin() + 100));
    EXPECT_TRUE(std::equal(dst.begin(), dst.end(), o.patch.begin() + 100 + src.size()));
    EXPECT_PATCH_REBUILDS(a, b, ByteView(o.patch).subspan(100 + src.size() + dst.size()));

    // A multi-zone target is wrapped as a whole.
    TrailerFields zt = t;
    // zt was copied from t while it held the PhyPlus code, so the Telink one has to be set again.
    zt.attr0 = 0x1141D3A3;
    zt.part_num = 1;
    // The second zones are 3000 bytes of a and 3400 bytes of b starting at 100, so the contents
    // are shifted against each other and the lengths differ.
    std::vector<Bytes> sz = {a, Bytes(a.begin(), a.begin() + 3000)}, dz = {b, Bytes(b.begin() + 100, b.begin() + 3500)};
    o = run_pair(testing::image(testing::zone_body(4096, sz, 1), zt), testing::image(testing::zone_body(4096, dz, 2), zt),
                 names);
    ASSERT_EQ(o.code, 0) << o.logs.error;
    ASSERT_GT(o.patch.size(), 62u + 4096 + 260);
    EXPECT_EQ(load_le32(o.patch, 58), o.patch.size() - 62) << "one sub-element: the whole multi-zone output";
    // Zone offsets and the length table count from the start of the wrapped output, not of the
    // file, so the 62 header bytes are dropped before zone_sizes reads it.
    ByteView zones_out = ByteView(o.patch).subspan(62);
    auto sizes = testing::zone_sizes(zones_out, 2);
    // 4356 is the 4096 + 260 head region again; the second patch follows the first directly.
    EXPECT_PATCH_REBUILDS(sz[0], dz[0], zones_out.subspan(4356, sizes[0]));
    EXPECT_PATCH_REBUILDS(sz[1], dz[1], zones_out.subspan(4356 + sizes[0], sizes[1]));

    // A manufacturer code of one vendor with another's image type.
    t.attr0 = 0x1002D3A3;
    o = run_pair(testing::image(a, t), testing::image(b, t), names);
    EXPECT_EQ(o.code, 11);
    EXPECT_TRUE(o.patch.empty());
    EXPECT_EQ(testing::count_lines_with(o.logs.error, "add zigbee head err"), 1);
}

// Silicon Labs targets: the container goes into a GBL file, the GBL file into
// the OTA file. The header name and file version come from the target's file
// name; a name longer than the header's field fails the run.
TEST_F(ImageRouteProgram, ZigbeeSiliconLabsNamesAndVersions) {
    auto [a, b] = testing::make_pair(12000, 140);
    TrailerFields t;
    t.ability = ABIL_ZIGBEE;
    t.attr0 = 0x10021602;
    // "lamp_ctrl_" has 10 characters, and 22 more make 32: the name fills the field to the last
    // byte without a terminating zero. The row that adds a "y" has 33 and must fail.
    const std::string name32 = "lamp_ctrl_" + std::string(22, 'x');
    struct Case {
        std::string dst_file;
        std::string want_name;  // empty: the name does not fit
        // The three-part versions pack as major * 64 + minor * 16 + patch: 2.3.12 gives 128 + 48 +
        // 12 = 188, or 0xBC, and 1.0.5 gives 0x45.
        std::uint32_t want_version;
    } cases[] = {
        {"k7-lamp_ctrl_QIO_1.0.11.bin", "lamp_ctrl", 0x4B},
        {"k7-lamp_ctrl_QIO_1.2.3.4.bin", "lamp_ctrl", 0x62},
        {"k7-lamp_ctrl_QIO_2.3.12", "lamp_ctrl", 0xBC},
        {"acme-k7-" + name32 + "_QIO_1.0.5.bin", name32, 0x45},
        {"k7-" + name32 + "y_QIO_1.0.5.bin", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dst_file);
        Outcome o = run_pair(testing::image(a, t), testing::image(b, t), {"k7-lamp_ctrl_QIO_1.0.5.bin", c.dst_file});
        EXPECT_CLEAN_RUN(o);
        // These are the halves of attr0 in decimal, 0x1002 and 0x1602. They are printed before the
        // name is checked, so the failing row shows them too.
        EXPECT_NE(o.run.out.find("4098\n5634\nsilab test\n"), std::string::npos) << o.run.out;
        if (c.want_name.empty()) {
            EXPECT_EQ(o.code, 11);
            EXPECT_TRUE(o.patch.empty());
            EXPECT_NE(o.run.out.find("silicon head string length error.\n"), std::string::npos) << o.run.out;
            EXPECT_EQ(testing::count_lines_with(o.logs.error, "add zigbee head err"), 1);
            continue;
        }
        ASSERT_EQ(o.code, 0) << o.logs.error;
        // Must come before the subtraction: the sizes are unsigned, and a short patch would wrap n
        // to a huge value.
        ASSERT_GT(o.patch.size(), 98u + 64);
        // Container length. The 98 bytes around it are 62 of OTA header, 24 of GBL tags in front
        // of the container and 12 behind it.
        const std::size_t n = o.patch.size() - 98;
        const ByteView f = o.patch;
        EXPECT_EQ(load_le32(f, 0), 0x0BEEF11Eu);
        EXPECT_EQ(load_le16(f, 10), 0x1002);
        EXPECT_EQ(load_le16(f, 12), 0x1602);
        EXPECT_EQ(load_le32(f, 14), c.want_version);
        Bytes want_name(32, 0);
        std::copy(c.want_name.begin(), c.want_name.end(), want_name.begin());
        // Compares all 32 bytes, so the zero padding is checked as well as the name, and a
        // full-length name needs no terminator.
        EXPECT_EQ(Bytes(f.begin() + 20, f.begin() + 52), want_name);
        EXPECT_EQ(load_le32(f, 52), f.size());
        EXPECT_EQ(load_le16(f, 56), 0);
        // The sub-element holds the entire GBL file: 24 bytes, the n container bytes and 12 more,
        // hence 36 + n.
        EXPECT_EQ(load_le32(f, 58), 36 + n);

        const ByteView gbl = f.subspan(62);
        EXPECT_EQ(load_le32(gbl, 0), 0x03A617EBu);
        EXPECT_EQ(load_le32(gbl, 4), 8u);
        EXPECT_EQ(load_le32(gbl, 8), 0x03000000u);
        EXPECT_EQ(load_le32(gbl, 12), 0u);
        EXPECT_EQ(load_le32(gbl, 16), 0xF60808F6u);
        EXPECT_EQ(load_le32(gbl, 20), n);
        EXPECT_EQ(load_le32(gbl, 24 + n), 0xFC0404FCu);
        EXPECT_EQ(load_le32(gbl, 28 + n), 4u);
        // The checksum covers its own tag and length but not its value: the first 32 + n bytes,
        // with the value stored right behind them.
        EXPECT_EQ(load_le32(gbl, 32 + n), crc32(gbl.first(32 + n)));
        EXPECT_PATCH_REBUILDS(a, b, gbl.subspan(24, n));
    }
}

// Marks a body so that the cn route claims it; DoubleZone uses the same magic without marks and is
// not claimed. Only the listed positions change, and the body must have at least 63 bytes. The
// caller's buffer is untouched because x is a copy.
Bytes cn_marked(Bytes x) {
    const std::pair<int, char> marks[] = {{0, 'B'},  {2, 'P'},  {4, '_'},  {6, 'R'},  {8, '1'},  {52, 'U'},
                                          {54, 'I'}, {56, 'X'}, {58, '8'}, {60, '9'}, {62, '1'}};
    for (auto [pos, c] : marks) x[pos] = static_cast<std::uint8_t>(c);
    return x;
}

// ASCII text as big-endian words, so store_be32 leaves the letters in reading order: 0x48 is the
// "H" that comes first.
constexpr std::uint32_t XY_HEAD = 0x48454144, XY_PASS = 0x50415353, XY_SOFT = 0x736F6674;

// An XY1100 image: "soft" at 12 behind a "HEAD" word, at 44 behind "PASS",
// and not at the other place.
Bytes xy_marked(Bytes x, std::uint32_t head) {
    // Any head other than XY_HEAD gets the PASS layout. The unused place is zeroed explicitly,
    // since the generated body could hold anything there. The body needs at least 48 bytes.
    store_be32(x, 0, head);
    store_be32(x, head == XY_HEAD ? 12 : 44, XY_SOFT);
    store_be32(x, head == XY_HEAD ? 44 : 12, 0);
    return x;
}

// The cn and XY1100 pairs go to the vendor tools beside the program (stand-ins
// that leave a BSDIFF40 stream of the two images they were given).
TEST_F(ImageRouteProgram, ChipRoutes) {
    auto [a, b] = testing::make_pair(10000, 110);
    TrailerFields vexb;
    vexb.magic = MAGIC_VEXB;
    Bytes cs = cn_marked(a), cd = cn_marked(b);
    Outcome o = run_pair(testing::image(cs, vexb), testing::image(cd, vexb));
    EXPECT_CLEAN_RUN(o);
    ASSERT_EQ(o.code, 0) << o.logs.error;
    // The tool's output is a bare BSDIFF40 stream and not a container, so engine::patch applies it
    // directly.
    EXPECT_EQ(engine::patch(cs, o.patch), cd) << "the tool got both images without their trailers";
    EXPECT_EQ(testing::count_lines_with(o.logs.info, "cn magic..."), 1);

    // The tool leaves no patch.
    o = run_pair(testing::image(cs, vexb), testing::image(cd, vexb), {}, {"DIFFZOP_STANDIN_MODE=nopatch"});
    EXPECT_EQ(o.code, 12);
    EXPECT_TRUE(o.patch.empty());
    EXPECT_EQ(testing::count_lines_with(o.logs.error, "get cn patch err"), 1);

    // An empty patch file is an empty patch, and the run succeeds.
    o = run_pair(testing::image(cs, vexb), testing::image(cd, vexb), {}, {"DIFFZOP_STANDIN_MODE=empty"});
    EXPECT_CLEAN_RUN(o);
    EXPECT_EQ(o.code, 0);
    EXPECT_TRUE(o.patch.empty());
    // An empty patch alone would look the same as the missing one above; the logged OK and the
    // code 0 tell them apart.
    EXPECT_EQ(testing::count_lines_with(o.logs.info, "task_id:0, res:OK, "), 1);

    TrailerFields vexc;
    vexc.magic = MAGIC_VEXC;
    vexc.attr0 = 1;
    Bytes xs = xy_marked(a, XY_HEAD), xd = xy_marked(b, XY_HEAD);
    o = run_pair(testing::image(xs, vexc), testing::image(xd, vexc));
    EXPECT_CLEAN_RUN(o);
    ASSERT_EQ(o.code, 0) << o.logs.error;
    EXPECT_EQ(engine::patch(xs, o.patch), xd);
    EXPECT_EQ(testing::count_lines_with(o.logs.info, "nb magic ..."), 1);
}

// What the tool is handed depends on the trailers; the stand-in's BSDIFF40
// stream shows it. Every target body ends with a copy of the source file's
// last bytes, so the patch refers to them exactly when the tool got them: a
// patch of a cut source does not apply to a whole one's shorter form, and a
// patch of a whole source does not apply to the cut one.
TEST_F(ImageRouteProgram, ChipToolsGetWholeOrCutImages) {
    auto [a, b] = testing::make_pair(10000, 150);
    TrailerFields vexb;
    vexb.magic = MAGIC_VEXB;
    TrailerFields vexc;
    vexc.magic = MAGIC_VEXC;
    vexc.attr0 = 1;
    auto ending_like = [](Bytes body, const Bytes& src) {
        // 164 is the 100 bytes of trailing data plus the 64-byte trailer, so the copied ending
        // covers everything in cs_tail that lies behind the body.
        append(body, ByteView(src).last(164));
        return body;
    };
    // The same 64 bytes that a trailer occupies at the end of a file.
    auto cut = [](const Bytes& x) { return Bytes(x.begin(), x.end() - 64); };
    const Bytes cs = cn_marked(a), cd = ending_like(cn_marked(b), cs);
    // Data behind the source's trailer: its last 64 bytes hold no trailer.
    const Bytes cs_tail = testing::image({cs, {}, vexb, 100});
    const Bytes cd_tail = ending_like(cn_marked(b), cs_tail);
    const Bytes xh = xy_marked(a, XY_HEAD), xp = ending_like(xy_marked(b, XY_PASS), xh);
    const Bytes xp_vexc = testing::image(xy_marked(b, XY_PASS), vexc);
    // Ends with the bytes of the source's trailer. Had the tool been given the uncut source, its
    // patch could copy from there and would not apply to the cut one.
    const Bytes xh_end = ending_like(xy_marked(a, XY_HEAD), xp_vexc);
    struct Case {
        const char* what;
        Bytes src, dst;
        // What the tool should have received, as opposed to the files given to the program. In the
        // last row both sides lose their trailers; in the second row just the target does.
        Bytes tool_src, tool_dst;
        bool whole_src;
        std::string out_text;
    } cases[] = {
        {"cn without trailers", cs, cd, cs, cd, true,
         "len src_data:" + std::to_string(cs.size()) + "\nlen dst_data:" + std::to_string(cd.size()) + "\n"},
        {"cn with data behind the source's trailer only", cs_tail, testing::image(cd_tail, vexb), cs_tail, cd_tail,
         true,
         "magic len(src_data):" + std::to_string(cs_tail.size()) + ", len(file_data):" +
             std::to_string(cs_tail.size()) + ".\n"},
        {"XY1100 HEAD to PASS without trailers", xh, xp, xh, xp, true, ",  INFO,  ==> dst has NO vx head\n"},
        {"XY1100 PASS to HEAD with trailers", xp_vexc, testing::image(xh_end, vexc), cut(xp_vexc), xh_end, false,
         ",  INFO,  ==> dst has vx head\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome o = run_pair(c.src, c.dst);
        EXPECT_CLEAN_RUN(o);
        ASSERT_EQ(o.code, 0) << o.logs.error;
        EXPECT_NE(o.run.out.find(c.out_text), std::string::npos) << c.out_text << " in:\n" << o.run.out;
        Bytes rebuilt;
        // Patching throws on a stream that does not fit the source; the ASSERT turns that into a
        // failure of this row.
        ASSERT_NO_THROW(rebuilt = engine::patch(c.tool_src, o.patch));
        EXPECT_EQ(rebuilt, c.tool_dst);
        // Rebuilding from the right source is not enough proof, since a patch might not touch the
        // last bytes. These rows also require that the cut source does not work.
        if (c.whole_src) {
            Bytes from_cut;
            try {
                from_cut = engine::patch(cut(c.tool_src), o.patch);
            } catch (const std::exception&) {
            }
            EXPECT_NE(from_cut, c.tool_dst) << "the tool got the source without its last 64 bytes";
        }
    }
}

// A task run of a three-zone image: each zone is five write units, so the
// counter is a multiple of five at every zone end and those ends are posted.
TEST_F(ImageRouteProgram, ThreeZoneTaskPostsProgressAtTheZoneEnds) {
    TrailerFields t;
    t.part_num = 1;
    t.buf_size = 1024;
    std::vector<Bytes> src_zones, dst_zones;
    for (std::uint64_t k = 0; k < 3; ++k) {
        src_zones.push_back(testing::make_firmware(5 * 1024, 120 + k));
        dst_zones.push_back(testing::light_edit(src_zones.back(), 130 + k));
    }
    Bytes src = testing::image(testing::zone_body(4096, src_zones, 1), t);
    Bytes dst = testing::image(testing::zone_body(4096, dst_zones, 2), t);

    testing::TestHttpServer server;
    server.serve("/fw/k7-lamp_ctrl_QIO_1.0.0.bin", src);
    server.serve("/fw/k7-lamp_ctrl_QIO_1.0.1.bin", dst);
    testing::TempDir dir("diffzop-route-task");
    testing::RunOptions opt;
    opt.cwd = dir.path();
    opt.env = {"DIFFZOP_TASK_HOST=" + server.host_setting()};
    opt.unset_env = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
    auto run = testing::run_program(DIFFZOP_BIN,
                                    {server.url("/fw/k7-lamp_ctrl_QIO_1.0.0.bin"),
                                     server.url("/fw/k7-lamp_ctrl_QIO_1.0.1.bin"), (dir / "out.patch").string(), "7"},
                                    opt);
    auto logs = testing::read_logs(run.home);
    std::vector<std::string> bodies;
    for (const auto& p : server.posts()) bodies.push_back(p.body);
    const std::vector<std::string> want = {
        R"({"taskId": 7, "process": 0})",  R"({"taskId": 7, "process": 33})",
        R"({"taskId": 7, "process": 66})", R"({"taskId": 7, "process": 100})",
        R"({"taskId": 7, "process": 100})", R"({"taskId": 7, "taskRt": 2, "taskErrorCode": "OK"})",
    };
    EXPECT_EQ(bodies, want) << logs.info << logs.error;
    // One count for the whole run: one a unit over the zones, and the run's
    // closing 100 % reads the same count.
    for (const char* line : {"post propress... process:33, format_diff_progress:5",
                             "post propress... process:66, format_diff_progress:10"}) {
        EXPECT_EQ(testing::count_lines_with(logs.info, line), 1) << line << logs.info;
    }
    EXPECT_EQ(testing::count_lines_with(logs.info, "post propress... process:100, format_diff_progress:15"), 2)
        << logs.info;
    Bytes patch = testing::read_file_bytes(dir / "out.patch");
    auto sizes = testing::zone_sizes(patch, 3);
    std::size_t pos = 4096 + 260;
    for (std::size_t k = 0; k < 3; ++k) {
        ASSERT_LE(pos + sizes[k], patch.size());
        EXPECT_PATCH_REBUILDS(src_zones[k], dst_zones[k], ByteView(patch).subspan(pos, sizes[k]));
        pos += sizes[k];
    }
}

// The example pair shipped with the sources makes a patch.
TEST_F(ImageRouteProgram, ExamplePair) {
    Bytes src = testing::read_file_bytes(fs::path(DIFFZOP_SOURCE_DIR) / "examples/src.bin");
    Bytes dst = testing::read_file_bytes(fs::path(DIFFZOP_SOURCE_DIR) / "examples/dst.bin");
    Outcome o = run_pair(src, dst);
    EXPECT_CLEAN_RUN(o);
    ASSERT_EQ(o.code, 0) << o.logs.error;
    // The last 64 bytes of each file are its trailer and are not part of the patched body.
    EXPECT_PATCH_REBUILDS(ByteView(src).first(src.size() - 64), ByteView(dst).first(dst.size() - 64), o.patch);
    // Guards the patch's usefulness as well as its correctness: it must stay below a quarter of
    // the target.
    EXPECT_LT(o.patch.size(), dst.size() / 4);
}

// Inputs that are pipes have no size to check first: they are read whole,
// never peeked at and cut short, and one without end stops at the size limit.
TEST(ImageRoute, PipedInputsArriveWholeAndAnEndlessOneMeetsTheLimit) {
    auto [a, b] = testing::make_pair(20000, 43);
    const Bytes src = testing::image(ImageParts{a, {}, {}}), dst = testing::image(ImageParts{b, {}, {}});
    {
        testing::TempDir dir("diffzop-route");
        testing::write_file(dir / "src.bin", src);
        testing::write_file(dir / "dst.bin", dst);
        testing::RunOptions opt;
        opt.cwd = dir.path();
        // Process substitution needs bash rather than a plain sh. The first argument after the
        // script becomes $0, which passes the program's path in without quoting it into the
        // script.
        const auto r = testing::run_program("/bin/bash", {"-c", R"("$0" <(cat src.bin) <(cat dst.bin) out.patch 0)", DIFFZOP_BIN}, opt);
        const testing::LogFiles logs = testing::read_logs(r.home);
        // The logged lengths are those of the complete files, trailers included, so a short read
        // from the pipe would show here.
        EXPECT_NE(logs.info.find("src_data_len:" + std::to_string(src.size()) + ", dst_data_len:" + std::to_string(dst.size())),
                  std::string::npos) << logs.info;
        EXPECT_NE(logs.info.find("res:OK"), std::string::npos) << logs.error;
        EXPECT_PATCH_REBUILDS(a, b, testing::read_file_bytes(dir / "out.patch"));
    }
    {
        testing::TempDir dir("diffzop-route");
        testing::write_file(dir / "dst.bin", dst);
        testing::RunOptions opt;
        opt.cwd = dir.path();
        // The target stays below 30000 bytes, so it is the endless source that hits the limit.
        opt.env = {"DIFFZOP_MAX_IMAGE_BYTES=30000"};
        const auto r = testing::run_program(DIFFZOP_BIN, {"/dev/zero", "dst.bin", "out.patch", "0"}, opt);
        const testing::LogFiles logs = testing::read_logs(r.home);
        // Reading stops one byte past the limit: 30001 bytes are enough to know that the input is
        // too large.
        EXPECT_EQ(testing::count_lines_with(logs.error, "images larger than DIFFZOP_MAX_IMAGE_BYTES...src_data_len:30001"), 1)
            << logs.error;
        EXPECT_NE(logs.info.find("res:INVAL_PARAM_ERR"), std::string::npos);
        // The refused run still leaves an output file, but an empty one; file_size would throw if
        // it were missing.
        EXPECT_EQ(fs::file_size(dir / "out.patch"), 0u);
    }
}

}  // namespace
}  // namespace diffzop
