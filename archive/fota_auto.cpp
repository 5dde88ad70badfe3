#include "archive/fota_auto.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <system_error>
#include <tuple>

#include "archive/carry.hpp"
#include "archive/compare.hpp"
#include "archive/files.hpp"
#include "archive/unpack.hpp"
#include "base/bytes.hpp"
#include "base/file_io.hpp"
#include "base/interrupt.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/refuse.hpp"
#include "image/image_pair.hpp"

namespace fs = std::filesystem;

namespace diffzop {

namespace {

const char* const TOOL_NAME = "format_up_bin";

// Two runs in one working folder share the work folders and the package, so
// the second waits for the first.
class RouteLock {
public:
    RouteLock() {
        // Never through a link: a dangling one would create its target elsewhere.
        fd_ = file_io::open_lock_file(ROUTE_LOCK_NAME).release();
        while (::flock(fd_, LOCK_EX) != 0) {
            int e = errno;
            if (e == EINTR && !interrupt_requested()) continue;
            ::close(fd_);
            check_interrupt();
            throw std::system_error(e, std::generic_category(), "cannot lock .diffzop.lock");
        }
    }
    ~RouteLock() { ::close(fd_); }
    RouteLock(const RouteLock&) = delete;
    RouteLock& operator=(const RouteLock&) = delete;

private:
    int fd_ = -1;
};

std::string base_name(const std::string& rel) {
    auto cut = rel.find_last_of("/\\");
    return cut == std::string::npos ? rel : rel.substr(cut + 1);
}

std::int64_t size_of(const std::string& path) {
    std::error_code ec;
    auto n = fs::file_size(path, ec);
    if (ec) throw std::system_error(ec, "cannot read the size of " + path);
    return static_cast<std::int64_t>(n);
}

// True when path lies inside folder (both taken from the working folder).
bool lies_inside(const std::string& path, const std::string& folder) {
    std::error_code ec;
    auto p = fs::weakly_canonical(fs::absolute(path), ec);
    if (ec) return false;
    auto f = fs::weakly_canonical(fs::absolute(folder), ec);
    if (ec) return false;
    auto rel = p.lexically_relative(f);
    return !rel.empty() && *rel.begin() != "..";
}

// True when both name one existing file, a hard link of it included.
bool same_inode(const std::string& a, const std::string& b) {
    std::error_code ec;
    return fs::equivalent(a, b, ec) && !ec;
}

// Files of the flat package must not overwrite each other or the route's
// own lists, or a device would get the wrong data for one of them: OK, or
// the refusal naming the clash.
MakeDiffRes check_package_names(const FotaPre& pre) {
    std::map<std::string, std::string> taken = {{"ota_file_map", ""},
                                                {"file_map", ""},
                                                {"files_info_dst_path", ""},
                                                {"files_info_src_path", ""}};
    for (std::size_t i = 0; i < pre.ops.size(); ++i) {
        std::string name;
        if (pre.ops[i] == "patch")
            name = base_name(pre.paths[i]) + "_patch";
        else if (pre.ops[i] == "add")
            name = base_name(pre.paths[i]);
        else
            continue;
        if (name.size() > 255) {
            return refuse(ErrCode::UNSUPPORT_ERR,
                          "package name too long: {} of {} has {} bytes, more than a file name may have; no package "
                          "is made",
                          name, pre.paths[i], name.size());
        }
        auto [it, fresh] = taken.emplace(name, pre.paths[i]);
        if (fresh) continue;
        if (it->second.empty())
            return refuse(ErrCode::UNSUPPORT_ERR,
                          "package name clash: {} of {} is a file of the package itself; no package is made", name,
                          pre.paths[i]);
        return refuse(ErrCode::UNSUPPORT_ERR, "package name clash: {} and {} both give {} in the package; no package is made",
                      it->second, pre.paths[i], name);
    }
    return {};
}

void run_trailer_tool(const std::string& tool, const std::string& in, const std::string& out, const ToolParams& t) {
    std::vector<std::string> args = {in, out, t.flash_size, t.buf_size, t.part_num, t.block_size};
    std::string line = tool;
    for (const auto& a : args) line += " " + a;
    std::cout << console_text(line) << std::endl;
    ProcessResult r = run_program(tool, args, "");
    if (!r.started) logFactory::get().warning("trailer tool did not start: {}", r.error);
}

// A tree that was unpacked only in part is no base for anything, and may
// hold up to the byte limit: it goes.
void remove_trees() {
    for (const char* t : {SRC_PATH, DST_PATH}) {
        std::error_code ec;
        fs::remove_all(t, ec);
        if (ec) logFactory::get().warning("cannot remove the work folder {}: {}", t, ec.message());
    }
}

// Unpacks one archive of the pair: OK, or the refusal that says why it
// cannot be unpacked whole.
MakeDiffRes unpack_side(const std::string& archive, const char* tree, const char* role) {
    std::string why, hint;
    ErrCode code = ErrCode::OK;
    try {
        un_file(archive, tree);
        return {};
    } catch (const ArchiveNameRefused& e) {
        code = ErrCode::UNSUPPORT_ERR;
        why = e.what();
        hint = "rename the member or leave it out of the archive";
    } catch (const ArchiveDamaged& e) {
        code = ErrCode::INVAL_PARAM_ERR;
        why = e.what();
        hint = "fetch or make the archive again";
    } catch (const ArchiveLimitError& e) {
        code = ErrCode::INVAL_PARAM_ERR;
        why = e.what();
        hint = "for a trusted archive, raise DIFFZOP_ARCHIVE_MAX_BYTES or DIFFZOP_ARCHIVE_MAX_MEMBERS";
    } catch (...) {
        remove_trees();
        throw;
    }
    remove_trees();
    return refuse(code, "cannot unpack the {} archive {}: {}; no package is made ({})", role, archive, why, hint);
}

}  // namespace

WorkFolder::WorkFolder() {
    std::string name = ".diffzop-work.XXXXXX";
    if (::mkdtemp(name.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(), "cannot create a work folder in the working folder");
    path_ = name;
}

WorkFolder::~WorkFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::string WorkFolder::head_file(const std::string& tree, std::size_t index) const {
    return path_ + "/" + tree + "/" + std::to_string(index) + "_patch_head";
}

std::string human_bytes(std::int64_t n) {
    if (n < 1024) return std::to_string(n) + " B";
    if (n <= 1047552) return std::to_string(floor_div(n - 1, 1024) + 1) + " KB";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f MB", static_cast<double>(n) / 1048576.0);
    return buf;
}

ToolParams tool_params(const OrderedMap& cfg) {
    ToolParams t;
    if (auto v = cfg.find("flash_size")) t.flash_size = *v;
    if (auto v = cfg.find("buf_size")) t.buf_size = *v;
    if (auto v = cfg.find("part_num")) t.part_num = *v;
    if (auto v = cfg.find("block_size")) t.block_size = *v;
    return t;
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

std::string file_map_line(const std::string& op_line, const std::vector<std::pair<std::string, std::string>>& zones) {
    const std::size_t cut = std::min<std::size_t>(7, op_line.size());
    std::string path = op_line.substr(cut);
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
    return op_line.substr(0, cut) + "/" + path;
}

TreePaths tree_paths(const std::string& tree) { return {list_tree_files(tree), list_tree_folders(tree)}; }

std::string device_path(const std::string& rel, const std::vector<std::pair<std::string, std::string>>& zones) {
    return file_map_line("add    " + rel, zones).substr(8);
}

std::optional<std::string> tree_path_conflict(const TreePaths& src, const TreePaths& dst,
                                              const std::vector<std::pair<std::string, std::string>>& zones) {
    struct Seen {
        const char* tree;
        const std::string* rel;
    };
    std::map<std::string, Seen> files, folders;
    auto show = [](const Seen& s) { return printable_name(*s.rel) + " of the " + s.tree + " tree"; };
    auto meet = [&](const Seen& a, const Seen& b, const std::string& dev) {
        return show(a) + " and " + show(b) + " both become /" + dev + " in the file map, which can name one file only";
    };
    // Within each tree first, then across: a path of both trees is one file
    // to the comparison, two paths that meet only in the file map are two.
    for (const auto& [paths, tree] : {std::pair{&src, "source"}, std::pair{&dst, "target"}}) {
        std::map<std::string, Seen> own;
        for (const std::string& rel : paths->files) {
            auto [it, fresh] = own.emplace(device_path(rel, zones), Seen{tree, &rel});
            if (!fresh) return meet(it->second, Seen{tree, &rel}, it->first);
        }
        for (const auto& [dev, seen] : own) {
            auto [it, fresh] = files.emplace(dev, seen);
            if (!fresh && *it->second.rel != *seen.rel) return meet(it->second, seen, dev);
        }
        for (const std::string& rel : paths->folders) folders.emplace(device_path(rel, zones), Seen{tree, &rel});
    }
    for (const auto& [dev, seen] : files) {
        if (auto f = folders.find(dev); f != folders.end())
            return "/" + dev + " is a file (" + show(seen) + ") and a folder (" + show(f->second) + ")" +
                   "; the package cannot turn a file into a folder or back, as it adds files before it deletes any";
        for (auto cut = dev.rfind('/'); cut != std::string::npos && cut > 0; cut = dev.rfind('/', cut - 1)) {
            if (auto f = files.find(dev.substr(0, cut)); f != files.end())
                return "/" + f->first + " is a file (" + show(f->second) + ") and a folder (holding " + show(seen) + ")" +
                       "; the package cannot turn a file into a folder or back, as it adds files before it deletes "
                       "any";
        }
    }
    return std::nullopt;
}

std::vector<std::string> size_summary(std::int64_t src_size, std::int64_t dst_size, std::int64_t package_size) {
    double percent = dst_size > 0 ? 100.0 * static_cast<double>(package_size) / static_cast<double>(dst_size) : 0.0;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", percent);
    return {"src: " + human_bytes(src_size) + ", " + std::to_string(src_size) + "B.",
            "dst: " + human_bytes(dst_size) + ", " + std::to_string(dst_size) + "B",
            "patch: " + human_bytes(package_size) + ", " + std::to_string(package_size) + "B, (" + buf + "% of dst)"};
}

std::string find_format_up_bin() {
    std::error_code ec;
    if (fs::is_regular_file(TOOL_NAME, ec)) return fs::absolute(TOOL_NAME).string();
    return program_folder() + "/" + TOOL_NAME;
}

namespace {

// Unpacks both archives into the work trees: OK, or the refusal of the side
// that cannot be unpacked whole.
MakeDiffRes unpack_pair(const std::string& src_path, const std::string& dst_path) {
    std::string dk = kind_text(is_zip_or_xz_file(dst_path));
    std::cout << "is_dst_file_zip:" << dk << ", is_dst_file_zip: " << dk << "." << std::endl;
    for (const auto& [archive, tree, role] : {std::tuple{&src_path, SRC_PATH, "source"},
                                               std::tuple{&dst_path, DST_PATH, "target"}}) {
        if (MakeDiffRes refused = unpack_side(*archive, tree, role); refused.diff_code != ErrCode::OK)
            return refused;
    }
    return {};
}

// Operation i of the lists: a patched file stamped on both sides by the
// trailer tool, an added file copied into update_incr, a deleted one listed.
void prepare_operation(const FotaPre& pre, std::size_t i, const std::string& tool, const ToolParams& t) {
    const std::string& op = pre.ops[i];
    const std::string& p = pre.paths[i];
    std::cout << "key_= " << op << ", value_location=" << p << std::endl;
    if (op == "patch") {
        std::cout << "warning: patch.\n  \nwarning: value_location=" << p << ", value_location=" << p << "."
                  << std::endl;
        // The stamped copies go to the work folder: a file of that name in
        // a tree is a real one.
        for (const char* tree : {SRC_PATH, DST_PATH}) {
            if (std::string(tree) == DST_PATH) std::cout << "  " << std::endl;
            std::string head = pre.work->head_file(tree, i);
            mkdir(fs::path(head).parent_path().string());
            run_trailer_tool(tool, std::string(tree) + "/" + p, head, t);
        }
        std::cout << "  \nwarning: patch." << std::endl;
    } else if (op == "add") {
        std::cout << "warning: add." << std::endl;
        std::error_code ec;
        fs::copy_file(std::string(DST_PATH) + "/" + p, std::string(UPDATE_INCR) + "/" + base_name(p),
                      fs::copy_options::overwrite_existing, ec);
        if (ec) throw std::system_error(ec, "cannot copy the added file " + p + " into update_incr");
    } else if (op == "del") {
        std::cout << "warning: del." << std::endl;
    }
}

}  // namespace

MakeDiffRes do_fota_pre(const std::string& src_path, const std::string& dst_path, std::int64_t, FotaPre& pre) {
    pre = FotaPre{};
    if (MakeDiffRes refused = unpack_pair(src_path, dst_path); refused.diff_code != ErrCode::OK) return refused;
    OrderedMap cfg = load_files_map(DST_PATH, "ota_cfg");
    if (cfg.empty()) {
        std::cout << "warning: no or invalid ota_cfg file found!!!" << std::endl;
        return refuse(ErrCode::UNSUPPORT_ERR, "the target archive holds no ota_cfg with settings; no package is made");
    }
    ToolParams t = tool_params(cfg);
    const ToolParams d;
    warn_missing_keys(cfg, {{"flash_size", d.flash_size}, {"buf_size", d.buf_size}, {"part_num", d.part_num},
                            {"block_size", d.block_size}},
                      "the target archive's ota_cfg");
    std::string tool = find_format_up_bin();
    std::cout << console_text("trailer tool " + tool + ": flash_size:" + t.flash_size + ", buf_size:" + t.buf_size +
                              ", part_num:" + t.part_num + ", block_size:" + t.block_size)
              << std::endl;
    if (auto why = tree_path_conflict(tree_paths(SRC_PATH), tree_paths(DST_PATH), zone_mappings(cfg)))
        return refuse(ErrCode::UNSUPPORT_ERR, "{}; no package is made", *why);
    get_file_cfg_list();
    std::cout << std::string(62, '.') << std::endl;
    OtaFileMap m = load_ota_file_map(UPDATE_INCR, "ota_file_map");
    if (m.keys.empty()) std::cout << "^^^^^^^^^^^^^^^^^^^^^^No need to upgrade^^^^^^^^^^^^^^^^^^^^^^" << std::endl;
    std::cout << "key_=  len(k_list)=" << m.keys.size() << std::endl;
    pre.ops = m.keys;
    pre.paths = m.values;
    if (MakeDiffRes refused = check_package_names(pre); refused.diff_code != ErrCode::OK) return refused;
    if (std::find(pre.ops.begin(), pre.ops.end(), "patch") != pre.ops.end()) pre.work = std::make_shared<WorkFolder>();
    for (std::size_t i = 0; i < pre.ops.size(); ++i) {
        check_interrupt();
        prepare_operation(pre, i, tool, t);
    }
    return {};
}

namespace {

// The route empties its work folders and replaces the package, so an input
// among them would be lost: OK, or the refusal naming it.
MakeDiffRes check_inputs_apart(const std::string& src_path, const std::string& dst_path) {
    for (const auto* in : {&src_path, &dst_path}) {
        for (const char* w : {SRC_PATH, DST_PATH, UPDATE_INCR}) {
            if (lies_inside(*in, w)) {
                return refuse(ErrCode::UNSUPPORT_ERR,
                              "input {} lies inside the work folder {}, which the route empties; no package is made",
                              *in, w);
            }
        }
        if (lies_inside(*in, PACKAGE_NAME) || same_inode(*in, PACKAGE_NAME)) {
            return refuse(ErrCode::UNSUPPORT_ERR,
                          "input {} is the package {}, which the route replaces; no package is made", *in,
                          PACKAGE_NAME);
        }
    }
    return {};
}

// Nothing of an earlier pair may reach this package, and a failed run must
// not leave an earlier package behind as if it were its own.
void clear_earlier_pair() {
    std::error_code ec;
    for (const char* w : {SRC_PATH, DST_PATH, UPDATE_INCR}) {
        fs::remove_all(w, ec);
        if (ec) throw std::system_error(ec, std::string("cannot empty the work folder ") + w);
    }
    auto package = fs::symlink_status(PACKAGE_NAME, ec);
    if (fs::exists(package) && !fs::is_directory(package)) {
        fs::remove(PACKAGE_NAME, ec);
        if (ec) throw std::system_error(ec, std::string("cannot remove the earlier package ") + PACKAGE_NAME);
    }
}

// The image patch of operation i (a "patch" line) from its two stamped
// copies into update_incr; patch_no counts the patches written so far.
MakeDiffRes patch_changed_file(const FotaPre& pre, std::size_t i, int& patch_no, const ImageRun& run) {
    const std::string& p = pre.paths[i];
    std::cout << "warning: patch.\nwarning: head_file. " << p << "_patch_head." << std::endl;
    std::string src_head = pre.work->head_file(SRC_PATH, i);
    std::string dst_head = pre.work->head_file(DST_PATH, i);
    for (const auto* h : {&src_head, &dst_head}) {
        std::error_code ec;
        if (!fs::is_regular_file(*h, ec))
            return refuse(ErrCode::UNSUPPORT_ERR, "the trailer tool left no output {}; no package is made", *h);
    }
    Bytes src = file_io::read_file(src_head);
    Bytes dst = file_io::read_file(dst_head);
    MakeDiffRes res = do_bsdiffzop(0, src, dst, 0, run);
    std::string patch_file = std::string(UPDATE_INCR) + "/" + base_name(p) + "_patch";
    std::cout << ">>>>>>patch_file[" << ++patch_no << "]: patch_file_path:" << patch_file << "." << std::endl;
    file_io::write_file(patch_file, {});
    if (res.diff_code != ErrCode::OK)
        return refuse(res.diff_code, "make patch err...res:{}", errcode_num(res.diff_code));
    if (!res.str_io) throw std::logic_error("the image route answered OK without patch bytes");
    file_io::write_file(patch_file, *res.str_io);
    del_file(src_head);
    del_file(dst_head);
    std::cout << "warning: patch." << std::endl;
    return {};
}

}  // namespace

MakeDiffRes do_fota_file(const std::string& src_path, const std::string& dst_path, std::int64_t task_id,
                         const ImageRun& run) {
    std::error_code ec;
    std::string root = fs::current_path(ec).string();
    if (root.empty() || root.back() != '/') root += "/";
    std::cout << "\nroot_path: " << root << ".\nsrc_path: " << src_path << ".\ndst_path: " << dst_path << "."
              << std::endl;
    if (MakeDiffRes refused = check_inputs_apart(src_path, dst_path); refused.diff_code != ErrCode::OK)
        return refused;
    clear_earlier_pair();
    ArchiveKind sk = is_zip_or_xz_file(src_path), dk = is_zip_or_xz_file(dst_path);
    if (sk != dk) {
        return refuse(ErrCode::UNSUPPORT_ERR, "the archives are of different kinds: src {}, dst {}; no package is made",
                      kind_text(sk), kind_text(dk));
    }
    mkdir(UPDATE_INCR);
    FotaPre pre;
    if (MakeDiffRes refused = do_fota_pre(src_path, dst_path, task_id, pre); refused.diff_code != ErrCode::OK)
        return refused;
    log_not_carried(src_path, dst_path);
    int patch_no = 0;
    for (std::size_t i = 0; i < pre.ops.size(); ++i) {
        if (pre.ops[i] != "patch") continue;
        check_interrupt();
        if (MakeDiffRes refused = patch_changed_file(pre, i, patch_no, run); refused.diff_code != ErrCode::OK)
            return refused;
    }
    del_file(std::string(UPDATE_INCR) + "/files_info_dst_path");
    del_file(std::string(UPDATE_INCR) + "/files_info_src_path");
    if (!do_fota_post()) {
        // Nothing to package: no operations at all is nothing to upgrade;
        // operations that could not be packaged are a failure.
        return {pre.ops.empty() ? ErrCode::OK : ErrCode::UNSUPPORT_ERR, std::nullopt};
    }
    std::cout << std::endl;
    for (const auto& line : size_summary(size_of(src_path), size_of(dst_path), size_of(PACKAGE_NAME)))
        logFactory::get().info("{}", line);
    return {};
}

bool do_fota_post() {
    const std::string map_file = std::string(UPDATE_INCR) + "/ota_file_map";
    auto ops = read_text_if_present(map_file);
    if (!ops) return false;
    OrderedMap cfg = load_files_map(DST_PATH, "ota_cfg");
    if (cfg.empty()) return false;
    auto zones = zone_mappings(cfg);
    const std::string file_map = std::string(UPDATE_INCR) + "/file_map";
    del_file(file_map);
    for (const auto& line : split_lines(*ops)) {
        if (line.empty()) continue;
        append_text(file_map, file_map_line(line, zones) + "\n");
    }
    pack_update_incr();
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
        if (::fstat(fd.get(), &st) != 0) throw std::system_error(errno, std::generic_category(), "cannot pack " + name);
        size = static_cast<std::uint64_t>(st.st_size);
    }
    archive_entry_set_size(e, static_cast<la_int64_t>(size));
    int rc = archive_write_header(a, e);
    archive_entry_free(e);
    if (rc < ARCHIVE_WARN) throw std::runtime_error("cannot pack " + name + ": " + archive_error_string(a));
    Bytes piece(dir ? 0 : 1 << 16);
    for (std::uint64_t done = 0; done < size;) {
        check_interrupt();
        ssize_t r = ::read(fd.get(), piece.data(), static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - done)));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) throw std::system_error(errno, std::generic_category(), "cannot pack " + name);
        // The entry's size is written already: a file that shrank meanwhile cannot be packed.
        if (r == 0) throw std::runtime_error("cannot pack " + name + ": the file got shorter while it was packed");
        if (archive_write_data(a, piece.data(), static_cast<std::size_t>(r)) < 0)
            throw std::runtime_error("cannot pack " + name + ": " + archive_error_string(a));
        done += static_cast<std::uint64_t>(r);
    }
    std::cout << name << std::endl;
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

