#include "verify/package.hpp"

#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "archive/compare.hpp"
#include "archive/files.hpp"
#include "archive/fota_auto.hpp"
#include "archive/ota_cfg.hpp"
#include "archive/unpack.hpp"
#include "base/file_io.hpp"
#include "builder/image_pair.hpp"
#include "builder/patch_check.hpp"
#include "builder/trailer_stamp.hpp"
#include "verify/verify.hpp"

namespace fs = std::filesystem;

namespace diffzop::verify {

namespace {

// The three unpacked inputs live here and go with it, so that a check never
// touches the route's src_path, dst_path or update_incr.
class ScratchFolder {
public:
    ScratchFolder() {
        std::string tmpl = (fs::temp_directory_path() / "diffzop-verify-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr)
            throw std::system_error(errno, std::generic_category(), "cannot create a temporary folder");
        path_ = tmpl;
    }
    ~ScratchFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    std::string operator/(const std::string& rel) const { return (path_ / rel).string(); }

private:
    fs::path path_;
};

struct InputError {
    std::string text;
};

struct Problem {
    bool wrong_base = false;  // the source tree does not fit the package
    std::string text;
};

const char* kind_name(ArchiveKind k) { return k == ArchiveKind::zip ? "a zip archive" : "a tar.xz archive"; }

std::string pad_op(const std::string& op) { return op + std::string(op.size() < 7 ? 7 - op.size() : 0, ' '); }

std::string base_name(const std::string& rel) {
    auto cut = rel.find_last_of("/\\");
    return cut == std::string::npos ? rel : rel.substr(cut + 1);
}

bool is_file(const std::string& path) {
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(path, ec));
}

std::string percent(std::int64_t part, std::int64_t whole) {
    char b[32];
    std::snprintf(b, sizeof b, "%.2f %%", whole > 0 ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0);
    return b;
}

// An archive unpacked as the route unpacks it, fixed libraries taken out.
void unpack_tree(const std::string& role, ByteView data, ArchiveKind kind, const std::string& folder,
                 const ArchiveLimits& limits) {
    mkdir(folder);
    if (auto why = extract_archive(data, kind, folder, limits))
        throw InputError{"cannot unpack " + role + ": " + *why};
    del_src_file(folder);
}

StampWords stamp_words(const OrderedMap& cfg) {
    const ToolParams t = tool_params(cfg);
    StampWords w;
    const std::pair<const char*, std::pair<const std::string*, std::uint32_t*>> fields[] = {
        {"flash_size", {&t.flash_size, &w.flash_size}},
        {"buf_size", {&t.buf_size, &w.buf_size}},
        {"part_num", {&t.part_num, &w.part_num}},
        {"block_size", {&t.block_size, &w.block_size}}};
    for (const auto& [key, f] : fields) {
        if (!parse_stamp_word(*f.first, *f.second))
            throw InputError{std::string("the target's ota_cfg gives ") + key + " \"" + *f.first +
                             "\", which the trailer tool takes for no number"};
    }
    return w;
}

// "first differing offset N" of two files, or their lengths when one is a
// prefix of the other.
std::string first_difference(ByteView a, ByteView b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return "first differing offset " + std::to_string(i);
    return "package copy " + std::to_string(a.size()) + " bytes, target file " + std::to_string(b.size()) + " bytes";
}

class PackageCheck {
public:
    PackageCheck(const ScratchFolder& tmp, std::ostream& out) : src_(tmp / "src"), dst_(tmp / "dst"),
          pkg_(tmp / "package/update_incr"), out_(out) {}

    std::vector<Problem> problems;
    int patched = 0, added = 0, deleted = 0;

    // Every regular member below update_incr/, by its name there.
    std::set<std::string> members;
    std::set<std::string> explained;

    void file_line(const std::string& op, const std::string& path, const std::string& verdict) {
        out_ << pad_op(op) << path << ": " << verdict << "\n";
    }
    void fail(const std::string& op, const std::string& path, const std::string& what, bool wrong_base = false) {
        file_line(op, path, (wrong_base ? "" : "FAILED: ") + what);
        problems.push_back({wrong_base, path + ": " + what});
    }

    // The package member of that name, or nothing after a problem naming it.
    std::optional<Bytes> member(const std::string& op, const std::string& path, const std::string& name) {
        explained.insert(name);
        if (members.count(name) == 0) {
            fail(op, path, "member update_incr/" + name + " is missing from the package");
            return std::nullopt;
        }
        return file_io::read_file(pkg_ + "/" + name);
    }

