/*
 * Reads and writes whole files through POSIX descriptors, turning failed calls into errors that
 * name the path. Calls cut short by a signal go through one interrupt check and are then tried
 * again. A plain write picks between two ways: a temporary file renamed over the target, or
 * writing into the existing file when a rename would change more than its content. Openers that
 * must not follow links or block on a FIFO check the opened descriptor before handing it out.
 */
#include "base/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "base/errors.hpp"
#include "base/interrupt.hpp"

namespace diffzop::file_io {
namespace {

// The caller passes errno by value, so it is read before the string building here can change it.
[[noreturn]] void raise_errno(int e, std::string_view what, const std::string& path) {
    throw Error(e, std::string(what) + " " + path);
}

// Called after a call failed with EINTR: raises when a signal asked the run to
// stop, else the caller tries again.
void on_eintr() { check_interrupt(); }

std::atomic<unsigned> g_temp_counter{0};

// A name in the same folder as path, so that rename(2) replaces it in one step.
std::string temp_beside(const std::string& path) {
    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // Room for the suffix inside the 255-byte name limit.
    if (base.size() > 200) base.resize(200);
    // For "out/a.bin" in process 42 the first name is "out/.a.bin.tmp42.0". The process id keeps
    // concurrent programs apart, the counter keeps calls within one process apart.
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".tmp%ld.%u", static_cast<long>(::getpid()), g_temp_counter++);
    return dir + "." + base + suffix;
}

// A new file beside path, renamed over it once complete; keep_mode_of gives
// the mode to keep (a replaced file's), else new_mode less the umask applies.
void write_beside(const std::string& path, ByteView data, mode_t new_mode, const struct stat* keep_mode_of) {
    std::string temp;
    Fd fd;
    for (;;) {
        temp = temp_beside(path);
        const int raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, new_mode);
        if (raw >= 0) {
            fd.reset(raw);
            break;
        }
        // O_EXCL refuses a name already taken, perhaps a leftover; the next round draws a new
        // counter value, so no existing file is overwritten.
        if (errno == EEXIST) continue;
        if (errno == EINTR) {
            on_eintr();
            continue;
        }
        raise_errno(errno, "cannot open for writing", path);
    }
    try {
        // The mode given to open is cut by the umask, while fchmod sets the old permission bits
        // exactly, including setuid, setgid and sticky.
        if (keep_mode_of && ::fchmod(fd.get(), keep_mode_of->st_mode & 07777) != 0)
            raise_errno(errno, "cannot set the mode of", path);
        write_all(fd.get(), data, path);
        fd.close(path);
        // Last chance to stop: up to here the target is untouched, and after the rename the new
        // content is in place.
        check_interrupt();
        if (::rename(temp.c_str(), path.c_str()) != 0) raise_errno(errno, "cannot rename over", path);
    } catch (...) {
        fd.reset();
        ::unlink(temp.c_str());
        throw;
    }
}

void clear_nonblock(int fd, const std::string& path) {
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) raise_errno(errno, "cannot read", path);
}

}  // namespace

void Fd::reset(int fd) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

void Fd::close(const std::string& path) {
    const int fd = release();
    // Linux frees the descriptor even when close reports EINTR, so no retry.
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) raise_errno(errno, "cannot close", path);
}

Fd open_fd(const std::string& path, int flags, mode_t mode, std::string_view what) {
    for (;;) {
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
        if (fd >= 0) return Fd(fd);
        if (errno != EINTR) raise_errno(errno, what, path);
        on_eintr();
    }
}

// Returns at most max_bytes + 1 bytes, so a caller can tell a file over the limit by its size.
// With a limit of 10 and a 25-byte file, 11 bytes come back; a 10-byte file comes back as 10.
Bytes read_all(int fd, const std::string& path, std::size_t max_bytes) {
    Bytes data;
    struct stat st {};
    // The reported size only serves to reserve memory; the loop below reads until end of file or
    // limit, so a file that grows or shrinks meanwhile does no harm.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        data.reserve(std::min(static_cast<std::size_t>(st.st_size), max_bytes + 1));
    std::uint8_t buf[1 << 16];
    while (data.size() <= max_bytes) {
        const ssize_t got = ::read(fd, buf, std::min(sizeof buf, max_bytes + 1 - data.size()));
        if (got < 0) {
            if (errno != EINTR) raise_errno(errno, "cannot read", path);
            on_eintr();
            continue;
        }
        if (got == 0) return data;
        data.insert(data.end(), buf, buf + got);
    }
    return data;
}

