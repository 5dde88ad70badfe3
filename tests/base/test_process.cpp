/*
 * Starts real programs and checks what reaches the child, how its end is reported and how an
 * interrupt stops it. Problems to start come back in the result, whereas an interrupt is raised as
 * an exception. Child output is read from files that the child writes itself. The program folder
 * and the pending interrupt are process-wide, so the tests that change them reset them.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/errors.hpp"
#include "base/interrupt.hpp"
#include "base/process.hpp"
#include "tests/support/e2e.hpp"

using namespace diffzop;
namespace fs = std::filesystem;

TEST(RunProgram, ArgumentsAndWorkingFolderReachTheChildUnchanged) {
    diffzop::testing::TempDir tmp{"diffzop-proc"};
    fs::path work = tmp.mkdir("tool dir");
    fs::path out = tmp / "out.txt";
    fs::path before = fs::current_path();
    // Texts a shell would act on arrive as plain arguments.
    std::vector<std::string> args = {"-c", "pwd > \"$0\"; printf '%s\\n' \"$@\" >> \"$0\"; exit 3", out.string(),
                                     "a b", "$(touch hacked)", "*", "'q'"};
    // After -c and the script, sh takes the next argument as $0. The output path thus becomes $0,
    // and the four texts after it form "$@", printed one to a line.
    ProcessResult r = run_program("/bin/sh", args, work.string());
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(fs::current_path(), before);
    // The child runs in this folder, so an expanded $(touch hacked) would have left its file here.
    EXPECT_FALSE(fs::exists(work / "hacked"));
    EXPECT_EQ(diffzop::testing::read_file_text(out), work.string() + "\na b\n$(touch hacked)\n*\n'q'\n");
}

TEST(RunProgram, ProblemsToStartAreReportedNotThrown) {
    diffzop::testing::TempDir tmp{"diffzop-proc"};
    ProcessResult missing = run_program((tmp / "nope").string(), {}, tmp.path().string());
    EXPECT_FALSE(missing.started);
    // The error text has to name the program that could not be started.
    EXPECT_NE(missing.error.find("nope"), std::string::npos);
    ProcessResult bad_dir = run_program("/bin/true", {}, (tmp / "no-such-dir").string());
    EXPECT_FALSE(bad_dir.started);
    // No lookup in PATH.
    EXPECT_FALSE(run_program("true", {}, tmp.path().string()).started);
}

TEST(RunProgram, ChildGetsOnlyTheStandardStreams) {
    diffzop::testing::TempDir tmp{"diffzop-proc"};
    fs::path out = tmp / "fds.txt";
    // An open descriptor of ours that is not close-on-exec.
    int fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    // dup2 clears close-on-exec on the copy, so 57 would be inherited unless the child's
    // descriptors are closed. A fixed high number is easy to find in the listing.
    ASSERT_EQ(::dup2(fd, 57), 57);
    ::close(fd);
    ProcessResult r = run_program("/bin/sh", {"-c", "ls /proc/self/fd > \"$0\"", out.string()}, "");
    ::close(57);
    ASSERT_TRUE(r.started);
    std::istringstream in(diffzop::testing::read_file_text(out));
    for (std::string line; std::getline(in, line);) EXPECT_NE(line, "57");
}

TEST(RunProgram, SignalledChildAndProgramFolder) {
    ProcessResult r = run_program("/bin/sh", {"-c", "kill -9 $$"}, "");
    ASSERT_TRUE(r.started);
    // A death by signal is reported in the shell's manner as 128 plus the signal number, here 137.
    EXPECT_EQ(r.status, 128 + 9);

    fs::path self = fs::read_symlink("/proc/self/exe");
    // Without a setting, the folder of the running executable is used. An explicit folder takes
    // its place and loses its trailing slash.
    EXPECT_EQ(program_folder(), self.parent_path().string());
    set_program_folder("/opt/diffzop/");
    EXPECT_EQ(program_folder(), "/opt/diffzop");
    set_program_folder("");
    EXPECT_EQ(program_folder(), self.parent_path().string());
}

TEST(RunProgram, InterruptEndsTheChildAndRaises) {
    install_interrupt_handlers();
    // Taken here, because inside the new thread pthread_self() would name that thread. The signal
    // is aimed at the thread that waits for the child, and the delay gives the child time to
    // start.
    pthread_t waiter = pthread_self();
    std::thread signaller([waiter] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pthread_kill(waiter, SIGINT);
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(run_program("/bin/sleep", {"20"}, ""), Interrupted);
    // A thread must be joined before its object is destroyed, or the program terminates. The
    // pending interrupt is cleared next, so that later tests do not see it.
    signaller.join();
    request_interrupt(0);
    // The child was asked to end, not waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}
