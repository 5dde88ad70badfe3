// Runs that must neither lose a user's file nor pass off a missing or wrong
// patch as a success: download names, PATCH aliasing, stale and half-written
// PATCH files, and image inputs the route cannot use.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "format/image_pair_reader.hpp"
#include "tests/support/e2e.hpp"
#include "tests/support/fwgen.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/images.hpp"
#include "tests/support/patch_proof.hpp"

using namespace diffzop;
using namespace diffzop::testing;

namespace {

// Group 1 is the task id, group 2 the result code and group 3 the payload. The object address is
// matched by pattern only, because it can differ from run to run.
const std::regex kClosingRes(
    R"(task_id:(-?\d+), res:([A-Z_]+), myRequestDiffRst:<RequestDiffRst object at 0x[0-9a-f]+>, payload:(\{.*\}))");

// Posts are compared as whole strings, so the spaces after colons and commas count:
// progress_json(7, 0) gives {"taskId": 7, "process": 0}.
std::string progress_json(int task, int percent) {
    return "{\"taskId\": " + std::to_string(task) + ", \"process\": " + std::to_string(percent) + "}";
}
// The tests below expect rt 2 together with "OK" and rt 3 together with "INVAL_PARAM_ERR". The
// code is inserted without escaping, so it must hold no quotes or backslashes.
std::string result_json(int task, int rt, const std::string& code) {
    return "{\"taskId\": " + std::to_string(task) + ", \"taskRt\": " + std::to_string(rt) + ", \"taskErrorCode\": \"" +
           code + "\"}";
}

// One run of the program with its own server and work folder. A test changes task_host, env,
// program or prefix_args and fills run_dir() first, then calls go(), and only after that reads r,
// logs, closing_res() or post_bodies(). The server must stay declared before task_host, whose
// initializer calls it.
struct SafeRun {
    TestHttpServer server;
    TempDir work{"diffzop-safe"};
    RunResult r;
    LogFiles logs;
    std::string task_host = server.host_setting();
    std::vector<std::string> env;
    std::string program = DIFFZOP_BIN;
    std::vector<std::string> prefix_args;

    // PATCH gets a subfolder of work, so tree(run_dir()) shows just what lies beside PATCH, and a
    // test can still notice a file that escapes into work itself.
    SafeRun() { work.mkdir("run"); }
    fs::path run_dir() const { return work / "run"; }
    std::string patch() const { return (run_dir() / "out.bin").string(); }

    void go(const std::vector<std::string>& args) {
        RunOptions o;
        o.cwd = work.path();
        o.env = {"DIFFZOP_TASK_HOST=" + task_host, "DIFFZOP_HTTP_STALL_SECONDS=1"};
        o.env.insert(o.env.end(), env.begin(), env.end());
        // A proxy set in the developer's environment could otherwise take the requests meant for
        // the test server.
        o.unset_env = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
        o.timeout = std::chrono::seconds(30);
        // Without prefix_args the program gets args alone. With them, program is a wrapper and the
        // binary's path follows its arguments, as in prlimit --fsize=65536 DIFFZOP_BIN run/a.bin
        // and so on.
        std::vector<std::string> all = prefix_args;
        if (!prefix_args.empty()) all.push_back(DIFFZOP_BIN);
        all.insert(all.end(), args.begin(), args.end());
        r = run_program(program, all, o);
        logs = read_logs(r.home);
    }
    std::vector<std::string> post_bodies() const {
        std::vector<std::string> out;
        for (const auto& p : server.posts()) out.push_back(p.body);
        return out;
    }
    // Returns the result code of the first closing line in the info log, or an empty string if
    // there is none, so a run that never closed fails a comparison with "OK".
    std::string closing_res() const {
        std::smatch m;
        return std::regex_search(logs.info, m, kClosingRes) ? std::string(m[2]) : std::string();
    }
};

// Every entry below dir (links not followed) with its content, or "->target" for a link.
std::map<std::string, std::string> tree(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const auto rel = fs::relative(e.path(), dir).string();
        // The link test has to come first, because is_regular_file follows links and would record
        // a link to a file as the file's content. Anything that is neither a link nor a regular
        // file is recorded as "<dir>".
        if (e.is_symlink())
            out[rel] = "->" + fs::read_symlink(e.path()).string();
        else if (e.is_regular_file())
            out[rel] = read_file_text(e.path());
        else
            out[rel] = "<dir>";
    }
    return out;
}

// Wraps both bodies in default trailers. Tests that later prove a patch call make_pair themselves
// instead, because EXPECT_PATCH_REBUILDS is given the bodies without trailers.
std::pair<Bytes, Bytes> image_pair(std::size_t n, std::uint64_t seed) {
    auto [a, b] = make_pair(n, seed);
    return {image(a, TrailerFields{}), image(b, TrailerFields{})};
}

