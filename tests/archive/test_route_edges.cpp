// The archive route's edges through the built program: an archive over its
// limit still reaches the task service, and a link at the route's lock file
// is refused instead of followed.
#include <gtest/gtest.h>

#include <regex>

#include "tests/support/archive_fixture.hpp"
#include "tests/support/fwgen.hpp"
#include "tests/support/http_server.hpp"

namespace diffzop {
namespace {

using namespace diffzop::testing;

const std::string kCfg = "flash_size 262144\nbuf_size 4096\npart_num 0\nblock_size 4096\n";

// Returns the word after "res:" in the first closing line of the info log, so "task_id:7, res:OK,
// myRequestDiffRst:" gives "OK". A log without such a line gives an empty string.
std::string closing_res(const std::string& info) {
    static const std::regex re(R"(task_id:-?\d+, res:([A-Z_]+), myRequestDiffRst:)");
    std::smatch m;
    return std::regex_search(info, m, re) ? std::string(m[1]) : "";
}

// Both archives hold two members, which is what trips a member limit of 1. The ota_cfg text is
// just 59 bytes, so under a byte limit of 1000 it is bin/app that goes over.
void write_pair(const TempDir& dir) {
    Bytes fw = make_firmware(20000, 9);
    Bytes fw2 = light_edit(fw, 10);
    write_archive(dir / "src.zip", ArchiveKind::zip, {{"ota_cfg", kCfg}, {"bin/app", std::string(fw.begin(), fw.end())}});
    write_archive(dir / "dst.zip", ArchiveKind::zip, {{"ota_cfg", kCfg}, {"bin/app", std::string(fw2.begin(), fw2.end())}});
}

TEST(ArchiveEdges, FailuresOfTheRouteStillReachTheTaskService) {
    struct Case {
        const char* name;
        std::vector<std::string> env;
        bool dangling_lock;
        std::string line;  // in error.log
    };
    const Case cases[] = {
        {"archive over its byte limit", {"DIFFZOP_ARCHIVE_MAX_BYTES=1000"}, false, "archive unpacks to more than 1000"},
        {"archive over its member limit", {"DIFFZOP_ARCHIVE_MAX_MEMBERS=1"}, false, "archive holds more than 1 members"},
        {"dangling link at the route lock", {}, true,
         "cannot open the lock file .diffzop.lock: it is a symbolic link, which is never followed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestHttpServer server;
        TempDir dir("diffzop-archive-edges");
        write_pair(dir);
        server.serve("/fw/src.zip", read_file_bytes(dir / "src.zip"));
        server.serve("/fw/dst.zip", read_file_bytes(dir / "dst.zip"));
        // The program runs in this same folder, so the local copies go once the server has their
        // bytes. The run then has to download them.
        fs::remove(dir / "src.zip");
        fs::remove(dir / "dst.zip");
        // The folder exists but made.lock does not, so the link dangles. A program that created
        // its lock through the link would leave elsewhere/made.lock, and the check at the end
        // would see it. Without the folder that creation would fail and the check would prove
        // nothing.
        fs::create_directories(dir / "elsewhere");
        if (c.dangling_lock) fs::create_symlink("elsewhere/made.lock", dir / ".diffzop.lock");
        RunOptions o;
        o.cwd = dir.path();
        o.env = c.env;
        o.env.push_back("DIFFZOP_TASK_HOST=" + server.host_setting());
        // A proxy set in the tester's shell could divert the requests meant for the local test
        // server.
        o.unset_env = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
        auto r = run_program(DIFFZOP_BIN, {server.url("/fw/src.zip"), server.url("/fw/dst.zip"), "out.bin", "7"}, o);
        auto logs = read_logs(r.home);
        ASSERT_EQ(r.exit_status, 0);
        EXPECT_NE(logs.error.find(c.line), std::string::npos) << logs.error;
        std::vector<std::string> bodies;
        for (const auto& p : server.posts()) bodies.push_back(p.body);
        // Comparing the whole list also fixes the number and order of the posts. The last code is
        // taken from the run's own log, so log and service must agree; the next check rules out
        // OK.
        EXPECT_EQ(bodies, (std::vector<std::string>{"{\"taskId\": 7, \"process\": 0}", "{\"taskId\": 7, \"process\": 100}",
                                                     "{\"taskId\": 7, \"taskRt\": 3, \"taskErrorCode\": \"" +
                                                         closing_res(logs.info) + "\"}"}));
        EXPECT_NE(closing_res(logs.info), "OK");
        EXPECT_FALSE(fs::exists(dir / "elsewhere" / "made.lock"));
        EXPECT_FALSE(fs::exists(dir / "update_incr.tar.xz"));
    }
}

}  // namespace
}  // namespace diffzop
