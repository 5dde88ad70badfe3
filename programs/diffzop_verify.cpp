// diffzop-verify. The check runs in a child process and this one only waits
// for it: on SIGINT or SIGTERM it ends the check at once, whatever the check
// is doing (reading a large pair, decoding a patch, unpacking a package),
// removes the run's own temporary folder, which holds every temporary folder
// of the check, and exits with 128 + the signal (130, 143).
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "base/console.hpp"
#include "base/log.hpp"
#include "verify/verify.hpp"

namespace fs = std::filesystem;

namespace {

int check(int argc, char** argv) {
    // The readers below log as they do in a run; none of it belongs in the
    // run logs or on the checker's console.
    diffzop::LogOptions quiet;
    quiet.console = false;
    diffzop::logFactory::configure(quiet);
    int status = diffzop::verify::EXIT_BAD_INPUT;
    try {
        status = diffzop::verify::run(std::vector<std::string>(argv + 1, argv + argc),
                                      diffzop::Settings::from_environment(), diffzop::console::out(), std::cerr);
    } catch (const std::exception& e) {
        std::cerr << "diffzop-verify: error: " << e.what() << "\n";
    }
    diffzop::logFactory::shutdown();
    diffzop::console::out().flush();
    return status;
}

// Empty when no folder can be made; the check then uses the temporary folder itself.
std::string make_run_folder() {
    std::error_code ec;
    const fs::path tmp = fs::temp_directory_path(ec);
    if (ec) return {};
    std::string name = (tmp / "diffzop-verify-run-XXXXXX").string();
    return ::mkdtemp(name.data()) != nullptr ? name : std::string();
}

const char* signal_name(int sig) { return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "a signal"; }

// Waits for the check in child; SIGINT or SIGTERM ends it at once. The
// check's exit status, or 128 + the signal that ended it.
int wait_for_check(pid_t child, const sigset_t& waited) {
    int wstatus = 0;
    int stopped_by = 0;
    for (;;) {
        siginfo_t info{};
        const int sig = ::sigwaitinfo(&waited, &info);
        if (sig == SIGINT || sig == SIGTERM) {
            stopped_by = sig;
            ::kill(child, SIGKILL);
        } else if (sig < 0 && errno != EINTR) {
            // Cannot wait for signals: wait for the check alone.
            while (::waitpid(child, &wstatus, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        const pid_t done = ::waitpid(child, &wstatus, stopped_by ? 0 : WNOHANG);
        if (done == child || (done < 0 && errno == ECHILD)) break;
    }
    // Ended by a signal sent to the check itself counts the same.
    if (!stopped_by && WIFSIGNALED(wstatus) && (WTERMSIG(wstatus) == SIGINT || WTERMSIG(wstatus) == SIGTERM))
        stopped_by = WTERMSIG(wstatus);
    if (stopped_by) {
        std::cerr << "diffzop-verify: ended by " << signal_name(stopped_by) << " before the check was done\n";
        return 128 + stopped_by;
    }
    if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
    std::cerr << "diffzop-verify: error: the check ended by signal " << WTERMSIG(wstatus) << "\n";
    return 128 + WTERMSIG(wstatus);
}

}  // namespace

int main(int argc, char** argv) {
    // A reader that has gone (| head) ends no process: the writes fail quietly.
    ::signal(SIGPIPE, SIG_IGN);
    // Blocked before the fork, so that no signal falls between the fork and the wait.
    sigset_t waited, old_mask;
    sigemptyset(&waited);
    sigaddset(&waited, SIGINT);
    sigaddset(&waited, SIGTERM);
    sigaddset(&waited, SIGCHLD);
    sigprocmask(SIG_BLOCK, &waited, &old_mask);

    const std::string run_folder = make_run_folder();
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child == 0) {
        // A signal ends the check where it stands; this process's waiter cleans up.
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        sigprocmask(SIG_SETMASK, &old_mask, nullptr);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(diffzop::verify::EXIT_BAD_INPUT);
        if (!run_folder.empty()) ::setenv("TMPDIR", run_folder.c_str(), 1);
        std::exit(check(argc, argv));
    }

    int status = 0;
    if (child < 0) {
        // No process to spare: the check runs here, without the waiter.
        sigprocmask(SIG_SETMASK, &old_mask, nullptr);
        if (!run_folder.empty()) ::setenv("TMPDIR", run_folder.c_str(), 1);
        status = check(argc, argv);
    } else {
        status = wait_for_check(child, waited);
    }
    if (!run_folder.empty()) {
        std::error_code ec;
        fs::remove_all(run_folder, ec);
    }
    return status;
}
