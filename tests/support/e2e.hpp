// Running the built programs as a user would: a temporary folder, a child
// process with its own HOME, its exit status and output, and the log files it
// left behind.
#pragma once

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"

namespace diffzop::testing {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with all its
// contents when the object goes.
class TempDir {
public:
    explicit TempDir(std::string_view prefix = "diffzop-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return path_; }
    fs::path operator/(const fs::path& rel) const { return path_ / rel; }
    // Creates (and returns) a sub folder, parents included.
    fs::path mkdir(const fs::path& rel) const;

private:
    fs::path path_;
};

struct RunOptions {
    // Working folder of the child; empty: the caller's.
    fs::path cwd;
    // HOME of the child; empty: a temporary folder made for the run (see
    // RunResult::home). The caller's HOME is never handed on.
    fs::path home;
    // Extra "NAME=value" settings; they replace inherited ones of that name.
    std::vector<std::string> env;
    // Names removed from the child's environment (for instance "HOME").
    std::vector<std::string> unset_env;
    // Bytes written to the child's standard input, which is then closed.
    std::string stdin_data;
    // The child is killed (SIGKILL) when it runs longer.
    std::chrono::milliseconds timeout{30000};
    // When not empty: once the child's standard output holds this text, the
    // signal below is sent to it once.
    std::string signal_when_stdout_has;
    // When not negative: the signal is sent once this long after the start.
    std::chrono::milliseconds signal_after{-1};
    int signal = SIGINT;
};

struct RunResult {
    int exit_status = -1;  // 0..255 when the child exited, -1 otherwise
    int term_signal = 0;   // the signal that ended the child, 0 when it exited
    bool timed_out = false;
    bool signal_sent = false;
    std::string out;
    std::string err;
    fs::path home;  // the HOME the child ran with
    // Keeps the temporary HOME alive as long as the result.
    std::shared_ptr<TempDir> home_dir;
};

// Starts program (no shell, posix_spawn) with args (argv[1]...), waits for its
// end or the timeout and collects both output streams.
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const RunOptions& options = {});

// The three log files under home/logs; a missing file reads as empty text.
struct LogFiles {
    std::string info;
    std::string warn;
    std::string error;
};
LogFiles read_logs(const fs::path& home);

// Number of lines of text that contain needle.
int count_lines_with(std::string_view text, std::string_view needle);

Bytes read_file_bytes(const fs::path& p);
std::string read_file_text(const fs::path& p);
void write_file(const fs::path& p, const Bytes& data);
void write_file(const fs::path& p, std::string_view text);

}  // namespace diffzop::testing