    void check_patch_line(const std::string& path, const StampWords& words) {
        ++patched;
        const auto patch = member("patch", path, base_name(path) + "_patch");
        if (!patch) return;
        if (!is_file(src_ + "/" + path)) return fail("patch", path, "wrong base image: not in the source tree", true);
        if (!is_file(dst_ + "/" + path)) return fail("patch", path, "not in the target tree");
        // The route patches the two files as the trailer tool stamped them.
        const Bytes s = stamp_image(file_io::read_file(src_ + "/" + path), words);
        const Bytes d = stamp_image(file_io::read_file(dst_ + "/" + path), words);
        PatchPlan plan;
        try {
            plan = plan_image_pair(s, d, locate_pair(s, d));
        } catch (const std::exception& e) {
            return fail("patch", path, std::string("the stamped pair gives no patch: ") + e.what());
        }
        const PatchReport r = check_patch(plan, *patch);
        if (r.ok()) return file_line("patch", path, "OK, " + summary_line(r));
        const bool wrong_base = r.problem->kind == PatchProblem::Kind::wrong_base;
        fail("patch", path, problem_text(*r.problem) + " (" + summary_line(r) + ")", wrong_base);
    }

    void check_add_line(const std::string& path) {
        ++added;
        const auto copy = member("add", path, base_name(path));
        if (!copy) return;
        if (!is_file(dst_ + "/" + path)) return fail("add", path, "not in the target tree");
        const Bytes want = file_io::read_file(dst_ + "/" + path);
        if (*copy != want) return fail("add", path, "the package copy differs from the target file, " +
                                                        first_difference(*copy, want));
        file_line("add", path, "OK, " + std::to_string(want.size()) + " bytes as in the target tree");
    }

    void check_del_line(const std::string& path) {
        ++deleted;
        if (!is_file(src_ + "/" + path)) return fail("del", path, "wrong base image: not in the source tree", true);
        if (is_file(dst_ + "/" + path)) return fail("del", path, "still in the target tree");
        file_line("del", path, "OK, absent from the target tree");
    }

    // file_map holds ota_file_map's lines with the target's zone names.
    void check_file_map(const std::vector<std::string>& op_lines, const OrderedMap& cfg) {
        explained.insert("file_map");
        if (members.count("file_map") == 0) {
            problems.push_back({false, "member update_incr/file_map is missing from the package"});
            return;
        }
        const auto zones = zone_mappings(cfg);
        const Bytes b = file_io::read_file(pkg_ + "/file_map");
        std::vector<std::string> got;
        for (const auto& l : split_lines(std::string(b.begin(), b.end())))
            if (!l.empty()) got.push_back(l);
        std::vector<std::string> want;
        for (const auto& l : op_lines) want.push_back(file_map_line(l, zones));
        for (std::size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
            const std::string g = i < got.size() ? "\"" + got[i] + "\"" : "missing";
            const std::string w = i < want.size() ? "\"" + want[i] + "\"" : "none";
            if (g != w) {
                problems.push_back({false, "file_map line " + std::to_string(i + 1) + " is " + g + ", expected " + w});
                return;
            }
        }
    }

