/*
 * Recognises zip and xz archives by their leading bytes and walks their members through
 * libarchive, either writing them below a folder or just listing or visiting them. The public
 * entry points end in read_archive, which sets up an ArchiveSource and the libarchive handles and
 * lets read_members loop over the headers. For a zip, the records are cross-checked first, and the
 * names the reader met are compared with the directory afterwards. Limits, name rules and damage
 * checks sit in that shared path, so listing and visiting refuse what unpacking refuses. Failures
 * surface as exceptions, and a folder being written may then hold part of the tree.
 */
#include "archive/unpack.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

#include "archive/archive_source.hpp"
#include "archive/zip_layout.hpp"
#include "base/console.hpp"
#include "base/errors.hpp"
#include "base/file_io.hpp"
#include "base/interrupt.hpp"
#include "base/log.hpp"
#include "base/settings.hpp"

namespace fs = std::filesystem;

namespace diffzop {

// System libraries of the device image: they come with the base system, never
// with a file-level update, so both trees lose them before the comparison.
const std::vector<std::string> DEL_SRC_FILES = {
    "libc.so.6",      "libm.so.6",       "libpthread.so.0",     "libdl.so.2",   "librt.so.1",
    "libstdc++.so.6", "libgcc_s.so.1",   "ld-linux-armhf.so.3", "libvexa_hal.so",
};

// The text goes into the console line of un_file, where an unrecognised file shows as type 0.
std::string kind_text(ArchiveKind kind) {
    switch (kind) {
        case ArchiveKind::zip: return "zip";
        case ArchiveKind::xz: return "xz";
        case ArchiveKind::none: break;
    }
    return "0";
}

namespace {

// The length test comes before any indexing, so a head shorter than the signature is a plain
// mismatch. With at = 257 and five signature bytes, the head needs at least 262 bytes to match.
bool starts_with(ByteView head, std::initializer_list<std::uint8_t> sig, std::size_t at = 0) {
    if (head.size() < at + sig.size()) return false;
    std::size_t i = at;
    for (auto b : sig)
        if (head[i++] != b) return false;
    return true;
}

// Other kinds the detector knows, so that only truly unknown bytes print the
// "Cannot guess" line.
bool is_other_known_kind(ByteView h) {
    // The last test looks for the tar magic at offset 257, which is why callers should pass more
    // than the first few bytes. A plain tar counts as known here, yet kind_of_bytes still answers
    // none for it.
    return starts_with(h, {0x1F, 0x8B}) || starts_with(h, {'B', 'Z', 'h'}) ||
           starts_with(h, {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C}) || starts_with(h, {'R', 'a', 'r', '!', 0x1A, 0x07}) ||
           starts_with(h, {0x7F, 'E', 'L', 'F'}) || starts_with(h, {0x89, 'P', 'N', 'G'}) ||
           starts_with(h, {0xFF, 0xD8, 0xFF}) || starts_with(h, {'G', 'I', 'F', '8'}) ||
           starts_with(h, {'%', 'P', 'D', 'F'}) || starts_with(h, {0x28, 0xB5, 0x2F, 0xFD}) ||
           starts_with(h, {0x04, 0x22, 0x4D, 0x18}) || starts_with(h, {'u', 's', 't', 'a', 'r'}, 257);
}

// A setting without a usable whole number leaves the fallback in force.
std::uint64_t limit_setting(const Settings& settings, const char* name, std::uint64_t fallback) {
    return settings.whole_number(name).value_or(fallback);
}

// The locale is state of the whole process, so it is set once, however many threads unpack. Each
// entry point that reads an archive calls this before libarchive converts its first name.
void use_utf8_names() {
    // Without it libarchive loses non-ASCII member names.
    static std::once_flag once;
    std::call_once(once, [] { std::setlocale(LC_ALL, "C.UTF-8"); });
}

// Frees the reader on every way out, exceptions included. The handle holds a raw pointer and is
// meant to stay where it is created: a copy would free the same archive twice.
struct ReadHandle {
    archive* a = archive_read_new();
    ~ReadHandle() { archive_read_free(a); }
};
struct DiskHandle {
    archive* a = archive_write_disk_new();
    ~DiskHandle() { archive_write_free(a); }
};

// libarchive gives a null pointer when it recorded no message, and building a string from that
// would be undefined.
std::string error_text(archive* a) {
    const char* s = archive_error_string(a);
    return s ? s : "unknown error";
}

// A single format is registered per handle, so content that does not fit the detected kind fails
// at its header instead of being read as some other format.
void configure(archive* a, ArchiveKind kind) {
    if (kind == ArchiveKind::zip) {
        // The seekable reader needs the central directory, which is what
        // makes a zip readable.
        archive_read_support_format_zip_seekable(a);
    } else {
        // The xz stream itself is decoded by ArchiveSource.
        archive_read_support_format_tar(a);
    }
}

// Words for the skip warning in read_members. Hard links are named there before this is asked,
// because their type field may well say regular file.
const char* kind_of_member(mode_t type) {
    switch (type) {
        case AE_IFLNK: return "symbolic link";
        case AE_IFCHR: return "character device";
        case AE_IFBLK: return "block device";
        case AE_IFIFO: return "fifo";
        case AE_IFSOCK: return "socket";
        default: return "special member";
    }
}

// failed_at_start means that no member was read. read_archive turns it into no_zip_directory for a
// zip and archive_damaged for an xz, while later failures are thrown inside read_members itself.
enum class ReadEnd { done, failed_at_start };

// A hole of a sparse member, handed on in pieces: it may be far larger than
// the archive.
void feed_zeros(const MemberData& sink, std::uint64_t n) {
    // One shared block of 65536 zeros serves all holes, so memory use does not grow with the hole.
    // A hole of 150000 bytes reaches the sink as 65536, 65536 and 18928 bytes.
    static const Bytes zeros(1 << 16, 0);
    while (n > 0) {
        const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, zeros.size()));
        sink(ByteView(zeros.data(), k));
        n -= k;
    }
}

