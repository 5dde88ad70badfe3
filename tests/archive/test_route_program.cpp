// The archive route and the trailer tool through the built programs.
#include <gtest/gtest.h>

#include <regex>

#include "format/image_pair_reader.hpp"
#include "tests/support/archive_fixture.hpp"
#include "tests/support/fwgen.hpp"
#include "tests/support/http_server.hpp"

namespace diffzop {
namespace {

using namespace diffzop::testing;

const std::string kCfg = "flash_size 262144\nbuf_size 4096\npart_num 0\nblock_size 4096\n";
// The trailer tool is looked up beside the main program, so both must be built into the same
// folder.
const std::string kFormatUpBin = (fs::path(DIFFZOP_BIN).parent_path() / "format_up_bin").string();

std::string closing_res(const std::string& info) {
    static const std::regex re(R"(task_id:-?\d+, res:([A-Z_]+), myRequestDiffRst:)");
    std::smatch m;
    return std::regex_search(info, m, re) ? std::string(m[1]) : "";
}

// Two zip archives of a device tree in dir; the target without ota_cfg when asked.
void write_pair(const TempDir& dir, bool with_cfg) {
    Bytes fw = make_firmware(20000, 9);
    Bytes fw2 = light_edit(fw, 10);
    // Each member shows one kind of change: bin/app is in both trees with different bytes,
    // etc/gone is in the source alone and etc/new in the target alone.
    write_archive(dir / "src.zip", ArchiveKind::zip,
                  {{"ota_cfg", kCfg}, {"bin/app", std::string(fw.begin(), fw.end())}, {"etc/gone", "g"}});
    std::vector<Member> dst = {{"bin/app", std::string(fw2.begin(), fw2.end())}, {"etc/new", "n"}};
    // Here ota_cfg comes last while the source has it first, so a successful run cannot depend on
    // its position in the archive.
    if (with_cfg) dst.emplace_back("ota_cfg", kCfg);
    write_archive(dir / "dst.zip", ArchiveKind::zip, dst);
}

TEST(ArchiveProgram, LocalPairMakesThePackageAndLeavesPatchEmpty) {
    TempDir dir("diffzop-archive-run");
    write_pair(dir, true);
    RunOptions o;
    o.cwd = dir.path();
    auto r = testing::run_program(DIFFZOP_BIN, {"src.zip", "dst.zip", "patch.bin", "0"}, o);
    auto logs = read_logs(r.home);
    ASSERT_EQ(r.exit_status, 0);
    EXPECT_EQ(closing_res(logs.info), "OK") << logs.error;
    EXPECT_TRUE(fs::exists(dir / "update_incr.tar.xz"));
    // PATCH is emptied at the start of every run; this route puts nothing in it.
    EXPECT_EQ(fs::file_size(dir / "patch.bin"), 0u);
    // Checks the form and not the numbers, since the package size depends on the compressor: a
    // size in bytes, then a percentage with exactly two decimals.
    EXPECT_TRUE(std::regex_search(logs.info, std::regex(R"(patch: [^,]+, \d+B, \(\d+\.\d\d% of dst\))"))) << logs.info;
    EXPECT_EQ(logs.error, "");
}

TEST(ArchiveProgram, TaskRunPostsTheRouteOutcome) {
    struct Case {
        const char* what;
        bool with_cfg;
        bool damaged;  // the target zip cut short
        std::string code;
    };
    // One case for each outcome: a package is made, the target unpacks but lacks its
    // configuration, and the target cannot be unpacked. The last field is the code expected both
    // in the final post and in the log.
    for (const Case& c : {Case{"package", true, false, "OK"}, Case{"no ota_cfg", false, false, "UNSUPPORT_ERR"},
                          Case{"damaged target", true, true, "INVAL_PARAM_ERR"}}) {
        SCOPED_TRACE(c.what);
        TestHttpServer server;
        TempDir dir("diffzop-archive-task");
        write_pair(dir, c.with_cfg);
        Bytes dst = read_file_bytes(dir / "dst.zip");
        // A zip keeps its central directory at the end, so half the file has lost the index of its
        // members. The server hands out the short bytes, and the download itself still succeeds.
        if (c.damaged) dst.resize(dst.size() / 2);
        server.serve("/fw/src.zip", read_file_bytes(dir / "src.zip"));
        server.serve("/fw/dst.zip", dst);
        fs::remove(dir / "src.zip");
        fs::remove(dir / "dst.zip");
        RunOptions o;
        o.cwd = dir.path();
        o.env = {"DIFFZOP_TASK_HOST=" + server.host_setting()};
        o.unset_env = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
        auto r = testing::run_program(
            DIFFZOP_BIN, {server.url("/fw/src.zip"), server.url("/fw/dst.zip"), "out.bin", "7"}, o);
        auto logs = read_logs(r.home);
        // A failed task also exits with 0; the outcome travels in the posts and the log. The
        // ASSERT leaves the whole test, so later cases do not run after it fails.
        ASSERT_EQ(r.exit_status, 0);
        std::vector<std::string> bodies;
        for (const auto& p : server.posts()) bodies.push_back(p.body);
        const bool ok = c.code == "OK";
        // The first two posts are the same for every outcome, and even a failed run reports
        // process 100. The third tells them apart: taskRt is 2 with OK and 3 with an error code.
        EXPECT_EQ(bodies, (std::vector<std::string>{
                              "{\"taskId\": 7, \"process\": 0}", "{\"taskId\": 7, \"process\": 100}",
                              "{\"taskId\": 7, \"taskRt\": " + std::string(ok ? "2" : "3") +
                                  ", \"taskErrorCode\": \"" + c.code + "\"}"}));
        EXPECT_EQ(closing_res(logs.info), c.code);
        EXPECT_EQ(fs::exists(dir / "update_incr.tar.xz"), ok);
        // The downloads go at the end; the work folders stay, unless unpacking failed.
        EXPECT_FALSE(fs::exists(dir / "src.zip"));
        EXPECT_EQ(fs::exists(dir / "dst_path"), !c.damaged);
        // Comparing two booleans demands the message in the damaged case and its absence in the
        // other two.
        EXPECT_EQ(logs.error.find("cannot unpack the target archive") != std::string::npos, c.damaged) << logs.error;
    }
}

// The package check reads archives as the route does: a zip member with a
// wrong CRC-32 is unusable input.
TEST(ArchiveProgram, VerifyRefusesAZipMemberWithAWrongCrc) {
    TempDir dir("diffzop-archive-verify");
    const std::string data(5000, 'q');
    // The final true stores the members uncompressed. The search below needs that, because it
    // looks for the 5000 plain bytes inside the zip.
    write_archive(dir / "src.zip", ArchiveKind::zip, {{"ota_cfg", kCfg}, {"bin/app", data}}, true);
    Bytes z = read_file_bytes(dir / "src.zip");
    std::string t(z.begin(), z.end());
    // Changes one byte in the middle of the member's data. Length and headers stay as they were,
    // so the recorded CRC-32 is the one thing that no longer fits.
    t[t.find(data) + 2500] = 'r';
    write_file(dir / "src.zip", t);
    // The target is intact and the package lists a single patch line, so the refusal has to come
    // from the source archive.
    write_archive(dir / "dst.zip", ArchiveKind::zip, {{"ota_cfg", kCfg}, {"bin/app", data}});
    write_archive(dir / "package.tar.xz", ArchiveKind::xz, {{"update_incr/ota_file_map", "patch  bin/app\n"}});
    auto r = testing::run_program(DIFFZOP_VERIFY_BIN, {(dir / "src.zip").string(), (dir / "dst.zip").string(),
                                                       (dir / "package.tar.xz").string()});
    EXPECT_EQ(r.exit_status, 2) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("archive member bin/app cannot be read whole: ZIP bad CRC"), std::string::npos)
        << r.out << r.err;
}

TEST(FormatUpBin, TrailerWordsAndOptions) {
    TempDir dir("diffzop-format");
    write_file(dir / "in.bin", std::string("raw image"));
    // The numbers after the two paths are flash size, buffer size, partition number and block
    // size, in that order. Hexadecimal and decimal are mixed on purpose: 0x2 must come back as 2
    // and 0x0804 as the same ability word.
    auto r = testing::run_program(kFormatUpBin, {"--ability", "0x0804", "--attr1", "7", (dir / "in.bin").string(),
                                                 (dir / "out.bin").string(), "262144", "4096", "0x2", "1000"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    Bytes out = read_file_bytes(dir / "out.bin");
    ASSERT_EQ(out.size(), 9u + 64u);
    EXPECT_EQ(std::string(out.begin(), out.begin() + 9), "raw image");
    // The trailer starts right after the 9 input bytes. The seven fields checked here and the nine
    // zero words below account for its 64 bytes, at four bytes a word.
    ImageTrailer t = read_trailer(out, 9);
    EXPECT_EQ(t.magic, MAGIC_VEXA);
    EXPECT_EQ(t.max_flash, 262144u);
    EXPECT_EQ(t.buf_size, 4096u);
    EXPECT_EQ(t.part_num, 2u);
    EXPECT_EQ(t.block_size, 1000u);
    EXPECT_EQ(t.ability, 0x0804u);
    EXPECT_EQ(t.attr1, 7u);
    // Every word no option sets is 0.
    for (std::size_t off : {4u, 28u, 32u, 36u, 44u, 48u, 52u, 56u, 60u}) EXPECT_EQ(load_be32(out, 9 + off), 0u) << off;

    struct Bad {
        std::vector<std::string> args;
    };
    // In order: a number with a trailing letter, 2^32 which is one more than 32 bits hold, one
    // number too few, an unknown option, and an input that does not exist. Since in.bin is
    // present, the first four can fail through their arguments alone.
    for (const auto& b : {Bad{{"in.bin", "x.bin", "12x", "1", "1", "1"}}, Bad{{"in.bin", "x.bin", "4294967296", "1", "1", "1"}},
                          Bad{{"in.bin", "x.bin", "1", "1", "1"}}, Bad{{"--attr9", "1", "in.bin", "x.bin", "1", "1", "1", "1"}},
                          Bad{{"missing.bin", "x.bin", "1", "1", "1", "1"}}}) {
        RunOptions o;
        o.cwd = dir.path();
        auto bad = testing::run_program(kFormatUpBin, b.args, o);
        // The third argument labels a failure, so a new case needs at least three.
        EXPECT_EQ(bad.exit_status, 2) << b.args[2];
        // All cases share x.bin and the folder, so a refused run must not leave even an empty
        // output behind.
        EXPECT_FALSE(fs::exists(dir / "x.bin"));
    }
    auto help = testing::run_program(kFormatUpBin, {"--help"});
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_NE(help.out.find("usage: format_up_bin"), std::string::npos);
    auto version = testing::run_program(kFormatUpBin, {"--version"});
    EXPECT_EQ(version.exit_status, 0);
    EXPECT_EQ(version.out, std::string("format_up_bin ") + DIFFZOP_VERSION + "\n");
}

}  // namespace
}  // namespace diffzop
