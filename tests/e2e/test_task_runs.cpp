// diffzop started by the task service: downloads, progress and result posts
// against a real HTTP server on 127.0.0.1 that the test runs itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/e2e.hpp"
#include "tests/support/fwgen.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/images.hpp"

using namespace diffzop;
using namespace diffzop::testing;

namespace {

const std::regex kClosingRes(R"(task_id:(-?\d+), res:([A-Z_]+), myRequestDiffRst:<RequestDiffRst object at 0x[0-9a-f]+>, payload:(\{.*\}))");

std::string progress_json(int task, int percent) {
    return "{\"taskId\": " + std::to_string(task) + ", \"process\": " + std::to_string(percent) + "}";
}
std::string result_json(int task, int rt, const std::string& code) {
    return "{\"taskId\": " + std::to_string(task) + ", \"taskRt\": " + std::to_string(rt) + ", \"taskErrorCode\": \"" +
           code + "\"}";
}

// A pair that the image route refuses (only the target has the trailer
// magic), so every run ends with a failing result code and an empty PATCH.
Bytes refused_src() {
    Bytes src(200, 0x11);
    std::fill(src.end() - 4, src.end(), 0xFF);
    return src;
}
Bytes refused_dst() {
    Bytes dst(200, 0x22);
    const std::uint8_t vexa[] = {'v', 'e', 'x', 'a'};
    std::copy(vexa, vexa + 4, dst.begin() + 200 - 64);
    std::fill(dst.end() - 4, dst.end(), 0);
    return dst;
}

// The run folder holds nothing but an empty out.bin.
void expect_only_empty_patch(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"out.bin"});
    EXPECT_EQ(fs::file_size(dir / "out.bin"), 0u);
}

struct TaskRun {
    TestHttpServer server;  // task service and file server in one
    TempDir work{"diffzop-task"};
    RunResult r;
    LogFiles logs;
    std::string task_host = server.host_setting();
    std::vector<std::string> extra_env;
    const char* program = DIFFZOP_BIN;  // DIFFZOP_DAMAGING_BIN for a check that damages what it reads

    TaskRun() {
        server.serve("/fw/src.bin", refused_src());
        server.serve("/fw/dst.bin", refused_dst());
        work.mkdir("run");
    }

    void go(const std::vector<std::string>& args, RunOptions o = {}) {
        if (o.cwd.empty()) o.cwd = work.path();
        o.env = {"DIFFZOP_TASK_HOST=" + task_host, "DIFFZOP_HTTP_STALL_SECONDS=1"};
        o.env.insert(o.env.end(), extra_env.begin(), extra_env.end());
        // Nothing may leave 127.0.0.1 through a proxy.
        o.unset_env = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
        if (o.timeout == std::chrono::milliseconds(30000)) o.timeout = std::chrono::seconds(20);
        r = run_program(program, args, o);
        logs = read_logs(r.home);
    }
    // The standard task: both inputs by URL, PATCH in work/run.
    void go_task(int task, RunOptions o = {}) {
        go({server.url("/fw/src.bin"), server.url("/fw/dst.bin"), (work / "run" / "out.bin").string(),
            std::to_string(task)},
           o);
    }
    std::vector<std::string> post_bodies() const {
        std::vector<std::string> out;
        for (const auto& p : server.posts()) out.push_back(p.body);
        return out;
    }
    // Result name and payload text of the closing line.
    std::pair<std::string, std::string> closing() const {
        std::smatch m;
        if (!std::regex_search(logs.info, m, kClosingRes)) return {};
        return {m[2], m[3]};
    }
};

