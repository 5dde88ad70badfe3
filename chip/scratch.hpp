// Scratch folders of the vendor-tool routes: where they are, the lock that
// keeps two runs of one route apart, and each run's own folder and files.
#pragma once

#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "base/folders.hpp"
#include "base/settings.hpp"

namespace diffzop {

inline constexpr const char* DEFAULT_SCRATCH_ROOT = "/home/docker/logs/diff/dev_proc";
inline constexpr const char* SCRATCH_LOCK_NAME = ".diffzop.lock";

// DIFFZOP_SCRATCH_DIR when set and not empty, else the default root; always
// absolute, since the tools run in another working folder.
std::string scratch_root(const Settings& settings);

// A route's scratch folder (root, a scratch_root(), + "/" + sub), created with its parents, held
// under an exclusive lock from construction to destruction so that a second
// run of the same route waits: the vendor tool of a route runs once at a time
// (each run's files lie apart in a RunScratch).
class ScratchFolder {
public:
    ScratchFolder(const std::string& root, const std::string& sub);
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
    LockedFolder lock_;
};

// This run's own place inside a route's scratch folder: a folder
// <route folder>/run-XXXXXX made by mkdtemp (mode 0700, a name no other run
// has), and in it a folder of the route's name (cn_patch, nbiot), where the
// scratch files lie under the names the vendor tools know. Nothing another
// process put there beforehand can be written through. The destructor removes
// both folders and everything in them, on every path out of the route.
// Errors name the path; nothing here goes through a shell.
class RunScratch {
public:
    RunScratch(const ScratchFolder& route, const std::string& sub);
    RunScratch(const RunScratch&) = delete;
    RunScratch& operator=(const RunScratch&) = delete;

    std::string file(const std::string& name) const { return files_ + "/" + name; }
    // A new file, created with O_EXCL | O_NOFOLLOW: never over anything, never through a link.
    void write_new(const std::string& name, ByteView data) const;
    bool has(const std::string& name) const;
    // The file a tool left, read without following a link; no value when there is none.
    std::optional<Bytes> read_if_present(const std::string& name) const;

private:
    TempFolder run_;
    std::string files_;
};

}  // namespace diffzop
