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

#include <lzma.h>

#include <algorithm>
#include <optional>

#include "archive/carry.hpp"
#include "archive/compare.hpp"
#include "archive/files.hpp"
#include "archive/fota_auto.hpp"
#include "archive/ota_cfg.hpp"
#include "archive/unpack.hpp"
#include "base/file_io.hpp"
#include "image/image_pair.hpp"
#include "check/patch_check.hpp"
#include "format/trailer_stamp.hpp"
#include "base/json_text.hpp"
#include "verify/explain.hpp"
#include "verify/explain_svg.hpp"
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

// Input that gives no package to check; its text is the user's message.
struct InputError : std::runtime_error {
    using std::runtime_error::runtime_error;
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

// What a member costs on its own in the package's xz (preset 6, as the
// package is packed); the whole stream, framing included.
std::int64_t xz_alone(ByteView data) {
    std::vector<std::uint8_t> out(lzma_stream_buffer_bound(data.size()));
    std::size_t pos = 0;
    if (lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, data.data(), data.size(), out.data(), &pos,
                                out.size()) != LZMA_OK)
        return static_cast<std::int64_t>(data.size());
    return static_cast<std::int64_t>(pos);
}

// The figures of one checked operation for --explain.
struct OpFigures {
    OpFigures(std::size_t l, std::string o, std::string p, std::string m, std::int64_t b)
        : line(l), op(std::move(o)), path(std::move(p)), member(std::move(m)), bytes(b) {}
    std::size_t line = 0;  // in ota_file_map
    std::string op, path, member;
    std::int64_t bytes = 0;      // the member's size; 0 for a del line
    std::int64_t alone = 0;      // what it compresses to on its own
    std::int64_t share = 0;      // of the package's size, shared out by alone
    std::int64_t target_xz = -1; // patch lines: the target file compressed alone
    std::optional<ExplainReport> report;
    std::string unexplained;     // why a patch has no in-place figures
};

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

// The lines of a text, each ended by "\n"; what follows the last line end
// is a line too.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) out.push_back(text.substr(at, nl - at));
    if (at < text.size()) out.push_back(text.substr(at));
    return out;
}

class PackageCheck {
public:
    PackageCheck(const ScratchFolder& tmp, std::ostream& out) : src_(tmp / "src"), dst_(tmp / "dst"),
          pkg_(tmp / "package/update_incr"), out_(out) {}

    std::vector<Problem> problems;
    int patched = 0, added = 0, deleted = 0;
    bool explaining = false;
    std::size_t line = 0;  // of ota_file_map, for the figures
    std::vector<OpFigures> figures;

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
        if (r.ok()) {
            if (explaining) {
                OpFigures f{line, "patch", path, base_name(path) + "_patch", static_cast<std::int64_t>(patch->size())};
                f.target_xz = xz_alone(file_io::read_file(dst_ + "/" + path));
                try {
                    f.report = explain_patch(plan, *patch, r);
                } catch (const std::exception& e) {
                    f.unexplained = e.what();
                }
                figures.push_back(std::move(f));
            }
            return file_line("patch", path, "OK, " + summary_line(r));
        }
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
        if (auto at = diffzop::first_difference(copy, want)) {
            const auto copy_size = static_cast<std::int64_t>(fs::file_size(copy));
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
        for (const auto& l : op_lines) want.push_back(file_map_line(l, zones));
        for (std::size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
            const std::string g = i < got.size() ? "\"" + printable_name(got[i]) + "\"" : "missing";
            const std::string w = i < want.size() ? "\"" + printable_name(want[i]) + "\"" : "none";
            if (g != w) {
                problems.push_back({false, "file_map line " + std::to_string(i + 1) + " is " + g + ", expected " + w});
                return;
            }
        }
        if (!ended) problems.push_back({false, "file_map: its last line has no line end; the route ends every line"});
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

struct OpLine {
    std::size_t line;
    std::string op, path;
};

// The route lists each path once, the patch and add lines first and then the
// del lines; a list that breaks this is none the route wrote.
void check_order(PackageCheck& c, const std::vector<OpLine>& ops, std::vector<bool>& repeated,
                 const std::vector<std::pair<std::string, std::string>>& zones) {
    std::map<std::string, const OpLine*> first, on_device;
    const OpLine* first_del = nullptr;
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
            if (!first_del) first_del = &o;
        } else if (first_del && (o.op == "patch" || o.op == "add")) {
            c.problems.push_back({false, "ota_file_map line " + std::to_string(o.line) + ": \"" + pad_op(o.op) +
                                             o.path + "\" comes after the del line " + std::to_string(first_del->line) +
                                             "; the route writes the patch and add lines first, then the del lines"});
        }
    }
    for (const auto& [dev, o] : on_device) {
        for (auto cut = dev.rfind('/'); cut != std::string::npos && cut > 0; cut = dev.rfind('/', cut - 1)) {
            const auto up = on_device.find(dev.substr(0, cut));
            if (up == on_device.end()) continue;
            c.problems.push_back({false, "ota_file_map line " + std::to_string(o->line) + " names /" + dev +
                                             ", below /" + up->first + " of line " + std::to_string(up->second->line) +
                                             "; a path cannot be a file and a folder in one package"});
            break;
        }
    }
}

