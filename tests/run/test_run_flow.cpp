/*
 * Exercises a run from its edges inward: names derived from the two input paths, the command line,
 * the report written for a failure, and the image route that fills PATCH. Names and arguments are
 * checked as plain values, while the image route works on real files in a temporary folder. Run
 * state and the pending interrupt are shared by the whole process, so tests that depend on them
 * being unset reset them with _init or request_interrupt(0).
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <sstream>

#include "archive/unpack.hpp"
#include "base/errors.hpp"
#include "base/file_io.hpp"
#include "base/interrupt.hpp"
#include "engine/units.hpp"
#include "run/cli.hpp"
#include "run/failure_report.hpp"
#include "run/globalvar.hpp"
#include "run/run_flow.hpp"
#include "run/run_keys.hpp"
#include "run/run_names.hpp"
#include "service/http.hpp"
#include "tests/support/e2e.hpp"
#include "tests/support/error_kind.hpp"
#include "tests/support/http_server.hpp"

using namespace diffzop;
using namespace diffzop::testing;

// The base name is split at "_": the last piece up to its first ".b" is the version, and the
// pieces before the last two, cut after their last "-", are the file name. For
// k7-lamp_ctrl_QIO_2.1.3.bin the pieces k7-lamp and ctrl remain, which gives lamp_ctrl, and
// 2.1.3.bin gives 2.1.3. Because the cut is at the first ".b", 2.1.3.beta.bin also gives 2.1.3.
TEST(NameDerivation, FileNameVersionAndLocalName) {
    struct Case {
        std::string path;
        std::vector<std::string> pieces;
        std::string base, file_name, ver;
    };
    const Case cases[] = {
        {"http://h:80/store/fw/k7-lamp_ctrl_QIO_2.1.3.bin",
         {"http:", "", "h:80", "store", "fw", "k7-lamp_ctrl_QIO_2.1.3.bin"},
         "k7-lamp_ctrl_QIO_2.1.3.bin", "lamp_ctrl", "2.1.3"},
        {"image.bin", {"image.bin"}, "image.bin", "", "image"},
        {"fw/k7-smart-lamp_ctrl_QIO_2.1.3.bin", {"fw", "k7-smart-lamp_ctrl_QIO_2.1.3.bin"},
         "k7-smart-lamp_ctrl_QIO_2.1.3.bin", "lamp_ctrl", "2.1.3"},
        {"lamp_QIO_2.1.3.beta.bin", {"lamp_QIO_2.1.3.beta.bin"}, "lamp_QIO_2.1.3.beta.bin", "lamp", "2.1.3"},
        {"lamp_1.0.bin", {"lamp_1.0.bin"}, "lamp_1.0.bin", "", "1.0"},    // two pieces: no file name
        {"http://h/fw/", {"http:", "", "h", "fw", ""}, "", "", ""},        // ends in "/": empty base name
        {"/a//b_c_fw.hex", {"", "a", "", "b_c_fw.hex"}, "b_c_fw.hex", "b", "fw.hex"},  // no ".b": whole piece
        {"x-y-_a_v1.b2.bin", {"x-y-_a_v1.b2.bin"}, "x-y-_a_v1.b2.bin", "", "v1"},     // name ends in "-"
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto n = derive_path_names(c.path);
        EXPECT_EQ(n.pieces, c.pieces);
        EXPECT_EQ(n.base, c.base);
        EXPECT_EQ(n.file_name, c.file_name);
        EXPECT_EQ(n.ver, c.ver);
    }
}

TEST(NameDerivation, RunFolderAndLocalNamesFollowTheTaskId) {
    // The folder is everything up to and including the last "/", so local names are made by plain
    // joining; a bare name gives an empty prefix, meaning the current directory.
    EXPECT_EQ(run_folder_of("a/b/p"), "a/b/");
    EXPECT_EQ(run_folder_of("/a/p"), "/a/");
    EXPECT_EQ(run_folder_of("p"), "");
    EXPECT_EQ(run_folder_of("/srv/tasks/5/"), "/srv/tasks/5/");

    const std::string src = "http://files/store/k7-lamp_ctrl_QIO_2.1.3.bin";
    const std::string dst = "http://files/store/k7-lamp_ctrl_QIO_2.1.4.bin";
    auto t5 = derive_run_names(src, dst, "/srv/tasks/5/out.bin", 5);
    EXPECT_EQ(t5.tmp_run_dir, "/srv/tasks/5/");
    EXPECT_EQ(t5.src_name, "/srv/tasks/5/k7-lamp_ctrl_QIO_2.1.3.bin");
    EXPECT_EQ(t5.dst_name, "/srv/tasks/5/k7-lamp_ctrl_QIO_2.1.4.bin");
    EXPECT_EQ(t5.dst_file_name, "lamp_ctrl");
    EXPECT_EQ(t5.dst_ver, "2.1.4");
    // Task id 0 ignores the folder of PATCH and uses the fixed relative folder tmp_run_dir/.
    auto t0 = derive_run_names(src, dst, "/srv/tasks/5/out.bin", 0);
    EXPECT_EQ(t0.src_name, "tmp_run_dir/k7-lamp_ctrl_QIO_2.1.3.bin");
    EXPECT_EQ(derive_run_names(src, dst, "out.bin", 1).src_name, "k7-lamp_ctrl_QIO_2.1.3.bin");
    // A URL ending in "/" has an empty base name, so the local name is just the folder.
    EXPECT_EQ(derive_run_names("http://h/fw/", dst, "/w/out.bin", 1).src_name, "/w/");

    // One file name per release folder: the target is downloaded apart, and
    // names and versions still come from the URLs.
    auto same = derive_run_names("http://h/v1/lamp_QIO_1.0.bin", "http://h/v2/lamp_QIO_1.0.bin", "/w/out.bin", 7);
    EXPECT_EQ(same.src_name, "/w/lamp_QIO_1.0.bin");
    // Only the target gets the dst_ prefix. Without it both downloads would share one path and the
    // second would overwrite the first.
    EXPECT_EQ(same.dst_name, "/w/dst_lamp_QIO_1.0.bin");
    EXPECT_EQ(same.dst_file_name, "lamp");
    EXPECT_EQ(same.dst_ver, "1.0");

    // With a download folder, the base names go into it.
    auto in_dir = derive_run_names(src, dst, "/srv/tasks/5/out.bin", 5, "/srv/tasks/5/.diffzop-dl-abc123/");
    EXPECT_EQ(in_dir.tmp_run_dir, "/srv/tasks/5/");
    EXPECT_EQ(in_dir.src_name, "/srv/tasks/5/.diffzop-dl-abc123/k7-lamp_ctrl_QIO_2.1.3.bin");
    // Task id 0 wins over a given download folder too.
    EXPECT_EQ(derive_run_names(src, dst, "/srv/tasks/5/out.bin", 0, "/x/").src_name, t0.src_name);

    // The stored names lie in a new folder of the run's own beside PATCH,
    // made apart for every run.
    TempDir work;
    const std::string patch = (work / "out.bin").string();
    // This call does more than derive: it creates the folder on disk, stores the names in the run
    // state and returns the folder with its closing "/", so dir can be joined directly below.
    const std::string dir = set_globalvar_fun(src, dst, patch, 5, "http://127.0.0.1:9449/task/process/update");
    // rfind with position 0 can only match at the start, so a result of 0 means "begins with".
    ASSERT_EQ(dir.rfind(work.path().string() + "/" + kDownloadFolderPrefix, 0), 0u) << dir;
    EXPECT_TRUE(fs::is_directory(dir));
    // Only the owner may enter the download folder (mode 0700).
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(globalvar::get_text(run_key::src_name), dir + "k7-lamp_ctrl_QIO_2.1.3.bin");
    EXPECT_EQ(globalvar::get_text(run_key::dst_name), dir + "k7-lamp_ctrl_QIO_2.1.4.bin");
    // A second call for the same parent must give another name, so two runs writing into one
    // folder do not share downloads.
    EXPECT_NE(make_download_folder(work.path().string() + "/"), dir);
    // A missing parent is an error and is not created.
    EXPECT_RAISES(make_download_folder((work / "missing").string() + "/"), ErrKind::os);
    EXPECT_EQ(globalvar::get_text(run_key::src_file_name), "lamp_ctrl");
    EXPECT_EQ(globalvar::get_text(run_key::src_ver), "2.1.3");
    EXPECT_EQ(globalvar::get_text(run_key::dst_ver), "2.1.4");
    EXPECT_EQ(globalvar::get_text(run_key::process_http_url), "http://127.0.0.1:9449/task/process/update");
}

TEST(CommandLine, TaskIdIsASignedDecimalWithBlanksAndLeadingZeros) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> value;
    };
    // Blanks are dropped at both ends only, so "1 2" fails. The last two rows pin the range:
    // 9223372036854775808 is one too many as a positive number but valid with a minus, so a parser
    // that reads the digits into a signed value and then negates would lose INT64_MIN.
    const Case cases[] = {{"7", 7},         {" 007 ", 7},     {"\t-0012\n", -12}, {"+3", 3},   {"0", 0},
                          {"-0", 0},        {"abc", {}},      {"1.5", {}},        {"", {}},    {"  ", {}},
                          {"1 2", {}},      {"0x10", {}},     {"-", {}},          {"7a", {}},
                          {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
                          {"9223372036854775808", {}},        {"-9223372036854775809", {}}};
    for (const auto& c : cases) EXPECT_EQ(parse_task_id(c.text), c.value) << "'" << c.text << "'";
}

TEST(CommandLine, OptionsAndPositionals) {
    auto parse = [](std::vector<const char*> args, std::string* out = nullptr, std::string* err = nullptr) {
        // The program is given as a full path, yet the usage and version lines checked below show
        // plain diffzop.
        args.insert(args.begin(), "/opt/bin/diffzop");
        std::ostringstream o, e;
        auto cl = parse_command_line(static_cast<int>(args.size()), args.data(), o, e);
        if (out) *out = o.str();
        if (err) *err = e.str();
        return cl;
    };
    std::string out, err;
    auto help = parse({"-h"}, &out);
    EXPECT_FALSE(help.proceed);
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_EQ(out.rfind("usage: diffzop [options] SRC DST PATCH\n", 0), 0u);
    EXPECT_NE(out.find("generate a BSDIFF4-format PATCH from SRC to DST and write it to PATCH"), std::string::npos);
    EXPECT_NE(out.find("-v, --verbose"), std::string::npos);
    // The version option ends parsing even after a positional and without the other arguments.
    auto version = parse({"a", "--version"}, &out);
    EXPECT_FALSE(version.proceed);
    EXPECT_EQ(version.exit_status, 0);
    EXPECT_EQ(out, std::string("diffzop ") + DIFFZOP_VERSION + "\n");

    // "-5" must stay positional because a task id may be negative; "-x" below is refused as an
    // unknown option.
    auto run = parse({"-v", "a", "b", "c", "-5"});
    EXPECT_TRUE(run.proceed);
    EXPECT_TRUE(run.verbose);
    EXPECT_EQ(run.positional, (std::vector<std::string>{"a", "b", "c", "-5"}));
    // The parser accepts five positionals, so a caller cannot rely on it to limit their number.
    EXPECT_EQ(parse({"a", "--verbose", "b", "c", "d", "e"}).positional.size(), 5u);

    // A bad option prints the usage to the error stream, not the output stream, and the text also
    // names the option.
    for (const char* bad : {"--bogus", "-x"}) {
        auto cl = parse({"a", bad, "b", "c", "0"}, nullptr, &err);
        EXPECT_FALSE(cl.proceed);
        EXPECT_NE(cl.exit_status, 0);
        EXPECT_EQ(err.rfind("usage: diffzop [options] SRC DST PATCH\n", 0), 0u) << err;
        EXPECT_NE(err.find(bad), std::string::npos) << err;
    }
}

TEST(CommandLine, DoubleDashEndsTheOptions) {
    struct Case {
        std::vector<const char*> args;
        std::vector<std::string> positional;
        bool verbose;
    };
    // The first "--" is consumed and does not appear among the positionals, even when nothing
    // follows it.
    const Case cases[] = {
        {{"--", "a", "b", "c", "0"}, {"a", "b", "c", "0"}, false},
        {{"-v", "a", "b", "--", "c", "0"}, {"a", "b", "c", "0"}, true},
        // After "--" everything is positional: options, a second "--", a "-x".
        {{"a", "--", "-v", "-x", "--"}, {"a", "-v", "-x", "--"}, false},
        {{"a", "b", "c", "0", "--"}, {"a", "b", "c", "0"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.positional.front());
        std::vector<const char*> argv = c.args;
        argv.insert(argv.begin(), "diffzop");
        std::ostringstream o, e;
        auto cl = parse_command_line(static_cast<int>(argv.size()), argv.data(), o, e);
        EXPECT_TRUE(cl.proceed) << e.str();
        EXPECT_EQ(cl.positional, c.positional);
        EXPECT_EQ(cl.verbose, c.verbose);
    }
    // "-h" after "--" is a file name, not the help.
    std::vector<const char*> argv{"diffzop", "--", "-h", "b", "c", "0"};
    std::ostringstream o, e;
    auto cl = parse_command_line(static_cast<int>(argv.size()), argv.data(), o, e);
    EXPECT_TRUE(cl.proceed);
    // Empty output shows that the help was not printed.
    EXPECT_EQ(o.str(), "");
}

TEST(FailureReport, NamesKindMessageAndNestedCauses) {
    std::exception_ptr p;
    try {
        try {
            throw FormatError("source image of 10 bytes is shorter than its 64-byte trailer");
        } catch (...) {
            // throw_with_nested picks up the exception being handled at that moment, so it has to
            // be called inside the catch block.
            std::throw_with_nested(std::runtime_error("reading the inputs failed"));
        }
    } catch (...) {
        p = std::current_exception();
    }
    auto report = failure_report(p, "start");
    auto inner = report.find("diffzop::FormatError: source image of 10 bytes");
    auto outer = report.find("reading the inputs failed");
    ASSERT_NE(inner, std::string::npos) << report;
    ASSERT_NE(outer, std::string::npos) << report;
    // The root cause is printed before the error that wraps it.
    EXPECT_LT(inner, outer);
    EXPECT_FALSE(is_connection_failure(p));

    try {
        try {
            throw ConnectionError("connect to 127.0.0.1:9449 refused");
        } catch (...) {
            std::throw_with_nested(std::runtime_error("progress post"));
        }
    } catch (...) {
        p = std::current_exception();
    }
    // The outermost exception here is a runtime_error; the connection failure is found by looking
    // through the nested causes.
    EXPECT_TRUE(is_connection_failure(p));
    EXPECT_TRUE(is_connection_failure(std::make_exception_ptr(ConnectionError("x"))));
    // An int is not a std::exception and has no message, so the check must cope with it and the
    // report can only name its type.
    EXPECT_FALSE(is_connection_failure(std::make_exception_ptr(42)));
    EXPECT_NE(failure_report(std::make_exception_ptr(42), "start").find("int"), std::string::npos);

    // A call that a signal broke fails in its own way; the report adds the interrupt.
    auto plain = std::make_exception_ptr(std::system_error(EINTR, std::generic_category(), "cannot open src.bin"));
    EXPECT_EQ(failure_report(plain, "start").find("diffzop::Interrupted"), std::string::npos);
    // The interrupt is a process-wide flag, set here without sending a signal. Both reports have
    // to be made while it is set.
    request_interrupt(SIGTERM);
    auto both = failure_report(plain, "start");
    auto interrupted = failure_report(std::make_exception_ptr(Interrupted("terminated by signal 15")), "start");
    // Clears the flag, otherwise reports in later tests would mention an interrupt too.
    request_interrupt(0);
    EXPECT_LT(both.find("cannot open src.bin"), both.find("diffzop::Interrupted: terminated by signal 15")) << both;
    // The failure is already the interrupt, so the pending flag must not add it a second time.
    EXPECT_EQ(count_lines_with(interrupted, "diffzop::Interrupted"), 1) << interrupted;
}

// A failure raised deep in a layer reaches the catch-all with its kind: the
// report names it as the task logs always have, and only a broken connection
// gives the "ConnectionError" line.
TEST(FailureReport, DeepFailuresReachTheCatchAllWithTheirKind) {
    // Empties the run state, so that the never_written key is certain to be missing.
    globalvar::_init();
    TempDir dir;
    RefusingPort refusing;
    engine::UnitGeometry no_units;
    no_units.buf_size = 0;
    no_units.block_size = 4096;
    struct Case {
        const char* layer;
        std::function<void()> fail;
        std::string shown;
        bool connection;
    };
    // The expected text starts with the full type name, namespaces included, even an unnamed one.
    // Renaming an exception class or moving it to another namespace therefore changes the report
    // and breaks its row.
    const Case cases[] = {
        {"base", [&] { file_io::read_file((dir.path() / "gone.bin").string()); },
         "std::system_error: cannot open " + (dir.path() / "gone.bin").string() + ": No such file or directory", false},
        {"base arithmetic", [] { (void)floor_div(1, 0, "block_size"); },
         "diffzop::DivisionByZero: division by zero: block_size is 0", false},
        {"engine", [&] { (void)engine::plan_units(100, no_units); }, "diffzop::engine::UnitGeometryError: write units",
         false},
        {"archive", [] { extract_archive(Bytes(100, 0x50), ArchiveKind::zip, "", ArchiveLimits{}); },
         "diffzop::(anonymous namespace)::NoZipDirectory: the zip's central directory cannot be read", false},
        {"service", [&] { (void)http_get(refusing.url("/a.bin"), HttpLimits{}); }, "diffzop::ConnectionError: ", true},
        {"run state", [] { (void)globalvar::get_text("never_written"); },
         "diffzop::globalvar::MissingKey: run state key never_written was never written", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layer);
        std::exception_ptr p;
        try {
            c.fail();
        } catch (...) {
            // The exception is kept so it can be inspected after the handler has ended; if fail()
            // returns normally, p stays null and the assertion below stops the test.
            p = std::current_exception();
        }
        ASSERT_TRUE(p) << "no failure";
        const std::string report = failure_report(p, "start");
        // The leading line break ties the text to the start of a report line, so a type name in
        // the middle of another message does not count. Report lines are separated by "\r\n".
        EXPECT_NE(report.find("\r\n" + c.shown), std::string::npos) << report;
        EXPECT_EQ(is_connection_failure(p), c.connection);
    }
}

TEST(ImageRoute, FailedBuildLeavesPatchPresentAndEmpty) {
    globalvar::_init();
    TempDir dir;
    // Only the target carries the trailer magic: no patch can be made.
    Bytes src(200, 0x11), dst(200, 0x22);
    const std::uint8_t vexa[] = {'v', 'e', 'x', 'a'};
    // The trailer is the last 64 bytes and opens with the magic, so in a 200-byte image the magic
    // goes to offset 136.
    std::copy(vexa, vexa + 4, dst.begin() + 200 - 64);
    std::fill(src.end() - 4, src.end(), 0);
    std::fill(dst.end() - 4, dst.end(), 0);
    write_file(dir / "src.bin", src);
    write_file(dir / "dst.bin", dst);
    // Old content makes the check meaningful: a failed run must empty PATCH, not leave a previous
    // patch that could be taken for its result.
    write_file(dir / "patch.bin", std::string_view("stale bytes of an earlier run"));
    RunRecord rec;
    auto res = main_bsdiffzop_auto_mode((dir / "src.bin").string(), (dir / "dst.bin").string(),
                                        (dir / "patch.bin").string(), 0, Settings::from_environment(), rec);
    EXPECT_NE(res.diff_code, ErrCode::OK);
    EXPECT_EQ(fs::file_size(dir / "patch.bin"), 0u);

    // An input under 64 bytes is refused after PATCH exists, and leaves it empty too.
    write_file(dir / "short.bin", Bytes(63, 0));
    // 63 bytes is one short of a trailer. patch2.bin does not exist beforehand, so this also shows
    // that the route creates PATCH before it judges the inputs.
    res = main_bsdiffzop_auto_mode((dir / "short.bin").string(), (dir / "dst.bin").string(),
                                   (dir / "patch2.bin").string(), 0, Settings::from_environment(), rec);
    EXPECT_EQ(res.diff_code, ErrCode::INVAL_PARAM_ERR);
    EXPECT_EQ(fs::file_size(dir / "patch2.bin"), 0u);
    EXPECT_RAISES(file_io::read_file((dir / "missing.bin").string()), ErrKind::os);
}

TEST(ImageRoute, PatchReplacesAPlainFileAndIsWrittenThroughALink) {
    globalvar::_init();
    TempDir dir;
    // Neither image has a trailer: the double-zone route always answers a patch.
    write_file(dir / "src.bin", Bytes(300, 0x11));
    write_file(dir / "dst.bin", Bytes(300, 0x22));
    write_file(dir / "patch.bin", std::string_view("stale bytes of an earlier run"));
    // Mode 0600 is set explicitly so the check at the end can tell whether the replaced file kept
    // its permissions.
    fs::permissions(dir / "patch.bin", fs::perms::owner_read | fs::perms::owner_write);
    write_file(dir / "real.bin", std::string_view("stale"));
    // The link target is relative and resolves against the folder of the link, so it points to
    // real.bin beside it.
    fs::create_symlink("real.bin", dir / "link.bin");

    for (const char* name : {"patch.bin", "link.bin"}) {
        RunRecord rec;
        auto res = main_bsdiffzop_auto_mode((dir / "src.bin").string(), (dir / "dst.bin").string(),
                                            (dir / name).string(), 0, Settings::from_environment(), rec);
        ASSERT_EQ(res.diff_code, ErrCode::OK) << name;
        ASSERT_TRUE(res.str_io);
        // For link.bin this read follows the link, so it compares the content of real.bin with the
        // returned patch.
        EXPECT_EQ(read_file_bytes(dir / name), *res.str_io) << name;
    }
    EXPECT_EQ(fs::status(dir / "patch.bin").permissions(), fs::perms::owner_read | fs::perms::owner_write);
    // The link itself must survive; replacing it by a plain file would leave real.bin stale.
    EXPECT_TRUE(fs::is_symlink(dir / "link.bin"));
    std::set<std::string> entries;
    for (const auto& e : fs::directory_iterator(dir.path())) entries.insert(e.path().filename().string());
    // The exact listing shows that no temporary file is left beside PATCH after either way of
    // writing.
    EXPECT_EQ(entries, (std::set<std::string>{"src.bin", "dst.bin", "patch.bin", "real.bin", "link.bin"}));
}
