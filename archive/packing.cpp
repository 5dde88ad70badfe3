#include "archive/packing.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "archive/files.hpp"
#include "base/console.hpp"
#include "base/bytes.hpp"
#include "base/errors.hpp"
#include "base/file_io.hpp"
#include "base/interrupt.hpp"

namespace fs = std::filesystem;

namespace diffzop {

std::string human_bytes(std::int64_t n) {
    if (n < 1024) return std::to_string(n) + " B";
    if (n <= 1047552) return std::to_string(floor_div(n - 1, 1024) + 1) + " KB";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f MB", static_cast<double>(n) / 1048576.0);
    return buf;
}

std::vector<std::pair<std::string, std::string>> zone_mappings(const OrderedMap& cfg) {
    std::vector<std::pair<std::string, std::string>> zones;
    bool after = false;
    for (const auto& e : cfg.entries()) {
        if (after) zones.push_back(e);
        if (e.first == "zone") after = true;
    }
    return zones;
}

std::string file_map_line(const std::string& line, const std::vector<std::pair<std::string, std::string>>& zones) {
    const std::size_t cut = std::min<std::size_t>(7, line.size());
    std::string path = line.substr(cut);
    std::replace(path.begin(), path.end(), '\\', '/');
    // Only the leading partition folder is mapped: the same text further on
    // in the path (vexafs/bin/vexafsd) is a name of its own.
    for (auto [part, text] : zones) {
        std::replace(text.begin(), text.end(), '\\', '/');
        while (!text.empty() && text.back() == '/') text.pop_back();
        if (text.empty() || path.size() <= text.size() || path.compare(0, text.size(), text) != 0 ||
            path[text.size()] != '/')
            continue;
        path = part + path.substr(text.size());
        break;
    }
    return line.substr(0, cut) + "/" + path;
}

std::string device_path(const std::string& rel, const std::vector<std::pair<std::string, std::string>>& zones) {
    return file_map_line("add    " + rel, zones).substr(8);
}

std::vector<std::string> size_summary(std::int64_t src_size, std::int64_t dst_size, std::int64_t package_size) {
    double percent = dst_size > 0 ? 100.0 * static_cast<double>(package_size) / static_cast<double>(dst_size) : 0.0;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", percent);
    return {"src: " + human_bytes(src_size) + ", " + std::to_string(src_size) + "B.",
            "dst: " + human_bytes(dst_size) + ", " + std::to_string(dst_size) + "B",
            "patch: " + human_bytes(package_size) + ", " + std::to_string(package_size) + "B, (" + buf + "% of dst)"};
}

bool do_fota_post(const RouteFolders& folders, const std::vector<FileOp>& ops) {
    // No operations: ota_file_map was never written.
    if (ops.empty()) return false;
    OrderedMap cfg = load_files_map(folders.dst_tree, "ota_cfg");
    if (cfg.empty()) return false;
    auto zones = zone_mappings(cfg);
    const std::string file_map = folders.in_package("file_map");
    del_file(file_map);
    for (const FileOp& op : ops) append_text(file_map, file_map_line(op_line(op), zones) + "\n");
    pack_update_incr(folders);
    return true;
}

namespace {

struct WriteHandle {
    archive* a = archive_write_new();
    ~WriteHandle() { archive_write_free(a); }
};

void add_member(archive* a, const fs::path& path, const std::string& name, bool dir) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, dir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(e, dir ? 0755 : 0644);
    archive_entry_set_mtime(e, std::time(nullptr), 0);
    // Packed in pieces: an added file may be far larger than its archive.
    file_io::Fd fd;
    std::uint64_t size = 0;
    if (!dir) {
        fd = file_io::open_fd(path.string(), O_RDONLY, 0, "cannot pack");
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) throw Error(errno, "cannot pack " + name);
        size = static_cast<std::uint64_t>(st.st_size);
    }
    archive_entry_set_size(e, static_cast<la_int64_t>(size));
    int rc = archive_write_header(a, e);
    archive_entry_free(e);
    if (rc < ARCHIVE_WARN) throw Error(ErrKind::failed, "cannot pack " + name + ": " + archive_error_string(a));
    Bytes piece(dir ? 0 : 1 << 16);
    for (std::uint64_t done = 0; done < size;) {
        check_interrupt();
        ssize_t r = ::read(fd.get(), piece.data(), static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - done)));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) throw Error(errno, "cannot pack " + name);
        // The entry's size is written already: a file that shrank meanwhile cannot be packed.
        if (r == 0) throw Error(ErrKind::failed, "cannot pack " + name + ": the file got shorter while it was packed");
        if (archive_write_data(a, piece.data(), static_cast<std::size_t>(r)) < 0)
            throw Error(ErrKind::failed, "cannot pack " + name + ": " + archive_error_string(a));
        done += static_cast<std::uint64_t>(r);
    }
    console::out() << name << std::endl;
}

void add_tree(archive* a, const fs::path& dir, const std::string& name) {
    add_member(a, dir, name + "/", true);
    std::vector<fs::directory_entry> entries;
    for (const auto& e : fs::directory_iterator(dir)) entries.push_back(e);
    std::sort(entries.begin(), entries.end(), [](const auto& x, const auto& y) { return x.path() < y.path(); });
    for (const auto& e : entries) {
        auto st = e.symlink_status();
        std::string child = name + "/" + e.path().filename().string();
        if (fs::is_regular_file(st))
            add_member(a, e.path(), child, false);
        else if (fs::is_directory(st))
            add_tree(a, e.path(), child);
    }
}

}  // namespace

void pack_update_incr(const RouteFolders& folders) {
    std::string tmp = folders.package + ".XXXXXX";
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) throw Error(errno, "cannot create a file beside the package");
    try {
        WriteHandle w;
        archive_write_set_format_pax_restricted(w.a);
        archive_write_add_filter_xz(w.a);
        if (archive_write_open_fd(w.a, fd) != ARCHIVE_OK)
            throw Error(ErrKind::failed, std::string("cannot write the package: ") + archive_error_string(w.a));
        add_tree(w.a, folders.package_folder, folders.package_folder);
        if (archive_write_close(w.a) != ARCHIVE_OK)
            throw Error(ErrKind::failed, std::string("cannot finish the package: ") + archive_error_string(w.a));
        ::fchmod(fd, 0644);
        ::close(fd);
        fd = -1;
        fs::rename(tmp, folders.package);
    } catch (...) {
        if (fd >= 0) ::close(fd);
        std::error_code ec;
        fs::remove(tmp, ec);
        throw;
    }
}

}  // namespace diffzop
