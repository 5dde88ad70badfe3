/*
 * Ties an exclusive file lock and a temporary folder to the lifetime of an object: each
 * constructor acquires or throws, and each destructor gives back without reporting errors.
 */
#include "base/folders.hpp"

#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/errors.hpp"
#include "base/file_io.hpp"
#include "base/interrupt.hpp"

namespace diffzop {

LockedFolder::LockedFolder(const std::string& lock_path, const std::string& what, Wait wait)
    : fd_(file_io::open_lock_file(lock_path).release()) {
    while (::flock(fd_, LOCK_EX) != 0) {
        const int e = errno;
        // A constructor that throws gets no destructor call, so the descriptor is closed by hand
        // once the wait is given up.
        if (e == EINTR && (wait == Wait::through_interrupts || !interrupt_requested())) continue;
        ::close(fd_);
        fd_ = -1;
        // Raises Interrupted if a signal ended the wait; other flock failures reach the Error
        // below.
        check_interrupt();
        throw Error(e, "cannot lock " + what);
    }
}

LockedFolder::~LockedFolder() {
    if (fd_ >= 0) ::close(fd_);
}

TempFolder::TempFolder(const std::string& name_template, const std::string& what) : path_(name_template) {
    if (::mkdtemp(path_.data()) == nullptr)
        throw Error(errno, "cannot create " + what);
}

TempFolder::~TempFolder() {
    // remove_all takes links themselves, never what they point to.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace diffzop
