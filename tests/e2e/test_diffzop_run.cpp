// diffzop as the task service starts it: exit status, standard streams and
// the three log files under a temporary HOME.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "tests/support/e2e.hpp"

using namespace diffzop;
using namespace diffzop::testing;

namespace {

// Matches the closing record up to the end of the line. Group 1 is the task id, which may be
// negative, and group 2 the result name. The object address differs between runs, so it is matched
// only as hex digits.
const std::regex kClosing(
    R"(,  INFO,  task_id:(-?\d+), res:([A-Z_]+), myRequestDiffRst:<RequestDiffRst object at 0x[0-9a-f]+>, payload:\{\}$)");

// One run of the program in a temporary working folder of its own. go() fills r and logs, so the
// checks, closing() included, are meaningful only after it has returned.
struct DiffzopRunner {
    TempDir work{"diffzop-work"};
    RunResult r;
    LogFiles logs;

    // Replaces any cwd the caller set, so relative names in args mean files in work. The logs are
    // read from the home the run reported, once the program has ended.
    void go(const std::vector<std::string>& args, RunOptions o = {}) {
        o.cwd = work.path();
        r = run_program(DIFFZOP_BIN, args, o);
        logs = read_logs(r.home);
    }
    std::string path(const std::string& name) const { return (work / name).string(); }
    // The task id and result of the closing line, which must be the last record of info.log.
    std::pair<std::string, std::string> closing() const {
        // Trailing line breaks are skipped first, so that the search backwards finds the break in
        // front of the last record and not the one behind it.
        auto end = logs.info.find_last_not_of('\n');
        auto start = logs.info.rfind('\n', end);
        // For "a\nbcd\n" end is 4 and start is 1, giving 3 characters from offset 2. With a single
        // line start is npos and the unsigned difference wraps to end + 1, the full length. For an
        // empty log both are npos, the length is 0 and nothing matches.
        std::string last = logs.info.substr(start == std::string::npos ? 0 : start + 1, end - start);
        std::smatch m;
        // A pair of empty strings stands for a last line that is not a closing record; the help
        // test relies on it.
        if (!std::regex_search(last, m, kClosing)) return {};
        return {m[1], m[2]};
    }
};

// A pair that no route turns into a patch: only the target carries the
// trailer magic, and the source's tail length is out of range (a warning).
void write_mismatched_pair(const DiffzopRunner& run) {
    // The fill bytes keep the trailer magic out of the source. In the target the magic goes to
    // offset 136, the start of the last 64 of its 200 bytes.
    Bytes src(200, 0x11), dst(200, 0x22);
    const std::uint8_t vexa[] = {'v', 'e', 'x', 'a'};
    std::copy(vexa, vexa + 4, dst.begin() + 200 - 64);
    // The last four bytes hold the tail length: all ones is the out-of-range value behind the
    // "extend_len err..." warning that a later test counts.
    std::fill(src.end() - 4, src.end(), 0xFF);
    std::fill(dst.end() - 4, dst.end(), 0);
    write_file(run.work / "src.bin", src);
    write_file(run.work / "dst.bin", dst);
}

}  // namespace

TEST(DiffzopCli, HelpPrintsUsageDescriptionAndOptions) {
    for (const char* flag : {"-h", "--help"}) {
        DiffzopRunner run;
        run.go({flag});
        EXPECT_EQ(run.r.exit_status, 0);
        EXPECT_NE(run.r.out.find("usage: diffzop [options] SRC DST PATCH"), std::string::npos) << run.r.out;
        EXPECT_NE(run.r.out.find("generate a BSDIFF4-format PATCH from SRC to DST and write it to PATCH"),
                  std::string::npos);
        EXPECT_NE(run.r.out.find("-h, --help"), std::string::npos);
        EXPECT_NE(run.r.out.find("-v, --verbose"), std::string::npos);
        // The empty pair shows that help ended without a closing record in info.log.
        EXPECT_EQ(run.closing(), (std::pair<std::string, std::string>{}));
    }
}

