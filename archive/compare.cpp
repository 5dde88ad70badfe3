/*
 * Compares two unpacked trees by relative path and turns the result into patch, add and del
 * operations. get_file_cfg_list() drives this: it lists both trees, saves each list in the package
 * folder, and decides by membership in the two lists, reading file contents only for paths found
 * in both. Each operation is appended to ota_file_map as it is found and also returned. Failures
 * to list, read or delete are thrown, and the long loops call check_interrupt() as they go.
 */
#include "archive/compare.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <unordered_set>

#include "archive/files.hpp"
#include "base/console.hpp"
#include "base/errors.hpp"
#include "base/file_io.hpp"
#include "base/interrupt.hpp"

namespace fs = std::filesystem;

namespace diffzop {

namespace {

void walk(const fs::path& dir, const std::string& prefix, std::vector<std::string>& out,
          std::vector<std::string>* folders = nullptr) {
    // Subfolders are held back until the folder's own files are listed. This also closes the
    // iterator before the recursion, so a deep tree does not keep a folder open at every level.
    std::vector<fs::path> subfolders;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        check_interrupt();
        // The status is that of the entry itself, so a symbolic link is neither a file nor a
        // folder here and the walk cannot loop through one.
        auto st = it->symlink_status(ec);
        if (ec) continue;
        std::string name = it->path().filename().string();
        if (fs::is_regular_file(st)) {
            if (name != "ota_cfg") out.push_back(prefix + name);
        } else if (fs::is_directory(st)) {
            subfolders.push_back(it->path());
        }
    }
    // An error ends the loop just as the last entry does, so it must be told apart here, or a
    // partial list would pass for a full one.
    if (ec) throw Error(ec, "cannot list " + dir.string());
    for (const auto& sub : subfolders) {
        if (folders) folders->push_back(prefix + sub.filename().string());
        walk(sub, prefix + sub.filename().string() + "/", out, folders);
    }
}

}  // namespace

std::vector<std::string> list_tree_files(const std::string& tree) {
    std::vector<std::string> out;
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(tree, ec))) return out;
    walk(tree, "", out);
    return out;
}

std::vector<std::string> list_tree_folders(const std::string& tree) {
    std::vector<std::string> files, folders;
    std::error_code ec;
    // walk() needs a place for the files even though only the folders are wanted.
    if (fs::is_directory(fs::symlink_status(tree, ec))) walk(tree, "", files, &folders);
    return folders;
}

RouteFolders RouteFolders::here() {
    std::error_code ec;
    RouteFolders f;
    f.root = fs::current_path(ec).string();
    if (f.root.empty() || f.root.back() != '/') f.root += "/";
    return f;
}

std::string op_line(const FileOp& op) {
    // "add" gets four spaces and "patch" two. The length test keeps the unsigned subtraction from
    // wrapping for a longer word.
    return op.op + std::string(op.op.size() < 7 ? 7 - op.op.size() : 0, ' ') + op.path;
}