// Tells where in the archive a failure happened, by the raw name of the last member whose header
// was accepted.
std::string after_member(const std::string& last) {
    return last.empty() ? "at its first member" : "after member " + printable_name(last);
}

// The places the members so far take in the tree: a second file of one
// name would replace the first unseen, and a file where a folder is (or
// below a file) leaves the tree to whichever came last.
class MemberPlaces {
public:
    // Takes the safe name as the key and keeps the raw name for messages, since two different raw
    // names such as "./a" and "a" can meet in one place. It must run before the member's header
    // goes to the disk writer, so that a clash is found before the earlier file is replaced.
    void take_file(const std::string& name, const std::string& raw_name) {
        auto [it, fresh] = files_.emplace(name, raw_name);
        if (!fresh)
            throw FormatError("archive members " + printable_name(it->second) + " and " +
                              printable_name(raw_name) + " both unpack to " + printable_name(name) +
                              ", which can hold one file only", ErrKind::archive_name_refused);
        // In the sorted map, names below this one start at the first key not less than name + "/".
        // With "a/x" stored, a new file "a" looks up "a/", lands on "a/x" and is refused, because
        // "a" already serves as a folder.
        const auto below = files_.lower_bound(name + "/");
        if (folders_.count(name) || (below != files_.end() && below->first.rfind(name + "/", 0) == 0))
            throw FormatError("archive member " + printable_name(raw_name) + " is a file where a folder " +
                              "of that name is", ErrKind::archive_name_refused);
        // Tries each parent path, longest first: "a/b/c" looks up "a/b" and then "a". The test cut
        // > 0 keeps cut - 1 from wrapping round.
        for (auto cut = name.rfind('/'); cut != std::string::npos && cut > 0; cut = name.rfind('/', cut - 1))
            if (auto up = files_.find(name.substr(0, cut)); up != files_.end())
                throw FormatError("archive member " + printable_name(raw_name) + " lies below the file " +
                                  "member " + printable_name(up->second), ErrKind::archive_name_refused);
    }
    // Unlike a file, a folder may be named repeatedly, since making it again replaces nothing.
    void take_folder(const std::string& name, const std::string& raw_name) {
        folders_.insert(name);
        if (auto f = files_.find(name); f != files_.end())
            throw FormatError("archive member " + printable_name(raw_name) + " is a folder where the file " +
                              "member " + printable_name(f->second) + " is", ErrKind::archive_name_refused);
    }

private:
    std::map<std::string, std::string> files_;  // safe name -> raw name of each file member
    std::set<std::string> folders_;
};

