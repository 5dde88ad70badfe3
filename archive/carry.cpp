/*
 * Lists the members of two archives, sorts the differences an update package leaves out into
 * kinds, and words them for the log. A listing comes from walking an archive with callbacks that
 * reduce each file to its size and CRC-32, keeping whole contents for a few. not_carried() goes
 * through the names of both listings and lets NotCarriedTally file each path, while base libraries
 * are compared apart, one library at a time. log_not_carried() runs the whole chain and reports no
 * differences unless both listings are complete.
 */
#include "archive/carry.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <lzma.h>

#include <clocale>
#include <cstdio>
#include <functional>
#include <mutex>
#include <set>

#include "base/interrupt.hpp"
#include "base/log.hpp"

namespace diffzop {

namespace {

using Type = CarryMember::Type;

// The mode every file of the package is packed with.
constexpr unsigned PACKAGE_PERM = 0644;

bool is_base_library_path(const std::string& name) {
    static const std::string lib = "vexafs/lib/";
    if (name.rfind(lib, 0) != 0) return false;
    const std::string rest = name.substr(lib.size());
    // The added slash limits the match to entries below a folder of that name: for "abc", "abc/x"
    // matches but "abcd" does not.
    for (const auto& n : DEL_SRC_FILES)
        if (rest == n || rest.rfind(n + "/", 0) == 0) return true;
    return false;
}

std::string last_part(const std::string& name) {
    auto cut = name.rfind('/');
    return cut == std::string::npos ? name : name.substr(cut + 1);
}

// ota_cfg at the top is the route's own settings; deeper ones are device files.
bool is_nested_ota_cfg(const std::string& name) { return name != "ota_cfg" && last_part(name) == "ota_cfg"; }

bool keeps_content(const std::string& name) { return is_base_library_path(name) || is_nested_ota_cfg(name); }

// Reads through the unpacking's own walk, so that a listing sees exactly the
// members, names and checks the route unpacks (long zip comments included).
CarryListing read_listing(const std::function<void(const MemberVisit&)>& walk, const ArchiveLimits& /*limits*/) {
    CarryListing out;
    try {
        walk([&](const MemberEntry& e) -> MemberData {
            CarryMember m;
            m.type = e.type;
            m.perm = e.perm;
            m.size = e.size;
            m.link = e.link;
            // Assigning replaces an earlier member of the same name, so its CRC starts again at 0.
            // Map entries do not move when others are added, so the callback returned below may
            // hold a reference to the slot.
            CarryMember& slot = out.members[e.name] = std::move(m);
            if (slot.type != Type::file) return {};
            // Every file is read for its CRC-32 (xz cannot skip a member
            // unread anyway); only the few compared whole are kept.
            const bool keep = keeps_content(e.name);
            // Set before any data comes, so that a kept file without bytes has empty content
            // rather than none, and the callback has something to append to.
            if (keep) slot.content = Bytes{};
            return [&slot, keep](ByteView block) {
                // Each block continues from the CRC so far, so the result does not depend on how
                // the file is cut into blocks.
                slot.crc = lzma_crc32(block.data(), block.size(), slot.crc);
                if (keep) slot.content->insert(slot.content->end(), block.begin(), block.end());
            };
        });
    } catch (const FormatError& e) {
        // Members read before the error stay in the listing; callers must look at error before
        // they trust it. Exceptions of other types pass through.
        out.error = e.what();
    }
    return out;
}

bool is_link(const CarryMember* m) { return m && (m->type == Type::symlink || m->type == Type::hardlink); }

bool same_entry(const CarryMember& a, const CarryMember& b) {
    // Modes, sizes and CRCs are left out. Contents count only where they were kept, so for other
    // files this does not show equal bytes; file_changed() is there for that.
    return a.type == b.type && a.link == b.link && a.content == b.content;
}

bool file_changed(const CarryListing& src, const CarryListing& dst, const std::string& name) {
    auto s = src.members.find(name), d = dst.members.find(name);
    // A name missing on either side counts as changed, so a hard link whose target is in neither
    // listing is reported too.
    if (s == src.members.end() || d == dst.members.end()) return true;
    return s->second.type != d->second.type || s->second.size != d->second.size || s->second.crc != d->second.crc;
}

std::string oct(unsigned v) {
    char b[16];
    std::snprintf(b, sizeof b, "%04o", v);
    return b;
}

std::string counts(std::initializer_list<std::pair<std::size_t, const char*>> parts) {
    // The leading space lets the result follow a number directly: 17 changed, 0 added and 298
    // removed give " (17 changed, 298 removed)". When all are 0 the result is empty.
    std::string out;
    for (const auto& [n, what] : parts) {
        if (n == 0) continue;
        out += (out.empty() ? " (" : ", ") + std::to_string(n) + " " + what;
    }
    return out.empty() ? out : out + ")";
}

}  // namespace

CarryListing read_carry_listing(ByteView data, ArchiveKind kind, const ArchiveLimits& limits) {
    return read_listing([&](const MemberVisit& v) { walk_archive(data, kind, limits, v); }, limits);
}

CarryListing read_carry_listing_file(const std::string& path, const ArchiveLimits& limits) {
    return read_listing([&](const MemberVisit& v) { walk_archive_file(path, limits, v); }, limits);
}

namespace {

// The kinds the package cannot carry, path by path, with their counts.
struct NotCarriedTally {
    NotCarriedKind links{"links changed, added or removed", {}, {}};
    NotCarriedKind special{"devices, fifos and sockets changed, added or removed", {}, {}};
    NotCarriedKind modes{"mode changes", {}, {}};
    NotCarriedKind empties{"files emptied or filled", {}, {}};
    NotCarriedKind cfgs{"ota_cfg files below the top changed, added or removed", {}, {}};
    std::size_t l_changed = 0, l_added = 0, l_removed = 0, m_changed = 0, m_added = 0, emptied = 0, filled = 0;

