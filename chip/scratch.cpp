#include "chip/scratch.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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
        int e = errno;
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

RunScratch::RunScratch(const ScratchFolder& route, const std::string& sub) {
    std::string tmpl = route.file("run-XXXXXX");
    if (::mkdtemp(tmpl.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "cannot create a run folder in " + route.path());
    }
    run_ = tmpl;
    files_ = run_ + "/" + sub;
    if (::mkdir(files_.c_str(), 0700) != 0) {
        const int e = errno;
        ::rmdir(run_.c_str());
        throw std::system_error(e, std::generic_category(), "cannot create scratch folder " + files_);
    }
}

RunScratch::~RunScratch() {
    // remove_all takes links themselves, never what they point to.
    std::error_code ec;
    fs::remove_all(run_, ec);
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
