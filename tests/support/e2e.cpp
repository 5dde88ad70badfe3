/*
 * Starts a program as a child process, feeds its standard input and gathers its output, and
 * supplies the temporary folders and file helpers that go with such a run. run_program builds the
 * child's environment, gives it one pipe per standard stream, then loops over poll until both
 * output pipes end or the deadline passes. Only after that loop is the child reaped and its status
 * split into exit code or signal. The helper fail builds its exception from errno, so errno must
 * still hold the cause when it is called.
 */
#include "tests/support/e2e.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "base/file_io.hpp"

extern char** environ;

namespace diffzop::testing {

namespace {

[[noreturn]] void fail(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

void set_nonblock(int fd) {
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) fail("fcntl");
}

// Closes the pipe ends it holds, whatever path leaves the run.
struct Pipes {
    // The first index is the child's descriptor (0, 1, 2), the second the pipe end: 0 reads, 1
    // writes. -1 marks an end that is not open.
    int fd[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
    ~Pipes() {
        for (auto& p : fd)
            for (int f : p)
                if (f >= 0) ::close(f);
    }
    // Sets the slot to -1, so a second call does nothing and the destructor does not close a
    // number that may since belong to another file.
    void close(int i, int end) {
        if (fd[i][end] >= 0) ::close(fd[i][end]);
        fd[i][end] = -1;
    }
};

// Later steps win: inherited variables, then HOME, then o.env, then the removals. A name in both
// env and unset_env is therefore absent. The map leaves one entry per name.
std::vector<std::string> child_environment(const RunOptions& o, const fs::path& home) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq == std::string::npos) continue;
        vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    vars["HOME"] = home.string();
    for (const auto& kv : o.env) {
        auto eq = kv.find('=');
        if (eq == std::string::npos) throw std::invalid_argument("environment setting without '=': " + kv);
        vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& name : o.unset_env) vars.erase(name);
    std::vector<std::string> out;
    for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
    return out;
}

}  // namespace

TempDir::TempDir(std::string_view prefix) {
    std::string templ = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (!::mkdtemp(templ.data())) fail("mkdtemp " + templ);
    path_ = templ;
}

