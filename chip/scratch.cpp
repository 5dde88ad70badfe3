/*
 * Gives each chip route a folder for the files it exchanges with its outside tool, and helpers to
 * read, test and delete them. A ScratchFolder holds an exclusive lock from construction to
 * destruction, so runs that share a folder take turns and can use fixed file names.
 */
#include "chip/scratch.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/file_io.hpp"
#include "base/interrupt.hpp"

namespace fs = std::filesystem;

namespace diffzop {

std::string scratch_root() {
    const char* env = std::getenv("DIFFZOP_SCRATCH_DIR");
    // An empty variable counts as unset. The path is made absolute next, so a later change of
    // working directory does not move it.
    std::string root = (env != nullptr && *env != '\0') ? env : DEFAULT_SCRATCH_ROOT;
    std::string abs = fs::absolute(root).lexically_normal().string();
    while (abs.size() > 1 && abs.back() == '/') abs.pop_back();
    return abs;
}

ScratchFolder::ScratchFolder(const std::string& sub) : path_(scratch_root() + "/" + sub) {
    std::error_code ec;
    fs::create_directories(path_, ec);
    if (ec) throw std::system_error(ec, "cannot create scratch folder " + path_);
    if (!fs::is_directory(path_, ec)) throw std::runtime_error("scratch folder " + path_ + " is not a folder");
    std::string lock_path = file(SCRATCH_LOCK_NAME);
    // Never through a link: a dangling one would create its target elsewhere.
    lock_fd_ = file_io::open_lock_file(lock_path).release();
    while (::flock(lock_fd_, LOCK_EX) != 0) {
        // Saved at once, because close may overwrite errno before the error is thrown.
        int e = errno;
        // A signal that is no request to stop just resumes the wait.
        if (e == EINTR && !interrupt_requested()) continue;
        ::close(lock_fd_);
        lock_fd_ = -1;
        check_interrupt();
        throw std::system_error(e, std::generic_category(), "cannot lock scratch folder " + path_);
    }
}

ScratchFolder::~ScratchFolder() {
    if (lock_fd_ >= 0) ::close(lock_fd_);  // closing the descriptor drops the lock
}

std::optional<Bytes> read_file_if_present(const std::string& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    return file_io::read_file(path);
}

bool file_exists(const std::string& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

void remove_if_present(const std::string& path) {
    // A missing file sets no error here, so only a real failure to delete throws.
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) throw std::system_error(ec, "cannot delete " + path);
}

}  // namespace diffzop
