// The process runner that every end-to-end test stands on.
#include <gtest/gtest.h>

#include "tests/support/e2e.hpp"

using namespace diffzop::testing;

TEST(RunProgram, CollectsStatusStreamsEnvironmentAndFolder) {
    TempDir work;
    RunOptions o;
    o.cwd = work.path();
    o.env = {"DIFFZOP_PROBE=42"};
    o.stdin_data = "from stdin";
    // cat returns only when stdin ends, so the runner has to close that pipe after writing; the
    // bare echo adds the newline that stdin_data lacks.
    auto r = run_program("/bin/sh", {"-c", "cat; echo; echo $HOME $DIFFZOP_PROBE; pwd; echo oops >&2; exit 3"}, o);
    EXPECT_EQ(r.exit_status, 3);
    EXPECT_EQ(r.out, "from stdin\n" + r.home.string() + " 42\n" + work.path().string() + "\n");
    EXPECT_EQ(r.err, "oops\n");
    // getenv may return null, which a path cannot be built from, hence the empty fallback.
    EXPECT_NE(r.home, std::filesystem::path(std::getenv("HOME") ? std::getenv("HOME") : ""));
    EXPECT_TRUE(std::filesystem::is_directory(r.home));
}

TEST(RunProgram, TimeoutKillsAndSignalIsSentOnOutput) {
    RunOptions o;
    o.timeout = std::chrono::milliseconds(300);
    auto slow = run_program("/bin/sleep", {"10"}, o);
    EXPECT_TRUE(slow.timed_out);
    EXPECT_EQ(slow.term_signal, SIGKILL);

    RunOptions s;
    s.signal_when_stdout_has = "ready";
    s.signal = SIGTERM;
    // The trap is set before ready is printed, so the signal cannot arrive ahead of it. The shell
    // runs a trap only once its foreground command returns, so short sleeps keep that wait near
    // 0.05 s.
    auto r = run_program("/bin/sh", {"-c", "trap 'echo got; exit 7' TERM; echo ready; while :; do sleep 0.05; done"}, s);
    EXPECT_TRUE(r.signal_sent);
    EXPECT_EQ(r.exit_status, 7);
    EXPECT_EQ(r.out, "ready\ngot\n");
}

TEST(LogReader, MissingFilesReadEmpty) {
    TempDir home;
    write_file(home.mkdir("logs") / "warn.log", std::string_view("a x\nb\nc x\n"));
    auto l = read_logs(home.path());
    // Only warn.log was written, so info has no file behind it.
    EXPECT_EQ(l.info, "");
    EXPECT_EQ(count_lines_with(l.warn, "x"), 2);
}
