#include "run/run_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "archive/unpack.hpp"
#include "base/bytes.hpp"
#include "base/errors.hpp"
#include "base/path_names.hpp"
#include "base/refuse.hpp"
#include "format/patch_header.hpp"
#include "format/trailer.hpp"
#include "format/zigbee_ota_file.hpp"
#include "service/task_client.hpp"

namespace diffzop {

namespace fs = std::filesystem;

namespace {

std::string normal_path(const std::string& p) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    if (ec) return fs::path(p).lexically_normal().string();
    fs::path canon = fs::weakly_canonical(abs, ec);
    return (ec ? abs.lexically_normal() : canon).string();
}

// Why a URL's last segment names no file that a download could take, or
// empty when it does.
std::string unusable_base_name(const std::string& base) {
    if (base.empty()) return "its last segment is empty";
    if (base == "." || base == "..") return "its last segment is '" + base + "'";
    // Room for the prefix that keeps equal base names apart and for the
    // temporary name a download is written under first.
    if (base.size() > 200) return "its last segment is longer than 200 bytes";
    return {};
}

// What an existing PATCH plainly is when it is an input rather than a patch
// (an image with a trailer, an archive), or empty. A file that starts as a
// patch of this system does is a patch, whatever it ends in.
std::string input_at_patch(const std::string& patch_path) {
    struct stat st {};
    if (::stat(patch_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 8) return {};
    file_io::Fd fd;
    try {
        fd = file_io::open_fd(patch_path, O_RDONLY | O_NONBLOCK);
    } catch (const std::exception&) {
        return {};
    }
    auto read_at = [&](std::uint64_t at, std::size_t n) {
        Bytes b(n);
        const ssize_t got = ::pread(fd.get(), b.data(), n, static_cast<off_t>(at));
        b.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        return b;
    };
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const Bytes head = read_at(0, 8);
    if (head.size() < 8) return {};
    static const std::uint8_t bsdiff[] = {'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};
    if (load_le32(head, 0) == PATCH_MAGIC || load_le32(head, 0) == OTA_FILE_ID ||
        std::equal(head.begin(), head.end(), bsdiff))
        return {};
    switch (kind_of_bytes(head)) {
        case ArchiveKind::zip: return "a zip archive";
        case ArchiveKind::xz: return "an xz archive (an update package or a firmware archive)";
        case ArchiveKind::none: break;
    }
    if (size < TRAILER_SIZE) return {};
    auto trailer_at = [&](std::uint64_t at) {
        const Bytes m = read_at(at, 4);
        if (m.size() != 4) return false;
        const std::uint32_t magic = load_be32(m, 0);
        return magic == MAGIC_VEXA || magic == MAGIC_VEXB || magic == MAGIC_VEXC;
    };
    // The trailer ends the file, or comes before a tail whose length is the last word.
    const Bytes last = read_at(size - 4, 4);
    const std::uint64_t tail_len = last.size() == 4 ? load_be32(last, 0) : 0;
    if (trailer_at(size - TRAILER_SIZE) || (tail_len <= size - TRAILER_SIZE && trailer_at(size - TRAILER_SIZE - tail_len)))
        return "a firmware image with a trailer";
    return {};
}

}  // namespace

// Opens PATCH for writing, emptied or created; a link or a device is opened
// as it is. A FIFO that no one reads is refused instead of waited for.
file_io::Fd open_patch(const std::string& patch_path) {
    struct stat st {};
    if (::stat(patch_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        throw Error(ErrKind::failed, "PATCH '" + patch_path + "' is a folder: name a file for the patch");
    file_io::Fd fd;
    try {
        fd = file_io::open_fd(patch_path, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK, 0666,
                              "cannot create the patch file");
    } catch (const Error& e) {
        if (e.kind() != ErrKind::os || e.code().value() != ENXIO) throw;
        throw Error(ErrKind::failed, "cannot create the patch file " + patch_path + ": it is a FIFO that no one reads");
    }
    const int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0)
        throw Error(errno, "cannot create the patch file " + patch_path);
    return fd;
}

// Truncates PATCH, or creates it empty, as the image route does before its build.
void empty_patch(const std::string& patch_path) {
    file_io::Fd fd = open_patch(patch_path);
    fd.close(patch_path);
}

// The same file: the same path once made absolute and resolved, or, when
// both exist, the same device and inode (a link or a second hard link).
bool same_file(const std::string& a, const std::string& b) {
    if (normal_path(a) == normal_path(b)) return true;
    struct stat sa {}, sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// The same judgement as check_patch_path, without its error line.
bool patch_is_an_input(const std::string& src_path, const std::string& dst_path, const std::string& patch_path,
                       std::int64_t task_id) {
    if (task_id <= 0 && (same_file(patch_path, src_path) || same_file(patch_path, dst_path))) return true;
    return !input_at_patch(patch_path).empty();
}

// Refuses, before anything is written, a PATCH that would overwrite an input:
// OK, or INVAL_PARAM_ERR after its error line. PATCH stays untouched then.
MakeDiffRes check_patch_path(const std::string& src_path, const std::string& dst_path, const std::string& patch_path,
                             std::int64_t task_id) {
    for (auto [which, path] : {std::pair{"SRC", &src_path}, std::pair{"DST", &dst_path}}) {
        if (task_id <= 0 && same_file(patch_path, *path)) {
            return refuse(ErrCode::INVAL_PARAM_ERR,
                          "PATCH is the same file as {}, refused before anything is written...PATCH:{}, {}:{}", which,
                          patch_path, which, *path);
        }
    }
    if (const std::string kind = input_at_patch(patch_path); !kind.empty()) {
        return refuse(ErrCode::INVAL_PARAM_ERR,
                      "PATCH '{}' is {}, not a patch: check the argument order SRC DST PATCH TASK_ID; it is left "
                      "as it is",
                      patch_path, kind);
    }
    return {};
}

// Refuses a URL that names no file and, for a run that makes requests, a
// malformed HTTP setting: OK, or INVAL_PARAM_ERR after its error line.
MakeDiffRes check_requests(const std::string& src_path, const std::string& dst_path, std::int64_t task_id,
                           TaskClient& client) {
    if (task_id <= 0) return {};
    for (auto [which, path] : {std::pair{"SRC", &src_path}, std::pair{"DST", &dst_path}}) {
        const std::string why = unusable_base_name(derive_path_names(*path).base);
        if (!why.empty()) {
            return refuse(ErrCode::INVAL_PARAM_ERR,
                          "URL names no file to download ({}), refused before anything is fetched...{}:{}", why, which,
                          *path);
        }
    }
    try {
        client.settle_http_limits();
    } catch (const Error& e) {
        if (e.kind() != ErrKind::bad_value) throw;
        return refuse(ErrCode::INVAL_PARAM_ERR,
                      "HTTP setting refused before the first request: {}; nothing is fetched, and the posts use the "
                      "built-in values",
                      e.what());
    }
    return {};
}

}  // namespace diffzop