void write_all(int fd, ByteView data, const std::string& path) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno != EINTR) raise_errno(errno, "cannot write", path);
            on_eintr();
            continue;
        }
        // A write that takes nothing would loop forever; treat it as a full disk.
        if (n == 0) raise_errno(ENOSPC, "cannot write", path);
        done += static_cast<std::size_t>(n);
    }
}

Bytes read_file(const std::string& path, std::size_t max_bytes) {
    check_interrupt();
    Fd fd = open_fd(path, O_RDONLY | O_NONBLOCK);
    // Reads block again: a pipe's writer may be slower than this reader.
    clear_nonblock(fd.get(), path);
    return read_all(fd.get(), path, max_bytes);
}

std::string kind_of_path(const struct stat& st) {
    if (S_ISREG(st.st_mode)) return "a regular file";
    if (S_ISDIR(st.st_mode)) return "a folder";
    if (S_ISFIFO(st.st_mode)) return "a FIFO";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
    if (S_ISSOCK(st.st_mode)) return "a socket";
    if (S_ISLNK(st.st_mode)) return "a symbolic link";
    return "not a regular file";
}

Fd open_regular_no_follow(const std::string& path, int flags, mode_t mode, std::string_view what) {
    int fd = -1;
    for (;;) {
        // O_NONBLOCK keeps the open from waiting for the other end of a FIFO, which would hang
        // before the type check is reached.
        fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
        if (fd >= 0) break;
        if (errno == EINTR) {
            on_eintr();
            continue;
        }
        // Saved because the lstat below may overwrite errno. ELOOP can also come from links in the
        // parent folders, so lstat confirms that the last component is the link.
        const int e = errno;
        struct stat st {};
        if (e == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            throw Error(e,
                        std::string(what) + " " + path + ": it is a symbolic link, which is never followed");
        // Opening a FIFO for writing without a reader fails so.
        if (e == ENXIO) throw Error(ErrKind::failed, std::string(what) + " " + path + ": it is not a regular file");
        raise_errno(e, what, path);
    }
    Fd owned(fd);
    struct stat st {};
    // fstat asks about the file actually opened, so swapping the path after the open cannot change
    // the answer.
    if (::fstat(fd, &st) != 0) raise_errno(errno, what, path);
    if (!S_ISREG(st.st_mode))
        throw Error(ErrKind::failed, std::string(what) + " " + path + ": it is " + kind_of_path(st) +
                    ", not a regular file");
    clear_nonblock(fd, path);
    return owned;
}

Fd open_lock_file(const std::string& path) {
    return open_regular_no_follow(path, O_RDWR | O_CREAT, 0644, "cannot open the lock file");
}

bool replaceable(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    // A rename puts a new file in place: it would replace a symbolic link itself, split off other
    // hard links and change the owner. Only a regular file with one link, owned by this user,
    // loses nothing that way. A missing path also counts as replaceable.
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid();
}

void write_file(const std::string& path, ByteView data, mode_t new_mode) {
    check_interrupt();
    struct stat old {};
    const bool exists = ::lstat(path.c_str(), &old) == 0;
    // Writing in place reaches a link's target or a device, and keeps the owner and the other hard
    // links.
    if (!replaceable(path)) {
        Fd fd = open_fd(path, O_WRONLY | O_CREAT | O_TRUNC, new_mode, "cannot open for writing");
        write_all(fd.get(), data, path);
        fd.close(path);
        return;
    }

    write_beside(path, data, new_mode, exists ? &old : nullptr);
}

void replace_file(const std::string& path, ByteView data, mode_t new_mode) {
    check_interrupt();
    // With no old mode passed, the result gets new_mode less the umask, and a symbolic link at
    // path is itself replaced.
    write_beside(path, data, new_mode, nullptr);
}

void write_output_file(const std::string& path, ByteView data, std::string_view what) {
    struct stat st {};
    // stat follows links, so a link to a regular file is accepted; a missing path passes too and
    // is created by write_file.
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        throw Error(ErrKind::failed, std::string(what) + " '" + path + "' is " + kind_of_path(st) +
                    ", not a regular file: name a file to write");
    }
    write_file(path, data);
}

}  // namespace diffzop::file_io