// One header as the rest of the walk needs it.
struct HeaderFacts {
    std::string raw_name, name;  // as in the archive; made safe
    mode_t type = 0;
    bool hardlink = false, regular = false, dir = false;
};

// A member without a path gets an empty raw name, which passes the name check and is later passed
// over by read_members, as is "./" with its empty safe name.
HeaderFacts header_facts(archive_entry* e) {
    HeaderFacts h;
    const char* raw = archive_entry_pathname(e);
    h.raw_name = raw ? raw : "";
    // The raw name has to be judged before safe_member_name runs, because that function drops ".."
    // parts silently and nothing would be left to refuse.
    if (auto why = member_name_problem(h.raw_name))
        throw FormatError("archive member " + printable_name(h.raw_name) + " is refused: " + *why,
                          ErrKind::archive_name_refused);
    h.name = safe_member_name(h.raw_name);
    h.type = archive_entry_filetype(e);
    h.hardlink = archive_entry_hardlink(e) != nullptr;
    // A hard link may carry the regular file type although it stands for another member's content,
    // so it is taken out here and ends up among the skipped members.
    h.regular = h.type == AE_IFREG && !h.hardlink;
    h.dir = h.type == AE_IFDIR;
    return h;
}

// Must be called before MemberDisk::header, which rewrites the path and mode inside the same
// libarchive entry. The hard link test comes first for the same reason as in header_facts.
MemberEntry member_entry(archive_entry* e, const HeaderFacts& h) {
    MemberEntry me;
    me.name = h.name;
    me.type = h.hardlink        ? MemberEntry::Type::hardlink
              : h.regular       ? MemberEntry::Type::file
              : h.dir           ? MemberEntry::Type::folder
              : h.type == AE_IFLNK ? MemberEntry::Type::symlink
                                   : MemberEntry::Type::special;
    me.perm = static_cast<unsigned>(archive_entry_perm(e)) & 07777;
    me.size = archive_entry_size(e);
    // The two link kinds are treated differently: a hard link names another member and is made
    // relative like one, while a symbolic link's target is passed on exactly as stored and may be
    // absolute or hold ".." parts.
    if (const char* hl = archive_entry_hardlink(e)) me.link = safe_member_name(hl);
    else if (const char* sl = h.type == AE_IFLNK ? archive_entry_symlink(e) : nullptr) me.link = sl;
    return me;
}

// Where the members go: a disk writer below folder, or nowhere.
struct MemberDisk {
    archive* disk = nullptr;
    const std::string& folder;

    void fail(const HeaderFacts& h) const {
        throw Error(ErrKind::failed, "cannot write archive member " + h.raw_name + " below " + folder + ": " +
                    error_text(disk));
    }
    // Changes the entry in place, so its path and mode are no longer those of the archive
    // afterwards. The size is left alone, and copy_member_data still relies on it.
    void header(archive_entry* e, const HeaderFacts& h) const {
        if (!disk) return;
        std::string full = folder + "/" + h.name;
        archive_entry_set_pathname(e, full.c_str());
        // Modes stay usable: no member makes its folder unwritable or a
        // file set-user-id.
        archive_entry_set_perm(e, h.dir ? 0755 : ((archive_entry_perm(e) & 0111) ? 0755 : 0644));
        if (archive_write_header(disk, e) != ARCHIVE_OK) fail(h);
    }
};

