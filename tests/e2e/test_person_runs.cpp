// diffzop as a person or a script runs it: the closing line on standard
// error, --exit-code, --result FILE, the help, and the messages of the usual
// slips (arguments swapped, a file missing, no trailer, a budget too small, a
// folder), each naming the file by its role and the way out.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "base/sha256.hpp"
#include "format/trailer.hpp"
#include "tests/support/archive_fixture.hpp"
#include "tests/support/e2e.hpp"
#include "tests/support/fwgen.hpp"
#include "tests/support/images.hpp"

namespace diffzop {
namespace {

using namespace diffzop::testing;

struct PersonRun {
    TempDir work{"diffzop-person"};
    RunResult r;
    LogFiles logs;
    std::vector<std::string> env;

    void go(const std::vector<std::string>& args) {
        RunOptions o;
        o.cwd = work.path();
        o.env = env;
        r = run_program(DIFFZOP_BIN, args, o);
        logs = read_logs(r.home);
    }
    // The last line on standard error.
    std::string closing_line() const {
        auto end = r.err.find_last_not_of('\n');
        if (end == std::string::npos) return {};
        auto start = r.err.rfind('\n', end);
        return r.err.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
    }
    std::string text(const std::string& name) const { return read_file_text(work / name); }
};

// A pair that builds a single-zone patch, and its target with another budget.
std::pair<Bytes, Bytes> trailer_pair(std::uint32_t max_flash = 0x100000, std::uint64_t seed = 5) {
    auto [a, b] = make_pair(40000, seed);
    TrailerFields t;
    t.max_flash = max_flash;
    return {image(a, t), image(b, t)};
}

TEST(PersonRuns, ClosingLineExitCodeAndResultFileTellTheOutcome) {
    // Unrelated bodies, so the smallest patch is about as large as the target.
    const Bytes rs = random_bytes(40000, 1), rd = random_bytes(40000, 2);
    TrailerFields tight;
    tight.max_flash = 40960 + 4096 + 2 * 4096 + 64 + 2000;  // a budget of 2000 bytes
    TrailerFields tiny;
    tiny.max_flash = 30000;  // smaller than either image
    struct Case {
        const char* name;
        Bytes src, dst;  // written as old.bin and new.bin unless empty
        std::vector<std::string> args;  // SRC DST PATCH; the options and TASK_ID are added
        std::string code;
        std::string line;  // a regular expression for the closing line after "diffzop: CODE: "
        std::string error_log;  // in error.log, when not empty
    };
    const auto [ok_src, ok_dst] = trailer_pair();
    Bytes raw_src = make_pair(40000, 5).first;
    const std::vector<Case> cases = {
        {"a patch", ok_src, ok_dst, {"old.bin", "new.bin", "patch.bin"}, "OK",
         R"(patch\.bin \d+ bytes \(\d+\.\d % of the \d+-byte target\), form SING, \d+ write units, \d+\.\d\d s)", ""},
        {"a budget too small", image(rs, tight), image(rd, tight), {"old.bin", "new.bin", "patch.bin"},
         "PATCH_LEN_OVER_ERR",
         R"(the smallest patch is \d+ bytes; the flash budget leaves 2000 \(max_flash_dst 55312 less 40960 for the )"
         R"(larger image and 12352 for the write buffer, two erase blocks and the header\); tried: container \d+ )"
         R"(bytes, diff file \d+ bytes; a larger max_flash_dst or a smaller change is needed, .* s)",
         "PATCH_LEN_OVER_ERR: the smallest patch is "},
        {"an image larger than its flash", image(rs, tiny), image(rd, tiny), {"old.bin", "new.bin", "patch.bin"},
         "PATCH_LEN_OVER_ERR",
         R"(the image does not fit the flash at all: the larger image takes 40960 bytes of the 30000-byte flash .*)",
         "PATCH_LEN_OVER_ERR: the image does not fit the flash at all"},
        {"no trailer on SRC", raw_src, ok_dst, {"old.bin", "new.bin", "patch.bin"}, "MAGIC_ERR",
         R"(only DST ends in a trailer \(magic 'vexa' \(0x76657861\); SRC has '.*' \(0x[0-9a-f]{8}\) where a )"
         R"(trailer's magic would be\): stamp SRC with format_up_bin with the device's values.*)",
         "MAGIC_ERR: only DST ends in a trailer"},
        {"a missing DST", ok_src, {}, {"old.bin", "nwe_t.bin", "patch.bin"}, "UNKNOWN_ERR",
         R"(cannot read DST 'nwe_t\.bin': No such file or directory: check the path and the argument order SRC DST )"
         R"(PATCH TASK_ID, .* s)",
         "cannot read DST 'nwe_t.bin'"},
        {"a folder at SRC", {}, ok_dst, {"dir", "new.bin", "patch.bin"}, "UNKNOWN_ERR",
         R"(SRC 'dir' is a folder, not a file: name the image or archive file, .* s)", ""},
        {"a folder at PATCH", ok_src, ok_dst, {"old.bin", "new.bin", "dir"}, "UNKNOWN_ERR",
         R"(PATCH 'dir' is a folder: name a file for the patch, .* s)", ""},
        {"output first", ok_dst, ok_src, {"patch.bin", "old.bin", "new.bin"}, "INVAL_PARAM_ERR",
         R"(PATCH 'new\.bin' is a firmware image with a trailer, not a patch: check the argument order SRC DST )"
         R"(PATCH TASK_ID; it is left as it is, .* s)",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PersonRun run;
        run.work.mkdir("dir");
        if (!c.src.empty()) write_file(run.work / "old.bin", c.src);
        if (!c.dst.empty()) write_file(run.work / "new.bin", c.dst);
        std::vector<std::string> args = {"--exit-code", "--result", "result.json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("0");
        run.go(args);
        EXPECT_EQ(run.r.exit_status, c.code == "OK" ? 0 : 1) << run.r.err;
        EXPECT_TRUE(std::regex_match(run.closing_line(), std::regex("diffzop: " + c.code + ": " + c.line)))
            << run.closing_line();
        if (!c.error_log.empty()) {
            EXPECT_EQ(count_lines_with(run.logs.error, c.error_log), 1) << run.logs.error;
        }
        const std::string json = run.text("result.json");
        EXPECT_NE(json.find("{\"code\": \"" + c.code + "\", \"codeNumber\": "), std::string::npos) << json;
        EXPECT_EQ(json.back(), '\n');
        EXPECT_EQ(std::count(json.begin(), json.end(), '\n'), 1);
        if (c.code == "OK") {
            const Bytes patch = read_file_bytes(run.work / "patch.bin");
            EXPECT_NE(json.find("\"patch\": {\"path\": \"patch.bin\", \"bytes\": " + std::to_string(patch.size()) +
                                ", \"sha256\": \"" + sha256_hex(patch) + "\"}"),
                      std::string::npos)
                << json;
            EXPECT_TRUE(std::regex_search(json, std::regex(R"("zones": \[\{"form": "SING", "srcBytes": 40000, )"
                                                           R"("dstBytes": \d+, "patchBytes": \d+, "writeUnits": 10\}\])")))
                << json;
            EXPECT_NE(json.find("\"error\": null"), std::string::npos);
        } else {
            EXPECT_NE(json.find("\"patch\": {\"path\": "), std::string::npos);
            EXPECT_NE(json.find("\"sha256\": null"), std::string::npos) << json;
            EXPECT_EQ(json.find("\"message\": \"diffzop: " + c.code + ": "), json.rfind("\"message\"")) << json;
        }
    }
}

TEST(PersonRuns, WithoutTheOptionTheExitStatusIsZeroOnceTheTaskIdIsRead) {
    PersonRun run;
    run.go({"old.bin", "new.bin", "patch.bin", "0"});
    EXPECT_EQ(run.r.exit_status, 0);
    EXPECT_NE(run.closing_line().find("diffzop: UNKNOWN_ERR: cannot read SRC 'old.bin'"), std::string::npos)
        << run.r.err;
    EXPECT_FALSE(fs::exists(run.work / "result.json"));
}

TEST(PersonRuns, UsageErrorsExitTwoAndNameTheFourArguments) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const std::string four = "diffzop: the four arguments are SRC DST PATCH TASK_ID, in this order";
    const Case cases[] = {
        {{"--exit-code", "a", "b", "c"}, 2, four},
        {{"--exit-code", "a", "b", "c", "seven"}, 2, four},
        {{"--exit-code", "--result"}, 2, "--result"},
        // More than four: the run goes on with the first four, and says so.
        {{"a", "b", "c", "0", "extra"}, 0, "diffzop: warning: 5 arguments given, the first four are used and ['extra'] is ignored\n" + four},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        PersonRun run;
        run.go(c.args);
        EXPECT_EQ(run.r.exit_status, c.status);
        EXPECT_NE(run.r.err.find(c.err), std::string::npos) << run.r.err;
    }
}

// The result file is written whole or not at all, and only where a person
// may want a file: never over a device, a FIFO or an input.
TEST(PersonRuns, ResultFileIsRefusedWhereItWouldReplaceWhatIsNotOurs) {
    {
        PersonRun run;
        ASSERT_EQ(::mkfifo((run.work / "fifo").c_str(), 0600), 0);
        run.work.mkdir("folder");
        for (const char* where : {"fifo", "folder", "/dev/null"}) {
            SCOPED_TRACE(where);
            run.go({"--exit-code", "--result", where, "old.bin", "new.bin", "patch.bin", "0"});
            EXPECT_EQ(run.r.exit_status, 1);
            EXPECT_NE(run.r.err.find("diffzop: error: the result file was not written: result file '"),
                      std::string::npos)
                << run.r.err;
        }
        struct stat st {};
        ASSERT_EQ(::stat((run.work / "fifo").c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        ASSERT_EQ(::stat("/dev/null", &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
    }
    {
        PersonRun run;
        const auto [src, dst] = trailer_pair();
        write_file(run.work / "old.bin", src);
        write_file(run.work / "new.bin", dst);
        run.go({"--result", "old.bin", "old.bin", "new.bin", "patch.bin", "0"});
        EXPECT_EQ(run.r.exit_status, 2);
        EXPECT_NE(run.r.err.find("--result 'old.bin' is the same file as SRC"), std::string::npos) << run.r.err;
        EXPECT_EQ(read_file_bytes(run.work / "old.bin"), src);
        EXPECT_FALSE(fs::exists(run.work / "patch.bin"));
    }
}

TEST(PersonRuns, HelpKeepsItsFirstLinesAndSaysWhatAPersonNeeds) {
    PersonRun run;
    run.go({"--help"});
    EXPECT_EQ(run.r.exit_status, 0);
    const std::string& out = run.r.out;
    EXPECT_EQ(out.rfind("usage: diffzop [options] SRC DST PATCH\n\ngenerate a BSDIFF4-format PATCH from SRC to DST and "
                        "write it to PATCH\n",
                        0),
              0u)
        << out;
    EXPECT_LT(std::count(out.begin(), out.end(), '\n'), 40);
    for (const char* has : {"SRC DST PATCH TASK_ID", "--exit-code", "--result FILE", "0 or less", "2 or more",
                            "~/logs/info.log", "trailer", "format_up_bin", "diffzop(1)"}) {
        EXPECT_NE(out.find(has), std::string::npos) << has;
    }
    for (std::size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
        EXPECT_LE(end - at, 80u) << out.substr(at, end - at);
    }
}

TEST(PersonRuns, TwoImagesWithoutTrailersAreToldOfTheDoubleZoneRoute) {
    PersonRun run;
    auto [a, b] = make_pair(20000, 3);
    write_file(run.work / "old.bin", a);
    write_file(run.work / "new.bin", b);
    run.go({"old.bin", "new.bin", "patch.bin", "0"});
    EXPECT_NE(run.closing_line().find("diffzop: OK: patch.bin "), std::string::npos) << run.r.err;
    EXPECT_NE(run.closing_line().find("form double zone"), std::string::npos) << run.r.err;
    EXPECT_EQ(count_lines_with(run.logs.warn, "neither SRC nor DST ends in an image trailer, so the pair took the "
                                              "double-zone route"),
              1)
        << run.logs.warn;
}

// The Zigbee OTA file's version comes from the target's file name; a name
// without one is named, with the form it must have.
TEST(PersonRuns, ZigbeeNamesWithoutAVersionSayWhatTheNameMustBe) {
    PersonRun run;
    auto [a, b] = make_pair(12000, 100);
    TrailerFields t;
    t.ability = ABIL_ZIGBEE;
    t.attr0 = 0x1141D3A3;
    write_file(run.work / "zo.bin", image(a, t));
    write_file(run.work / "zn.bin", image(b, t));
    run.go({"--exit-code", "zo.bin", "zn.bin", "patch.bin", "0"});
    EXPECT_EQ(run.r.exit_status, 1);
    const std::string want =
        "version 'zn' has fewer than three characters besides dots: the Zigbee OTA file takes its version from the "
        "file name of the target (DST)";
    EXPECT_EQ(run.closing_line().find("diffzop: UNKNOWN_ERR: " + want), 0u) << run.r.err;
    EXPECT_NE(run.closing_line().find("name the target like app_1.0.1.bin"), std::string::npos);
    EXPECT_EQ(count_lines_with(run.logs.error, want), 1) << run.logs.error;
}

// The archive route through the program: the package in the result, the
// ota_cfg keys that took a default, a malformed line by file and number,
// terminal escapes shown escaped, and a hard link of the package refused.
TEST(PersonRuns, ArchiveRunsReportThePackageAndTheirSettings) {
    Bytes fw = make_firmware(20000, 9);
    Bytes fw2 = light_edit(fw, 10);
    auto pair = [&](PersonRun& run, const std::string& cfg) {
        write_archive(run.work / "src.zip", ArchiveKind::zip,
                      {{"ota_cfg", cfg}, {"bin/app", std::string(fw.begin(), fw.end())}, {"etc/gone", "g"}});
        write_archive(run.work / "dst.zip", ArchiveKind::zip,
                      {{"ota_cfg", cfg}, {"bin/app", std::string(fw2.begin(), fw2.end())}, {"etc/new", "n"}});
    };
    {
        PersonRun run;
        pair(run, "flash_size 262144\nbuf_size 4096\npart_num 0\nblock_size 4096\n");
        run.go({"--exit-code", "--result", "r.json", "src.zip", "dst.zip", "patch.bin", "0"});
        EXPECT_EQ(run.r.exit_status, 0) << run.r.err << run.logs.error;
        const Bytes package = read_file_bytes(run.work / "update_incr.tar.xz");
        EXPECT_TRUE(std::regex_match(run.closing_line(),
                                     std::regex("diffzop: OK: package .*update_incr\\.tar\\.xz " +
                                                std::to_string(package.size()) +
                                                R"( bytes, 1 added, 1 deleted, 1 patched, \d+\.\d\d s)")))
            << run.closing_line();
        const std::string json = run.text("r.json");
        EXPECT_NE(json.find("\"route\": \"archive\""), std::string::npos) << json;
        EXPECT_NE(json.find("\"sha256\": \"" + sha256_hex(package) +
                            "\", \"operations\": {\"add\": 1, \"del\": 1, \"patch\": 1}}"),
                  std::string::npos)
            << json;
        EXPECT_EQ(run.logs.warn.find("sets no value"), std::string::npos) << run.logs.warn;

        // The package as SRC under another name is still the package.
        ASSERT_EQ(::link((run.work / "update_incr.tar.xz").c_str(), (run.work / "again.tar.xz").c_str()), 0);
        run.go({"again.tar.xz", "dst.zip", "patch.bin", "0"});
        EXPECT_NE(run.closing_line().find("diffzop: UNSUPPORT_ERR: input again.tar.xz is the package "
                                          "update_incr.tar.xz, which the route replaces"),
                  std::string::npos)
            << run.r.err;
        EXPECT_EQ(read_file_bytes(run.work / "again.tar.xz"), package);
    }
    {
        // Files that end in a trailer already are stamped once more, as the
        // route has always had them: its trailer tool refuses nothing.
        PersonRun run;
        TrailerFields t;
        const Bytes a = image(fw, t), b = image(fw2, t);
        const std::string cfg = "flash_size 262144\nbuf_size 4096\npart_num 0\nblock_size 4096\n";
        write_archive(run.work / "src.zip", ArchiveKind::zip,
                      {{"ota_cfg", cfg}, {"bin/app", std::string(a.begin(), a.end())}});
        write_archive(run.work / "dst.zip", ArchiveKind::zip,
                      {{"ota_cfg", cfg}, {"bin/app", std::string(b.begin(), b.end())}});
        run.go({"--exit-code", "src.zip", "dst.zip", "patch.bin", "0"});
        EXPECT_EQ(run.r.exit_status, 0) << run.r.err << run.logs.error;
        EXPECT_NE(run.closing_line().find("0 added, 0 deleted, 1 patched"), std::string::npos) << run.r.err;
    }
    {
        PersonRun run;
        pair(run, "flash_size 262144\npart_num 0\n");
        run.go({"src.zip", "dst.zip", "patch.bin", "0"});
        EXPECT_EQ(count_lines_with(run.logs.warn, "the target archive's ota_cfg sets no value for buf_size 50000, "
                                                  "block_size 1000, so the default is taken, which is wrong for most "
                                                  "devices: add the device's values to the target archive's ota_cfg"),
                  1)
            << run.logs.warn;
    }
    {
        PersonRun run;
        pair(run, "flash_size 262144\n# a comment\nbuf_size\n");
        run.go({"src.zip", "dst.zip", "patch.bin", "0"});
        EXPECT_NE(run.closing_line().find("malformed line: \"buf_size\" at line 3 of dst_path/ota_cfg"),
                  std::string::npos)
            << run.r.err;
    }
    {
        // A terminal escape in a value reaches the console as the logs show it.
        PersonRun run;
        pair(run, "flash_size 262144\nbuf_size 4096\x1b[2J\npart_num 0\nblock_size 4096\n");
        run.go({"src.zip", "dst.zip", "patch.bin", "0"});
        EXPECT_EQ(run.r.out.find('\x1b'), std::string::npos);
        EXPECT_EQ(run.r.err.find('\x1b'), std::string::npos);
        EXPECT_NE(run.r.out.find("buf_size:4096\\x1b[2J, part_num:0"), std::string::npos) << run.r.out;
    }
}

TEST(PersonRuns, FormatUpBinRefusesWhatNoDeviceHas) {
    const std::string tool = (fs::path(DIFFZOP_BIN).parent_path() / "format_up_bin").string();
    TempDir dir("diffzop-stamp");
    write_file(dir / "raw.bin", Bytes(1000, 0x5A));
    RunOptions o;
    o.cwd = dir.path();
    ASSERT_EQ(run_program(tool, {"raw.bin", "stamped.bin", "65536", "256", "0", "4096"}, o).exit_status, 0);
    const Bytes stamped = read_file_bytes(dir / "stamped.bin");
    ASSERT_EQ(stamped.size(), 1064u);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {{"raw.bin", "out.bin", "65536", "0", "0", "4096"}, 2, "buf_size is 0: give the device's write buffer size"},
        {{"raw.bin", "out.bin", "65536", "256", "0", "0"}, 2, "block_size is 0: give the device's erase block size"},
        {{"stamped.bin", "out.bin", "65536", "256", "0", "4096"}, 2,
         "stamped.bin ends in an image trailer already: give the raw image, or --replace-trailer"},
        {{"raw.bin", "out.bin", "65536", "4096\x1b[2J", "0", "4096"}, 2, "buf_size is no number: 4096\\x1b[2J"},
        {{"--replace-trailer", "stamped.bin", "out.bin", "131072", "256", "0", "4096"}, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[3]);
        fs::remove(dir / "out.bin");
        const RunResult r = run_program(tool, c.args, o);
        EXPECT_EQ(r.exit_status, c.status) << r.err;
        EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
        if (c.status != 0) {
            EXPECT_NE(r.err.find("format_up_bin: error: " + c.err), std::string::npos) << r.err;
            EXPECT_FALSE(fs::exists(dir / "out.bin"));
        }
    }
    {
        // diffzop's archive route asks for every file to be stamped.
        RunOptions always = o;
        always.env = {"FORMAT_UP_BIN_STAMP_ALWAYS=1"};
        const RunResult r = run_program(tool, {"stamped.bin", "twice.bin", "65536", "0", "0", "4096"}, always);
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(fs::file_size(dir / "twice.bin"), 1128u);
    }
    // The replaced trailer: the raw image once, then the new values.
    const Bytes replaced = read_file_bytes(dir / "out.bin");
    ASSERT_EQ(replaced.size(), 1064u);
    EXPECT_TRUE(std::equal(replaced.begin(), replaced.begin() + 1000, stamped.begin()));
    EXPECT_EQ(load_be32(replaced, 1000 + 8), 131072u);
}

}  // namespace
}  // namespace diffzop
