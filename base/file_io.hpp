// Whole-file reads and writes, and the descriptor owner under them. Every
// blocking call retries on EINTR unless SIGINT/SIGTERM has arrived, in which
// case it raises Interrupted. Failures are ErrKind::os naming the path.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace diffzop::file_io {

inline constexpr std::size_t kNoReadLimit = static_cast<std::size_t>(-1) - 1;

// Owns one file descriptor and closes it once; moves, never copies.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes quietly; for the paths where a close error cannot matter.
    void reset(int fd = -1) noexcept;
    // Closes and raises "cannot close <path>" when the close fails, which is
    // where a full disk may show up after buffered writes.
    void close(const std::string& path);

private:
    int fd_ = -1;
};

// open(2) with O_CLOEXEC added; a failure raises "<what> <path>: <reason>".
Fd open_fd(const std::string& path, int flags, mode_t mode = 0, std::string_view what = "cannot open");

// Everything from the descriptor's position to its end, but no more than
// max_bytes + 1 bytes: a pipe or a device may never end.
Bytes read_all(int fd, const std::string& path, std::size_t max_bytes = kNoReadLimit);
// All of data at the descriptor's position.
void write_all(int fd, ByteView data, const std::string& path);

// Opens without blocking, so a FIFO with no writer reads as empty instead of
// holding the run in open(2); a FIFO whose writer is there reads as a pipe.
Bytes read_file(const std::string& path, std::size_t max_bytes = kNoReadLimit);

// Opens a regular file without following a final symbolic link and without
// blocking (a FIFO is refused before it could block). flags take the access
// mode and O_CREAT, O_APPEND or O_EXCL as wanted. A link at path raises
// "<what> <path>: it is a symbolic link, which is never followed", anything
// else that is not a regular file "<what> <path>: it is not a regular file".
Fd open_regular_no_follow(const std::string& path, int flags, mode_t mode, std::string_view what);

// A lock file (for flock) at path, created when missing, never through a link.
Fd open_lock_file(const std::string& path);

// What a stat result names, for messages: "a regular file", "a folder",
// "a FIFO", "a device", ...
std::string kind_of_path(const struct stat& st);

// True when path names a regular file of one link owned by this user, or
// nothing: a path that write_file replaces by renaming a new file over it.
bool replaceable(const std::string& path);

// Writes the whole file. A replaceable path gets a new file beside it, renamed
// over it once complete, so a failed write never leaves a partial file under
// the name and an old file stays as it was; a new file gets new_mode less the
// umask, a replaced one keeps its mode. Any other path (a link, a device, a
// file of several links) is opened, emptied and written through as it is.
void write_file(const std::string& path, ByteView data, mode_t new_mode = 0666);

// Writes a new file beside path and renames it over path, whatever path names:
// a link or a file of several links is replaced, never written through. The
// new file gets new_mode less the umask. A failure leaves path as it was.
void replace_file(const std::string& path, ByteView data, mode_t new_mode = 0666);

// Writes a file a person named on the command line (a picture, a result file):
// whole or not at all, as write_file does, but an existing path that is not a
// regular file (a device, a FIFO, a folder, also behind a link) is refused
// before anything is written, with "<what> '<path>' is <kind>, not a regular
// file", so that /dev/null or a FIFO is never renamed over.
void write_output_file(const std::string& path, ByteView data, std::string_view what);

}  // namespace diffzop::file_io