// Like the help, the version ends the run before anything is read or written:
// no log record, no PATCH, even with the four positionals beside it.
TEST(DiffzopCli, VersionPrintsNameAndVersionAndEndsLikeHelp) {
    // The second set puts the option between the positionals, so it must be recognised there and
    // not only in front.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--version"}, std::vector<std::string>{"a.bin", "--version", "b.bin", "p.bin", "0"}}) {
        DiffzopRunner run;
        run.go(args);
        EXPECT_EQ(run.r.exit_status, 0);
        EXPECT_EQ(run.r.out, std::string("diffzop ") + DIFFZOP_VERSION + "\n");
        EXPECT_EQ(run.r.err, "");
        // The joined text is empty only if all three logs are.
        EXPECT_EQ(run.logs.info + run.logs.warn + run.logs.error, "");
        EXPECT_FALSE(fs::exists(run.work / "p.bin"));
    }
    DiffzopRunner help;
    help.go({"--help"});
    EXPECT_NE(help.r.out.find("--version"), std::string::npos) << help.r.out;
}

// Arguments that cannot be used end the run with a failing status, unlike failed builds, which
// exit with 0 and report their result in the closing line.
TEST(DiffzopCli, EarlyEndsBeforeTheTaskIdIsRead) {
    struct Case {
        std::vector<std::string> args;
        std::string err_has;    // on standard error
        std::string error_log;  // in error.log
    };
    // An empty error_log means that error.log is not checked. The last two cases have the right
    // number of arguments but a task id that is no whole number; "1.0" is refused, not cut to 1.
    const Case cases[] = {
        {{"--bogus", "a", "b", "c", "0"}, "--bogus", ""},
        {{"a", "b", "c"}, "usage: diffzop [options] SRC DST PATCH", "requies 3 arguments..."},
        {{"a", "b", "c", "seven"}, "seven", "seven"},
        {{"a", "b", "c", "1.0"}, "1.0", "1.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " ... " + c.args.back());
        DiffzopRunner run;
        run.go(c.args);
        EXPECT_NE(run.r.exit_status, 0);
        // The failing status must come from an ordinary exit, not from a crash.
        EXPECT_EQ(run.r.term_signal, 0);
        EXPECT_NE(run.r.err.find(c.err_has), std::string::npos) << run.r.err;
        if (!c.error_log.empty()) {
            EXPECT_NE(run.logs.error.find(c.error_log), std::string::npos) << run.logs.error;
        }
        EXPECT_EQ(run.logs.info.find("task_id:"), std::string::npos) << run.logs.info;
    }
}

TEST(DiffzopRun, FourOrFivePositionalsRunToTheClosingLine) {
    for (bool five : {false, true}) {
        SCOPED_TRACE(five ? "five" : "four");
        DiffzopRunner run;
        write_mismatched_pair(run);
        // The spaces and leading zeros are deliberate: the fourth positional must still be read as
        // -7.
        std::vector<std::string> args{"-v", run.path("src.bin"), run.path("dst.bin"), run.path("out.bin"), " -007 "};
        if (five) args.push_back("extra");
        run.go(args);
        EXPECT_EQ(run.r.exit_status, 0) << run.r.err;
        // A fifth positional is reported with the same message as a missing one, but here the run
        // goes on and the task id is still taken from the fourth.
        EXPECT_EQ(count_lines_with(run.logs.error, "requies 3 arguments..."), five ? 1 : 0);
        auto [task, res] = run.closing();
        // The closing line carries the parsed id, while the name line checked below shows
        // task_id=0 for this same run.
        EXPECT_EQ(task, "-7") << run.logs.info;
        EXPECT_NE(res, "");
        EXPECT_EQ(res, "MAGIC_ERR") << "only the target carries a trailer";
        // A task id of 0 or less: local names are only logged, nothing is posted.
        EXPECT_NE(run.logs.info.find("***task_id=0,local file, src_name:tmp_run_dir/src.bin, dst_name:tmp_run_dir/dst.bin"),
                  std::string::npos);
        // Progress is reported once at the start and once at the end, although the build fails in
        // between.
        EXPECT_EQ(count_lines_with(run.logs.info, "not post, process:0, format_diff_progress:"), 1);
        EXPECT_EQ(count_lines_with(run.logs.info, "not post, process:100, format_diff_progress:"), 1);
        EXPECT_NE(run.logs.info.find("src_data_len:200, dst_data_len:200"), std::string::npos);
        EXPECT_EQ(count_lines_with(run.logs.error, "make patch err...res:"), 1);
        // A failed build leaves PATCH present and empty; the local inputs stay.
        EXPECT_EQ(fs::file_size(run.work / "out.bin"), 0u);
        EXPECT_TRUE(fs::exists(run.work / "src.bin"));
        // The working folder is shown on standard output.
        EXPECT_NE(run.r.out.find(run.work.path().string() + "\n"), std::string::npos);
    }
}

// The mismatched pair suits this test because it gives records of all three levels: a warning for
// the tail length, an error for the failed build and the usual information lines.
TEST(DiffzopRun, EachRecordLandsInExactlyTheFileOfItsLevelAndOnTheConsole) {
    DiffzopRunner run;
    write_mismatched_pair(run);
    run.go({run.path("src.bin"), run.path("dst.bin"), run.path("out.bin"), "0"});
    ASSERT_EQ(run.r.exit_status, 0);
    // The head of a record: date, time with milliseconds after a colon, then the level, which is
    // captured and compared with the file the line was found in.
    const std::regex head(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3},  ([A-Z]+),  )");
    for (auto [text, level] : {std::pair{&run.logs.info, "INFO"}, std::pair{&run.logs.warn, "WARNING"},
                               std::pair{&run.logs.error, "ERROR"}}) {
        SCOPED_TRACE(level);
        std::istringstream lines(*text);
        int records = 0;
        for (std::string line; std::getline(lines, line);) {
            std::smatch m;
            if (!std::regex_search(line, m, head)) continue;  // a continuation of a record with line breaks
            EXPECT_EQ(m[1], level) << line;
            // At least one match is asked for, not exactly one, since the same text may be part of
            // more than one console line.
            EXPECT_GE(count_lines_with(run.r.out, line), 1) << "not on the console: " << line;
            ++records;
        }
        // Without this an empty log would pass, as the loop would have checked nothing.
        EXPECT_GT(records, 0);
    }
    EXPECT_EQ(count_lines_with(run.logs.warn, "extend_len err..."), 1);
    EXPECT_EQ(count_lines_with(run.logs.error, "make patch err...res:"), 1);
    EXPECT_EQ(count_lines_with(run.logs.info, "myRequestDiffRst:"), 1);
    // The warning must not show up in the other two files either; the counts above look only at
    // the file where it belongs.
    for (const auto& f : {run.logs.info, run.logs.error})
        EXPECT_EQ(f.find("extend_len err..."), std::string::npos);
}

