// Scratch folders of the vendor-tool routes: where they are, the lock that
// keeps two runs of one route apart, and the file operations on them.
#pragma once

#include <optional>
#include <string>

#include "base/bytes.hpp"

namespace diffzop {

inline constexpr const char* DEFAULT_SCRATCH_ROOT = "/home/docker/logs/diff/dev_proc";
inline constexpr const char* SCRATCH_LOCK_NAME = ".diffzop.lock";

// DIFFZOP_SCRATCH_DIR when set and not empty, else the default root; always
// absolute, since the tools run in another working folder.
std::string scratch_root();

// A route's scratch folder (root + "/" + sub), created with its parents, held
// under an exclusive lock from construction to destruction so that a second
// run of the same route waits instead of overwriting this run's files.
class ScratchFolder {
public:
    explicit ScratchFolder(const std::string& sub);
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
    int lock_fd_ = -1;
};

// Errors name the path; nothing here goes through a shell.
// No value when the file does not exist.
std::optional<Bytes> read_file_if_present(const std::string& path);
bool file_exists(const std::string& path);
void remove_if_present(const std::string& path);

}  // namespace diffzop
