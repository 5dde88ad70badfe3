/*
 * Checks an update package against the source and target archives it was made for. All three are
 * unpacked into one temporary folder, the target's ota_cfg gives the stamp words and zone names,
 * and the operations of ota_file_map are then checked one by one against both trees. PackageCheck
 * carries the shared state: findings gather in problems, and members that a step accounts for are
 * noted in explained, so that whatever is left over can be reported. The member list has to be
 * filled before the operations are checked. Unusable input is thrown and ends as EXIT_BAD_INPUT,
 * while findings are collected and reported together.
 */
#include "verify/package.hpp"

#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <algorithm>
#include <optional>

#include "archive/carry.hpp"
#include "archive/compare.hpp"
#include "archive/files.hpp"
#include "archive/fota_auto.hpp"
#include "archive/ota_cfg.hpp"
#include "archive/unpack.hpp"
#include "base/errors.hpp"
#include "base/file_io.hpp"
#include "base/folders.hpp"
#include "image/image_pair.hpp"
#include "check/patch_check.hpp"
#include "format/trailer_stamp.hpp"
#include "base/json_text.hpp"
#include "verify/explain.hpp"
#include "verify/flash_fit.hpp"
#include "verify/package_explain.hpp"
#include "verify/verify.hpp"

namespace fs = std::filesystem;

namespace diffzop::verify {

namespace {

// One finding, with text ready to print. wrong_base decides both the exit code and whether the
// line is printed with "FAILED: ".
struct Problem {
    bool wrong_base = false;  // the source tree does not fit the package
    std::string text;
};

const char* kind_name(ArchiveKind k) { return k == ArchiveKind::zip ? "a zip archive" : "a tar.xz archive"; }

// Cuts at either kind of slash, so "system/lib/a.so" gives "a.so"; a name without one comes back
// whole. Package members are looked up by this short name.
std::string base_name(const std::string& rel) {
    auto cut = rel.find_last_of("/\\");
    return cut == std::string::npos ? rel : rel.substr(cut + 1);
}

// Does not follow links, so a symbolic link to a regular file does not count as a file. A path
// that is missing or cannot be examined gives false instead of an exception.
bool is_file(const std::string& path) {
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(path, ec));
}

// An archive unpacked as the route unpacks it; damage or a refused member
// name is input that gives no package to check.
void extract_input(const std::string& role, ByteView data, ArchiveKind kind, const std::string& folder,
                   const ArchiveLimits& limits) {
    try {
        extract_archive(data, kind, folder, limits);
    } catch (const FormatError& e) {
        // Just these two kinds are reworded with the role of the archive; any other format error
        // passes through unchanged and is worded by verify_package.
        if (!e.is(ErrKind::archive_damaged) && !e.is(ErrKind::archive_name_refused)) throw;
        throw Error(ErrKind::package_input, "cannot unpack " + role + ": " + e.what());
    }
}

// An archive unpacked as the route unpacks it, fixed libraries taken out.
void unpack_tree(const std::string& role, ByteView data, ArchiveKind kind, const std::string& folder,
                 const ArchiveLimits& limits) {
    mkdir(folder);
    extract_input(role, data, kind, folder, limits);
    // Done for the two trees but not for the package, which unpack_inputs extracts without this
    // step so that its members stay as they came.
    del_src_file(folder);
}

StampWords stamp_words(const OrderedMap& cfg) {
    const ToolParams t = tool_params(cfg);
    StampWords w;
    // Pairs each setting's text with the word it fills, so that one loop parses all four and the
    // error can name the setting. The pointers lead into t and w, which both outlive the loop.
    const std::pair<const char*, std::pair<const std::string*, std::uint32_t*>> fields[] = {
        {"flash_size", {&t.flash_size, &w.flash_size}},
        {"buf_size", {&t.buf_size, &w.buf_size}},
        {"part_num", {&t.part_num, &w.part_num}},
        {"block_size", {&t.block_size, &w.block_size}}};
    for (const auto& [key, f] : fields) {
        if (!parse_stamp_word(*f.first, *f.second))
            throw Error(ErrKind::package_input, std::string("the target's ota_cfg gives ") + key + " \"" +
                                                    *f.first + "\", which the trailer tool takes for no number");
    }
    return w;
}

// The lines of a text, each ended by "\n"; what follows the last line end
// is a line too.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    // After the loop, at stands behind the last line end. "a\n" therefore gives the one line "a",
    // while "a\n\nb" gives "a", an empty line and "b".
    for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) out.push_back(text.substr(at, nl - at));
    if (at < text.size()) out.push_back(text.substr(at));
    return out;
}

