/*
 * Writes records through Logger into a temporary folder and compares the exact text and names of
 * the files it leaves. Three of the tests give the logger a clock they can move, which makes
 * stamps, day changes and dated file names predictable. Records are queued, so each test closes
 * the logger before it reads a file. The last test stands apart and checks where the home folder
 * comes from with and without HOME.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "base/log.hpp"
#include "tests/support/e2e.hpp"

using namespace diffzop;
using namespace diffzop::testing;
using Clock = std::chrono::system_clock;

namespace {

// Builds a clock point from local calendar fields. tm counts years from 1900 and months from 0, so
// 2024 and 3 are stored as 124 and 2. The milliseconds are added at the end because tm has no
// field for them.
Clock::time_point local(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // A negative value lets mktime work out whether daylight saving applies on that day, so the
    // hour given stays the hour on the local clock.
    tm.tm_isdst = -1;
    return Clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(ms);
}

// Sets the access time (ts[0]) and the modification time (ts[1]) to the same whole second. A
// failed ASSERT leaves this helper only; the calling test goes on.
void set_mtime(const fs::path& p, Clock::time_point t) {
    timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = Clock::to_time_t(t);
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

struct FakeClock {
    // Shared with the function that fn returns, so assigning through now moves the time of a
    // logger that is already running.
    std::shared_ptr<Clock::time_point> now = std::make_shared<Clock::time_point>();
    LogClock fn() const {
        return [n = now] { return *n; };
    }
};

// Sorted because a directory is listed in no fixed order; names that begin with a dot are left
// out.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string()[0] != '.') out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(LogFiles, EachLevelLandsInExactlyItsFileInTheLineForm) {
    TempDir home;
    FakeClock clock;
    *clock.now = local(2024, 3, 1, 9, 15, 2, 47);
    {
        Logger log(LogOptions{home / "logs", clock.fn(), false});
        ASSERT_TRUE(log.has_files());
        log.error("make patch err...res:{}", 5);
        log.warning("extend_len err...");
        // An empty PyMap prints as {}, the same two characters as a placeholder, and has to stay
        // in the text as it is.
        log.info("task_id:{}, res:{}, myRequestDiffRst:{}, payload:{}", 0, "OK", "RequestDiffRst@0x1", PyMap{});
        // Line breaks in the text are kept, so this one record covers three lines of the file and
        // only the first carries the stamp.
        log.info("\r\nsrc_path:{}, \r\ndst_path:{}", "a", "b");
        // With no arguments to fill in, the braces are plain text.
        log.info("kept {} braces");
        log.close();
    }
    auto l = read_logs(home.path());
    EXPECT_EQ(l.error, "2024-03-01 09:15:02:047,  ERROR,  make patch err...res:5\n");
    EXPECT_EQ(l.warn, "2024-03-01 09:15:02:047,  WARNING,  extend_len err...\n");
    EXPECT_EQ(l.info,
              "2024-03-01 09:15:02:047,  INFO,  task_id:0, res:OK, myRequestDiffRst:RequestDiffRst@0x1, payload:{}\n"
              "2024-03-01 09:15:02:047,  INFO,  \r\nsrc_path:a, \r\ndst_path:b\n"
              "2024-03-01 09:15:02:047,  INFO,  kept {} braces\n");
}

TEST(LogFiles, RecordsAfterMidnightStartANewFileAndTheOldDayIsSetAside) {
    TempDir home;
    auto dir = home / "logs";
    FakeClock clock;
    *clock.now = local(2024, 3, 1, 23, 59, 59, 900);
    Logger log(LogOptions{dir, clock.fn(), false});
    log.info("before midnight");
    log.warning("late warning");
    *clock.now = local(2024, 3, 2, 0, 0, 0, 5);
    // Only 105 ms after the first records, but on the next day. This record moves the old info.log
    // to a name with the day of its content before it is written itself.
    log.info("after midnight");
    log.close();

    EXPECT_EQ(read_file_text(dir / "info.log"), "2024-03-02 00:00:00:005,  INFO,  after midnight\n");
    EXPECT_EQ(read_file_text(dir / "info.log.2024-03-01"), "2024-03-01 23:59:59:900,  INFO,  before midnight\n");
    // A file without records of the new day is left for the day it belongs to.
    EXPECT_EQ(read_file_text(dir / "warn.log"), "2024-03-01 23:59:59:900,  WARNING,  late warning\n");
    // There is an error.log although no error was logged, and no dated warn.log because no warning
    // came after midnight.
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"error.log", "info.log", "info.log.2024-03-01", "warn.log"}));
}

TEST(LogFiles, StartUpSetsAsideAFileOfAnEarlierDayAndKeepsSevenFiles) {
    TempDir home;
    auto dir = home.mkdir("logs");
    // These nine files and the one to be made from info.log are ten dated files. The six latest
    // stay (5 to 9 February and the 29th), which makes seven with the live info.log.
    for (int d = 1; d <= 9; ++d) write_file(dir / ("info.log.2024-02-0" + std::to_string(d)), std::string_view("old\n"));
    write_file(dir / "info.log", std::string_view("yesterday\n"));
    // The content holds no date, so the modification time decides the day: 29 February is set
    // aside under that date, while warn.log, changed at 01:00 on the clock's own day, is appended
    // to.
    set_mtime(dir / "info.log", local(2024, 2, 29, 18, 0, 0));
    write_file(dir / "warn.log", std::string_view("today\n"));
    set_mtime(dir / "warn.log", local(2024, 3, 1, 1, 0, 0));

    FakeClock clock;
    *clock.now = local(2024, 3, 1, 8, 0, 0);
    Logger log(LogOptions{dir, clock.fn(), false});
    log.info("new");
    log.warning("more");
    log.close();

    EXPECT_EQ(read_file_text(dir / "info.log.2024-02-29"), "yesterday\n");
    EXPECT_EQ(read_file_text(dir / "info.log"), "2024-03-01 08:00:00:000,  INFO,  new\n");
    EXPECT_EQ(read_file_text(dir / "warn.log"), "today\n2024-03-01 08:00:00:000,  WARNING,  more\n");
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"error.log", "info.log", "info.log.2024-02-05",
                                                       "info.log.2024-02-06", "info.log.2024-02-07",
                                                       "info.log.2024-02-08", "info.log.2024-02-09",
                                                       "info.log.2024-02-29", "warn.log"}));
}

TEST(LogFiles, UnwritableFolderLeavesConsoleOnlyAndOneWarning) {
    TempDir home;
    // A plain file in the folder's place makes both creating the folder and opening files in it
    // fail, whatever rights the test runs with.
    write_file(home / "logs", std::string_view("a file where the folder should be"));
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    {
        Logger log(LogOptions{home / "logs", {}, true});
        EXPECT_FALSE(log.has_files());
        log.info("still {}", "logged");
        log.error("and this");
        log.close();
    }
    auto out = ::testing::internal::GetCapturedStdout();
    auto err = ::testing::internal::GetCapturedStderr();
    // Two records are logged, but the trouble with the folder is reported once.
    EXPECT_EQ(count_lines_with(err, "warning"), 1) << err;
    EXPECT_EQ(count_lines_with(out, ",  INFO,  still logged"), 1) << out;
    EXPECT_EQ(count_lines_with(out, ",  ERROR,  and this"), 1) << out;
}

TEST(LogFiles, MissingFolderIsCreatedAndEveryQueuedRecordIsWrittenOnClose) {
    TempDir home;
    auto dir = home / "deep" / "logs";
    Logger log(LogOptions{dir, {}, false});
    for (int i = 0; i < 20000; ++i) log.info("record {}", i);
    log.close();
    // A second close has to be harmless: the counts below would show records lost or written
    // twice.
    log.close();
    auto info = read_file_text(dir / "info.log");
    EXPECT_EQ(count_lines_with(info, "INFO,  record "), 20000);
    EXPECT_EQ(count_lines_with(info, "record 19999"), 1);
    log.info("after close goes nowhere but the console");
}

TEST(LogFiles, HomeFolderFallsBackToTheAccount) {
    // Copied into a string because the pointer from getenv may not outlive the setenv and unsetenv
    // calls below.
    std::string saved = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", "/some/where", 1);
    EXPECT_EQ(home_folder(Settings::from_environment()), fs::path("/some/where"));
    ::unsetenv("HOME");
    auto fallback = home_folder(Settings::from_environment());
    // Put back before the ASSERT below, which could end the test early and leave later tests
    // without HOME.
    if (!saved.empty()) ::setenv("HOME", saved.c_str(), 1);
    passwd* pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(fallback, fs::path(pw->pw_dir));
}
