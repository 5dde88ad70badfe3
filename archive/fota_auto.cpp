#include "archive/fota_auto.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <system_error>
#include <tuple>

#include "archive/carry.hpp"
#include "archive/compare.hpp"
#include "archive/files.hpp"
#include "archive/unpack.hpp"
#include "base/console.hpp"
#include "base/bytes.hpp"
#include "base/errors.hpp"
#include "base/file_io.hpp"
#include "base/folders.hpp"
#include "base/interrupt.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/refuse.hpp"
#include "image/image_pair.hpp"

namespace fs = std::filesystem;

namespace diffzop {

namespace {

const char* const TOOL_NAME = "format_up_bin";

std::string base_name(const std::string& rel) {
    auto cut = rel.find_last_of("/\\");
    return cut == std::string::npos ? rel : rel.substr(cut + 1);
}

std::int64_t size_of(const std::string& path) {
    std::error_code ec;
    auto n = fs::file_size(path, ec);
    if (ec) throw Error(ec, "cannot read the size of " + path);
    return static_cast<std::int64_t>(n);
}

// True when path lies inside folder (both taken from the working folder).
bool lies_inside(const std::string& path, const std::string& folder) {
    std::error_code ec;
    auto p = fs::weakly_canonical(fs::absolute(path), ec);
    if (ec) return false;
    auto f = fs::weakly_canonical(fs::absolute(folder), ec);
    if (ec) return false;
    // An equal path gives ".", which counts as inside; a path elsewhere begins with "..". For the
    // folder /w/src_path, /w/src_path/a gives a and /w/b gives ../b.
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
MakeDiffRes check_package_names(const std::vector<FileOp>& ops) {
    std::map<std::string, std::string> taken = {{"ota_file_map", ""},
                                                {"file_map", ""},
                                                {"files_info_dst_path", ""},
                                                {"files_info_src_path", ""}};
    for (const FileOp& op : ops) {
        std::string name;
        if (op.op == "patch")
            name = base_name(op.path) + "_patch";
        else if (op.op == "add")
            name = base_name(op.path);
        else
            continue;
        if (name.size() > 255) {
            return refuse(ErrCode::UNSUPPORT_ERR,
                          "package name too long: {} of {} has {} bytes, more than a file name may have; no package "
                          "is made",
                          name, op.path, name.size());
        }
        auto [it, fresh] = taken.emplace(name, op.path);
        if (fresh) continue;
        if (it->second.empty())
            return refuse(ErrCode::UNSUPPORT_ERR,
                          "package name clash: {} of {} is a file of the package itself; no package is made", name,
                          op.path);
        return refuse(ErrCode::UNSUPPORT_ERR, "package name clash: {} and {} both give {} in the package; no package is made",
                      it->second, op.path, name);
    }
    return {};
}

void run_trailer_tool(const std::string& tool, const std::string& in, const std::string& out, const ToolParams& t) {
    std::vector<std::string> args = {in, out, t.flash_size, t.buf_size, t.part_num, t.block_size};
    std::string line = tool;
    for (const auto& a : args) line += " " + a;
    console::out() << console_text(line) << std::endl;
    ProcessResult r = run_program(tool, args, "");
    if (!r.started) logFactory::get().warning("trailer tool did not start: {}", r.error);
}

// A tree that was unpacked only in part is no base for anything, and may
// hold up to the byte limit: it goes.
void remove_trees(const RouteFolders& folders) {
    for (const std::string* t : {&folders.src_tree, &folders.dst_tree}) {
        std::error_code ec;
        fs::remove_all(*t, ec);
        if (ec) logFactory::get().warning("cannot remove the work folder {}: {}", *t, ec.message());
    }
}

// Unpacks one archive of the pair: OK, or the refusal that says why it
// cannot be unpacked whole.
MakeDiffRes unpack_side(const RouteFolders& folders, const std::string& archive, const std::string& tree,
                        const char* role, const ArchiveLimits& limits) {
    std::string why, hint;
    ErrCode code = ErrCode::OK;
    try {
        un_file(archive, tree, limits);
        return {};
    } catch (const FormatError& e) {
        if (e.is(ErrKind::archive_name_refused)) {
            code = ErrCode::UNSUPPORT_ERR;
            hint = "rename the member or leave it out of the archive";
        } else if (e.is(ErrKind::archive_damaged)) {
            code = ErrCode::INVAL_PARAM_ERR;
            hint = "fetch or make the archive again";
        } else if (e.is(ErrKind::archive_limit)) {
            code = ErrCode::INVAL_PARAM_ERR;
            hint = "for a trusted archive, raise DIFFZOP_ARCHIVE_MAX_BYTES or DIFFZOP_ARCHIVE_MAX_MEMBERS";
        } else {
            remove_trees(folders);
            throw;
        }
        why = e.what();
    } catch (...) {
        remove_trees(folders);
        throw;
    }
    remove_trees(folders);
    return refuse(code, "cannot unpack the {} archive {}: {}; no package is made ({})", role, archive, why, hint);
}

}  // namespace

// A setting missing from ota_cfg leaves the ToolParams default in place.
ToolParams tool_params(const OrderedMap& cfg) {
    ToolParams t;
    if (auto v = cfg.find("flash_size")) t.flash_size = *v;
    if (auto v = cfg.find("buf_size")) t.buf_size = *v;
    if (auto v = cfg.find("part_num")) t.part_num = *v;
    if (auto v = cfg.find("block_size")) t.block_size = *v;
    return t;
}

TreePaths tree_paths(const std::string& tree) { return {list_tree_files(tree), list_tree_folders(tree)}; }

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

// A copy in the working folder goes before the one in program_folder. The fallback path is
// returned without a check; a tool that is not there shows up when it is started.
std::string find_format_up_bin() {
    std::error_code ec;
    if (fs::is_regular_file(TOOL_NAME, ec)) return fs::absolute(TOOL_NAME).string();
    return program_folder() + "/" + TOOL_NAME;
}

namespace {

// Unpacks both archives into the work trees: OK, or the refusal of the side
// that cannot be unpacked whole.
MakeDiffRes unpack_pair(const RouteFolders& folders, const std::string& src_path, const std::string& dst_path,
                        const ArchiveLimits& limits) {
    std::string dk = kind_text(is_zip_or_xz_file(dst_path));
    console::out() << "is_dst_file_zip:" << dk << ", is_dst_file_zip: " << dk << "." << std::endl;
    for (const auto& [archive, tree, role] : {std::tuple{&src_path, &folders.src_tree, "source"},
                                               std::tuple{&dst_path, &folders.dst_tree, "target"}}) {
        if (MakeDiffRes refused = unpack_side(folders, *archive, *tree, role, limits); refused.diff_code != ErrCode::OK)
            return refused;
    }
    return {};
}

// Where the trailer tool writes the stamped copy of the file of operation
// index below tree: a short name in the work folder, whatever the path.
std::string head_file(const TempFolder& work, const std::string& tree, std::size_t index) {
    return work.file(tree + "/" + std::to_string(index) + "_patch_head");
}

// Operation i of the list: a patched file stamped on both sides by the
// trailer tool, an added file copied into the package folder, a deleted one
// listed.
void prepare_operation(const RouteFolders& folders, const FotaPre& pre, std::size_t i, const std::string& tool,
                       const ToolParams& t) {
    const std::string& op = pre.ops[i].op;
    const std::string& p = pre.ops[i].path;
    console::out() << "key_= " << op << ", value_location=" << p << std::endl;
    if (op == "patch") {
        console::out() << "warning: patch.\n  \nwarning: value_location=" << p << ", value_location=" << p << "."
                       << std::endl;
        // The stamped copies go to the work folder: a file of that name in
        // a tree is a real one.
        for (const std::string* tree : {&folders.src_tree, &folders.dst_tree}) {
            if (tree == &folders.dst_tree) console::out() << "  " << std::endl;
            std::string head = head_file(*pre.work, *tree, i);
            mkdir(fs::path(head).parent_path().string());
            run_trailer_tool(tool, *tree + "/" + p, head, t);
        }
        console::out() << "  \nwarning: patch." << std::endl;
    } else if (op == "add") {
        console::out() << "warning: add." << std::endl;
        std::error_code ec;
        fs::copy_file(folders.dst_tree + "/" + p, folders.in_package(base_name(p)),
                      fs::copy_options::overwrite_existing, ec);
        if (ec) throw Error(ec, "cannot copy the added file " + p + " into " + folders.package_folder);
    } else if (op == "del") {
        console::out() << "warning: del." << std::endl;
    }
}

// The settings of the target's ota_cfg for the trailer tool, shown with the
// tool that takes them.
ToolParams announce_tool(const OrderedMap& cfg, const std::string& tool) {
    ToolParams t = tool_params(cfg);
    const ToolParams d;
    warn_missing_keys(cfg, {{"flash_size", d.flash_size}, {"buf_size", d.buf_size}, {"part_num", d.part_num},
                            {"block_size", d.block_size}},
                      "the target archive's ota_cfg");
    console::out() << console_text("trailer tool " + tool + ": flash_size:" + t.flash_size +
                                   ", buf_size:" + t.buf_size + ", part_num:" + t.part_num +
                                   ", block_size:" + t.block_size)
                   << std::endl;
    return t;
}

// The operation list as the console shows it once it is written: each line
// of ota_file_map, then its length.
void show_operations(const std::vector<FileOp>& ops) {
    console::out() << std::string(62, '.') << std::endl;
    for (const FileOp& op : ops) console::out() << console_text(op_line(op)) << "\n";
    console::out().flush();
    if (ops.empty()) console::out() << "^^^^^^^^^^^^^^^^^^^^^^No need to upgrade^^^^^^^^^^^^^^^^^^^^^^" << std::endl;
    console::out() << "key_=  len(k_list)=" << ops.size() << std::endl;
}

}  // namespace

MakeDiffRes do_fota_pre(const RouteFolders& folders, const std::string& src_path, const std::string& dst_path,
                        std::int64_t, const ArchiveLimits& limits, FotaPre& pre) {
    pre = FotaPre{};
    if (MakeDiffRes refused = unpack_pair(folders, src_path, dst_path, limits); refused.diff_code != ErrCode::OK)
        return refused;
    OrderedMap cfg = load_files_map(folders.dst_tree, "ota_cfg");
    if (cfg.empty()) {
        console::out() << "warning: no or invalid ota_cfg file found!!!" << std::endl;
        return refuse(ErrCode::UNSUPPORT_ERR, "the target archive holds no ota_cfg with settings; no package is made");
    }
    const std::string tool = find_format_up_bin();
    const ToolParams t = announce_tool(cfg, tool);
    if (auto why = tree_path_conflict(tree_paths(folders.src_tree), tree_paths(folders.dst_tree), zone_mappings(cfg)))
        return refuse(ErrCode::UNSUPPORT_ERR, "{}; no package is made", *why);
    pre.ops = get_file_cfg_list(folders);
    show_operations(pre.ops);
    if (MakeDiffRes refused = check_package_names(pre.ops); refused.diff_code != ErrCode::OK) return refused;
    if (std::any_of(pre.ops.begin(), pre.ops.end(), [](const FileOp& o) { return o.op == "patch"; }))
        pre.work = std::make_shared<TempFolder>(".diffzop-work.XXXXXX", "a work folder in the working folder");
    for (std::size_t i = 0; i < pre.ops.size(); ++i) {
        check_interrupt();
        prepare_operation(folders, pre, i, tool, t);
    }
    return {};
}

namespace {

// The route empties its work folders and replaces the package, so an input
// among them would be lost: OK, or the refusal naming it.
MakeDiffRes check_inputs_apart(const RouteFolders& folders, const std::string& src_path, const std::string& dst_path) {
    for (const auto* in : {&src_path, &dst_path}) {
        for (const std::string* w : {&folders.src_tree, &folders.dst_tree, &folders.package_folder}) {
            if (lies_inside(*in, *w)) {
                return refuse(ErrCode::UNSUPPORT_ERR,
                              "input {} lies inside the work folder {}, which the route empties; no package is made",
                              *in, *w);
            }
        }
        if (lies_inside(*in, folders.package) || same_inode(*in, folders.package)) {
            return refuse(ErrCode::UNSUPPORT_ERR,
                          "input {} is the package {}, which the route replaces; no package is made", *in,
                          folders.package);
        }
    }
    return {};
}

// Nothing of an earlier pair may reach this package, and a failed run must
// not leave an earlier package behind as if it were its own.
void clear_earlier_pair(const RouteFolders& folders) {
    std::error_code ec;
    for (const std::string* w : {&folders.src_tree, &folders.dst_tree, &folders.package_folder}) {
        fs::remove_all(*w, ec);
        if (ec) throw Error(ec, "cannot empty the work folder " + *w);
    }
    auto package = fs::symlink_status(folders.package, ec);
    if (fs::exists(package) && !fs::is_directory(package)) {
        fs::remove(folders.package, ec);
        if (ec) throw Error(ec, "cannot remove the earlier package " + folders.package);
    }
}

// The image patch of operation i (a "patch" line) from its two stamped
// copies into the package folder; patch_no counts the patches written so far.
MakeDiffRes patch_changed_file(const RouteFolders& folders, const FotaPre& pre, std::size_t i, int& patch_no,
                               const ImageRun& run) {
    const std::string& p = pre.ops[i].path;
    console::out() << "warning: patch.\nwarning: head_file. " << p << "_patch_head." << std::endl;
    std::string src_head = head_file(*pre.work, folders.src_tree, i);
    std::string dst_head = head_file(*pre.work, folders.dst_tree, i);
    for (const auto* h : {&src_head, &dst_head}) {
        std::error_code ec;
        if (!fs::is_regular_file(*h, ec))
            return refuse(ErrCode::UNSUPPORT_ERR, "the trailer tool left no output {}; no package is made", *h);
    }
    Bytes src = file_io::read_file(src_head);
    Bytes dst = file_io::read_file(dst_head);
    MakeDiffRes res = do_bsdiffzop(0, src, dst, 0, run);
    std::string patch_file = folders.in_package(base_name(p) + "_patch");
    console::out() << ">>>>>>patch_file[" << ++patch_no << "]: patch_file_path:" << patch_file << "." << std::endl;
    file_io::write_file(patch_file, {});
    if (res.diff_code != ErrCode::OK)
        return refuse(res.diff_code, "make patch err...res:{}", errcode_num(res.diff_code));
    if (!res.str_io) throw Error(ErrKind::broken_rule, "the image route answered OK without patch bytes");
    file_io::write_file(patch_file, *res.str_io);
    del_file(src_head);
    del_file(dst_head);
    console::out() << "warning: patch." << std::endl;
    return {};
}

}  // namespace

MakeDiffRes do_fota_file(const std::string& src_path, const std::string& dst_path, std::int64_t task_id,
                         const ImageRun& run) {
    const RouteFolders folders = RouteFolders::here();
    console::out() << "\nroot_path: " << folders.root << ".\nsrc_path: " << src_path << ".\ndst_path: " << dst_path
                   << "." << std::endl;
    if (MakeDiffRes refused = check_inputs_apart(folders, src_path, dst_path); refused.diff_code != ErrCode::OK)
        return refused;
    clear_earlier_pair(folders);
    ArchiveKind sk = is_zip_or_xz_file(src_path), dk = is_zip_or_xz_file(dst_path);
    if (sk != dk) {
        return refuse(ErrCode::UNSUPPORT_ERR, "the archives are of different kinds: src {}, dst {}; no package is made",
                      kind_text(sk), kind_text(dk));
    }
    mkdir(folders.package_folder);
    FotaPre pre;
    const ArchiveLimits limits = archive_limits(run.settings);
    if (MakeDiffRes refused = do_fota_pre(folders, src_path, dst_path, task_id, limits, pre);
        refused.diff_code != ErrCode::OK)
        return refused;
    log_not_carried(src_path, dst_path, limits);
    int patch_no = 0;
    for (std::size_t i = 0; i < pre.ops.size(); ++i) {
        if (pre.ops[i].op != "patch") continue;
        check_interrupt();
        if (MakeDiffRes refused = patch_changed_file(folders, pre, i, patch_no, run); refused.diff_code != ErrCode::OK)
            return refused;
    }
    del_file(folders.in_package("files_info_" + folders.dst_tree));
    del_file(folders.in_package("files_info_" + folders.src_tree));
    if (!do_fota_post(folders, pre.ops)) {
        // Nothing to package: no operations at all is nothing to upgrade;
        // operations that could not be packaged are a failure.
        return {pre.ops.empty() ? ErrCode::OK : ErrCode::UNSUPPORT_ERR, std::nullopt};
    }
    console::out() << std::endl;
    for (const auto& line : size_summary(size_of(src_path), size_of(dst_path), size_of(folders.package)))
        logFactory::get().info("{}", line);
    return {};
}

std::optional<MakeDiffRes> archive_route(const std::string& src_path, const std::string& dst_path,
                                         const ImageRun& run) {
    if (is_zip_or_xz_file(src_path) == ArchiveKind::none) return std::nullopt;
    if (is_zip_or_xz_file(dst_path) == ArchiveKind::none) return std::nullopt;
    // Two runs in one working folder share the work folders and the package,
    // so the second waits for the first.
    LockedFolder lock(ROUTE_LOCK_NAME, ROUTE_LOCK_NAME);
    return do_fota_file(src_path, dst_path, 0, run);
}

// True says that the route took the pair, not that a package came out: refusals count too.
bool make_fota_auto(const std::string& src_path, const std::string& dst_path) {
    return archive_route(src_path, dst_path).has_value();
}

}  // namespace diffzop