    // Path n, which is s in the source listing and d in the target one
    // (nothing where it is not there).
    void add(const std::string& n, const CarryMember* s, const CarryMember* d, const CarryListing& src,
             const CarryListing& dst) {
        // Links are tested first, so a file that became a link, or the reverse, is counted here
        // and under no other kind.
        if (is_link(s) || is_link(d)) {
            // A hard link to a file that changed is a changed file the package
            // holds no line for.
            if (s && d && same_entry(*s, *d) && !(s->type == Type::hardlink && file_changed(src, dst, s->link)))
                return;
            links.paths.push_back(n);
            // Picks the counter to raise. The names come from the two listings, so at least one of
            // s and d is there.
            ++(!s ? l_added : !d ? l_removed : l_changed);
            return;
        }
        const bool s_special = s && s->type == Type::special, d_special = d && d->type == Type::special;
        if (s_special || d_special) {
            // Two special entries count as the same without a closer look, since CarryMember holds
            // no device numbers.
            if (!(s && d && s->type == d->type)) special.paths.push_back(n);
            return;
        }
        const bool s_file = s && s->type == Type::file, d_file = d && d->type == Type::file;
        if (is_nested_ota_cfg(n) && (s_file || d_file)) {
            // Returns without looking at the mode, so a nested ota_cfg that differs only in its
            // mode is not reported.
            if (!(s_file && d_file && s->content == d->content)) cfgs.paths.push_back(n);
            return;
        }
        if (s_file && d_file) {
            // Not exclusive with the size test below: a file that went from 0644 to 0755 and was
            // also emptied is listed under both kinds.
            if (s->perm != d->perm) {
                modes.paths.push_back(n + " " + oct(s->perm) + " to " + oct(d->perm));
                ++m_changed;
            }
            // Going from 10 bytes to 0 is emptied and from 0 to 10 is filled; 10 to 20 is neither.
            // files_differ() takes a pair with one empty file as equal, so no patch is made for
            // these.
            if ((s->size == 0) != (d->size == 0)) {
                empties.paths.push_back(n);
                ++(s->size == 0 ? filled : emptied);
            }
        } else if (d_file && !s && d->perm != PACKAGE_PERM) {
            // Reached only when the source has no entry of that name. A new file with mode 0644
            // already fits the package and is not listed.
            modes.paths.push_back(n + " new " + oct(d->perm));
            ++m_added;
        }
    }
};

// The entries at vexafs/lib/<lib> and below it, by name.
std::map<std::string, const CarryMember*> base_library_part(const CarryListing& l, const std::string& lib) {
    const std::string at = "vexafs/lib/" + lib;
    std::map<std::string, const CarryMember*> out;
    // Starts at the first name not below the library's own, so the rest of the sorted map is not
    // searched.
    for (auto it = l.members.lower_bound(at); it != l.members.end(); ++it) {
        if (it->first != at && it->first.rfind(at + "/", 0) != 0) {
            // Names such as "abc.x" sort between "abc" and "abc/x", because '.' comes before '/'.
            // They are passed over, and the loop ends only when the shared start is gone.
            if (it->first.compare(0, at.size(), at) != 0) break;
            continue;
        }
        // The pointers lead into the listing, which must outlive the result.
        out[it->first] = &it->second;
    }
    return out;
}

// A base library counts with everything below its name, when it is a folder.
NotCarriedKind changed_base_libraries(const CarryListing& src, const CarryListing& dst) {
    // not_carried_line() recognises this kind by its exact text, so both strings must change
    // together.
    NotCarriedKind libs{"base-system libraries changed", {}, {}};
    for (const std::string& lib : DEL_SRC_FILES) {
        const auto s = base_library_part(src, lib), d = base_library_part(dst, lib);
        // Equal sizes are required first, so that the loop can step both maps together and test
        // only one for its end.
        bool same = s.size() == d.size();
        for (auto i = s.begin(), j = d.begin(); same && i != s.end(); ++i, ++j)
            same = i->first == j->first && same_entry(*i->second, *j->second);
        if (!same) libs.paths.push_back(lib);
    }
    return libs;
}

}  // namespace

std::vector<NotCarriedKind> not_carried(const CarryListing& src, const CarryListing& dst) {
    // The set joins the names of both sides without repeats and in order, which puts the paths of
    // each kind in name order.
    std::set<std::string> names;
    for (const auto& [n, m] : src.members) names.insert(n);
    for (const auto& [n, m] : dst.members) names.insert(n);
    auto find = [](const CarryListing& l, const std::string& n) -> const CarryMember* {
        auto it = l.members.find(n);
        return it == l.members.end() ? nullptr : &it->second;
    };
    NotCarriedTally t;
    for (const std::string& n : names) {
        // The top ota_cfg is the route's own settings, never a device file.
        if (n == "ota_cfg" || is_base_library_path(n)) continue;
        t.add(n, find(src, n), find(dst, n), src, dst);
    }
    t.links.detail = counts({{t.l_changed, "changed"}, {t.l_added, "added"}, {t.l_removed, "removed"}});
    t.modes.detail = counts({{t.m_changed, "changed"}, {t.m_added, "added with a mode other than 0644"}});
    t.empties.detail = counts({{t.emptied, "emptied"}, {t.filled, "filled"}});
    NotCarriedKind libs = changed_base_libraries(src, dst);

    std::vector<NotCarriedKind> out;
    // This list fixes the order of the result. The kinds are moved out, so the tally is not used
    // again afterwards.
    for (NotCarriedKind* k : {&t.links, &t.special, &t.modes, &t.empties, &t.cfgs, &libs})
        if (!k->paths.empty()) out.push_back(std::move(*k));
    return out;
}

std::string not_carried_line(const NotCarriedKind& kind) {
    std::string line = kind.what + ", not carried: ";
    if (kind.what == "base-system libraries changed") {
        for (std::size_t i = 0; i < kind.paths.size(); ++i) line += (i ? ", " : "") + kind.paths[i];
        return line;
    }
    line += std::to_string(kind.paths.size()) + kind.detail + ", e.g. ";
    for (std::size_t i = 0; i < kind.paths.size() && i < NOT_CARRIED_EXAMPLES; ++i)
        line += (i ? ", " : "") + kind.paths[i];
    // Seven paths show five and then ", ..."; exactly five show no dots.
    if (kind.paths.size() > NOT_CARRIED_EXAMPLES) line += ", ...";
    return line;
}

std::string not_carried_summary(const std::vector<NotCarriedKind>& kinds) {
    std::string line = "not carried by the package: ";
    if (kinds.empty()) return line + "nothing";
    for (std::size_t i = 0; i < kinds.size(); ++i)
        line += (i ? "; " : "") + kinds[i].what + ": " + std::to_string(kinds[i].paths.size());
    return line;
}

void log_not_carried(const std::string& src_archive, const std::string& dst_archive, const ArchiveLimits& limits) {
    auto& log = logFactory::get();
    const CarryListing s = read_carry_listing_file(src_archive, limits);
    const CarryListing d = read_carry_listing_file(dst_archive, limits);
    for (const auto* l : {&s, &d}) {
        // A member missing from a cut-short listing would look added or removed, so no comparison
        // is made. If both failed, only the source is named.
        if (l->error) {
            log.warning("what the package cannot carry is not known: cannot list {}: {}",
                        l == &s ? src_archive : dst_archive, *l->error);
            return;
        }
    }
    const auto kinds = not_carried(s, d);
    for (const NotCarriedKind& k : kinds) log.warning("{}", not_carried_line(k));
    log.info("{}", not_carried_summary(kinds));
}

}  // namespace diffzop