TEST(DiffzopRun, ShortInputIsRefusedWithACodeAndStillCloses) {
    DiffzopRunner run;
    // 63 bytes is the longest input that is still shorter than the 64-byte trailer, so this tests
    // the limit itself.
    write_file(run.work / "src.bin", Bytes(63, 0xFF));
    write_file(run.work / "dst.bin", Bytes(500, 0xFF));
    // An older PATCH is put in place so that the size check at the end proves it was emptied and
    // not merely left uncreated.
    write_file(run.work / "out.bin", std::string_view("stale patch"));
    run.go({run.path("src.bin"), run.path("dst.bin"), run.path("out.bin"), "0"});
    EXPECT_EQ(run.r.exit_status, 0);
    // The refusal is an answered result and must not come through the catch-all, which would log a
    // traceback.
    EXPECT_EQ(count_lines_with(run.logs.error, "Error,traceback:"), 0) << run.logs.error;
    EXPECT_EQ(count_lines_with(run.logs.error,
                               "image input err...res:1, source image: file of 63 bytes is shorter than its 64-byte "
                               "trailer"),
              1)
        << run.logs.error;
    EXPECT_EQ(count_lines_with(run.logs.error, "make patch err...res:1"), 1);
    // The closing line names the result that error.log gives as res:1.
    EXPECT_EQ(run.closing(), (std::pair<std::string, std::string>{"0", "INVAL_PARAM_ERR"})) << run.logs.info;
    // An answered failure ends like any failed build: with its 100 % report.
    EXPECT_EQ(count_lines_with(run.logs.info, "process:100"), 2);
    EXPECT_EQ(fs::file_size(run.work / "out.bin"), 0u);
}