TEST(SafeRuns, EqualBaseNamesDownloadApartAndThePatchRebuildsTheTarget) {
    SafeRun run;
    auto [src_body, dst_body] = make_pair(48 * 1024, 21);
    run.server.serve("/v1/app.bin", image(src_body, TrailerFields{}));
    run.server.serve("/v2/app.bin", image(dst_body, TrailerFields{}));
    run.go({run.server.url("/v1/app.bin"), run.server.url("/v2/app.bin"), run.patch(), "7"});
    ASSERT_EQ(run.r.exit_status, 0);
    ASSERT_EQ(run.closing_res(), "OK") << run.logs.error;
    // Only the last post is compared, so the test does not depend on how many progress posts a
    // successful build sends.
    EXPECT_EQ(run.post_bodies().back(), result_json(7, 2, "OK"));
    // The six characters after this prefix are captured for SRC, and \1 demands the same ones for
    // DST, so both files must lie in one download folder. There the dst_ prefix keeps the two
    // equal base names apart.
    const std::string dir = run.run_dir().string() + "/.diffzop-dl-";
    EXPECT_TRUE(std::regex_search(run.logs.info, std::regex("src_path:" + dir + R"((\w{6})/app\.bin, dst_path:)" + dir +
                                                                R"(\1/dst_app\.bin)")))
        << run.logs.info;
    EXPECT_PATCH_REBUILDS(src_body, dst_body, read_file_bytes(run.patch()));
    // Both downloads are gone; the patch stays.
    EXPECT_EQ(tree(run.run_dir()).size(), 1u);
}