// The bytes of a regular member, block by block: counted against the byte
// limit (holes of a sparse member count, as they are read back whole later),
// handed to the sink in order with holes as zeros, written to the disk.
void copy_member_data(archive* a, const MemberDisk& disk, archive_entry* e, const HeaderFacts& h,
                      const ArchiveLimits& limits, std::uint64_t& total, const MemberData& sink) {
    // Two positions run side by side: end is the furthest byte counted against the limit, fed the
    // furthest byte given to the sink. With blocks of 10 bytes at offset 0 and 20 bytes at offset
    // 100, end goes 0, 10, 120 and total grows by 120, while the sink gets 10 bytes, 90 zeros and
    // 20 bytes.
    const void* buf = nullptr;
    std::size_t len = 0;
    la_int64_t off = 0;
    std::uint64_t end = 0;
    std::uint64_t fed = 0;  // bytes handed to the sink
    while (true) {
        int r = archive_read_data_block(a, &buf, &len, &off);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK)
            throw FormatError("archive member " + h.raw_name + " cannot be read whole: " + error_text(a),
                              ErrKind::archive_damaged);
        const auto at = static_cast<std::uint64_t>(off < 0 ? 0 : off);
        // Counting just the growth of end keeps overlapping blocks from being charged twice. total
        // belongs to the caller and runs on over all members, so the byte limit applies to the
        // archive as a whole.
        if (at + len > end) {
            total += at + len - end;
            end = at + len;
        }
        // Tested before the block is handed on, so the block that crosses the limit reaches
        // neither sink nor disk.
        if (total > limits.max_bytes)
            throw FormatError("archive unpacks to more than " + std::to_string(limits.max_bytes) + " bytes",
                              ErrKind::archive_limit);
        if (sink) {
            if (at > fed) {
                feed_zeros(sink, at - fed);
                fed = at;
            }
            if (at + len > fed) {
                // After the hole is filled, fed is at least at, so the difference cannot wrap. A
                // block at offset 5 with 10 bytes, met when fed is 10, gives the sink its last 5
                // bytes alone.
                const auto skip = static_cast<std::size_t>(fed - at);
                sink(ByteView(static_cast<const std::uint8_t*>(buf) + skip, len - skip));
                fed = at + len;
            }
        }
        if (disk.disk && archive_write_data_block(disk.disk, buf, len, off) != ARCHIVE_OK) disk.fail(h);
    }
    // A sparse member may end in a hole.
    if (sink && static_cast<std::int64_t>(fed) < archive_entry_size(e))
        feed_zeros(sink, static_cast<std::uint64_t>(archive_entry_size(e)) - fed);
}

// Walks the members; with a disk writer, writes regular files and folders
// below folder. Limits are checked before each member and with every block.
// Anything short of a clean read (a warning included: libarchive reports a
// zip member's wrong CRC-32 as one) raises kind archive_damaged, except a failure
// at the very first header, which the caller tells apart.
ReadEnd read_members(archive* a, archive* disk, const std::string& folder, const ArchiveLimits& limits,
                     std::vector<MemberInfo>* listing, const MemberVisit* visit, bool tar,
                     std::vector<std::string>& seen) {
    std::uint64_t members = 0, total = 0;
    std::string last;
    MemberPlaces places;
    const MemberDisk out{disk, folder};
    archive_entry* e = nullptr;
    while (true) {
        // Asked once per member, so a stop request is noticed between members and not within a
        // large one.
        check_interrupt();
        int rc = archive_read_next_header(a, &e);
        if (rc == ARCHIVE_EOF) {
            // The tar reader ends quietly where the bytes end on a header
            // boundary, too: only the two zero blocks it took tell a whole
            // tar from one cut short between members.
            if (tar && archive_filter_bytes(a, 0) - archive_read_header_position(a) != 1024)
                throw FormatError("the archive is cut short " + after_member(last) +
                                  ": the tar has no end-of-archive blocks", ErrKind::archive_damaged);
            return ReadEnd::done;
        }
        if (rc != ARCHIVE_OK) {
            // libarchive's codes fall as the trouble grows, so rc < ARCHIVE_WARN means a real
            // failure. A warning at the first header is still thrown as damage below.
            if (members == 0 && rc < ARCHIVE_WARN) return ReadEnd::failed_at_start;
            throw FormatError("the archive is damaged " + after_member(last) + ": " + error_text(a),
                              ErrKind::archive_damaged);
        }
        // The count goes up before the comparison, so exactly max_members headers are accepted.
        // Skipped links and devices count too.
        if (++members > limits.max_members)
            throw FormatError("archive holds more than " + std::to_string(limits.max_members) + " members",
                              ErrKind::archive_limit);
        const HeaderFacts h = header_facts(e);
        last = h.raw_name;
        // Recorded before a member can be skipped, because check_zip_reader_names expects the full
        // list of names, folders and links included.
        seen.push_back(h.raw_name);
        if (h.regular && !h.name.empty()) places.take_file(h.name, h.raw_name);
        else if (h.dir && !h.name.empty()) places.take_folder(h.name, h.raw_name);
        if (listing) listing->push_back(MemberInfo{h.name, archive_entry_size(e), h.regular, h.dir});
        // The visitor hears of links and special members as well, although they are skipped just
        // below. A sink it returns is used for a regular file alone.
        const MemberData sink = visit && !h.name.empty() ? (*visit)(member_entry(e, h)) : MemberData{};
        if (!h.regular && !h.dir) {
            logFactory::get().warning("archive member skipped, {}: {}",
                                      h.hardlink ? "hard link" : kind_of_member(h.type), h.raw_name);
            continue;
        }
        if (h.name.empty()) continue;
        out.header(e, h);
        // Runs even with neither disk nor sink: reading the data is what brings up a bad checksum
        // or a cut-off stream, and it feeds the byte count. A listing thus costs a full
        // decompression.
        if (h.regular) copy_member_data(a, out, e, h, limits, total, sink);
        if (disk && archive_write_finish_entry(disk) != ARCHIVE_OK) out.fail(h);
    }
}