TEST(TaskRuns, TaskSevenPostsZeroHundredAndResultInOrderAndDeletesItsDownloads) {
    TaskRun run;
    run.go_task(7);
    ASSERT_EQ(run.r.exit_status, 0) << run.r.err;
    auto [res, payload] = run.closing();
    ASSERT_NE(res, "") << run.logs.info;
    EXPECT_EQ(res, "MAGIC_ERR") << "only the target carries a trailer";
    auto posts = run.server.posts();
    ASSERT_EQ(posts.size(), 3u);
    EXPECT_EQ(posts[0].path, "/task/process/update");
    EXPECT_EQ(posts[0].body, progress_json(7, 0));
    EXPECT_EQ(posts[1].path, "/task/process/update");
    EXPECT_EQ(posts[1].body, progress_json(7, 100));
    EXPECT_EQ(posts[2].path, "/task/rt/update");
    EXPECT_EQ(posts[2].body, result_json(7, 3, res));
    for (const auto& p : posts) EXPECT_EQ(p.content_type, "application/json");
    EXPECT_EQ(payload, "{'taskId': 7, 'taskRt': 3, 'taskErrorCode': '" + res + "'}");

    // The poster logs each percentage with the counter (no write unit was
    // differenced), then the answer with the payload mapping.
    EXPECT_EQ(count_lines_with(run.logs.info, "post propress... process:0, format_diff_progress:0"), 1) << run.logs.info;
    EXPECT_EQ(count_lines_with(run.logs.info, "post propress... process:100, format_diff_progress:0"), 1);
    EXPECT_EQ(count_lines_with(run.logs.info, "post propress..."), 2);
    EXPECT_EQ(count_lines_with(run.logs.info, "not post,"), 0);
    EXPECT_EQ(count_lines_with(run.logs.info, "taskId:7 r:ok, payload:{'taskId': 7, 'process': 0}"), 1);
    EXPECT_EQ(count_lines_with(run.logs.info, "taskId:7 r:ok, payload:{'taskId': 7, 'process': 100}"), 1);
    EXPECT_EQ(count_lines_with(run.logs.info, "task_id:7, r:ok, payload:" + payload), 1) << run.logs.info;

    // Each input fetched once, into PATCH's folder under its base name, and gone at the end.
    EXPECT_EQ(run.server.get_count("/fw/src.bin"), 1u);
    EXPECT_EQ(run.server.get_count("/fw/dst.bin"), 1u);
    // They went into a folder of the run's own beside PATCH, gone with them.
    std::string run_dir = (run.work / "run").string() + "/.diffzop-dl-";
    EXPECT_TRUE(std::regex_search(run.logs.info, std::regex("src_data_len:200, dst_data_len:200, src_path:" + run_dir +
                                                                R"((\w{6})/src\.bin, dst_path:)" + run_dir +
                                                                R"(\1/dst\.bin)")))
        << run.logs.info;
    expect_only_empty_patch(run.work / "run");
    EXPECT_EQ(run.logs.error.find("Error,traceback"), std::string::npos) << run.logs.error;
}

TEST(TaskRuns, TaskOneDownloadsAndDeletesButPostsNothingAndTaskZeroSendsNoRequest) {
    {
        TaskRun run;
        run.go_task(1);
        ASSERT_EQ(run.r.exit_status, 0);
        EXPECT_TRUE(run.server.posts().empty());
        EXPECT_EQ(run.server.get_count("/fw/src.bin"), 1u);
        EXPECT_EQ(run.server.get_count("/fw/dst.bin"), 1u);
        EXPECT_NE(run.logs.info.find("src_data_len:200"), std::string::npos);
        EXPECT_FALSE(fs::exists(run.work / "run" / "src.bin"));
        EXPECT_FALSE(fs::exists(run.work / "run" / "dst.bin"));
        EXPECT_EQ(count_lines_with(run.logs.info, "not post, process:"), 2);
        EXPECT_EQ(run.closing().second, "{}");
    }
    {
        TaskRun run;
        write_file(run.work / "src.bin", refused_src());
        write_file(run.work / "dst.bin", refused_dst());
        run.go({(run.work / "src.bin").string(), (run.work / "dst.bin").string(), (run.work / "out.bin").string(), "0"});
        ASSERT_EQ(run.r.exit_status, 0);
        EXPECT_TRUE(run.server.posts().empty());
        EXPECT_EQ(run.server.get_count("/fw/src.bin") + run.server.get_count("/fw/dst.bin"), 0u);
        // Local inputs are never deleted.
        EXPECT_TRUE(fs::exists(run.work / "src.bin"));
        EXPECT_TRUE(fs::exists(run.work / "dst.bin"));
    }
}

TEST(TaskRuns, PatchWithoutSlashDownloadsIntoTheWorkingFolder) {
    TaskRun run;
    run.go({run.server.url("/fw/src.bin"), run.server.url("/fw/dst.bin"), "out.bin", "7"});
    ASSERT_EQ(run.r.exit_status, 0);
    EXPECT_TRUE(std::regex_search(run.logs.info, std::regex(R"(src_data_len:200, dst_data_len:200, )"
                                                            R"(src_path:\.diffzop-dl-(\w{6})/src\.bin, )"
                                                            R"(dst_path:\.diffzop-dl-\1/dst\.bin)")))
        << run.logs.info;
    // The listing of the working folder during the build shows the download folder.
    EXPECT_NE(run.r.out.find("'.diffzop-dl-"), std::string::npos) << run.r.out;
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(run.work.path())) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"out.bin", "run"}));
    EXPECT_EQ(run.server.posts().size(), 3u);
}

