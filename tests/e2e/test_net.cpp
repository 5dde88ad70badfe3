// Runs at the exact edges of three rules: the image size limit, the task id
// from which progress is posted, and a failed PATCH write through a link.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/support/e2e.hpp"
#include "tests/support/fwgen.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/images.hpp"
#include "tests/support/patch_proof.hpp"

using namespace diffzop;
using namespace diffzop::testing;

namespace {

const std::regex kClosingRes(R"(task_id:(-?\d+), res:([A-Z_]+), myRequestDiffRst:)");

struct NetRun {
    TestHttpServer server;  // task service and file server in one
    TempDir work{"diffzop-net"};
    RunResult r;
    LogFiles logs;
    std::vector<std::string> env;
    std::vector<std::string> prefix;  // a program that starts diffzop, and its arguments

    NetRun() { work.mkdir("run"); }

    void go(const std::vector<std::string>& args) {
        RunOptions o;
        o.cwd = work.path();
        o.env = {"DIFFZOP_TASK_HOST=" + server.host_setting(), "DIFFZOP_HTTP_STALL_SECONDS=1"};
        o.env.insert(o.env.end(), env.begin(), env.end());
        o.unset_env = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
        o.timeout = std::chrono::seconds(30);
        std::string program = DIFFZOP_BIN;
        std::vector<std::string> all;
        if (!prefix.empty()) {
            program = prefix.front();
            all.assign(prefix.begin() + 1, prefix.end());
            all.push_back(DIFFZOP_BIN);
        }
        all.insert(all.end(), args.begin(), args.end());
        r = run_program(program, all, o);
        logs = read_logs(r.home);
    }
    std::string closing_res() const {
        std::smatch m;
        return std::regex_search(logs.info, m, kClosingRes) ? std::string(m[2]) : std::string();
    }
};

// The limit holds the larger file exactly; one byte less refuses the pair,
// whichever side is the larger.
TEST(Net, ImageSizeLimitTakesAnImageOfExactlyItsSize) {
    auto [a, b] = make_pair(6000, 3);
    const Bytes small = image(Bytes(a.begin(), a.begin() + 5000), TrailerFields{});
    const Bytes large = image(b, TrailerFields{});
    struct Case {
        const char* name;
        bool source_larger;
        std::size_t limit_less;  // bytes below the larger file's size
        const char* res;
    } cases[] = {
        {"target at the limit", false, 0, "OK"},
        {"target one byte over", false, 1, "INVAL_PARAM_ERR"},
        {"source at the limit", true, 0, "OK"},
        {"source one byte over", true, 1, "INVAL_PARAM_ERR"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NetRun run;
        const Bytes& src = c.source_larger ? large : small;
        const Bytes& dst = c.source_larger ? small : large;
        write_file(run.work / "run" / "src.bin", src);
        write_file(run.work / "run" / "dst.bin", dst);
        run.env = {"DIFFZOP_MAX_IMAGE_BYTES=" + std::to_string(large.size() - c.limit_less)};
        run.go({"run/src.bin", "run/dst.bin", "run/out.bin", "0"});
        ASSERT_EQ(run.r.exit_status, 0) << run.r.err;
        EXPECT_EQ(run.closing_res(), c.res) << run.logs.error;
        const Bytes patch = read_file_bytes(run.work / "run" / "out.bin");
        if (std::string(c.res) == "OK") {
            EXPECT_PATCH_REBUILDS(ByteView(src).first(src.size() - 64), ByteView(dst).first(dst.size() - 64), patch);
        } else {
            EXPECT_TRUE(patch.empty());
            EXPECT_EQ(count_lines_with(run.logs.error, "images larger than DIFFZOP_MAX_IMAGE_BYTES...src_data_len:" +
                                                           std::to_string(src.size()) + ", dst_data_len:" +
                                                           std::to_string(dst.size())),
                      1)
                << run.logs.error;
        }
    }
}

// Task id 2 is the first that posts: 0 %, the build's own percentages, 100 %
// and the result; task id 1 downloads the same pair and posts nothing.
TEST(Net, ProgressIsPostedFromTaskIdTwoOn) {
    auto [a, b] = make_pair(64 * 1024, 9);
    const Bytes src = image(a, TrailerFields{}), dst = image(b, TrailerFields{});
    for (int task : {1, 2}) {
        SCOPED_TRACE(task);
        NetRun run;
        run.server.serve("/fw/src.bin", src);
        run.server.serve("/fw/dst.bin", dst);
        run.go({run.server.url("/fw/src.bin"), run.server.url("/fw/dst.bin"), (run.work / "run" / "out.bin").string(),
                std::to_string(task)});
        ASSERT_EQ(run.r.exit_status, 0) << run.r.err;
        ASSERT_EQ(run.closing_res(), "OK") << run.logs.error;
        EXPECT_EQ(run.server.get_count("/fw/src.bin"), 1u);
        std::vector<std::string> bodies;
        for (const auto& p : run.server.posts()) bodies.push_back(p.path + " " + p.body);
        if (task == 1) {
            EXPECT_TRUE(bodies.empty()) << bodies.front();
            continue;
        }
        // 16 units of 4 KiB: the build posts at every fifth unit and the last.
        ASSERT_GE(bodies.size(), 5u);
        EXPECT_EQ(bodies.front(), "/task/process/update {\"taskId\": 2, \"process\": 0}");
        EXPECT_EQ(bodies[bodies.size() - 2], "/task/process/update {\"taskId\": 2, \"process\": 100}");
        EXPECT_EQ(bodies.back(), "/task/rt/update {\"taskId\": 2, \"taskRt\": 2, \"taskErrorCode\": \"OK\"}");
        // The last unit posts 100 % itself.
        const std::regex during(R"(/task/process/update \{"taskId": 2, "process": ([1-9]\d?|100)\})");
        for (std::size_t i = 1; i + 2 < bodies.size(); ++i) EXPECT_TRUE(std::regex_match(bodies[i], during)) << bodies[i];
    }
}

// A PATCH write cut short by a file size limit leaves the file that a linked
// PATCH names empty: neither its older content nor a cut-off container that
// a reader could take for a patch.
TEST(Net, FailedWriteThroughALinkLeavesTheNamedFileEmpty) {
    if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "no prlimit";
    NetRun run;
    run.prefix = {"/usr/bin/prlimit", "--fsize=65536"};
    // No trailers: the double-zone patch of two unrelated random images is
    // larger than the limit.
    write_file(run.work / "run" / "a.bin", random_bytes(200000, 1));
    write_file(run.work / "run" / "b.bin", random_bytes(200000, 2));
    write_file(run.work / "run" / "older.bin", std::string_view("MMM\0 an older patch", 20));
    fs::create_symlink("older.bin", run.work / "run" / "out.bin");
    run.go({"run/a.bin", "run/b.bin", "run/out.bin", "0"});
    EXPECT_EQ(run.r.term_signal, 0);
    ASSERT_EQ(run.r.exit_status, 0) << run.r.err;
    EXPECT_EQ(run.closing_res(), "UNKNOWN_ERR");
    EXPECT_NE(run.logs.error.find("cannot write the patch file run/out.bin"), std::string::npos) << run.logs.error;
    EXPECT_TRUE(fs::is_symlink(run.work / "run" / "out.bin"));
    EXPECT_EQ(fs::file_size(run.work / "run" / "older.bin"), 0u);
}

}  // namespace