    // A file the trees differ in, by the route's own comparison, that no line
    // of the package deals with never reaches the device.
    void check_coverage(const std::set<std::string>& listed) {
        const auto src_files = list_tree_files(src_);
        const auto dst_files = list_tree_files(dst_);
        const std::set<std::string> in_src(src_files.begin(), src_files.end());
        const std::set<std::string> in_dst(dst_files.begin(), dst_files.end());
        for (const auto& p : dst_files) {
            if (listed.count(p)) continue;
            if (in_src.count(p) == 0)
                problems.push_back({false, p + ": only in the target tree, but the package does not add it"});
            else if (files_differ(dst_ + "/" + p, src_ + "/" + p))
                problems.push_back({false, p + ": changed between the trees, but the package does not patch it"});
        }
        for (const auto& p : src_files)
            if (!listed.count(p) && in_dst.count(p) == 0)
                problems.push_back({false, p + ": only in the source tree, but the package does not delete it"});
    }

private:
    std::string src_, dst_, pkg_;
    std::ostream& out_;
};

// A path of ota_file_map that stays inside the trees.
bool plain_relative(const std::string& p) { return !p.empty() && safe_member_name(p) == p; }

int check(ByteView src, ByteView dst, ByteView package, std::ostream& out) {
    const ArchiveKind sk = kind_of_bytes(src), dk = kind_of_bytes(dst), pk = kind_of_bytes(package);
    if (sk != dk) {
        throw InputError{std::string("SRC is ") + kind_name(sk) + " and DST " + kind_name(dk) +
                         ": a package is made from two archives of one kind"};
    }
    if (pk != ArchiveKind::xz) throw InputError{"PATCH is no update package (a tar.xz archive)"};
    const ArchiveLimits limits = archive_limits();
    ScratchFolder tmp;
    unpack_tree("SRC", src, sk, tmp / "src", limits);
    unpack_tree("DST", dst, dk, tmp / "dst", limits);
    const std::string pkg_root = tmp / "package";
    mkdir(pkg_root);
    if (auto why = extract_archive(package, pk, pkg_root, limits))
        throw InputError{"cannot unpack PATCH: " + *why};

    const OrderedMap cfg = parse_files_map(read_text_if_present(tmp / "dst/ota_cfg").value_or(""));
    if (cfg.empty()) throw InputError{"DST holds no ota_cfg with settings, so no package is made from it"};
    const StampWords words = stamp_words(cfg);

    PackageCheck c(tmp, out);
    std::vector<std::string> odd_members;
    for (const MemberInfo& m : list_archive(package, pk, limits)) {
        const std::string prefix = std::string(UPDATE_INCR) + "/";
        if (m.folder && m.name == UPDATE_INCR) continue;
        if (m.name.rfind(prefix, 0) != 0 || m.folder) {
            odd_members.push_back("unexplained member " + m.name + (m.folder ? "/" : ""));
        } else if (!m.regular) {
            odd_members.push_back("member " + m.name + " is not a regular file");
        } else {
            c.members.insert(m.name.substr(prefix.size()));
        }
    }

    std::vector<std::string> op_lines;
    std::set<std::string> listed;
    c.explained.insert("ota_file_map");
    if (c.members.count("ota_file_map") == 0) {
        c.problems.push_back({false, "member update_incr/ota_file_map is missing from the package"});
    } else {
        const Bytes text = file_io::read_file(tmp / "package/update_incr/ota_file_map");
        OtaFileMap map;
        try {
            map = parse_ota_file_map(std::string(text.begin(), text.end()));
            for (const auto& l : split_lines(std::string(text.begin(), text.end())))
                if (!l.empty() && l[0] != '#') op_lines.push_back(l);
        } catch (const MalformedLine& e) {
            c.problems.push_back({false, std::string("ota_file_map: ") + e.what()});
        }
        if (map.keys.empty() && c.problems.empty()) c.problems.push_back({false, "ota_file_map lists no operations"});
        for (std::size_t i = 0; i < map.keys.size(); ++i) {
            const std::string& op = map.keys[i];
            const std::string& path = map.values[i];
            listed.insert(path);
            if (!plain_relative(path)) {
                c.fail(op, path, "the path leaves the tree");
            } else if (op == "patch") {
                c.check_patch_line(path, words);
            } else if (op == "add") {
                c.check_add_line(path);
            } else if (op == "del") {
                c.check_del_line(path);
            } else {
                c.fail(op, path, "unknown operation \"" + op + "\"");
            }
        }
        if (!map.keys.empty()) c.check_file_map(op_lines, cfg);
        c.check_coverage(listed);
    }
    for (const auto& name : c.members)
        if (c.explained.count(name) == 0) odd_members.push_back("unexplained member update_incr/" + name);
    for (auto& text : odd_members) c.problems.push_back({false, std::move(text)});

    out << "package: " << c.patched + c.added + c.deleted << " operations (" << c.patched << " patched, " << c.added
        << " added, " << c.deleted << " deleted), " << c.members.size() << " members, package " << package.size()
        << " bytes, target archive " << dst.size() << " bytes, ratio " << percent(static_cast<std::int64_t>(package.size()), static_cast<std::int64_t>(dst.size())) << "\n";
    if (c.problems.empty()) {
        out << "OK\n";
        return EXIT_PATCH_OK;
    }
    bool wrong_base = false;
    for (const Problem& p : c.problems) {
        wrong_base = wrong_base || p.wrong_base;
        out << (p.wrong_base ? "" : "FAILED: ") << p.text << "\n";
    }
    return wrong_base ? EXIT_BAD_INPUT : EXIT_PATCH_BAD;
}

}  // namespace

int verify_package(ByteView src, ByteView dst, ByteView package, std::ostream& out, std::ostream& err) {
    try {
        return check(src, dst, package, out);
    } catch (const InputError& e) {
        err << "diffzop-verify: error: " << e.text << "\n";
    } catch (const std::exception& e) {
        err << "diffzop-verify: error: unusable package input: " << e.what() << "\n";
    }
    return EXIT_BAD_INPUT;
}

}  // namespace diffzop::verify