// The operations of ota_file_map, read as strictly as the route writes them:
// an operation field of 7 characters, a path without blanks or control
// characters, a line end after every line. No value and why otherwise.
std::optional<std::string> read_route_lines(const std::string& text, std::vector<OpLine>& ops,
                                            std::vector<std::string>& lines) {
    if (text.empty()) return std::nullopt;
    if (text.back() != '\n') return std::string("its last line has no line end; the route ends every line");
    const auto all = lines_of(text);
    for (std::size_t i = 0; i < all.size(); ++i) {
        const std::string& l = all[i];
        const std::string at = "line " + std::to_string(i + 1) + " \"" + printable_name(l) + "\"";
        std::string op;
        for (const char* field : {"patch  ", "add    ", "del    "})
            if (l.compare(0, 7, field) == 0) op = std::string(field, l.compare(0, 5, "patch") == 0 ? 5 : 3);
        if (op.empty() || l.size() == 7)
            return "malformed " + at + "; the route writes \"patch  \", \"add    \" or \"del    \" and a path";
        const std::string path = l.substr(7);
        for (unsigned char ch : path)
            if (ch <= 0x20 || ch == 0x7F)
                return at + ": the path holds a blank or a control character, which the route never writes";
        ops.push_back({i + 1, op, path});
        lines.push_back(l);
    }
    return std::nullopt;
}

std::string hex_addr(std::int64_t v) {
    char b[24];
    std::snprintf(b, sizeof b, "0x%08llx", static_cast<unsigned long long>(v));
    return b;
}

void print_zone_text(const ZoneExplain& z, std::ostream& out) {
    out << "      zone " << z.zone << ": " << z.form;
    if (!z.in_place) {
        out << ", not an in-place difference\n";
        return;
    }
    out << ", " << z.units << " units, literal " << z.literal.bytes << " bytes: unreachable " << z.unreachable << " ("
        << percent(z.unreachable, z.literal.bytes) << "), earlier " << z.in_target << ", new " << z.fresh << "\n";
    if (z.shift)
        out << "      forward shift: " << z.shift->distance << " bytes, " << z.shift->bytes << " unreachable bytes in "
            << z.shift->runs << " runs, from source address " << hex_addr(z.shift->source_address) << "\n";
    if (z.advice) out << "      advice: " << *z.advice << "\n";
}

void print_package_text(const std::vector<OpFigures>& ops, const OpFigures& lists, std::int64_t package,
                        std::ostream& out) {
    out << "operations by size (in the package: the package's " << package
        << " bytes shared out by what each member compresses to alone):\n";
    auto line = [&](const OpFigures& f) {
        out << "  " << pad_op(f.op) << f.path << ": " << f.bytes << " bytes";
        if (!f.member.empty()) out << " (" << f.member << ")";
        out << ", in the package " << f.share << " (" << percent(f.share, package) << ")";
        if (f.target_xz >= 0) {
            out << ", target file alone with xz " << f.target_xz << " bytes";
            if (f.bytes > f.target_xz) out << ": the patch is larger";
        }
        out << "\n";
    };
    // The two lists take their place by size like any member.
    bool lists_done = false;
    for (const OpFigures& f : ops) {
        if (!lists_done && lists.share > f.share) {
            line(lists);
            lists_done = true;
        }
        line(f);
        if (f.report)
            for (const ZoneExplain& z : f.report->zones) print_zone_text(z, out);
        else if (f.op == "patch")
            out << "      no in-place figures: " << f.unexplained << "\n";
    }
    if (!lists_done) line(lists);
}