void pack_update_incr() {
    std::string tmp = std::string(PACKAGE_NAME) + ".XXXXXX";
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create a file beside the package");
    try {
        WriteHandle w;
        archive_write_set_format_pax_restricted(w.a);
        archive_write_add_filter_xz(w.a);
        if (archive_write_open_fd(w.a, fd) != ARCHIVE_OK)
            throw std::runtime_error(std::string("cannot write the package: ") + archive_error_string(w.a));
        add_tree(w.a, UPDATE_INCR, UPDATE_INCR);
        if (archive_write_close(w.a) != ARCHIVE_OK)
            throw std::runtime_error(std::string("cannot finish the package: ") + archive_error_string(w.a));
        ::fchmod(fd, 0644);
        ::close(fd);
        fd = -1;
        fs::rename(tmp, PACKAGE_NAME);
    } catch (...) {
        if (fd >= 0) ::close(fd);
        std::error_code ec;
        fs::remove(tmp, ec);
        throw;
    }
}

std::optional<MakeDiffRes> archive_route(const std::string& src_path, const std::string& dst_path,
                                         const ImageRun& run) {
    if (is_zip_or_xz_file(src_path) == ArchiveKind::none) return std::nullopt;
    if (is_zip_or_xz_file(dst_path) == ArchiveKind::none) return std::nullopt;
    RouteLock lock;
    return do_fota_file(src_path, dst_path, 0, run);
}

bool make_fota_auto(const std::string& src_path, const std::string& dst_path) {
    return archive_route(src_path, dst_path).has_value();
}

}  // namespace diffzop