// Reads the whole archive from src, a zip only once its records agree;
// raises kind archive_damaged when it cannot be read whole.
void read_archive(ArchiveSource& src, ArchiveKind kind, const std::string& folder, const ArchiveLimits& limits,
                  std::vector<MemberInfo>* listing, const MemberVisit* visit = nullptr) {
    // The layout stays empty for an xz and later decides whether the reader's names are compared.
    std::optional<ZipLayout> layout;
    if (kind == ArchiveKind::zip) {
        try {
            layout = read_zip_layout([&](std::uint64_t off, std::size_t n, Bytes& out) { return src.read_at(off, n, out); },
                                     src.size());
        } catch (const FormatError& e) {
            // A missing end record is renamed to no_zip_directory, the kind for which un_file
            // prints its "This is not zip" line. Records that disagree keep their own kind.
            if (e.kind() != ErrKind::zip_no_end_record) throw;
            throw FormatError(std::string("the zip's central directory cannot be read: ") + e.what(),
                              ErrKind::no_zip_directory);
        }
        // The reader sees no comment, so that no end record inside one can
        // mislead it.
        src.set_end(layout->record_end);
        // Runs before any handle is opened, so two members with one target are refused while the
        // folder is still untouched.
        check_zip_names(*layout);
    }
    {
        ReadHandle r;
        configure(r.a, kind);
        src.open(r.a, kind == ArchiveKind::xz);
        std::optional<DiskHandle> d;
        // An empty folder name means read without writing: no disk writer is made, and
        // read_members gets a null pointer for it.
        if (!folder.empty()) {
            d.emplace();
            // A second guard behind the name checks, for what is already on disk: the writer
            // refuses to go through a symbolic link in the target path.
            archive_write_disk_set_options(d->a, ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
        }
        std::vector<std::string> seen;
        ReadEnd end = archive_read_open1(r.a) == ARCHIVE_OK
                          ? read_members(r.a, d ? d->a : nullptr, folder, limits, listing, visit,
                                         kind == ArchiveKind::xz, seen)
                          : ReadEnd::failed_at_start;
        if (end == ReadEnd::done) {
            // The names can be compared only after the walk, so a mismatch is reported when
            // members may already be on disk. seen is moved, as it is not needed again.
            if (layout) check_zip_reader_names(*layout, std::move(seen));
            src.finish();
            return;
        }
        // The error text must be fetched here, while the handle r is still alive.
        if (kind == ArchiveKind::zip)
            throw FormatError("the zip's central directory cannot be read: " + error_text(r.a),
                              ErrKind::no_zip_directory);
        throw FormatError("the xz-compressed tar cannot be read: " + error_text(r.a), ErrKind::archive_damaged);
    }
}

}  // namespace