// Holds the state of one check and the methods for the single operations. The caller sets
// explaining, threads and members before the first line check, and line before each one. The
// methods report a problem and return, so one bad line does not stop the others.
class PackageCheck {
public:
    PackageCheck(const TempFolder& tmp, std::ostream& out) : src_(tmp.file("src")), dst_(tmp.file("dst")),
          pkg_(tmp.file("package/update_incr")), out_(out) {}

    std::vector<Problem> problems;
    // Counted at the start of each line check, so operations that fail are included.
    int patched = 0, added = 0, deleted = 0;
    bool explaining = false;
    ThreadCount threads;  // the program's, for the patch checks
    std::size_t line = 0;  // of ota_file_map, for the figures
    std::vector<OpFigures> figures;

    // Every regular member below update_incr/, by its name there.
    std::set<std::string> members;
    // Names of members that some step asked for, whether or not they are present. Names in members
    // that are not here at the end are reported as unexplained.
    std::set<std::string> explained;

    void file_line(const std::string& op, const std::string& path, const std::string& verdict) {
        out_ << pad_op(op) << path << ": " << verdict << "\n";
    }
    // Prints the verdict at once and also stores it, so that it appears again in the closing list
    // and decides the exit code. A wrong base is printed without "FAILED: " because the fault then
    // lies with the source tree given, not with the package.
    void fail(const std::string& op, const std::string& path, const std::string& what, bool wrong_base = false) {
        file_line(op, path, (wrong_base ? "" : "FAILED: ") + what);
        problems.push_back({wrong_base, path + ": " + what});
    }

    // The package member of that name, or nothing after a problem naming it.
    std::optional<Bytes> member(const std::string& op, const std::string& path, const std::string& name) {
        // Noted before the lookup, so that a member which is present but fails its check later is
        // not also reported as unexplained.
        explained.insert(name);
        if (members.count(name) == 0) {
            fail(op, path, "member update_incr/" + name + " is missing from the package");
            return std::nullopt;
        }
        return file_io::read_file(pkg_ + "/" + name);
    }

    void check_patch_line(const std::string& path, const StampWords& words) {
        ++patched;
        // The patch for "system/fw.bin" is the member "fw.bin_patch". When it is missing, member
        // has already recorded the problem, so returning is enough.
        const auto patch = member("patch", path, base_name(path) + "_patch");
        if (!patch) return;
        // A path the package patches but the source tree lacks points to the wrong source archive,
        // hence wrong_base; one missing from the target tree is held against the package.
        if (!is_file(src_ + "/" + path)) return fail("patch", path, "wrong base image: not in the source tree", true);
        if (!is_file(dst_ + "/" + path)) return fail("patch", path, "not in the target tree");
        // The route patches the two files as the trailer tool stamped them.
        const Bytes s = stamp_image(file_io::read_file(src_ + "/" + path), words);
        const Bytes d = stamp_image(file_io::read_file(dst_ + "/" + path), words);
        PatchPlan plan;
        std::int64_t max_flash = 0;
        // Images that cannot be located or planned fail this one line and leave the remaining
        // operations to be checked. max_flash is copied out because pair ends with the block.
        try {
            const LocatedPair pair = locate_pair(s, d);
            plan = plan_image_pair(s, d, pair);
            max_flash = pair.dst.trailer.max_flash;
        } catch (const std::exception& e) {
            return fail("patch", path, std::string("the stamped pair gives no patch: ") + e.what());
        }
        PatchReport r = check_patch(plan, *patch, threads);
        // The device applies each patch of the package inside the flash its
        // ota_cfg gives, as an image patch.
        if (r.ok()) {
            // fit_flash expects a report that has passed, so it runs just then. Its problem is put
            // into the report, which makes the next r.ok() send the line down the same failure
            // path as a bad patch.
            if (FlashFit fit = fit_flash(plan, max_flash, *patch, r); fit.problem) r.problem = fit.problem;
        }
        if (r.ok()) {
            if (explaining) {
                OpFigures f{line, "patch", path, base_name(path) + "_patch", static_cast<std::int64_t>(patch->size())};
                // Measured on the target file as it lies in the tree, not on the stamped copy in
                // d.
                f.target_xz = xz_alone(file_io::read_file(dst_ + "/" + path));
                // The patch has already passed here, so a failed explanation is kept as a note in
                // the figures and does not fail the line.
                try {
                    f.report = explain_patch(plan, *patch, r);
                } catch (const std::exception& e) {
                    f.unexplained = e.what();
                }
                figures.push_back(std::move(f));
            }
            return file_line("patch", path, "OK, " + summary_line(r));
        }
        // Reaching this point means the report holds a problem, so reading it is valid.
        // check_patch can itself find that the source image is the wrong one, and that outcome is
        // passed on.
        const bool wrong_base = r.problem->kind == PatchProblem::Kind::wrong_base;
        fail("patch", path, problem_text(*r.problem) + " (" + summary_line(r) + ")", wrong_base);
    }

