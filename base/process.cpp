/*
 * Starts a child with posix_spawn, blocks in waitpid until it ends and reduces its wait status to
 * one number. A failed spawn comes back in the result, while errors of the calls around it are
 * thrown. The program folder comes from /proc/self/exe unless a process-wide override replaces it;
 * that override has no lock, so it must be set before other threads read it.
 */
#include "base/process.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/errors.hpp"
#include "base/interrupt.hpp"

extern char** environ;

namespace diffzop {
namespace {

std::string& folder_override() {
    static std::string folder;
    return folder;
}

// Exit code 3 gives 3; death by SIGTERM (15) gives 128 + 15 = 143, the same number as a plain exit
// with 143.
int decode_status(int wstatus) {
    if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
    return -1;
}

// Ties the destroy call to scope, so the throws and the early return in run_program release it
// too. A copy would destroy the same object twice.
struct FileActions {
    posix_spawn_file_actions_t fa;
    FileActions() {
        if (int e = posix_spawn_file_actions_init(&fa); e != 0)
            throw Error(e, "posix_spawn_file_actions_init");
    }
    ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
};

}  // namespace

ProcessResult run_program(const std::string& program, const std::vector<std::string>& args,
                          const std::string& workdir) {
    ProcessResult result;
    FileActions actions;
    if (!workdir.empty()) {
        if (int e = posix_spawn_file_actions_addchdir_np(&actions.fa, workdir.c_str()); e != 0)
            throw Error(e, "posix_spawn_file_actions_addchdir_np");
    }
    // The tool gets our standard streams and nothing else: no log files, no locks.
    if (int e = posix_spawn_file_actions_addclosefrom_np(&actions.fa, 3); e != 0)
        throw Error(e, "posix_spawn_file_actions_addclosefrom_np");
    std::vector<std::string> argv_store;
    argv_store.reserve(args.size() + 1);
    argv_store.push_back(program);
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers reach into argv_store, which must stay unchanged until the spawn.
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    // The error number is returned, not left in errno. The file actions run before the exec, so a
    // relative program path is resolved from workdir.
    int e = posix_spawn(&pid, program.c_str(), &actions.fa, nullptr, argv.data(), environ);
    if (e != 0) {
        result.error = "cannot start " + program + " in " + workdir + ": " + std::strerror(e);
        return result;
    }
    result.started = true;

    bool asked_to_end = false;
    int wstatus = 0;
    for (;;) {
        pid_t r = waitpid(pid, &wstatus, 0);
        if (r == pid) break;
        if (r < 0 && errno == EINTR) {
            // SIGTERM is sent once; the loop then goes on waiting, so the child is reaped before
            // check_interrupt can raise.
            if (interrupt_requested() && !asked_to_end) {
                kill(pid, SIGTERM);
                asked_to_end = true;
            }
            continue;
        }
        throw Error(errno, "waitpid for " + program);
    }
    result.status = decode_status(wstatus);
    check_interrupt();
    return result;
}

std::string program_folder() {
    if (!folder_override().empty()) return folder_override();
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) throw Error(ec, "cannot read /proc/self/exe");
    return exe.parent_path().string();
}

void set_program_folder(const std::string& folder) {
    // "/opt/x//" becomes "/opt/x", but a lone "/" stays, because an empty text means no override.
    std::string f = folder;
    while (f.size() > 1 && f.back() == '/') f.pop_back();
    folder_override() = f;
}

}  // namespace diffzop