void print_package_json(const std::string& summary, const std::vector<OpFigures>& ops, const OpFigures& lists,
                        std::int64_t package, const std::vector<NotCarriedKind>& kinds, std::ostream& out) {
    out << "{\"summary\": " << json_quote(summary) << ", \"packageBytes\": " << package << ", \"operations\": [";
    auto one = [&](const OpFigures& f) {
        out << "{\"op\": " << json_quote(f.op) << ", \"path\": " << json_quote(f.path) << ", \"member\": "
            << json_quote(f.member) << ", \"line\": " << f.line << ", \"bytes\": " << f.bytes
            << ", \"inPackage\": " << f.share;
        if (f.target_xz >= 0) out << ", \"targetXzBytes\": " << f.target_xz;
        if (f.op == "patch") {
            out << ", \"zones\": ";
            if (!f.report) {
                out << "null, \"unexplained\": " << json_quote(f.unexplained);
            } else {
                out << "[";
                for (std::size_t k = 0; k < f.report->zones.size(); ++k) {
                    out << (k ? ", " : "");
                    print_zone_json(f.report->zones[k], out);
                }
                out << "]";
            }
        }
        out << "}";
    };
    for (std::size_t i = 0; i < ops.size(); ++i) {
        out << (i ? ", " : "");
        one(ops[i]);
    }
    out << "], \"lists\": {\"bytes\": " << lists.bytes << ", \"inPackage\": " << lists.share << "}, \"notCarried\": [";
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        out << (i ? ", " : "") << "{\"what\": " << json_quote(kinds[i].what) << ", \"count\": " << kinds[i].paths.size()
            << ", \"paths\": [";
        for (std::size_t k = 0; k < kinds[i].paths.size(); ++k) out << (k ? ", " : "") << json_quote(kinds[i].paths[k]);
        out << "]}";
    }
    out << "]}\n";
}