TempDir::~TempDir() {
    std::error_code ec;
    // A test may have left a folder without write permission behind.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Rights are added before increment steps into the folder. Links are left out because
        // permissions would follow them and change the target.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

fs::path TempDir::mkdir(const fs::path& rel) const {
    fs::path p = path_ / rel;
    fs::create_directories(p);
    return p;
}

RunResult run_program(const std::string& program, const std::vector<std::string>& args, const RunOptions& o) {
    RunResult r;
    if (o.home.empty()) {
        r.home_dir = std::make_shared<TempDir>("diffzop-home");
        r.home = r.home_dir->path();
    } else {
        r.home = o.home;
    }

    Pipes pipes;
    for (auto& p : pipes.fd)
        if (::pipe2(p, O_CLOEXEC) != 0) fail("pipe2");

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipes.fd[0][0], 0);
    posix_spawn_file_actions_adddup2(&fa, pipes.fd[1][1], 1);
    posix_spawn_file_actions_adddup2(&fa, pipes.fd[2][1], 2);
    // Nothing else of the test process (server sockets, files) reaches the child.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    // File actions run before the exec, so a relative program path is looked up from cwd.
    if (!o.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.cwd.c_str());

    // The child starts with default signal dispositions and an empty mask,
    // whatever the test program has set up.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // argv and envp hold pointers into argv_s and env_s, so those must be complete before data()
    // is taken and must live until posix_spawn returns.
    std::vector<std::string> argv_s{program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto env_s = child_environment(o, r.home);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        // posix_spawn returns its error code instead of setting errno, which fail reads.
        errno = rc;
        fail("posix_spawn " + program);
    }
    // The parent drops the child's ends. While it held a write end of stdout or stderr, read would
    // never report the end of that stream.
    pipes.close(0, 0);
    pipes.close(1, 1);
    pipes.close(2, 1);
    // Non-blocking ends let one loop serve three pipes: a child that fills stderr while the parent
    // writes stdin cannot lock both up.
    set_nonblock(pipes.fd[0][1]);
    set_nonblock(pipes.fd[1][0]);
    set_nonblock(pipes.fd[2][0]);

    std::size_t in_off = 0;
    // With nothing to send, closing at once gives the child end of file instead of a wait for
    // input.
    if (o.stdin_data.empty()) pipes.close(0, 1);
    auto deadline = std::chrono::steady_clock::now() + o.timeout;
    const auto started = std::chrono::steady_clock::now();
    auto last_signal = started;
    char buf[65536];
    while (pipes.fd[1][0] >= 0 || pipes.fd[2][0] >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            r.timed_out = true;
            ::kill(pid, SIGKILL);
            break;
        }
        // pf is packed without the closed pipes, and which maps each slot back to its stream. With
        // stdout closed and the other two open, which holds 2, 0.
        pollfd pf[3];
        nfds_t n = 0;
        int which[3];
        for (int i : {1, 2})
            if (pipes.fd[i][0] >= 0) {
                pf[n] = {pipes.fd[i][0], POLLIN, 0};
                which[n++] = i;
            }
        if (pipes.fd[0][1] >= 0) {
            pf[n] = {pipes.fd[0][1], POLLOUT, 0};
            which[n++] = 0;
        }
        // The wait is at most 100 ms, so signal_after and the resend below are checked even when
        // the child is silent: with 30000 ms left it waits 100, with 40 left it waits 40.
        int pr = ::poll(pf, n, static_cast<int>(std::min<long long>(left.count(), 100)));
        if (pr < 0 && errno != EINTR) fail("poll");
        for (nfds_t k = 0; pr > 0 && k < n; ++k) {
            // Any event counts, since a hang-up can arrive without POLLIN and read must then see
            // the end.
            if (!pf[k].revents) continue;
            int i = which[k];
            if (i == 0) {
                ssize_t w = ::write(pipes.fd[0][1], o.stdin_data.data() + in_off, o.stdin_data.size() - in_off);
                if (w > 0) in_off += static_cast<std::size_t>(w);
                if (w < 0 && errno != EAGAIN && errno != EINTR) in_off = o.stdin_data.size();
                if (in_off >= o.stdin_data.size()) pipes.close(0, 1);
                continue;
            }
            ssize_t got = ::read(pipes.fd[i][0], buf, sizeof buf);
            if (got > 0) {
                (i == 1 ? r.out : r.err).append(buf, static_cast<std::size_t>(got));
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                pipes.close(i, 0);
            }
        }
        // Searches all of stdout collected so far, so a text split across two reads is still
        // found.
        bool signal_due = (!o.signal_when_stdout_has.empty() && r.out.find(o.signal_when_stdout_has) != std::string::npos) ||
                          (o.signal_after.count() >= 0 && std::chrono::steady_clock::now() - started >= o.signal_after);
        // The child is not reaped until the loop is over, so pid cannot have passed to another
        // process even if the child has already ended.
        if (!r.signal_sent && signal_due) {
            ::kill(pid, o.signal);
            r.signal_sent = true;
            last_signal = std::chrono::steady_clock::now();
        } else if (r.signal_sent && std::chrono::steady_clock::now() - last_signal > std::chrono::milliseconds(250)) {
            // A signal that lands just before the child enters a blocking call
            // only sets its flag; sending again wakes the call.
            ::kill(pid, o.signal);
            last_signal = std::chrono::steady_clock::now();
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) fail("waitpid");
    }
    // Just one of the two applies; the other field keeps its default, -1 or 0.
    if (WIFEXITED(status)) r.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.term_signal = WTERMSIG(status);
    return r;
}

LogFiles read_logs(const fs::path& home) {
    LogFiles l;
    auto dir = home / "logs";
    std::error_code ec;
    if (fs::exists(dir / "info.log", ec)) l.info = read_file_text(dir / "info.log");
    if (fs::exists(dir / "warn.log", ec)) l.warn = read_file_text(dir / "warn.log");
    if (fs::exists(dir / "error.log", ec)) l.error = read_file_text(dir / "error.log");
    return l;
}

// A line with several hits counts once, and a last line without a newline counts too: the lines "a
// a", "b" and "a" give 2 for the needle "a".
int count_lines_with(std::string_view text, std::string_view needle) {
    int n = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        if (text.substr(start, end - start).find(needle) != std::string_view::npos) ++n;
        start = end + 1;
    }
    return n;
}

Bytes read_file_bytes(const fs::path& p) { return file_io::read_file(p.string()); }

std::string read_file_text(const fs::path& p) {
    const Bytes data = file_io::read_file(p.string());
    return std::string(data.begin(), data.end());
}

void write_file(const fs::path& p, const Bytes& data) { file_io::write_file(p.string(), data); }

void write_file(const fs::path& p, std::string_view text) {
    file_io::write_file(p.string(), ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace diffzop::testing