TEST(DiffzopRun, MissingInputAndUnwritableLogsStillEndWithExitZero) {
    DiffzopRunner run;
    TempDir home;
    write_file(home / "logs", std::string_view("not a folder"));
    RunOptions o;
    o.home = home.path();
    run.go({run.path("nothing.bin"), run.path("dst.bin"), run.path("out.bin"), "0"}, o);
    EXPECT_EQ(run.r.exit_status, 0);
    EXPECT_EQ(count_lines_with(run.r.err, "warning"), 1) << run.r.err;
    EXPECT_NE(run.r.out.find("task_id:0, SyntaxError,traceback:"), std::string::npos);
    // The report names the failure's kind as task logs have always read it.
    EXPECT_NE(run.r.out.find("\r\nstd::runtime_error: cannot read SRC '"), std::string::npos) << run.r.out;
    // The catch-all never reads as a success.
    EXPECT_NE(run.r.out.find("task_id:0, res:UNKNOWN_ERR, myRequestDiffRst:"), std::string::npos);
}

TEST(DiffzopRun, InterruptEndsThroughTheCatchAllWithTheClosingLine) {
    for (int signo : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signo);
        DiffzopRunner run;
        // Reading a FIFO whose writer (this test) never writes blocks until
        // the signal arrives.
        ASSERT_EQ(::mkfifo((run.work / "src.bin").c_str(), 0600), 0);
        const int writer = ::open((run.work / "src.bin").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        write_file(run.work / "dst.bin", Bytes(500, 0xFF));
        RunOptions o;
        o.signal_when_stdout_has = "not post, process:0";
        o.signal = signo;
        o.timeout = std::chrono::seconds(20);
        run.go({run.path("src.bin"), run.path("dst.bin"), run.path("out.bin"), "0"}, o);
        EXPECT_TRUE(run.r.signal_sent);
        EXPECT_FALSE(run.r.timed_out);
        EXPECT_EQ(run.r.exit_status, 0);
        EXPECT_EQ(count_lines_with(run.logs.error, "task_id:0, SyntaxError,traceback:"), 1) << run.logs.error;
        EXPECT_NE(run.logs.error.find("Interrupted"), std::string::npos) << run.logs.error;
        // The report names the step the run was in: the signal comes once the
        // 0 % line is out, so a loaded machine may deliver it at any step from
        // that post to the blocked read, but never at a step before the post.
        const std::size_t in = run.logs.error.find("\r\n  in ");
        ASSERT_NE(in, std::string::npos) << run.logs.error;
        const std::string step = run.logs.error.substr(in + 7, run.logs.error.find('\r', in + 7) - (in + 7));
        EXPECT_FALSE(step.empty() || step == "start" || step == "set_globalvar_fun") << run.logs.error;
        EXPECT_EQ(run.closing(), (std::pair<std::string, std::string>{"0", "UNKNOWN_ERR"})) << run.logs.info;
        ::close(writer);
    }
}