TEST(TaskRuns, UnreachableTaskServiceEndsTheRunBeforeAnyFetch) {
    TaskRun run;
    RefusingPort refusing;
    run.task_host = refusing.host_setting();
    run.go_task(7);
    ASSERT_EQ(run.r.exit_status, 0);
    EXPECT_EQ(count_lines_with(run.logs.error, "task_id:7, ConnectionError,traceback:"), 1) << run.logs.error;
    EXPECT_EQ(run.server.get_count("/fw/src.bin") + run.server.get_count("/fw/dst.bin"), 0u);
    // 100 % and the result are still tried once each, and their failures logged.
    EXPECT_EQ(count_lines_with(run.logs.error, "task_id:7, 100 % progress post after the failure not delivered: HTTP "
                                               "POST"),
              1)
        << run.logs.error;
    EXPECT_EQ(count_lines_with(run.logs.error, "task_id:7, result post after the failure not delivered: HTTP POST"), 1);
    EXPECT_EQ(run.closing(),
              (std::pair<std::string, std::string>{"UNKNOWN_ERR",
                                                   "{'taskId': 7, 'taskRt': 3, 'taskErrorCode': 'UNKNOWN_ERR'}"}))
        << run.logs.info;
    // PATCH was emptied once the command line was checked, before the post.
    EXPECT_EQ(fs::file_size(run.work / "run" / "out.bin"), 0u);
}