// Sets known_other on every path, so the caller need not initialise it. For a zip or xz it stays
// false, since the flag speaks of the remaining kinds.
ArchiveKind kind_of_bytes(ByteView head, bool* known_other) {
    if (known_other) *known_other = false;
    // A zip may begin with a local header, with the end record when it has no members, or with the
    // marker that read_zip_layout skips before the first member.
    if (starts_with(head, {0x50, 0x4B, 0x03, 0x04}) || starts_with(head, {0x50, 0x4B, 0x05, 0x06}) ||
        starts_with(head, {0x50, 0x4B, 0x07, 0x08}))
        return ArchiveKind::zip;
    if (starts_with(head, {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00})) return ArchiveKind::xz;
    if (known_other) *known_other = is_other_known_kind(head);
    return ArchiveKind::none;
}

ArchiveKind is_zip_or_xz_file(const std::string& path) {
    // Archives are read again by path; a pipe would lose the bytes peeked here.
    std::error_code ec;
    // A missing path, a folder or an unreadable file gives none without a console line. The
    // "Cannot guess" line is for content that was read and not recognised.
    if (!std::filesystem::is_regular_file(path, ec)) return ArchiveKind::none;
    std::ifstream in(path, std::ios::binary);
    if (!in) return ArchiveKind::none;
    Bytes head(512);
    in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
    // A file under 512 bytes leaves the tail of the buffer zero, so the buffer is cut to what was
    // read. An empty file yields an empty head, which matches no signature.
    head.resize(static_cast<std::size_t>(in.gcount()));
    bool known = false;
    ArchiveKind k = kind_of_bytes(head, &known);
    if (k == ArchiveKind::none && !known) console::out() << "Cannot guess file type!" << std::endl;
    return k;
}

// The struct's own defaults serve as fallbacks, so they are kept in one place.
ArchiveLimits archive_limits(const Settings& settings) {
    ArchiveLimits l;
    l.max_bytes = limit_setting(settings, "DIFFZOP_ARCHIVE_MAX_BYTES", l.max_bytes);
    l.max_members = limit_setting(settings, "DIFFZOP_ARCHIVE_MAX_MEMBERS", l.max_members);
    return l;
}

// Parts are dropped and not resolved: "/a//./b/" becomes "a/b", and "a/../b" also becomes "a/b",
// not "b". Distinct raw names can therefore collide, which MemberPlaces and check_zip_names look
// for.
std::string safe_member_name(const std::string& name) {
    std::string out;
    std::size_t i = 0;
    // The bound is inclusive so that the part after the last slash is handled. The next i is then
    // size + 1, which ends the loop.
    while (i <= name.size()) {
        auto slash = name.find('/', i);
        if (slash == std::string::npos) slash = name.size();
        std::string part = name.substr(i, slash - i);
        if (!part.empty() && part != "." && part != "..") {
            if (!out.empty()) out += '/';
            out += part;
        }
        i = slash + 1;
    }
    return out;
}

// An existing folder is no error, and missing parents are made as well.
void mkdir(const std::string& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) throw Error(ec, "cannot create folder " + path);
}

void del_src_file(const std::string& folder) {
    fs::path lib = fs::path(folder) / "vexafs" / "lib";
    std::error_code ec;
    // symlink_status does not follow a link, so a lib that is itself a symbolic link is left alone
    // and nothing is removed through it. A missing folder simply means nothing to do.
    if (!fs::is_directory(fs::symlink_status(lib, ec))) return;
    for (const auto& name : DEL_SRC_FILES) {
        fs::path p = lib / name;
        // Also asked without following, so that a dangling library link counts as present and is
        // removed itself. Names that are absent are passed over.
        if (!fs::exists(fs::symlink_status(p, ec))) continue;
        fs::remove_all(p, ec);
        if (ec) throw Error(ec, "cannot remove " + p.string());
    }
}