int check(ByteView src, ByteView dst, ByteView package, std::ostream& out, const ExplainRequest* explain,
          std::ostream& explain_out) {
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
    c.explaining = explain != nullptr;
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
        std::vector<OpLine> ops;
        if (auto why = read_route_lines(std::string(text.begin(), text.end()), ops, op_lines)) {
            ops.clear();
            op_lines.clear();
            c.problems.push_back({false, "ota_file_map: " + *why});
        }
        if (ops.empty() && c.problems.empty()) c.problems.push_back({false, "ota_file_map lists no operations"});
        std::vector<bool> repeated;
        const auto zones = zone_mappings(cfg);
        check_order(c, ops, repeated, zones);
        if (auto why = tree_path_conflict(tree_paths(tmp / "src"), tree_paths(tmp / "dst"), zones))
            c.problems.push_back({false, *why});
        for (std::size_t i = 0; i < ops.size(); ++i) {
            const std::string& op = ops[i].op;
            const std::string& path = ops[i].path;
            listed.insert(path);
            c.line = ops[i].line;
            if (repeated[i]) {
                continue;
            } else if (!plain_relative(path)) {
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
        if (!ops.empty()) c.check_file_map(op_lines, cfg);
        c.check_coverage(listed);
    }
    for (const auto& name : c.members)
        if (c.explained.count(name) == 0) odd_members.push_back("unexplained member update_incr/" + name);
    for (auto& text : odd_members) c.problems.push_back({false, std::move(text)});

    std::ostringstream summary;
    summary << "package: " << c.patched + c.added + c.deleted << " operations (" << c.patched << " patched, "
            << c.added << " added, " << c.deleted << " deleted), " << c.members.size() << " members, package "
            << package.size() << " bytes, target archive " << dst.size() << " bytes, ratio "
            << percent(static_cast<std::int64_t>(package.size()), static_cast<std::int64_t>(dst.size()));
    out << summary.str() << "\n";

    // The package carries regular files only; say what the archives hold beyond that.
    const CarryListing s_list = read_carry_listing(src, sk, limits), d_list = read_carry_listing(dst, dk, limits);
    std::vector<NotCarriedKind> kinds;
    if (s_list.error || d_list.error) {
        out << "warning: what the package cannot carry is not known: cannot list "
            << (s_list.error ? "SRC: " + *s_list.error : "DST: " + *d_list.error) << "\n";
    } else {
        kinds = not_carried(s_list, d_list);
        for (const NotCarriedKind& k : kinds) out << "warning: " << not_carried_line(k) << "\n";
        out << not_carried_summary(kinds) << "\n";
    }

    if (c.problems.empty()) {
        out << "OK\n";
        if (explain) {
            const auto pkg_size = static_cast<std::int64_t>(package.size());
            OpFigures lists{0, "lists", "ota_file_map, file_map", "", 0};
            std::vector<OpFigures*> parts{&lists};
            for (const char* name : {"ota_file_map", "file_map"}) {
                const Bytes b = file_io::read_file(tmp / ("package/update_incr/" + std::string(name)));
                lists.bytes += static_cast<std::int64_t>(b.size());
                lists.alone += xz_alone(b);
            }
            for (OpFigures& f : c.figures) {
                if (f.member.empty()) continue;
                f.alone = xz_alone(file_io::read_file(tmp / ("package/update_incr/" + f.member)));
                parts.push_back(&f);
            }
            std::vector<std::int64_t> alone;
            for (const OpFigures* f : parts) alone.push_back(f->alone);
            const std::vector<std::int64_t> shares = share_out(pkg_size, alone);
            for (std::size_t i = 0; i < shares.size(); ++i) parts[i]->share = shares[i];
            std::vector<OpFigures> ops = std::move(c.figures);
            std::stable_sort(ops.begin(), ops.end(), [](const OpFigures& a, const OpFigures& b) {
                return a.share != b.share ? a.share > b.share : a.bytes > b.bytes;
            });
            if (explain->json)
                print_package_json(summary.str(), ops, lists, pkg_size, kinds, explain_out);
            else
                print_package_text(ops, lists, pkg_size, explain_out);
            if (!explain->svg.empty()) {
                // The lists take their place by size, as in the text.
                std::vector<SvgOperation> bars;
                bool lists_done = false;
                for (const OpFigures& f : ops) {
                    if (!lists_done && lists.share > f.share) {
                        bars.push_back({lists.op, lists.path, lists.bytes, lists.share, {}});
                        lists_done = true;
                    }
                    SvgOperation b{f.op, f.path, f.bytes, f.share, {}};
                    if (f.report)
                        for (const ZoneExplain& z : f.report->zones)
                            if (z.advice) b.advice.push_back("zone " + std::to_string(z.zone) + " advice: " + *z.advice);
                    bars.push_back(std::move(b));
                }
                if (!lists_done) bars.push_back({lists.op, lists.path, lists.bytes, lists.share, {}});
                try {
                    write_svg(package_svg(summary.str(), pkg_size, bars), explain->svg);
                } catch (const std::exception& e) {
                    throw InputError{std::string("cannot write the picture: ") + e.what()};
                }
            }
        }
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

int verify_package(ByteView src, ByteView dst, ByteView package, std::ostream& out, std::ostream& err,
                   const ExplainRequest* explain, std::ostream* explain_out) {
    try {
        return check(src, dst, package, out, explain, explain_out ? *explain_out : out);
    } catch (const InputError& e) {
        err << "diffzop-verify: error: " << e.what() << "\n";
    } catch (const std::exception& e) {
        err << "diffzop-verify: error: unusable package input: " << e.what() << "\n";
    }
    return EXIT_BAD_INPUT;
}

}  // namespace diffzop::verify