    void check_add_line(const std::string& path) {
        ++added;
        const std::string name = base_name(path);
        explained.insert(name);
        if (members.count(name) == 0)
            return fail("add", path, "member update_incr/" + name + " is missing from the package");
        if (!is_file(dst_ + "/" + path)) return fail("add", path, "not in the target tree");
        // Compared in pieces: an added file may be far larger than the archives.
        const std::string copy = pkg_ + "/" + name, want = dst_ + "/" + path;
        const auto size = static_cast<std::int64_t>(fs::file_size(want));
        // No value means the two files are equal, and then the size read above holds for both.
        if (auto at = diffzop::first_difference(copy, want)) {
            const auto copy_size = static_cast<std::int64_t>(fs::file_size(copy));
            // An offset below the shorter length is a real differing byte. Otherwise one file is
            // the beginning of the other and the lengths say more: a 900-byte copy of a 1000-byte
            // target that agrees up to its end is reported by its two sizes.
            return fail("add", path,
                        "the package copy differs from the target file, " +
                            (static_cast<std::int64_t>(*at) < std::min(copy_size, size)
                                 ? "first differing offset " + std::to_string(*at)
                                 : "package copy " + std::to_string(copy_size) + " bytes, target file " +
                                       std::to_string(size) + " bytes"));
        }
        if (explaining) figures.emplace_back(line, "add", path, name, size);
        file_line("add", path, "OK, " + std::to_string(size) + " bytes as in the target tree");
    }

    // The file must exist before the update and be gone after it. A deletion needs no package
    // member, so its figures have an empty member name and size 0.
    void check_del_line(const std::string& path) {
        ++deleted;
        if (!is_file(src_ + "/" + path)) return fail("del", path, "wrong base image: not in the source tree", true);
        if (is_file(dst_ + "/" + path)) return fail("del", path, "still in the target tree");
        if (explaining) figures.emplace_back(line, "del", path, "", 0);
        file_line("del", path, "OK, absent from the target tree");
    }

    // file_map holds ota_file_map's lines with the target's zone names.
    void check_file_map(const std::vector<std::string>& op_lines, const OrderedMap& cfg) {
        explained.insert("file_map");
        if (members.count("file_map") == 0) {
            // Added to problems directly, since fail would need an operation and a path, and this
            // finding belongs to neither.
            problems.push_back({false, "member update_incr/file_map is missing from the package"});
            return;
        }
        const auto zones = zone_mappings(cfg);
        const Bytes b = file_io::read_file(pkg_ + "/file_map");
        // Exactly the route's lines, each with its line end.
        const std::string text(b.begin(), b.end());
        const bool ended = text.empty() || text.back() == '\n';
        const std::vector<std::string> got = lines_of(text);
        std::vector<std::string> want;
        // Expected lines are made from the operation lines in their own order, so a file_map with
        // the right lines in another order is reported too.
        for (const auto& l : op_lines) want.push_back(file_map_line(l, zones));
        for (std::size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
            const std::string g = i < got.size() ? "\"" + printable_name(got[i]) + "\"" : "missing";
            const std::string w = i < want.size() ? "\"" + printable_name(want[i]) + "\"" : "none";
            if (g != w) {
                problems.push_back({false, "file_map line " + std::to_string(i + 1) + " is " + g + ", expected " + w});
                // Stops at the first difference, because one lost or extra line shifts all that
                // follow and would report each of them.
                return;
            }
        }
        // lines_of gives the same result with or without the last line end, so the comparison
        // above cannot see this difference.
        if (!ended) problems.push_back({false, "file_map: its last line has no line end; the route ends every line"});
    }