TEST(DiffzopRun, AConsoleWithoutReaderDoesNotEndTheRun) {
    DiffzopRunner run;
    write_mismatched_pair(run);
    // The reader of diffzop's standard output is gone before diffzop writes.
    RunOptions o;
    o.cwd = run.work.path();
    // Descriptor 3 keeps the captured output, while the group in braces writes into a pipe whose
    // reader, true, exits at once. The sleep gives it time to go. "$0" is the program, the first
    // word after the script, and "$@" holds its arguments.
    auto r = run_program("/bin/bash",
                         {"-c", R"(exec 3>&1; { sleep 0.2; "$0" "$@"; echo "status $?" >&3; } | true)", DIFFZOP_BIN,
                          run.path("src.bin"), run.path("dst.bin"), run.path("out.bin"), "0"},
                         o);
    // Only the echo reaches descriptor 3, so the captured text is exactly the status. A run killed
    // by SIGPIPE would show 141 here.
    EXPECT_EQ(r.out, "status 0\n") << r.err;
    // run_program was called directly, so run.logs is still empty and the logs are read here from
    // the home of this result.
    EXPECT_EQ(count_lines_with(read_logs(r.home).info, "task_id:0, res:"), 1);
}

// The name lines of a run, for local files and for URLs, as the task
// service's operators read them in info.log.
TEST(DiffzopRun, NameLinesForLocalFilesAndUrls) {
    {
        DiffzopRunner run;
        fs::create_directories(run.work / "store" / "fw");
        write_file(run.work / "store/fw/k7-lamp_ctrl_QIO_2.1.3.bin", Bytes(100, 1));
        write_file(run.work / "dst.bin", Bytes(100, 2));
        run.go({"store/fw/k7-lamp_ctrl_QIO_2.1.3.bin", "dst.bin", "out.bin", "0"});
        const std::string& info = run.logs.info;
        EXPECT_NE(info.find("\r\nsrc_path:store/fw/k7-lamp_ctrl_QIO_2.1.3.bin, \r\ndst_path:dst.bin"), std::string::npos)
            << info;
        EXPECT_NE(info.find("src_names:['store', 'fw', 'k7-lamp_ctrl_QIO_2.1.3.bin'], \r\n"
                            "***src_name:k7-lamp_ctrl_QIO_2.1.3.bin***"),
                  std::string::npos);
        EXPECT_NE(info.find("dst_names:['dst.bin'], \r\n***dst_name:dst.bin***"), std::string::npos);
        // The base name is split at each underscore. The k7- prefix is absent from the resulting
        // name, and so are the last two parts, QIO and the version.
        EXPECT_NE(info.find("src_file_names:['k7-lamp', 'ctrl', 'QIO', '2.1.3.bin'], \r\n***src_file_name:lamp_ctrl***"),
                  std::string::npos);
        // With no underscore there is a single part and the resulting name is empty.
        EXPECT_NE(info.find("dst_file_names:['dst.bin'], \r\n***dst_file_name:***"), std::string::npos);
        // The version is the last part without its .bin ending, so dst.bin gives "dst" although
        // that is no version number.
        EXPECT_NE(info.find("\r\n***src_ver:2.1.3***, \r\n***dst_ver:dst***"), std::string::npos);
        EXPECT_NE(info.find("\r\n***task_id=0,local file, src_name:tmp_run_dir/k7-lamp_ctrl_QIO_2.1.3.bin, "
                            "dst_name:tmp_run_dir/dst.bin, src_file_name:lamp_ctrl, dst_file_name:, src_ver:2.1.3, "
                            "dst_ver:dst***"),
                  std::string::npos);
    }
    {
        // Task id 1: the downloads would land in the working folder (PATCH has
        // no "/"); nothing listens on port 1 of the loopback, so the fetch fails.
        DiffzopRunner run;
        run.go({"http://127.0.0.1:1/store/fw/k7-lamp_ctrl_QIO_2.1.3.bin", "http://127.0.0.1:1/fw/lamp_ctrl_1.0.11.bin",
                "p.bin", "1"});
        const std::string& info = run.logs.info;
        // The URL is split at every slash, so the two slashes after "http:" leave an empty element
        // between them.
        EXPECT_NE(info.find("src_names:['http:', '', '127.0.0.1:1', 'store', 'fw', 'k7-lamp_ctrl_QIO_2.1.3.bin'], "
                            "\r\n***src_name:k7-lamp_ctrl_QIO_2.1.3.bin***"),
                  std::string::npos)
            << info;
        // Three parts lose their last two as well, which leaves "lamp" and drops "ctrl", although
        // this name has no QIO in it.
        EXPECT_NE(info.find("dst_file_names:['lamp', 'ctrl', '1.0.11.bin'], \r\n***dst_file_name:lamp***"),
                  std::string::npos);
        EXPECT_NE(info.find("\r\n***tmp_run_dir:***"), std::string::npos);
        // The downloads go under their base names into the run's own folder
        // beside PATCH.
        EXPECT_TRUE(std::regex_search(
            info, std::regex(R"(\r\n\*\*\*task_id=0,url file, src_name:\.diffzop-dl-\w{6}/k7-lamp_ctrl_QIO_2\.1\.3\.bin, )"
                             R"(dst_name:\.diffzop-dl-\w{6}/lamp_ctrl_1\.0\.11\.bin, src_file_name:lamp_ctrl, )"
                             R"(dst_file_name:lamp, src_ver:2\.1\.3, dst_ver:1\.0\.11\*\*\*)")))
            << info;
        // A failed download is an answered result with its own code, not an UNKNOWN_ERR from the
        // catch-all.
        EXPECT_EQ(run.closing(), (std::pair<std::string, std::string>{"1", "REQUEST_BIN_ERR"}));
    }
    {
        DiffzopRunner run;
        fs::create_directories(run.work / "a" / "b");
        // PATCH now has folders in front of its name. The folder part, a/b/, must be found by the
        // split and used as the prefix of the download folder.
        run.go({"http://127.0.0.1:1/x_1.0.bin", "http://127.0.0.1:1/y.bin", "a/b/p.bin", "1"});
        EXPECT_NE(run.logs.info.find("tmp_run_dirs:['a', 'b', 'p.bin'], \r\n***tmp_run_dir:a/b/***"), std::string::npos)
            << run.logs.info;
        EXPECT_TRUE(std::regex_search(run.logs.info,
                                      std::regex(R"(src_name:a/b/\.diffzop-dl-\w{6}/x_1\.0\.bin, dst_name:a/b/\.diffzop-dl-\w{6}/y\.bin)")))
            << run.logs.info;
        // Gone again at the end: the folder holds the empty PATCH alone.
        std::vector<std::string> left;
        // The iterator also lists names that begin with a dot, so a download folder left behind
        // would show up here.
        for (const auto& e : fs::directory_iterator(run.work / "a" / "b")) left.push_back(e.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{"p.bin"});
    }
}