TEST(TaskRuns, DownloadFailuresGiveRequestBinErrAndTheEndIsStillPosted) {
    struct Case {
        const char* name;
        std::string src_path, dst_path;  // on the server; a "refused:" prefix means a refusing port
        std::size_t src_gets, dst_gets;
    };
    const std::vector<Case> cases = {
        {"SRC refused", "refused:/fw/src.bin", "/fw/dst.bin", 0, 0},
        {"DST refused", "/fw/src.bin", "refused:/fw/dst.bin", 1, 0},
        {"DST cut short", "/fw/src.bin", "/fw/cut.bin", 1, 0},
        {"SRC stalls", "/fw/stall.bin", "/fw/dst.bin", 0, 0},
        {"DST drips below the minimum rate", "/fw/src.bin", "/fw/drip.bin", 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TaskRun run;
        RefusingPort refusing;
        run.server.on_get("/fw/cut.bin", Route::cut(std::string(30000, 'c'), 10000));
        run.server.on_get("/fw/stall.bin", Route::stalled());
        // Never a stall of a second, but far below 1 KiB/s over the 2 s window.
        run.server.on_get("/fw/drip.bin", Route::drip(100, std::chrono::milliseconds(200)));
        run.extra_env = {"DIFFZOP_HTTP_RATE_WINDOW_SECONDS=2"};
        auto url = [&](const std::string& p) {
            return p.rfind("refused:", 0) == 0 ? refusing.url(p.substr(8)) : run.server.url(p);
        };
        run.go({url(c.src_path), url(c.dst_path), (run.work / "run" / "out.bin").string(), "7"});
        ASSERT_EQ(run.r.exit_status, 0);
        EXPECT_EQ(run.post_bodies(), (std::vector<std::string>{progress_json(7, 0), progress_json(7, 100),
                                                                result_json(7, 3, "REQUEST_BIN_ERR")}));
        EXPECT_EQ(run.server.get_count("/fw/src.bin"), c.src_gets);
        EXPECT_EQ(run.server.get_count("/fw/dst.bin"), c.dst_gets);
        EXPECT_EQ(run.closing(), (std::pair<std::string, std::string>{
                                     "REQUEST_BIN_ERR", "{'taskId': 7, 'taskRt': 3, 'taskErrorCode': 'REQUEST_BIN_ERR'}"}));
        // A failed download is an answered task, not an error of the run; the
        // reason is a warning.
        EXPECT_EQ(run.logs.error, "");
        EXPECT_EQ(count_lines_with(run.logs.warn, "task_id:7, fetch of the inputs failed to connect: "), 1)
            << run.logs.warn;
        // No input was written; PATCH is there and empty.
        expect_only_empty_patch(run.work / "run");
    }
}

TEST(TaskRuns, ErrorStatusAnswersCountAsSuccessAndTheirBodiesAreLogged) {
    {
        TaskRun run;
        run.server.on_post("/task/process/update", Route::answer(500, "progress store down"));
        run.server.on_post("/task/rt/update", Route::answer(503, "result store down"));
        run.go_task(7);
        ASSERT_EQ(run.r.exit_status, 0);
        ASSERT_EQ(run.server.posts().size(), 3u);
        EXPECT_EQ(
            count_lines_with(run.logs.info, "taskId:7 r:progress store down, payload:{'taskId': 7, 'process': 0}"), 1)
            << run.logs.info;
        EXPECT_EQ(
            count_lines_with(run.logs.info, "taskId:7 r:progress store down, payload:{'taskId': 7, 'process': 100}"),
            1);
        EXPECT_EQ(count_lines_with(run.logs.info, "task_id:7, r:result store down, payload:{'taskId': 7"), 1);
        EXPECT_EQ(run.logs.error.find("Error,traceback"), std::string::npos) << run.logs.error;
        // Each status is named once at warning level, with the URL.
        const std::string at = "HTTP POST http://" + run.task_host;
        EXPECT_EQ(count_lines_with(run.logs.warn, at + "/task/process/update answered status 500; the post counts as delivered"), 2)
            << run.logs.warn;
        EXPECT_EQ(count_lines_with(run.logs.warn, at + "/task/rt/update answered status 503"), 1);
    }
    {
        // An error page for SRC is stored and handed to the image route as the input.
        TaskRun run;
        run.server.on_get("/fw/src.bin", Route::answer(404, "<html>gone</html>"));
        // The query and a user name stay out of the log.
        run.go({run.server.url("/fw/src.bin?token=secret"), run.server.url("/fw/dst.bin"),
                (run.work / "run" / "out.bin").string(), "7"});
        ASSERT_EQ(run.r.exit_status, 0);
        EXPECT_NE(run.logs.info.find("src_data_len:17, dst_data_len:200"), std::string::npos) << run.logs.info;
        EXPECT_FALSE(fs::exists(run.work / "run" / "src.bin"));
        EXPECT_EQ(count_lines_with(run.logs.warn, "HTTP GET " + run.server.url("/fw/src.bin") +
                                                      " answered status 404; its body is stored as the input all the same"),
                  1)
            << run.logs.warn;
        EXPECT_EQ(run.logs.warn.find("token=secret"), std::string::npos);
    }
}

TEST(TaskRuns, LostResultOrProgressPostEndsThroughTheConnectionErrorLine) {
    struct Case {
        const char* name;
        std::string stalled_path;
        std::size_t posts;
    };
    // A lost post is not sent again; the ones not sent yet are tried once.
    for (const auto& c : {Case{"result post stalls", "/task/rt/update", 3},
                          Case{"progress post stalls", "/task/process/update", 3}}) {
        SCOPED_TRACE(c.name);
        TaskRun run;
        run.server.on_post(c.stalled_path, Route::stalled());
        run.go_task(7);
        ASSERT_EQ(run.r.exit_status, 0);
        EXPECT_EQ(run.server.posts().size(), c.posts);
        EXPECT_EQ(count_lines_with(run.logs.error, "task_id:7, ConnectionError,traceback:"), 1) << run.logs.error;
        // The closing line shows the mapping once the run got as far as the
        // result post, and the code the build gave; before, nothing.
        auto [res, payload] = run.closing();
        EXPECT_NE(res, "OK") << run.logs.info;
        EXPECT_EQ(payload, "{'taskId': 7, 'taskRt': 3, 'taskErrorCode': '" + res + "'}");
        EXPECT_EQ(run.server.posts()[2].body, result_json(7, 3, res));
        if (c.stalled_path == "/task/rt/update") {
            EXPECT_EQ(count_lines_with(run.logs.info, "task_id:7, r:"), 0);
        } else {
            // 0 % was lost before anything was fetched.
            EXPECT_EQ(res, "UNKNOWN_ERR");
            EXPECT_EQ(run.server.posts()[1].body, progress_json(7, 100));
            EXPECT_EQ(count_lines_with(run.logs.error, "task_id:7, 100 % progress post after the failure not delivered"),
                      1)
                << run.logs.error;
            EXPECT_EQ(count_lines_with(run.logs.info, "task_id:7, r:ok, payload:{'taskId': 7, 'taskRt': 3"), 1);
        }
        // The closing steps still remove the downloads.
        EXPECT_FALSE(fs::exists(run.work / "run" / "src.bin"));
        EXPECT_FALSE(fs::exists(run.work / "run" / "dst.bin"));
    }
}

TEST(TaskRuns, SignalDuringAStalledDownloadEndsTheRun) {
    TaskRun run;
    run.server.on_get("/fw/src.bin", Route::cut(std::string(30000, 's'), 1000, true));
    run.extra_env = {"DIFFZOP_HTTP_STALL_SECONDS=60"};
    RunOptions o;
    o.signal_when_stdout_has = "taskId:7 r:ok";
    o.signal = SIGTERM;
    o.timeout = std::chrono::seconds(20);
    run.go_task(7, o);
    EXPECT_TRUE(run.r.signal_sent);
    EXPECT_FALSE(run.r.timed_out);
    EXPECT_EQ(run.r.exit_status, 0);
    EXPECT_EQ(count_lines_with(run.logs.error, "task_id:7, SyntaxError,traceback:"), 1) << run.logs.error;
    EXPECT_NE(run.logs.error.find("Interrupted"), std::string::npos) << run.logs.error;
    // The task service still learns that the run ended.
    EXPECT_EQ(run.post_bodies(), (std::vector<std::string>{progress_json(7, 0), progress_json(7, 100),
                                                            result_json(7, 3, "UNKNOWN_ERR")}));
    expect_only_empty_patch(run.work / "run");
}

}  // namespace