// Works on the raw name, byte by byte, so UTF-8 bytes from 0x80 up are accepted and the 255 limit
// counts bytes, not characters. In "a/../b" the second part starts at 2 and ends at 4, has length
// 2 and equals "..", so the name is refused.
std::optional<std::string> member_name_problem(const std::string& name) {
    for (unsigned char c : name) {
        if (c == ' ') return std::string("its name holds a blank, which the file lists cannot carry");
        if (c < 0x20 || c == 0x7F) return std::string("its name holds a control character, which the file lists cannot carry");
    }
    std::size_t i = 0;
    while (i <= name.size()) {
        auto slash = name.find('/', i);
        if (slash == std::string::npos) slash = name.size();
        if (slash - i == 2 && name.compare(i, 2, "..") == 0)
            return std::string("a \"..\" part would place it outside the tree");
        if (slash - i > 255) return "a part of its name has " + std::to_string(slash - i) + " bytes, more than 255";
        i = slash + 1;
    }
    return std::nullopt;
}

std::string printable_name(const std::string& name) {
    std::string out;
    // The unsigned type matters: as a signed char, bytes from 0x80 up would be negative, fall
    // under c < 0x20 and be escaped, breaking UTF-8 names.
    for (unsigned char c : name) {
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c == 0x7F) {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02X", c);
            out += b;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void un_file(const std::string& archive_path, const std::string& folder, const ArchiveLimits& limits) {
    use_utf8_names();
    ArchiveKind kind = is_zip_or_xz_file(archive_path);
    std::string k = kind_text(kind);
    console::out() << "file_type:" << k << ", file_type: " << k << "." << std::endl;
    if (kind == ArchiveKind::none) {
        console::out() << "This is not zip or xz file!!!" << std::endl;
        throw FormatError("neither a zip nor an xz archive", ErrKind::archive_damaged);
    }
    // For an xz the folder is made up front, so it exists even when the tar holds no members.
    if (kind == ArchiveKind::xz) {
        mkdir(folder);
        console::out() << "zip_src:" << archive_path << ", dst_dir: " << folder << "." << std::endl;
    }
    ArchiveSource src(archive_path);
    try {
        read_archive(src, kind, folder, limits, nullptr);
    } catch (const FormatError& e) {
        if (e.kind() == ErrKind::no_zip_directory) console::out() << "This is not zip" << std::endl;
        throw;
    }
    // Reached only after the whole archive was read; a failed unpacking leaves the libraries among
    // whatever was written.
    del_src_file(folder);
}

std::vector<MemberInfo> list_archive(ByteView data, ArchiveKind kind, const ArchiveLimits& limits) {
    use_utf8_names();
    std::vector<MemberInfo> out;
    // Kind none gives an empty list here, whereas extracting and walking throw for it.
    if (kind == ArchiveKind::none) return out;
    ArchiveSource src(data);
    read_archive(src, kind, "", limits, &out);
    return out;
}

void extract_archive(ByteView data, ArchiveKind kind, const std::string& folder, const ArchiveLimits& limits) {
    use_utf8_names();
    if (kind == ArchiveKind::none) throw FormatError("neither a zip nor an xz archive", ErrKind::archive_damaged);
    ArchiveSource src(data);
    read_archive(src, kind, folder, limits, nullptr);
}

void walk_archive(ByteView data, ArchiveKind kind, const ArchiveLimits& limits, const MemberVisit& visit) {
    use_utf8_names();
    if (kind == ArchiveKind::none) throw FormatError("neither a zip nor an xz archive", ErrKind::archive_damaged);
    ArchiveSource src(data);
    // The visitor is passed by address and used during this call alone, so it need not outlive it.
    read_archive(src, kind, "", limits, nullptr, &visit);
}

void walk_archive_file(const std::string& path, const ArchiveLimits& limits, const MemberVisit& visit) {
    use_utf8_names();
    // Detection may print the "Cannot guess file type!" line, so this variant is not silent on the
    // console, unlike walk_archive.
    const ArchiveKind kind = is_zip_or_xz_file(path);
    if (kind == ArchiveKind::none) throw FormatError("neither a zip nor an xz archive", ErrKind::archive_damaged);
    ArchiveSource src(path);
    read_archive(src, kind, "", limits, nullptr, &visit);
}

}  // namespace diffzop