TEST(DiffzopCli, DoubleDashEndsTheOptions) {
    DiffzopRunner run;
    write_mismatched_pair(run);
    // The source gets a name that begins like the -v option, so it can only be taken as a file if
    // the double dash works.
    fs::rename(run.work / "src.bin", run.work / "-v.bin");
    // Relative names are needed here: path() would put the folder in front and hide the leading
    // dash. The task id -3 also stands after the double dash and is read as a positional.
    run.go({"--", "-v.bin", "dst.bin", "out.bin", "-3"});
    EXPECT_EQ(run.r.exit_status, 0) << run.r.err;
    EXPECT_EQ(run.closing().first, "-3") << run.logs.info;
    EXPECT_NE(run.logs.info.find("src_data_len:200, dst_data_len:200, src_path:-v.bin, dst_path:dst.bin"),
              std::string::npos)
        << run.logs.info;
}

TEST(DiffzopRun, SignalWhileTheLoggerStartsEndsThroughTheClosingSteps) {
    DiffzopRunner run;
    write_mismatched_pair(run);
    TempDir home;
    // The folder has to exist before the run so that the test can create and hold the lock file
    // first.
    fs::create_directories(home / "logs");
    // The logger's start waits for this lock; the test holds it until well
    // after the signal.
    int fd = ::open((home / "logs" / ".rotate.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // The lock lasts as long as a descriptor of this open file exists. Close-on-exec matters for
    // that reason: a copy inherited by diffzop would keep the lock held after the thread closes
    // fd.
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    // go() returns only when the program has ended, so another thread must free the lock;
    // otherwise diffzop would wait until the timeout.
    std::thread release([fd] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        ::close(fd);
    });
    RunOptions o;
    o.home = home.path();
    // 300 ms falls well inside the roughly 1000 ms for which the lock is held, so the signal meets
    // a logger that is still waiting.
    o.signal_after = std::chrono::milliseconds(300);
    o.timeout = std::chrono::seconds(20);
    run.go({run.path("src.bin"), run.path("dst.bin"), run.path("out.bin"), "0"}, o);
    // The thread must be joined before it goes out of scope, or its destructor ends the whole test
    // program.
    release.join();
    EXPECT_TRUE(run.r.signal_sent);
    EXPECT_EQ(run.r.term_signal, 0);
    EXPECT_EQ(run.r.exit_status, 0);
    EXPECT_EQ(count_lines_with(run.logs.error, "task_id:0, SyntaxError,traceback:"), 1) << run.logs.error;
    EXPECT_NE(run.logs.error.find("Interrupted"), std::string::npos);
    EXPECT_EQ(run.closing().first, "0") << run.logs.info;
    // The input sizes were never logged, which shows that the run stopped before the build and did
    // not simply carry on once the lock was free.
    EXPECT_EQ(count_lines_with(run.logs.info, "src_data_len:"), 0);
}

TEST(DiffzopRun, ControlCharactersOfPathsAreEscapedAndTheNameLinesKeepTheirBreaks) {
    DiffzopRunner run;
    write_mismatched_pair(run);
    // The name holds a line break followed by a complete record head, and then an escape sequence
    // that clears a terminal. Written unescaped, it would add a false ERROR record to the log.
    const std::string odd = "fw\r\n2030-01-01 00:00:00:000,  ERROR,  forged\x1b[2J_1.0.bin";
    // The expected form has backslash and letter in place of each control character; the rest of
    // the name is unchanged.
    const std::string shown = "fw\\r\\n2030-01-01 00:00:00:000,  ERROR,  forged\\x1b[2J_1.0.bin";
    fs::rename(run.work / "src.bin", run.work / odd);
    run.go({odd, "dst.bin", "out.bin", "0"});
    ASSERT_EQ(run.r.exit_status, 0);
    const std::string& info = run.logs.info;
    // The line breaks around the path belong to the record and stay real, while those inside the
    // name are escaped. Escaping the finished record as a whole would fail this check.
    EXPECT_NE(info.find("\r\nsrc_path:" + shown + ", \r\ndst_path:dst.bin"), std::string::npos) << info;
    EXPECT_NE(info.find("src_names:['" + shown + "'], \r\n***src_name:" + shown + "***"), std::string::npos);
    EXPECT_NE(info.find("src_data_len:200, dst_data_len:200, src_path:" + shown + ", dst_path:dst.bin"),
              std::string::npos);
    // The listing of the working folder on standard output shows it escaped too.
    EXPECT_NE(run.r.out.find("'" + shown + "'"), std::string::npos) << run.r.out;
    // The searches above prove that the escaped form is present; this loop proves that the raw one
    // is absent from the three logs and from standard output.
    for (const auto* text : {&run.logs.info, &run.logs.warn, &run.logs.error, &run.r.out}) {
        EXPECT_EQ(text->find("\n2030-01-01"), std::string::npos) << *text;
        EXPECT_EQ(text->find('\x1b'), std::string::npos);
    }
}