namespace {

TEST(TaskRuns, SuccessfulBuildPostsItsPercentagesBetweenTheEndsAndResultOk) {
    TaskRun run;
    auto [src_body, dst_body] = make_pair(64 * 1024, 7);
    Bytes src = image(src_body, TrailerFields{}), dst = image(dst_body, TrailerFields{});
    run.server.serve("/fw/lamp_ctrl_QIO_1.0.0.bin", src);
    run.server.serve("/fw/lamp_ctrl_QIO_1.0.1.bin", dst);
    run.go({run.server.url("/fw/lamp_ctrl_QIO_1.0.0.bin"), run.server.url("/fw/lamp_ctrl_QIO_1.0.1.bin"),
            (run.work / "run" / "out.bin").string(), "7"});
    ASSERT_EQ(run.r.exit_status, 0);
    ASSERT_EQ(run.closing().first, "OK") << run.logs.error;
    auto bodies = run.post_bodies();
    // 0 %, the build's own reports (every fifth write unit of 4 KiB and its
    // last), 100 %, the result.
    ASSERT_GE(bodies.size(), 6u);
    EXPECT_EQ(bodies.front(), progress_json(7, 0));
    EXPECT_EQ(bodies[bodies.size() - 2], progress_json(7, 100));
    EXPECT_EQ(bodies.back(), result_json(7, 2, "OK"));
    EXPECT_EQ(run.closing().second, "{'taskId': 7, 'taskRt': 2, 'taskErrorCode': 'OK'}");
    const std::regex progress(R"(\{"taskId": 7, "process": (\d+)\})");
    int last = 0;
    for (std::size_t i = 1; i + 2 < bodies.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(bodies[i], m, progress)) << bodies[i];
        int percent = std::stoi(m[1]);
        EXPECT_GT(percent, last) << bodies[i];
        EXPECT_LE(percent, 100);
        last = percent;
    }
    // One "post propress..." line per progress post, in order, with the
    // percentage posted and the write-unit counter: a multiple of 5 except at
    // 0 % and 100 %, never going back.
    const std::regex logged(R"(post propress\.\.\. process:(\d+), format_diff_progress:(\d+))");
    std::vector<std::string> logged_bodies;
    long counter = 0;
    for (std::sregex_iterator it(run.logs.info.begin(), run.logs.info.end(), logged), end; it != end; ++it) {
        int percent = std::stoi((*it)[1]);
        long n = std::stol((*it)[2]);
        logged_bodies.push_back(progress_json(7, percent));
        if (percent != 0 && percent != 100) {
            EXPECT_EQ(n % 5, 0) << it->str();
        }
        EXPECT_GE(n, counter) << it->str();
        counter = n;
    }
    EXPECT_GT(counter, 0);
    EXPECT_EQ(logged_bodies, std::vector<std::string>(bodies.begin(), bodies.end() - 1));
    // The downloads arrived whole: the same pair from local files gives the same patch.
    Bytes patch = read_file_bytes(run.work / "run" / "out.bin");
    EXPECT_FALSE(patch.empty());
    TaskRun local;
    write_file(local.work / "lamp_ctrl_QIO_1.0.0.bin", src);
    write_file(local.work / "lamp_ctrl_QIO_1.0.1.bin", dst);
    local.go({(local.work / "lamp_ctrl_QIO_1.0.0.bin").string(), (local.work / "lamp_ctrl_QIO_1.0.1.bin").string(),
              (local.work / "out.bin").string(), "0"});
    EXPECT_EQ(read_file_bytes(local.work / "out.bin"), patch);
    EXPECT_FALSE(fs::exists(run.work / "run" / "lamp_ctrl_QIO_1.0.0.bin"));
}

}  // namespace