    // A file the trees differ in, by the route's own comparison, that no line
    // of the package deals with never reaches the device.
    void check_coverage(const std::set<std::string>& listed) {
        // The lists give the order of the reports and the sets the quick lookup in the other tree.
        const auto src_files = list_tree_files(src_);
        const auto dst_files = list_tree_files(dst_);
        const std::set<std::string> in_src(src_files.begin(), src_files.end());
        const std::set<std::string> in_dst(dst_files.begin(), dst_files.end());
        for (const auto& p : dst_files) {
            // A listed path has been dealt with by its own line, even if that check failed, and is
            // not reported a second time.
            if (listed.count(p)) continue;
            // Presence in the source tree is tested first, because comparing the contents needs
            // the file on both sides.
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

// One parsed line of ota_file_map: its number counted from 1, the operation without its padding,
// and the path.
struct OpLine {
    std::size_t line;
    std::string op, path;
};

// The route lists each path once, the patch and add lines first and then the
// del lines; a list that breaks this is none the route wrote.
void check_order(PackageCheck& c, const std::vector<OpLine>& ops, std::vector<bool>& repeated,
                 const std::vector<std::pair<std::string, std::string>>& zones) {
    // Two indexes, by the path as written and by its name on the device, each pointing at the
    // first line that used it. The pointers lead into ops, which must not change while they are in
    // use.
    std::map<std::string, const OpLine*> first, on_device;
    const OpLine* first_del = nullptr;
    // Runs parallel to ops. The caller skips marked lines, so a path listed twice is neither
    // checked nor counted twice.
    repeated.assign(ops.size(), false);
    for (std::size_t i = 0; i < ops.size(); ++i) {
        const OpLine& o = ops[i];
        const auto [it, fresh] = first.emplace(o.path, &o);
        if (!fresh) {
            repeated[i] = true;
            c.fail(o.op, o.path,
                   "ota_file_map line " + std::to_string(o.line) + " lists the path again (first on line " +
                       std::to_string(it->second->line) + " as " + it->second->op + "); the route lists each path once");
            continue;
        }
        // Two paths that the file map makes one, or a path below another,
        // leave the device with whichever operation came last.
        const std::string dev = device_path(o.path, zones);
        const auto [d, fresh_dev] = on_device.emplace(dev, &o);
        if (!fresh_dev) {
            repeated[i] = true;
            c.fail(o.op, o.path,
                   "ota_file_map line " + std::to_string(o.line) + " names /" + dev + ", as line " +
                       std::to_string(d->second->line) + " (" + d->second->op + " " + d->second->path +
                       ") does; the route names each path once");
            continue;
        }
        if (o.op == "del") {
            // The first del line is the mark: a patch or add line after it is out of order. Such a
            // line is reported but not marked as repeated, so it still gets its own check.
            if (!first_del) first_del = &o;
        } else if (first_del && (o.op == "patch" || o.op == "add")) {
            c.problems.push_back({false, "ota_file_map line " + std::to_string(o.line) + ": \"" + pad_op(o.op) +
                                             o.path + "\" comes after the del line " + std::to_string(first_del->line) +
                                             "; the route writes the patch and add lines first, then the del lines"});
        }
    }
    for (const auto& [dev, o] : on_device) {
        // Walks up through the parent folders, trying "a/b" and then "a" for "a/b/c". The test for
        // cut > 0 keeps cut - 1 from wrapping when a slash stands at the very start.
        for (auto cut = dev.rfind('/'); cut != std::string::npos && cut > 0; cut = dev.rfind('/', cut - 1)) {
            const auto up = on_device.find(dev.substr(0, cut));
            if (up == on_device.end()) continue;
            c.problems.push_back({false, "ota_file_map line " + std::to_string(o->line) + " names /" + dev +
                                             ", below /" + up->first + " of line " + std::to_string(up->second->line) +
                                             "; a path cannot be a file and a folder in one package"});
            // The nearest listed parent is enough; going further up would report the same line
            // again.
            break;
        }
    }
}

// The operations of ota_file_map, read as strictly as the route writes them:
// an operation field of 7 characters, a path without blanks or control
// characters, a line end after every line. No value and why otherwise.
std::optional<std::string> read_route_lines(const std::string& text, std::vector<OpLine>& ops,
                                            std::vector<std::string>& lines) {
    // An empty text is not malformed: it gives no operations and no reason, and check_operations
    // then reports the empty list.
    if (text.empty()) return std::nullopt;
    if (text.back() != '\n') return std::string("its last line has no line end; the route ends every line");
    const auto all = lines_of(text);
    for (std::size_t i = 0; i < all.size(); ++i) {
        const std::string& l = all[i];
        const std::string at = "line " + std::to_string(i + 1) + " \"" + printable_name(l) + "\"";
        std::string op;
        // Matches the whole 7-character field and then drops its padding: "add    lib/x.so" gives
        // the operation "add" and the path "lib/x.so". A line shorter than 7 characters matches
        // none of the three.
        for (const char* field : {"patch  ", "add    ", "del    "})
            if (l.compare(0, 7, field) == 0) op = std::string(field, l.compare(0, 5, "patch") == 0 ? 5 : 3);
        // Exactly 7 characters means a valid operation field with no path behind it.
        if (op.empty() || l.size() == 7)
            return "malformed " + at + "; the route writes \"patch  \", \"add    \" or \"del    \" and a path";
        const std::string path = l.substr(7);
        // Read as unsigned char so that bytes from 0x80 up, as in UTF-8 names, are not taken as
        // negative and refused as control characters.
        for (unsigned char ch : path)
            if (ch <= 0x20 || ch == 0x7F)
                return at + ": the path holds a blank or a control character, which the route never writes";
        ops.push_back({i + 1, op, path});
        // The unparsed line is kept as well, because check_file_map derives the expected file_map
        // line from it.
        lines.push_back(l);
    }
    return std::nullopt;
}

// The members of the package below update_incr/ into c.members; the
// answer: every member that has no place there.
std::vector<std::string> list_members(PackageCheck& c, ByteView package, ArchiveKind pk, const ArchiveLimits& limits) {
    std::vector<std::string> odd_members;
    const std::string prefix = std::string(UPDATE_INCR) + "/";
    // Reads the archive's own listing instead of the unpacked folder, so each entry is judged by
    // the kind the archive records for it.
    for (const MemberInfo& m : list_archive(package, pk, limits)) {
        // The entry for the update_incr folder itself is expected; any other folder, inside it or
        // beside it, counts as odd.
        if (m.folder && m.name == UPDATE_INCR) continue;
        if (m.name.rfind(prefix, 0) != 0 || m.folder) {
            odd_members.push_back("unexplained member " + m.name + (m.folder ? "/" : ""));
        } else if (!m.regular) {
            odd_members.push_back("member " + m.name + " is not a regular file");
        } else {
            // Stored without the prefix, as the operations look it up. A nested name such as "x/y"
            // is accepted here but stays unexplained, since the names asked for hold no slash.
            c.members.insert(m.name.substr(prefix.size()));
        }
    }
    return odd_members;
}

// One operation line that check_order let pass, checked by its operation.
void check_line(PackageCheck& c, const OpLine& o, const StampWords& words) {
    // Tested before the path is joined to the tree folders, so a path that would lead out of them
    // is reported without touching the disk.
    if (!plain_relative(o.path)) {
        c.fail(o.op, o.path, "the path leaves the tree");
    } else if (o.op == "patch") {
        c.check_patch_line(o.path, words);
    } else if (o.op == "add") {
        c.check_add_line(o.path);
    } else if (o.op == "del") {
        c.check_del_line(o.path);
    } else {
        c.fail(o.op, o.path, "unknown operation \"" + o.op + "\"");
    }
}

// Every line of ota_file_map, its order, the file map made from it and the
// files it leaves out.
void check_operations(PackageCheck& c, const TempFolder& tmp, const OrderedMap& cfg, const StampWords& words) {
    c.explained.insert("ota_file_map");
    if (c.members.count("ota_file_map") == 0) {
        c.problems.push_back({false, "member update_incr/ota_file_map is missing from the package"});
        return;
    }
    const Bytes text = file_io::read_file(tmp.file("package/update_incr/ota_file_map"));
    std::vector<OpLine> ops;
    std::vector<std::string> op_lines;
    if (auto why = read_route_lines(std::string(text.begin(), text.end()), ops, op_lines)) {
        // Lines read before the malformed one are dropped, so nothing is checked from a list that
        // was refused. With no path listed, check_coverage then reports every file that differs
        // between the trees.
        ops.clear();
        op_lines.clear();
        c.problems.push_back({false, "ota_file_map: " + *why});
    }
    // Added only when nothing has been reported yet, so that a refused list does not get a second
    // message about being empty.
    if (ops.empty() && c.problems.empty()) c.problems.push_back({false, "ota_file_map lists no operations"});
    std::vector<bool> repeated;
    const auto zones = zone_mappings(cfg);
    // Has to come before the loop below, which needs repeated to be filled with one entry per
    // operation.
    check_order(c, ops, repeated, zones);
    if (auto why = tree_path_conflict(tree_paths(tmp.file("src")), tree_paths(tmp.file("dst")), zones))
        c.problems.push_back({false, *why});
    std::set<std::string> listed;
    for (std::size_t i = 0; i < ops.size(); ++i) {
        // Listed even when the line is repeated or fails, since the coverage check asks whether
        // the package mentions a path, not whether it handles it well.
        listed.insert(ops[i].path);
        c.line = ops[i].line;
        if (!repeated[i]) check_line(c, ops[i], words);
    }
    if (!ops.empty()) c.check_file_map(op_lines, cfg);
    c.check_coverage(listed);
}

// The operation count is the sum of the three counters, so it includes failed checks but not
// repeated lines. The ratio sets the package size against the target archive's size.
std::string package_summary(const PackageCheck& c, std::size_t package_size, std::size_t dst_size) {
    std::ostringstream summary;
    summary << "package: " << c.patched + c.added + c.deleted << " operations (" << c.patched << " patched, "
            << c.added << " added, " << c.deleted << " deleted), " << c.members.size() << " members, package "
            << package_size << " bytes, target archive " << dst_size << " bytes, ratio "
            << percent(static_cast<std::int64_t>(package_size), static_cast<std::int64_t>(dst_size));
    return summary.str();
}

// The package carries regular files only; says what the archives hold
// beyond that and answers it (nothing when they cannot be listed).
std::vector<NotCarriedKind> report_not_carried(ByteView src, ByteView dst, ArchiveKind sk, ArchiveKind dk,
                                               const ArchiveLimits& limits, std::ostream& out) {
    const CarryListing s_list = read_carry_listing(src, sk, limits), d_list = read_carry_listing(dst, dk, limits);
    // Either listing failing makes the comparison impossible. It ends in a warning and an empty
    // answer, and neither this nor the warnings below change the exit status.
    if (s_list.error || d_list.error) {
        out << "warning: what the package cannot carry is not known: cannot list "
            << (s_list.error ? "SRC: " + *s_list.error : "DST: " + *d_list.error) << "\n";
        return {};
    }
    std::vector<NotCarriedKind> kinds = not_carried(s_list, d_list);
    for (const NotCarriedKind& k : kinds) out << "warning: " << not_carried_line(k) << "\n";
    out << not_carried_summary(kinds) << "\n";
    return kinds;
}

// One line per problem; a wrong base image outweighs a bad package.
int report_problems(const std::vector<Problem>& problems, std::ostream& out) {
    // Each finding is printed again here, after the summary, even if its own line showed it
    // before. With two bad members and one wrong base, the answer is EXIT_BAD_INPUT.
    bool wrong_base = false;
    for (const Problem& p : problems) {
        wrong_base = wrong_base || p.wrong_base;
        out << (p.wrong_base ? "" : "FAILED: ") << p.text << "\n";
    }
    return wrong_base ? EXIT_BAD_INPUT : EXIT_PATCH_BAD;
}

// The three inputs unpacked into tmp (src, dst, package), as the route
// unpacks them.
void unpack_inputs(ByteView src, ByteView dst, ByteView package, const TempFolder& tmp, const ArchiveLimits& limits) {
    // The kinds are read from the bytes and compared before anything is unpacked, so an unsuitable
    // set of inputs is refused without writing to the temporary folder.
    const ArchiveKind sk = kind_of_bytes(src), dk = kind_of_bytes(dst), pk = kind_of_bytes(package);
    if (sk != dk) {
        throw Error(ErrKind::package_input, std::string("SRC is ") + kind_name(sk) + " and DST " + kind_name(dk) +
                                            ": a package is made from two archives of one kind");
    }
    if (pk != ArchiveKind::xz) throw Error(ErrKind::package_input, "PATCH is no update package (a tar.xz archive)");
    unpack_tree("SRC", src, sk, tmp.file("src"), limits);
    unpack_tree("DST", dst, dk, tmp.file("dst"), limits);
    const std::string pkg_root = tmp.file("package");
    mkdir(pkg_root);
    extract_input("PATCH", package, pk, pkg_root, limits);
}

int check(ByteView src, ByteView dst, ByteView package, const Settings& settings, std::ostream& out,
          const ExplainRequest* explain, std::ostream& explain_out) {
    const ArchiveLimits limits = archive_limits(settings);
    // The three unpacked inputs live here and go with it, so that a check
    // never touches the route's src_path, dst_path or update_incr.
    TempFolder tmp((fs::temp_directory_path() / "diffzop-verify-XXXXXX").string(), "a temporary folder");
    unpack_inputs(src, dst, package, tmp, limits);
    // A missing ota_cfg is read as an empty text, so it ends in the same error as one without any
    // settings.
    const OrderedMap cfg = parse_files_map(read_text_if_present(tmp.file("dst/ota_cfg")).value_or(""));
    if (cfg.empty())
        throw Error(ErrKind::package_input, "DST holds no ota_cfg with settings, so no package is made from it");
    const StampWords words = stamp_words(cfg);

    PackageCheck c(tmp, out);
    c.explaining = explain != nullptr;
    c.threads = ThreadCount(settings);
    // Fills c.members, which the operation checks search. The odd ones are held back, so that they
    // follow the findings about the operations.
    std::vector<std::string> odd_members = list_members(c, package, ArchiveKind::xz, limits);
    check_operations(c, tmp, cfg, words);
    // Runs after all operations, because explained is complete only then.
    for (const auto& name : c.members)
        if (c.explained.count(name) == 0) odd_members.push_back("unexplained member update_incr/" + name);
    for (auto& text : odd_members) c.problems.push_back({false, std::move(text)});

    const std::string summary = package_summary(c, package.size(), dst.size());
    out << summary << "\n";
    // Reported before the result is decided, so the warnings appear for a failed package too.
    const std::vector<NotCarriedKind> kinds =
        report_not_carried(src, dst, kind_of_bytes(src), kind_of_bytes(dst), limits, out);
    if (!c.problems.empty()) return report_problems(c.problems, out);
    out << "OK\n";
    // Explained only after a pass. The figures are moved out here, as the last use of c.
    if (explain)
        explain_package(std::move(c.figures), tmp.file("package/update_incr"), static_cast<std::int64_t>(package.size()),
                        summary, kinds, *explain, explain_out);
    return EXIT_PATCH_OK;
}
}  // namespace

// Turns every exception from the check into a message on err and EXIT_BAD_INPUT. Without a stream
// of its own, the explanation goes to out.
int verify_package(ByteView src, ByteView dst, ByteView package, const Settings& settings, std::ostream& out,
                   std::ostream& err, const ExplainRequest* explain, std::ostream* explain_out) {
    try {
        return check(src, dst, package, settings, out, explain, explain_out ? *explain_out : out);
    } catch (const std::exception& e) {
        // An Error of kind package_input has a text written for the user and is printed as it is;
        // any other exception gets a lead-in saying that the input could not be used.
        const auto* own = dynamic_cast<const Error*>(&e);
        if (own && own->kind() == ErrKind::package_input)
            err << "diffzop-verify: error: " << e.what() << "\n";
        else
            err << "diffzop-verify: error: unusable package input: " << e.what() << "\n";
    }
    return EXIT_BAD_INPUT;
}

}  // namespace diffzop::verify