// Each of these is refused before anything is fetched or built, and a task
// service hears INVAL_PARAM_ERR. A PATCH that is an input stays as it was;
// after a refused URL PATCH is empty, as after every run that made no patch.
TEST(SafeRuns, PatchAliasesAndUrlsNamingNoFileAreRefused) {
    struct Case {
        const char* name;
        int task;
        // Sets up the run folder; answers SRC, DST and PATCH.
        std::vector<std::string> (*setup)(SafeRun&);
        const char* line;
        bool patch_emptied = false;  // else the folder is as it was
    };
    const std::vector<Case> cases = {
        {"SRC URL ending in a slash", 7,
         [](SafeRun& run) {
             return std::vector<std::string>{run.server.url("/fw/"), run.server.url("/fw/dst.bin"), run.patch()};
         },
         "URL names no file to download (its last segment is empty), refused before anything is fetched...SRC:http://", true},
        {"DST URL ending in ..", 7,
         [](SafeRun& run) {
             return std::vector<std::string>{run.server.url("/fw/src.bin"), run.server.url("/fw/run/.."), run.patch()};
         },
         "URL names no file to download (its last segment is '..'), refused before anything is fetched...DST:", true},
        {"SRC URL ending in .", 1,
         [](SafeRun& run) {
             return std::vector<std::string>{run.server.url("/fw/."), run.server.url("/fw/dst.bin"), run.patch()};
         },
         "URL names no file to download (its last segment is '.'), refused before anything is fetched...SRC:", true},
        {"last segment too long for a file name", 7,
         [](SafeRun& run) {
             return std::vector<std::string>{run.server.url("/fw/" + std::string(250, 'a')),
                                             run.server.url("/fw/dst.bin"), run.patch()};
         },
         "URL names no file to download (its last segment is longer than 200 bytes)", true},
        {"PATCH equal to SRC", 0,
         [](SafeRun& run) {
             write_file(run.run_dir() / "x.bin", std::string_view("the source image"));
             write_file(run.run_dir() / "d.bin", std::string_view("the target image"));
             return std::vector<std::string>{"run/x.bin", "run/d.bin", "run/x.bin"};
         },
         "PATCH is the same file as SRC, refused before anything is written...PATCH:run/x.bin, SRC:run/x.bin"},
        {"PATCH spelt otherwise than DST", 0,
         [](SafeRun& run) {
             write_file(run.run_dir() / "x.bin", std::string_view("the source image"));
             write_file(run.run_dir() / "d.bin", std::string_view("the target image"));
             return std::vector<std::string>{"run/x.bin", "run/d.bin", "./run/../run//d.bin"};
         },
         "PATCH is the same file as DST"},
        {"PATCH a link to SRC", 0,
         [](SafeRun& run) {
             write_file(run.run_dir() / "x.bin", std::string_view("the source image"));
             write_file(run.run_dir() / "d.bin", std::string_view("the target image"));
             fs::create_symlink("x.bin", run.run_dir() / "p.bin");
             return std::vector<std::string>{"run/x.bin", "run/d.bin", "run/p.bin"};
         },
         "PATCH is the same file as SRC"},
        {"PATCH a hard link of DST", 0,
         [](SafeRun& run) {
             write_file(run.run_dir() / "x.bin", std::string_view("the source image"));
             write_file(run.run_dir() / "d.bin", std::string_view("the target image"));
             fs::create_hard_link(run.run_dir() / "d.bin", run.run_dir() / "p.bin");
             return std::vector<std::string>{"run/x.bin", "run/d.bin", "run/p.bin"};
         },
         "PATCH is the same file as DST"},
        {"an earlier patch at PATCH and a refused URL", 7,
         [](SafeRun& run) {
             write_file(run.run_dir() / "out.bin", std::string_view("OLD"));
             return std::vector<std::string>{run.server.url("/fw/"), run.server.url("/fw/dst.bin"), run.patch()};
         },
         "URL names no file to download (its last segment is empty)", true},
        // The output named first: PATCH is the target image, an archive or a package.
        {"PATCH an image with a trailer", 0,
         [](SafeRun& run) {
             auto [src, dst] = image_pair(8192, 4);
             write_file(run.run_dir() / "new.bin", dst);
             write_file(run.run_dir() / "old.bin", src);
             return std::vector<std::string>{"run/patch.bin", "run/old.bin", "run/new.bin"};
         },
         "PATCH 'run/new.bin' is a firmware image with a trailer, not a patch: check the argument order SRC DST "
         "PATCH TASK_ID"},
        {"PATCH an image whose trailer comes before its tail", 0,
         [](SafeRun& run) {
             Bytes img = image_pair(8192, 4).second;
             // A tail of 8 bytes whose last word is its length.
             for (std::uint8_t b : {0, 0, 0, 0, 0, 0, 0, 8}) img.push_back(b);
             write_file(run.run_dir() / "new.bin", img);
             return std::vector<std::string>{"run/a.bin", "run/b.bin", "run/new.bin"};
         },
         "PATCH 'run/new.bin' is a firmware image with a trailer"},
        {"PATCH a zip archive", 1,
         [](SafeRun& run) {
             write_file(run.run_dir() / "fw.zip", std::string_view("PK\x03\x04 and the rest of a zip"));
             return std::vector<std::string>{run.server.url("/fw/src.bin"), run.server.url("/fw/dst.bin"),
                                             "run/fw.zip"};
         },
         "PATCH 'run/fw.zip' is a zip archive, not a patch"},
        {"PATCH the update package", 7,
         [](SafeRun& run) {
             write_file(run.run_dir() / "update_incr.tar.xz",
                        Bytes{0xFD, '7', 'z', 'X', 'Z', 0x00, 0x00, 0x04, 0xE6, 0xD6, 0xB4, 0x46});
             return std::vector<std::string>{run.server.url("/fw/src.bin"), run.server.url("/fw/dst.bin"),
                                             "run/update_incr.tar.xz"};
         },
         "PATCH 'run/update_incr.tar.xz' is an xz archive (an update package or a firmware archive), not a patch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SafeRun run;
        auto [src, dst] = image_pair(8192, 3);
        run.server.serve("/fw/src.bin", src);
        run.server.serve("/fw/dst.bin", dst);
        run.server.serve("/fw/out.bin", src);
        auto args = c.setup(run);
        const auto before = tree(run.run_dir());
        args.push_back(std::to_string(c.task));
        run.go(args);
        ASSERT_EQ(run.r.exit_status, 0);
        EXPECT_EQ(count_lines_with(run.logs.error, c.line), 1) << run.logs.error;
        EXPECT_EQ(count_lines_with(run.logs.error, "Error,traceback:"), 0) << run.logs.error;
        auto after = before;
        if (c.patch_emptied) after[fs::path(run.patch()).filename().string()] = "";
        EXPECT_EQ(tree(run.run_dir()), after);
        EXPECT_EQ(run.closing_res(), "INVAL_PARAM_ERR");
        EXPECT_NE(run.r.err.find("diffzop: INVAL_PARAM_ERR: "), std::string::npos) << run.r.err;
        EXPECT_EQ(run.server.get_count("/fw/src.bin") + run.server.get_count("/fw/dst.bin") +
                      run.server.get_count("/fw/out.bin"),
                  0u);
        if (c.task >= 2) {
            EXPECT_EQ(run.post_bodies(), (std::vector<std::string>{progress_json(7, 0), progress_json(7, 100),
                                                                    result_json(7, 3, "INVAL_PARAM_ERR")}));
        } else {
            EXPECT_TRUE(run.post_bodies().empty());
        }
    }
}

// Downloads go to a folder of the run's own beside PATCH, so whatever the
// folder holds under the download names stays as it was, and the patch is
// built from the downloads.
TEST(SafeRuns, FilesAtTheDownloadNamesAreNeitherUsedNorTouched) {
    struct Case {
        const char* name;
        void (*setup)(SafeRun&);
        // The last case overrides this so that the base name of SRC equals that of PATCH, out.bin.
        std::string src_url_path = "/fw/src.bin";
    };
    const std::vector<Case> cases = {
        {"a user's files at both names", [](SafeRun& run) {
             write_file(run.run_dir() / "src.bin", std::string_view("a user's file"));
             write_file(run.run_dir() / "dst.bin", std::string_view("another user's file"));
         }},
        {"a folder and a dangling link at the names", [](SafeRun& run) {
             // The folder is given a file so that deleting or replacing it would show up in the
             // tree comparison.
             fs::create_directory(run.run_dir() / "src.bin");
             write_file(run.run_dir() / "src.bin" / "inside", std::string_view("kept"));
             // Seen from the run folder this points at elsewhere.bin in work, which does not
             // exist. Writing through the link would create it there, outside the compared tree,
             // hence the separate check at the end of the loop.
             fs::create_symlink("../elsewhere.bin", run.run_dir() / "dst.bin");
         }},
        {"a link to a user's file at a download name", [](SafeRun& run) {
             write_file(run.run_dir() / "victim.bin", std::string_view("someone's file"));
             fs::create_symlink("victim.bin", run.run_dir() / "dst.bin");
         }},
        {"SRC named like PATCH", [](SafeRun& run) {
             // A download stored directly in PATCH's folder would land on PATCH itself here, so
             // the run would be using one name for both an input and its output.
             write_file(run.run_dir() / "out.bin", std::string_view("an earlier patch"));
         }, "/fw/out.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SafeRun run;
        auto [src_body, dst_body] = make_pair(16 * 1024, 9);
        const Bytes src = image(src_body, TrailerFields{}), dst = image(dst_body, TrailerFields{});
        run.server.serve(c.src_url_path, src);
        run.server.serve("/fw/dst.bin", dst);
        c.setup(run);
        auto before = tree(run.run_dir());
        run.go({run.server.url(c.src_url_path), run.server.url("/fw/dst.bin"), run.patch(), "7"});
        ASSERT_EQ(run.r.exit_status, 0);
        ASSERT_EQ(run.closing_res(), "OK") << run.logs.error;
        EXPECT_EQ(run.post_bodies().back(), result_json(7, 2, "OK"));
        EXPECT_PATCH_REBUILDS(src_body, dst_body, read_file_bytes(run.patch()));
        // PATCH is the one entry the run is meant to change, so it is dropped from both snapshots.
        // Equality of the rest also shows that no download folder was left behind.
        before.erase("out.bin");
        auto after = tree(run.run_dir());
        after.erase("out.bin");
        EXPECT_EQ(after, before);
        EXPECT_FALSE(fs::exists(run.work / "elsewhere.bin"));
    }
}

// Runs that share the folder of PATCH and the download base names: each
// builds from its own downloads, as the patches show.
TEST(SafeRuns, ConcurrentRunsInOneFolderKeepTheirOwnDownloads) {
    constexpr int kRuns = 4;
    TestHttpServer server;
    TempDir work{"diffzop-concurrent"};
    // This file bears the base name of the SRC download of all the runs, so a run that used the
    // shared folder for its downloads would overwrite it.
    write_file(work / "src.bin", std::string_view("a user's file"));
    std::vector<std::pair<Bytes, Bytes>> bodies;
    for (int i = 0; i < kRuns; ++i) {
        // Each run gets its own seed, 100 to 103, so a patch built from another run's download
        // would fail to rebuild this run's target.
        auto [a, b] = make_pair(32 * 1024, 100 + i);
        bodies.emplace_back(a, b);
        server.serve("/t" + std::to_string(i) + "/src.bin", image(a, TrailerFields{}));
        server.serve("/t" + std::to_string(i) + "/dst.bin", image(b, TrailerFields{}));
    }
    // The vector has its full size before the threads start, so each thread assigns to its own
    // element and no lock or reallocation is involved.
    std::vector<RunResult> results(kRuns);
    std::vector<std::thread> threads;
    for (int i = 0; i < kRuns; ++i) {
        // The index is captured by value because the loop goes on changing it while the thread
        // runs. The rest is captured by reference and has to outlive the join below.
        threads.emplace_back([&, i] {
            RunOptions o;
            o.cwd = work.path();
            o.env = {"DIFFZOP_TASK_HOST=" + server.host_setting()};
            o.unset_env = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
            o.timeout = std::chrono::seconds(60);
            const std::string t = "/t" + std::to_string(i);
            // Task ids 10 to 13 tell the runs apart, and the closing line of each log is later
            // checked for its own id.
            results[i] = run_program(DIFFZOP_BIN,
                                     {server.url(t + "/src.bin"), server.url(t + "/dst.bin"),
                                      (work / ("out" + std::to_string(i) + ".bin")).string(), std::to_string(10 + i)},
                                     o);
        });
    }
    // All threads are joined before the first assertion. A failing ASSERT returns from the test,
    // and destroying a thread that is still joinable would terminate the whole test program.
    for (auto& t : threads) t.join();
    std::set<std::string> read_from;  // the paths each run read its inputs from
    for (int i = 0; i < kRuns; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(results[i].exit_status, 0);
        const LogFiles logs = read_logs(results[i].home);
        std::smatch m;
        static const std::regex read_line(R"(src_path:(\S+), dst_path:(\S+))");
        ASSERT_TRUE(std::regex_search(logs.info, m, read_line)) << logs.info;
        read_from.insert(m[1]);
        read_from.insert(m[2]);
        EXPECT_NE(logs.info.find("task_id:" + std::to_string(10 + i) + ", res:OK,"), std::string::npos) << logs.error;
        EXPECT_PATCH_REBUILDS(bodies[i].first, bodies[i].second,
                              read_file_bytes(work / ("out" + std::to_string(i) + ".bin")));
    }
    // Four runs with two inputs each must give eight different paths. A path used twice would
    // collapse in the set and lower the count.
    EXPECT_EQ(read_from.size(), 2u * kRuns);
    // The user's file is as it was, and no download folder is left.
    auto t = tree(work.path());
    // One patch for each of the four runs plus the user's src.bin makes five entries.
    EXPECT_EQ(t.size(), static_cast<std::size_t>(kRuns) + 1);
    EXPECT_EQ(t["src.bin"], "a user's file");
}

// A run that ends before its build empties a stale PATCH and never deletes
// a file at a download name that it did not write.
TEST(SafeRuns, EarlyFailuresEmptyAStalePatchAndKeepTheUsersFiles) {
    struct Case {
        const char* name;
        bool refuse_task_service;
        bool refuse_download;
        int task;
        const char* closing;
        const char* task_host = nullptr;
    };
    const Case cases[] = {
        {"first post fails", true, false, 7, "UNKNOWN_ERR"},
        {"download fails", false, true, 7, "REQUEST_BIN_ERR"},
        {"missing local SRC", false, false, 0, "UNKNOWN_ERR"},
        // Ends before the run state is made.
        {"malformed task service setting", false, false, 7, "UNKNOWN_ERR", "no such host!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SafeRun run;
        RefusingPort refusing;
        auto [src, dst] = image_pair(8192, 4);
        run.server.serve("/fw/src.bin", src);
        run.server.serve("/fw/dst.bin", dst);
        if (c.refuse_task_service) run.task_host = refusing.host_setting();
        if (c.task_host) run.task_host = c.task_host;
        write_file(run.run_dir() / "out.bin", std::string_view("the patch of another pair"));
        write_file(run.run_dir() / "src.bin", std::string_view("a user's file"));
        if (c.task > 0) {
            run.go({c.refuse_download ? refusing.url("/fw/src.bin") : run.server.url("/fw/src.bin"),
                    run.server.url("/fw/dst.bin"), run.patch(), std::to_string(c.task)});
        } else {
            run.go({"run/missing.bin", "run/src.bin", "run/out.bin", "0"});
        }
        ASSERT_EQ(run.r.exit_status, 0);
        EXPECT_EQ(run.closing_res(), c.closing) << run.logs.info;
        EXPECT_EQ(fs::file_size(run.run_dir() / "out.bin"), 0u);
        EXPECT_EQ(read_file_text(run.run_dir() / "src.bin"), "a user's file");
        EXPECT_EQ(tree(run.run_dir()).size(), 2u);
    }
}

// A write of PATCH that fails (here past a file size limit) leaves PATCH
// empty, no temporary beside it, and a closing line that is no success.
TEST(SafeRuns, FailingPatchWriteLeavesPatchEmptyAndTheRunNotOk) {
    if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "no prlimit";
    SafeRun run;
    run.program = "/usr/bin/prlimit";
    // The limit applies to the process that prlimit starts, not to the test, so the 200000-byte
    // inputs below can still be written.
    run.prefix_args = {"--fsize=65536"};
    // No trailers: the double-zone patch of two unrelated random images is
    // larger than the limit, and the log stays far below it.
    write_file(run.run_dir() / "a.bin", random_bytes(200000, 1));
    write_file(run.run_dir() / "b.bin", random_bytes(200000, 2));
    write_file(run.run_dir() / "out.bin", std::string_view("stale"));
    run.go({"run/a.bin", "run/b.bin", "run/out.bin", "0"});
    // Exceeding the file size limit raises SIGXFSZ, which kills a process by default. The run has
    // to survive it and see the failed write as an error, or it could neither empty PATCH nor log
    // a closing line.
    EXPECT_EQ(run.r.term_signal, 0);
    ASSERT_EQ(run.r.exit_status, 0) << run.r.err;
    EXPECT_EQ(count_lines_with(run.logs.error, "task_id:0, SyntaxError,traceback:"), 1) << run.logs.error;
    EXPECT_NE(run.logs.error.find("cannot write the patch file run/out.bin"), std::string::npos) << run.logs.error;
    EXPECT_EQ(run.closing_res(), "UNKNOWN_ERR");
    EXPECT_EQ(fs::file_size(run.run_dir() / "out.bin"), 0u);
    // The two inputs and the emptied PATCH are all that may remain.
    EXPECT_EQ(tree(run.run_dir()).size(), 3u);
}

// Inputs the image route cannot use are answered like any failed build:
// one error line naming side, field and value, 100 % and taskRt 3.
TEST(SafeRuns, UnusableImagesAreAnsweredWithInvalParam) {
    auto [a, b] = make_pair(6000, 31);
    const TrailerFields plain;
    TrailerFields zoned = plain;
    zoned.part_num = 1;
    zoned.block_size = 2048;
    const std::vector<Bytes> zones = {make_firmware(3000, 1), make_firmware(2000, 2)};
    const Bytes zone_src = zone_body(2048, zones, 5), zone_dst = zone_body(2048, zones, 6);
    // Judging by the messages below, zone entries are 208 bytes apart and the first size lies at
    // 168, so this overwrites the size of zone 1 with 1073741824. That zone starts at 5308, which
    // is the head region of 2308 bytes plus the 3000 bytes of zone 0.
    Bytes long_zone = zone_dst;
    store_le32(long_zone, 168 + 208, 1u << 30);
    Bytes ten_src = zone_src, ten_dst = zone_dst;
    // With a count of 10 the last entry is zone 9 at 168 + 9 * 208 = 2040, ending at 2044. That is
    // outside the 1284-byte head region of block size 1024, but would fit the 2308 bytes of block
    // size 2048, hence small_head.
    store_le32(ten_src, 96, 10);
    store_le32(ten_dst, 96, 10);
    TrailerFields small_head = zoned;
    small_head.block_size = 1024;
    ImageParts far_extend{b, make_firmware(100, 3), plain};
    far_extend.trailer.extend_len = 100000;
    // The flag makes image() keep the false length of 100000 although the extension really holds
    // 100 bytes.
    far_extend.keep_extend_len = true;
    TrailerFields no_buf = plain;
    no_buf.buf_size = 0;
    TrailerFields empty_units = plain;  // check bytes that leave a unit of no bytes
    empty_units.ability = ABIL_CRC_FLASH;
    // Taking the 255 ignored bytes from a unit of 100 leaves the -155 bytes that the expected
    // message reports.
    empty_units.buf_size = 100;
    empty_units.attr2 = 0x000100FF;  // offest 1, ignore_num 255

    // Blocks of 16 bytes: the bitmap marks at most 2040 of them, the first 32640 bytes.
    const Bytes long_src = make_firmware(49152, 40);
    Bytes long_dst = long_src;
    // The 49152 bytes make 3072 blocks of 16, and only the last byte differs, so the single
    // changed block is 3071 at offset 49136, well beyond the 2040 that can be marked.
    long_dst.back() ^= 0x01;
    TrailerFields tiny_blocks = plain;
    tiny_blocks.ability = ABIL_SPEED_UPDATE;
    tiny_blocks.block_size = 16;

    struct Case {
        const char* name;
        Bytes src, dst;
        // The expected text after the fixed start "image input err...res:1, ", which the check in
        // the loop adds.
        std::string line;
        std::string env = {};
        bool units_first = false;  // refused once the units are differenced, so their progress is posted
    };
    // Each case breaks one rule and leaves the other inputs usable as far as that check. The cut
    // at 98 bytes, for example, ends inside the four-byte zone count at offset 96, and the sizes
    // in the last case are each body plus its 64-byte trailer.
    const std::vector<Case> cases = {
        {"file under 64 bytes", Bytes(10, 0x5A), image(b, plain),
         "source image: file of 10 bytes is shorter than its 64-byte trailer"},
        {"extend_len beyond its trailer position", image(a, plain), image(far_extend),
         "target image: extend_len 100000 is larger than its trailer position " + std::to_string(b.size() + 100)},
        {"body too short for its zone count", image(Bytes(zone_src.begin(), zone_src.begin() + 98), zoned),
         image(zone_dst, zoned), "source body of 98 bytes is too short to hold the zone count at offset 96"},
        {"zone table outside the head region", image(ten_src, small_head), image(ten_dst, small_head),
         "zone 9 entry ends at offset 2044, outside the zone head region of 1284 bytes"},
        {"target shorter than its head region", image(zone_src, zoned),
         image(Bytes(zone_dst.begin(), zone_dst.begin() + 1000), zoned),
         "target body of 1000 bytes is shorter than its zone head region of 2308 bytes"},
        {"zone past its body", image(zone_src, zoned), image(long_zone, zoned),
         "target zone 1 of 1073741824 bytes at offset 5308 runs past the end of its body"},
        {"buf_size 0", image(a, no_buf), image(b, no_buf),
         "source buf_size:0, block_size:4096, attr2:0 and target ability:0, attr3:0 admit no write units: write units "
         "cannot be cut: buf_size 0 is not positive"},
        {"check bytes leave a unit of no bytes", image(a, empty_units), image(b, empty_units),
         "source buf_size:100, block_size:4096, attr2:65791 and target ability:32, attr3:0 admit no write units: "
         "write units cannot be cut: write unit 3 would hold -155 bytes"},
        {"changed block past the bitmap", image(long_src, tiny_blocks), image(long_dst, tiny_blocks),
         "source block_size:16 and target ability:512, attr3:0 admit no changed-block bitmap of the image: "
         "changed-block bitmap: block 3071 (byte offset 49136, block_size 16) is beyond the 2040 blocks it can mark",
         "", true},
        {"image over the size limit", image(a, plain), image(b, plain),
         "images larger than DIFFZOP_MAX_IMAGE_BYTES...src_data_len:" + std::to_string(a.size() + 64) +
             ", dst_data_len:" +
             std::to_string(b.size() + 64) + ", max_image_bytes:6000",
         "DIFFZOP_MAX_IMAGE_BYTES=6000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SafeRun run;
        run.server.serve("/fw/src.bin", c.src);
        run.server.serve("/fw/dst.bin", c.dst);
        if (!c.env.empty()) run.env = {c.env};
        run.go({run.server.url("/fw/src.bin"), run.server.url("/fw/dst.bin"), run.patch(), "7"});
        ASSERT_EQ(run.r.exit_status, 0);
        std::vector<std::string> posts = run.post_bodies();
        // Keeps the first post and the last two, dropping the progress between them: five posts
        // lose those at index 1 and 2. The number of progress posts is thus left open, while the
        // start and the end are still compared exactly.
        if (c.units_first && posts.size() > 3) posts.erase(posts.begin() + 1, posts.end() - 2);
        EXPECT_EQ(posts, (std::vector<std::string>{progress_json(7, 0), progress_json(7, 100),
                                                   result_json(7, 3, "INVAL_PARAM_ERR")}));
        EXPECT_EQ(count_lines_with(run.logs.error, "image input err...res:1, " + c.line), 1) << run.logs.error;
        EXPECT_EQ(count_lines_with(run.logs.error, "make patch err...res:1"), 1);
        EXPECT_EQ(count_lines_with(run.logs.error, "Error,traceback:"), 0) << run.logs.error;
        EXPECT_EQ(run.closing_res(), "INVAL_PARAM_ERR");
        // PATCH exists but is empty here, unlike after the refusals of aliases and URLs, where
        // nothing is created. file_size throws if the file is missing, so this checks its
        // existence too.
        EXPECT_EQ(fs::file_size(run.patch()), 0u);
        EXPECT_EQ(tree(run.run_dir()).size(), 1u);
    }
}

}  // namespace

namespace {

// Inputs that are no regular file never hold the run: a FIFO without a writer
// reads as empty, a PATCH FIFO without a reader is refused, a device is read
// no further than the image limit, and a pipe handed over by the shell is
// read whole.
TEST(SafeRuns, NonRegularInputsNeitherHangNorFillTheMemory) {
    {
        SafeRun run;
        ASSERT_EQ(::mkfifo((run.run_dir() / "src.bin").c_str(), 0600), 0);
        auto [src, dst] = image_pair(8192, 6);
        write_file(run.run_dir() / "dst.bin", dst);
        run.go({"run/src.bin", "run/dst.bin", "run/out.bin", "0"});
        EXPECT_FALSE(run.r.timed_out);
        ASSERT_EQ(run.r.exit_status, 0);
        EXPECT_EQ(run.closing_res(), "INVAL_PARAM_ERR");
        EXPECT_EQ(count_lines_with(run.logs.error,
                                   "image input err...res:1, source image: file of 0 bytes is shorter than its 64-byte "
                                   "trailer"),
                  1)
            << run.logs.error;
    }
    {
        // PATCH a FIFO that no one reads: refused, not waited for.
        SafeRun run;
        auto [src, dst] = image_pair(8192, 6);
        write_file(run.run_dir() / "src.bin", src);
        write_file(run.run_dir() / "dst.bin", dst);
        ASSERT_EQ(::mkfifo((run.run_dir() / "out.bin").c_str(), 0600), 0);
        run.go({"run/src.bin", "run/dst.bin", "run/out.bin", "0"});
        EXPECT_FALSE(run.r.timed_out);
        ASSERT_EQ(run.r.exit_status, 0);
        EXPECT_EQ(run.closing_res(), "UNKNOWN_ERR");
        EXPECT_NE(run.logs.error.find("cannot create the patch file run/out.bin: it is a FIFO that no one reads"),
                  std::string::npos)
            << run.logs.error;
    }
    {
        SafeRun run;
        auto [src, dst] = image_pair(8192, 6);
        write_file(run.run_dir() / "dst.bin", dst);
        run.env = {"DIFFZOP_MAX_IMAGE_BYTES=100000"};
        run.go({"/dev/zero", "run/dst.bin", "run/out.bin", "0"});
        ASSERT_EQ(run.r.exit_status, 0);
        EXPECT_EQ(run.closing_res(), "INVAL_PARAM_ERR");
        EXPECT_EQ(count_lines_with(run.logs.error, "images larger than DIFFZOP_MAX_IMAGE_BYTES...src_data_len:100001,"),
                  1)
            << run.logs.error;
        // The closing line and the error log say which input is a device.
        EXPECT_NE(run.r.err.find("diffzop: INVAL_PARAM_ERR: SRC '/dev/zero' is a device, not a file; image input err"),
                  std::string::npos)
            << run.r.err;
        EXPECT_EQ(count_lines_with(run.logs.error, "INVAL_PARAM_ERR: SRC '/dev/zero' is a device, not a file"), 1);
    }
    {
        SafeRun run;
        auto [src_body, dst_body] = make_pair(16 * 1024, 8);
        write_file(run.run_dir() / "src.bin", image(src_body, TrailerFields{}));
        write_file(run.run_dir() / "dst.bin", image(dst_body, TrailerFields{}));
        run.program = "/bin/bash";
        run.prefix_args = {"-c", R"("$0" <(cat run/src.bin) <(cat run/dst.bin) run/out.bin 0)"};
        run.go({});
        ASSERT_EQ(run.r.exit_status, 0) << run.r.err;
        ASSERT_EQ(run.closing_res(), "OK") << run.logs.error;
        EXPECT_PATCH_REBUILDS(src_body, dst_body, read_file_bytes(run.run_dir() / "out.bin"));
    }
}

// Log and lock files are never created or written through a link at their
// name; the run says so on standard error and goes on.
TEST(SafeRuns, LinksAtLogFilesAreRefusedNotFollowed) {
    struct Case {
        const char* name;
        const char* link;  // below HOME/logs
        const char* said;  // on standard error
        // Tells whether the info log holds the closing line. It is false even when only error.log
        // is the link, while a lock file that cannot be opened does not stop the logs from being
        // written.
        bool files_written;
    };
    const Case cases[] = {
        {"dangling info.log", "info.log", "info.log: it is a symbolic link, which is never followed", false},
        {"dangling error.log", "error.log", "error.log: it is a symbolic link, which is never followed", false},
        {"dangling rotation lock", ".rotate.lock",
         "log rotation goes on without its lock: cannot open the lock file", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SafeRun run;
        // The home folder is made by the test so that the link is in place before the program
        // starts. go() has no setting for it, so run_program is called directly.
        TempDir home;
        fs::create_directories(home / "logs");
        fs::create_directories(home / "elsewhere");
        // The folder of the link's target exists but the file does not, so an open that follows
        // the link and creates files would succeed and leave "made" behind as proof.
        fs::create_symlink(home / "elsewhere" / "made", home / "logs" / c.link);
        auto [src, dst] = image_pair(8192, 7);
        write_file(run.run_dir() / "src.bin", src);
        write_file(run.run_dir() / "dst.bin", dst);
        RunOptions o;
        o.cwd = run.work.path();
        o.home = home.path();
        RunResult r = run_program(DIFFZOP_BIN, {"run/src.bin", "run/dst.bin", "run/out.bin", "0"}, o);
        ASSERT_EQ(r.exit_status, 0);
        EXPECT_FALSE(fs::exists(home / "elsewhere" / "made"));
        // The link itself must also survive, so replacing it with a real log or lock file counts
        // as a failure.
        EXPECT_TRUE(fs::is_symlink(home / "logs" / c.link));
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        // The closing line reaches the console always, and the files when they can be written.
        EXPECT_NE(r.out.find("task_id:0, res:OK,"), std::string::npos);
        EXPECT_EQ(read_logs(home.path()).info.find("task_id:0, res:OK,") != std::string::npos, c.files_written);
    }
}

}  // namespace