namespace {

TEST(TaskRuns, DoubleZonePairPostsThirtyAndNinetyWhileTheCounterIsZero) {
    TaskRun run;
    auto [src, dst] = make_pair(8 * 1024, 11);  // no trailer magic in either
    run.server.serve("/fw/src.bin", src);
    run.server.serve("/fw/dst.bin", dst);
    run.go_task(9);
    ASSERT_EQ(run.r.exit_status, 0);
    ASSERT_EQ(run.closing().first, "OK") << run.logs.error;
    EXPECT_EQ(run.post_bodies(), (std::vector<std::string>{progress_json(9, 0), progress_json(9, 30),
                                                            progress_json(9, 90), progress_json(9, 100),
                                                            result_json(9, 2, "OK")}));
    EXPECT_FALSE(read_file_bytes(run.work / "run" / "out.bin").empty());
}

}  // namespace

namespace {

TEST(TaskRuns, ProgressPostLostDuringTheBuildStopsThePostsThere) {
    TaskRun run;
    auto [src_body, dst_body] = make_pair(64 * 1024, 7);
    run.server.serve("/fw/src.bin", image(src_body, TrailerFields{}));
    run.server.serve("/fw/dst.bin", image(dst_body, TrailerFields{}));
    run.server.on_post("/task/process/update", Route::stalled(1));  // 0 % gets through, the next hangs
    run.go_task(7);
    ASSERT_EQ(run.r.exit_status, 0);
    // After the lost one, 100 % (lost as well) and the result are tried once.
    auto bodies = run.post_bodies();
    ASSERT_EQ(bodies.size(), 4u);
    EXPECT_EQ(bodies[0], progress_json(7, 0));
    EXPECT_NE(bodies[1], progress_json(7, 100));
    EXPECT_EQ(bodies[2], progress_json(7, 100));
    EXPECT_EQ(bodies[3], result_json(7, 3, "UNKNOWN_ERR"));
    EXPECT_EQ(count_lines_with(run.logs.error, "task_id:7, ConnectionError,traceback:"), 1) << run.logs.error;
    EXPECT_EQ(run.closing(), (std::pair<std::string, std::string>{
                                 "UNKNOWN_ERR", "{'taskId': 7, 'taskRt': 3, 'taskErrorCode': 'UNKNOWN_ERR'}"}));
    EXPECT_EQ(fs::file_size(run.work / "run" / "out.bin"), 0u);
    EXPECT_FALSE(fs::exists(run.work / "run" / "src.bin"));
    EXPECT_FALSE(fs::exists(run.work / "run" / "dst.bin"));
}

}  // namespace

namespace {

// No line of text starts with the forged record's stamp.
bool has_forged_line(const std::string& text) {
    return text.rfind("2030-01-01", 0) == 0 || text.find("\n2030-01-01") != std::string::npos ||
           text.find("\r2030-01-01") != std::string::npos;
}

TEST(TaskRuns, OutsideTextsCannotForgeLogLines) {
    const std::string forged = "\r\n2030-01-01 00:00:00:000,  ERROR,  forged\x1b[31m" + std::string(1, '\0') + "end";
    const std::string shown = "\\r\\n2030-01-01 00:00:00:000,  ERROR,  forged\\x1b[31m\\x00end";
    {
        // Answers of the task service.
        TaskRun run;
        run.server.on_post("/task/process/update", Route::answer(200, "ok" + forged));
        run.server.on_post("/task/rt/update", Route::answer(200, "done" + forged));
        run.go_task(7);
        ASSERT_EQ(run.r.exit_status, 0);
        EXPECT_EQ(count_lines_with(run.logs.info, "taskId:7 r:ok" + shown + ", payload:{'taskId': 7, 'process': 0}"), 1)
            << run.logs.info;
        EXPECT_EQ(count_lines_with(run.logs.info, "task_id:7, r:done" + shown + ", payload:{'taskId': 7"), 1);
        for (const auto* text : {&run.logs.info, &run.logs.warn, &run.logs.error, &run.r.out}) {
            EXPECT_FALSE(has_forged_line(*text)) << *text;
            EXPECT_EQ(text->find('\x1b'), std::string::npos);
        }
    }
    {
        // A URL from the command line (which holds no NUL), in the name lines
        // and in the failure report; the name lines keep their own line breaks.
        TaskRun run;
        const std::string forged = "\r\n2030-01-01 00:00:00:000,  ERROR,  forged\x1b[31m";
        const std::string shown = "\\r\\n2030-01-01 00:00:00:000,  ERROR,  forged\\x1b[31m";
        std::string url = run.server.url("/fw/a" + forged + ".bin");
        run.go({url, run.server.url("/fw/dst.bin"), (run.work / "run" / "out.bin").string(), "7"});
        ASSERT_EQ(run.r.exit_status, 0);
        std::string shown_url = run.server.url("/fw/a" + shown + ".bin");
        EXPECT_NE(run.logs.info.find("\r\nsrc_path:" + shown_url + ", \r\ndst_path:"), std::string::npos) << run.logs.info;
        EXPECT_NE(run.logs.info.find("'a" + shown + ".bin'], \r\n***src_name:a" + shown + ".bin***"), std::string::npos);
        EXPECT_EQ(count_lines_with(run.logs.error, "task_id:7, SyntaxError,traceback:"), 1) << run.logs.error;
        EXPECT_NE(run.logs.error.find("HTTP GET " + shown_url + " failed"), std::string::npos) << run.logs.error;
        for (const auto* text : {&run.logs.info, &run.logs.warn, &run.logs.error, &run.r.out}) {
            EXPECT_FALSE(has_forged_line(*text)) << *text;
            EXPECT_EQ(text->find('\x1b'), std::string::npos);
        }
    }
}

// A patch that fails the run's own check is posted as a failure like any other.
TEST(TaskRuns, PatchThatFailsItsSelfCheckIsPostedAsMakePatchErr) {
    TaskRun run;
    auto [a, b] = make_pair(12000, 5);
    TrailerFields t;
    run.server.serve("/fw/src.bin", image(a, t));
    run.server.serve("/fw/dst.bin", image(b, t));
    run.extra_env = {"DIFFZOP_TEST_DAMAGE_PATCH=body"};
    run.program = DIFFZOP_DAMAGING_BIN;
    run.go_task(7);
    ASSERT_EQ(run.r.exit_status, 0) << run.r.err;
    const auto bodies = run.post_bodies();
    ASSERT_FALSE(bodies.empty());
    EXPECT_EQ(bodies.back(), result_json(7, 3, "MAKE_PATCH_ERR"));
    EXPECT_EQ(count_lines_with(run.logs.error, "patch self-check err...res:4, zone:0, form:SING"), 1) << run.logs.error;
    EXPECT_TRUE(read_file_bytes(run.work / "run" / "out.bin").empty());
}

}  // namespace