std::vector<std::string> get_file_path_list(const std::string& tree, const RouteFolders& folders) {
    std::string list_file = folders.in_package("files_info_" + tree);
    del_file(list_file);
    auto files = list_tree_files(tree);
    std::string text;
    for (const auto& f : files) text += f + "\n";
    file_io::write_file(list_file, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    return files;
}

bool files_differ(const std::string& dst_file, const std::string& src_file) {
    std::error_code ec;
    auto dst_size = fs::file_size(dst_file, ec);
    if (ec) throw Error(ec, "cannot read " + dst_file);
    auto src_size = fs::file_size(src_file, ec);
    if (ec) throw Error(ec, "cannot read " + src_file);
    // Must come before the size comparison: 10 bytes against 0 would otherwise count as a
    // difference and give a patch with an empty side.
    if (dst_size == 0 || src_size == 0) return false;
    if (dst_size != src_size) return true;
    // Byte by byte: two different files may share a length and a CRC-32.
    return first_difference(dst_file, src_file).has_value();
}

std::optional<std::uint64_t> first_difference(const std::string& a, const std::string& b) {
    file_io::Fd fa = file_io::open_fd(a, O_RDONLY, 0, "cannot read");
    file_io::Fd fb = file_io::open_fd(b, O_RDONLY, 0, "cannot read");
    constexpr std::size_t kPiece = 1 << 16;
    Bytes pa(kPiece), pb(kPiece);
    std::uint64_t at = 0;
    // Fills buf from fd as far as the file goes; the bytes read.
    auto fill = [](int fd, Bytes& buf, const std::string& path) {
        // A read may stop short of the buffer. Filling it up keeps both files at the same offset,
        // so a lower count can only mean the end of that file.
        std::size_t got = 0;
        while (got < buf.size()) {
            ssize_t r = ::read(fd, buf.data() + got, buf.size() - got);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) throw Error(errno, "cannot read " + path);
            if (r == 0) break;
            got += static_cast<std::size_t>(r);
        }
        return got;
    };
    while (true) {
        check_interrupt();
        const std::size_t na = fill(fa.get(), pa, a), nb = fill(fb.get(), pb, b);
        const std::size_t n = std::min(na, nb);
        for (std::size_t i = 0; i < n; ++i)
            if (pa[i] != pb[i]) return at + i;
        // With equal starts and lengths of 70000 and 66000, the second round begins at 65536 and
        // gets 4464 and 464 bytes, so the answer is 65536 + 464 = 66000.
        if (na != nb) return at + n;
        // Both counts are equal here, so a piece that is not full ends both files. A length of
        // exactly 65536 takes one more round, which reads 0 bytes.
        if (na < kPiece) return std::nullopt;
        at += na;
    }
}

void ota_file_map_write(const std::string& file, const std::string& line) { append_text(file, line + "\n"); }

std::vector<FileOp> get_file_cfg_list(const RouteFolders& folders) {
    const std::string& dst = folders.dst_tree;
    const std::string& src = folders.src_tree;
    auto dst_list = get_file_path_list(dst, folders);
    auto src_list = get_file_path_list(src, folders);
    const std::string map_file = folders.in_package("ota_file_map");
    // The lines are appended, so a map left from an earlier run would otherwise be continued.
    del_file(map_file);
    std::vector<FileOp> ops;
    // Line by line, as each operation is found: a comparison cut short
    // leaves the lines found so far.
    auto write = [&](const char* op, const std::string& p) {
        ops.push_back({op, p});
        ota_file_map_write(map_file, op_line(ops.back()));
    };
    // The sets serve only for lookup; the loops go over the lists, which keep the walk order.
    std::unordered_set<std::string> in_src(src_list.begin(), src_list.end());
    std::unordered_set<std::string> in_dst(dst_list.begin(), dst_list.end());
    for (const auto& p : dst_list) {
        check_interrupt();
        if (in_src.count(p)) {
            if (files_differ(dst + "/" + p, src + "/" + p)) {
                console::out() << ".>>>>>>patch>>>>>>line_dst:" << p << "." << std::endl;
                write("patch", p);
            }
        } else {
            write("add", p);
            console::out() << ".>>>>>> add >>>>>>line_dst:" << p << "." << std::endl;
        }
    }
    // Deletions follow all patches and additions, so ota_file_map ends with its "del" lines.
    for (const auto& p : src_list) {
        if (in_dst.count(p)) continue;
        write("del", p);
        console::out() << ".>>>>>> del >>>>>>line_src:" << p << "." << std::endl;
    }
    return ops;
}

void del_file(const std::string& path) {
    std::error_code ec;
    // A missing path is accepted quietly, and a folder or symbolic link of that name is left in
    // place.
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) return;
    fs::remove(path, ec);
    if (ec) throw Error(ec, "cannot delete " + path);
}

}  // namespace diffzop
