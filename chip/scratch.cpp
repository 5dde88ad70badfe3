#include "chip/scratch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/errors.hpp"
#include "base/file_io.hpp"

namespace fs = std::filesystem;

namespace diffzop {

std::string scratch_root(const Settings& settings) {
    const std::optional<std::string> set = settings.text("DIFFZOP_SCRATCH_DIR");
    std::string root = (set && !set->empty()) ? *set : DEFAULT_SCRATCH_ROOT;
    std::string abs = fs::absolute(root).lexically_normal().string();
    while (abs.size() > 1 && abs.back() == '/') abs.pop_back();
    return abs;
}

namespace {

// The folder, created with its parents; raises when it cannot be one.
std::string made_folder(const std::string& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) throw Error(ec, "cannot create scratch folder " + path);
    if (!fs::is_directory(path, ec)) throw Error(ErrKind::failed, "scratch folder " + path + " is not a folder");
    return path;
}

}  // namespace

ScratchFolder::ScratchFolder(const std::string& root, const std::string& sub)
    : path_(made_folder(root + "/" + sub)), lock_(file(SCRATCH_LOCK_NAME), "scratch folder " + path_) {}

RunScratch::RunScratch(const ScratchFolder& route, const std::string& sub)
    : run_(route.file("run-XXXXXX"), "a run folder in " + route.path()), files_(run_.file(sub)) {
    // A failure here removes the run folder with run_.
    if (::mkdir(files_.c_str(), 0700) != 0)
        throw Error(errno, "cannot create scratch folder " + files_);
}

void RunScratch::write_new(const std::string& name, ByteView data) const {
    const std::string path = file(name);
    file_io::Fd fd = file_io::open_regular_no_follow(path, O_WRONLY | O_CREAT | O_EXCL, 0644, "cannot create scratch file");
    file_io::write_all(fd.get(), data, path);
    fd.close(path);
}

bool RunScratch::has(const std::string& name) const {
    struct stat st {};
    return ::lstat(file(name).c_str(), &st) == 0;
}

std::optional<Bytes> RunScratch::read_if_present(const std::string& name) const {
    if (!has(name)) return std::nullopt;
    const std::string path = file(name);
    file_io::Fd fd = file_io::open_regular_no_follow(path, O_RDONLY, 0, "cannot read the tool's patch file");
    return file_io::read_all(fd.get(), path);
}

}  // namespace diffzop