namespace {

// However a run with a task id of 2 or more ends, the task service hears
// 100 % and a result: a named code where the failure has one, else
// UNKNOWN_ERR from the catch-all.
TEST(TaskRuns, FailuresOfEveryKindStillReachTheTaskService) {
    TrailerFields bitmap;  // changed-block bitmap over blocks of 16 bytes
    bitmap.ability = 0x0200;
    bitmap.max_flash = 262144;
    bitmap.block_size = 16;
    // Unrelated bodies change blocks past the 2040 that the bitmap can mark.
    const Bytes bitmap_src = image(random_bytes(48 * 1024, 1), bitmap),
                bitmap_dst = image(random_bytes(48 * 1024, 2), bitmap);
    struct Case {
        const char* name;
        std::string src, dst;  // server paths; "https:" asks for TLS from the plain server
        std::vector<std::string> env;
        std::string code;  // empty: any code but OK
        std::string line;  // in warn.log for a named code, in error.log otherwise
        bool zero_posted = true;
        std::string patch = "run/out.bin";
    };
    const std::vector<Case> cases = {
        {"TLS to a server that speaks none", "https:/fw/src.bin", "/fw/dst.bin", {}, "REQUEST_BIN_ERR",
         "task_id:7, fetch of the inputs failed: HTTP GET https://"},
        {"more than 5 redirects", "/fw/loop.bin", "/fw/dst.bin", {}, "REQUEST_BIN_ERR", "redirects"},
        {"redirect to file:", "/fw/to-file.bin", "/fw/dst.bin", {}, "REQUEST_BIN_ERR",
         "task_id:7, fetch of the inputs failed: HTTP GET"},
        {"redirect to ftp:", "/fw/src.bin", "/fw/to-ftp.bin", {}, "REQUEST_BIN_ERR",
         "task_id:7, fetch of the inputs failed: HTTP GET"},
        // The same answer as a redirect to file: gets.
        {"direct file: URL", "file:///etc/hostname", "/fw/dst.bin", {}, "REQUEST_BIN_ERR",
         "task_id:7, fetch of the inputs failed: only http and https URLs are fetched, not 'file:///etc/hostname'"},
        // A malformed HTTP setting is read once, before the first request; the
        // posts that tell of it go out with the built-in values.
        {"deadline of 0 s", "/fw/src.bin", "/fw/dst.bin", {"DIFFZOP_HTTP_DEADLINE_SECONDS=0"}, "INVAL_PARAM_ERR",
         "HTTP setting refused before the first request: DIFFZOP_HTTP_DEADLINE_SECONDS must be a whole number"},
        {"deadline of 30m", "/fw/src.bin", "/fw/dst.bin", {"DIFFZOP_HTTP_DEADLINE_SECONDS=30m"}, "INVAL_PARAM_ERR",
         "HTTP setting refused before the first request: DIFFZOP_HTTP_DEADLINE_SECONDS must be a whole number"},
        {"negative rate window", "/fw/src.bin", "/fw/dst.bin", {"DIFFZOP_HTTP_RATE_WINDOW_SECONDS=-5"},
         "INVAL_PARAM_ERR", "DIFFZOP_HTTP_RATE_WINDOW_SECONDS must be a whole number from 1 to 999999, not \"-5\""},
        {"download over its limit", "/fw/src.bin", "/fw/dst.bin", {"DIFFZOP_HTTP_MAX_BYTES=100"}, "REQUEST_BIN_ERR",
         "the answer is larger than 100 bytes"},
        {"progress answer over its limit", "/fw/src.bin", "/fw/dst.bin", {"DIFFZOP_HTTP_MAX_BYTES=1000"}, "UNKNOWN_ERR",
         "task_id:7, 100 % progress post after the failure not delivered: HTTP POST"},
        {"folder of PATCH missing", "/fw/src.bin", "/fw/dst.bin", {}, "UNKNOWN_ERR",
         "cannot make the download folder in the folder of PATCH", false, "gone/out.bin"},
        {"changed-block bitmap that cannot mark the image", "/fw/bitmap_src.bin", "/fw/bitmap_dst.bin", {},
         "INVAL_PARAM_ERR", "admit no changed-block bitmap of the image: changed-block bitmap: block 2040 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TaskRun run;
        run.server.on_get("/fw/loop.bin", Route::redirect(run.server.url("/fw/loop.bin")));
        run.server.on_get("/fw/to-file.bin", Route::redirect("file:///etc/passwd"));
        run.server.on_get("/fw/to-ftp.bin", Route::redirect("ftp://127.0.0.1:1/dst.bin"));
        run.server.serve("/fw/bitmap_src.bin", bitmap_src);
        run.server.serve("/fw/bitmap_dst.bin", bitmap_dst);
        if (c.code == "UNKNOWN_ERR" && c.zero_posted)
            run.server.on_post("/task/process/update", Route::answer(200, std::string(2000, 'p')));
        auto url = [&](const std::string& p) {
            if (p.rfind("file:", 0) == 0) return p;
            if (p.rfind("https:", 0) == 0) return "https://127.0.0.1:" + std::to_string(run.server.port()) + p.substr(6);
            return run.server.url(p);
        };
        run.extra_env = c.env;
        run.go({url(c.src), url(c.dst), (run.work / c.patch).string(), "7"});
        ASSERT_EQ(run.r.exit_status, 0);
        const auto [res, payload] = run.closing();
        if (c.code.empty())
            EXPECT_NE(res, "OK");
        else
            EXPECT_EQ(res, c.code) << run.logs.error << run.logs.warn;
        std::vector<std::string> want;
        if (c.zero_posted) want.push_back(progress_json(7, 0));
        want.push_back(progress_json(7, 100));
        want.push_back(result_json(7, 3, res));
        auto bodies = run.post_bodies();
        // A build posts its own percentages between the ends.
        if (bodies.size() > want.size() && (c.code.empty() || c.code == "INVAL_PARAM_ERR"))
            bodies.erase(bodies.begin() + 1, bodies.end() - 2);
        EXPECT_EQ(bodies, want);
        if (c.code == "REQUEST_BIN_ERR") {
            EXPECT_EQ(count_lines_with(run.logs.warn, c.line), 1) << run.logs.warn;
            // The closing line on standard error names the failed download.
            const auto closing = run.r.err.find("diffzop: REQUEST_BIN_ERR: task_id:7, fetch of the inputs failed");
            EXPECT_NE(closing, std::string::npos) << run.r.err;
            EXPECT_NE(run.r.err.find(c.line, closing), std::string::npos) << run.r.err;
            EXPECT_EQ(run.logs.error, "");
        } else if (!c.line.empty()) {
            EXPECT_EQ(count_lines_with(run.logs.error, c.line), 1) << run.logs.error;
        }
        if (fs::exists(run.work / c.patch)) {
            EXPECT_EQ(fs::file_size(run.work / c.patch), 0u);
        }
        if (c.code == "INVAL_PARAM_ERR" && c.src == "/fw/src.bin") {
            EXPECT_EQ(run.server.get_count("/fw/src.bin") + run.server.get_count("/fw/dst.bin"), 0u);
        }
        // Nothing of the run is left beside PATCH.
        for (const auto& e : fs::directory_iterator(run.work / "run"))
            EXPECT_EQ(e.path().filename(), "out.bin");
    }
}

}  // namespace
