#include "archive/unpack.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

#include "archive/zip_layout.hpp"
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

std::string kind_text(ArchiveKind kind) {
    switch (kind) {
        case ArchiveKind::zip: return "zip";
        case ArchiveKind::xz: return "xz";
        case ArchiveKind::none: break;
    }
    return "0";
}

namespace {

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
    return starts_with(h, {0x1F, 0x8B}) || starts_with(h, {'B', 'Z', 'h'}) ||
           starts_with(h, {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C}) || starts_with(h, {'R', 'a', 'r', '!', 0x1A, 0x07}) ||
           starts_with(h, {0x7F, 'E', 'L', 'F'}) || starts_with(h, {0x89, 'P', 'N', 'G'}) ||
           starts_with(h, {0xFF, 0xD8, 0xFF}) || starts_with(h, {'G', 'I', 'F', '8'}) ||
           starts_with(h, {'%', 'P', 'D', 'F'}) || starts_with(h, {0x28, 0xB5, 0x2F, 0xFD}) ||
           starts_with(h, {0x04, 0x22, 0x4D, 0x18}) || starts_with(h, {'u', 's', 't', 'a', 'r'}, 257);
}

std::uint64_t limit_setting(const char* name, std::uint64_t fallback) {
    return whole_number_setting(name).value_or(fallback);
}

void use_utf8_names() {
    // Without it libarchive loses non-ASCII member names.
    static std::once_flag once;
    std::call_once(once, [] { std::setlocale(LC_ALL, "C.UTF-8"); });
}

struct ReadHandle {
    archive* a = archive_read_new();
    ~ReadHandle() { archive_read_free(a); }
};
struct DiskHandle {
    archive* a = archive_write_disk_new();
    ~DiskHandle() { archive_write_free(a); }
};

std::string error_text(archive* a) {
    const char* s = archive_error_string(a);
    return s ? s : "unknown error";
}

// The bytes a reader takes: a file or bytes in memory, read up to `end`, so
// that a zip can be read as if its long archive comment were not there. An
// xz stream is decoded here rather than by libarchive, so that its end is
// decoded and checked too: the tar reader stops at its end-of-archive
// blocks, before the last block check of the xz stream.
class Source {
public:
    explicit Source(ByteView mem) : mem_(mem), size_(mem.size()), end_(mem.size()) {}
    explicit Source(const std::string& path) : fd_(file_io::open_fd(path, O_RDONLY, 0, "cannot open the archive")) {
        struct stat st {};
        if (::fstat(fd_.get(), &st) != 0) throw std::system_error(errno, std::generic_category(), "cannot read " + path);
        size_ = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
        end_ = size_;
        in_.resize(1 << 16);
    }
    ~Source() { lzma_end(&xz_); }
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    std::uint64_t size() const { return size_; }
    void set_end(std::uint64_t end) { end_ = std::min(end, size_); }

    // Up to n bytes at offset off, fewer at the end; false on a read error.
    bool read_at(std::uint64_t off, std::size_t n, Bytes& out) const {
        out.clear();
        if (off >= size_) return true;
        n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - off));
        if (fd_.get() < 0) {
            out.assign(mem_.begin() + static_cast<std::ptrdiff_t>(off),
                       mem_.begin() + static_cast<std::ptrdiff_t>(off + n));
            return true;
        }
        out.resize(n);
        std::size_t got = 0;
        while (got < n) {
            ssize_t r = ::pread(fd_.get(), out.data() + got, n - got, static_cast<off_t>(off + got));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return false;
            if (r == 0) break;
            got += static_cast<std::size_t>(r);
        }
        out.resize(got);
        return true;
    }

    // Hands the bytes to the reader from the start, xz-decoded when asked.
    void open(archive* a, bool decode_xz) {
        pos_ = 0;
        lzma_end(&xz_);
        xz_ = LZMA_STREAM_INIT;
        decode_ = decode_xz;
        xz_done_ = false;
        raw_done_ = false;
        pending_.clear();
        if (decode_ && lzma_stream_decoder(&xz_, kXzMemory, LZMA_CONCATENATED) != LZMA_OK)
            throw std::runtime_error("cannot start the xz decoder");
        if (decode_) out_.resize(1 << 16);
        archive_read_set_callback_data(a, this);
        archive_read_set_read_callback(a, &Source::read_cb);
        if (!decode_) {
            archive_read_set_skip_callback(a, &Source::skip_cb);
            archive_read_set_seek_callback(a, &Source::seek_cb);
        }
    }

    // Decodes what the tar reader left of the xz stream: no value when the
    // stream ends whole with every check passed.
    std::optional<std::string> finish() {
        if (!decode_) return std::nullopt;
        while (!xz_done_) {
            std::string why;
            if (decode_some(why) < 0) return why;
        }
        return std::nullopt;
    }

private:
    static constexpr std::uint64_t kXzMemory = std::uint64_t{1} << 30;

    // The next raw bytes from pos_ up to end_; 0 at the end, -1 on an error.
    la_ssize_t raw(const void** out, std::string& why) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(1 << 16, end_ - std::min(pos_, end_)));
        if (n == 0) return 0;
        if (fd_.get() < 0) {
            *out = mem_.data() + pos_;
        } else {
            ssize_t r;
            do r = ::pread(fd_.get(), in_.data(), n, static_cast<off_t>(pos_));
            while (r < 0 && errno == EINTR);
            if (r < 0) {
                why = std::string("read error: ") + std::strerror(errno);
                return -1;
            }
            n = static_cast<std::size_t>(r);
            *out = in_.data();
        }
        pos_ += n;
        return static_cast<la_ssize_t>(n);
    }

    static const char* xz_problem(lzma_ret r) {
        switch (r) {
            case LZMA_BUF_ERROR: return "xz: the compressed data is cut short";
            case LZMA_DATA_ERROR: return "xz: the compressed data is corrupt";
            case LZMA_FORMAT_ERROR: return "xz: the data is not in the xz format";
            case LZMA_OPTIONS_ERROR: return "xz: unsupported compression options";
            case LZMA_MEMLIMIT_ERROR:
            case LZMA_MEM_ERROR: return "xz: decoding needs more than 1 GiB of memory";
            default: return "xz: the integrity check of the compressed data failed";
        }
    }

    // Decodes into out_; the bytes made, or -1 with why. Bytes decoded before
    // an error are handed on first, so that the error is told with the
    // member it damages.
    la_ssize_t decode_some(std::string& why) {
        if (!pending_.empty()) {
            why = pending_;
            return -1;
        }
        xz_.next_out = out_.data();
        xz_.avail_out = out_.size();
        while (xz_.avail_out == out_.size() && !xz_done_) {
            if (xz_.avail_in == 0 && !raw_done_) {
                const void* p = nullptr;
                la_ssize_t n = raw(&p, why);
                if (n < 0) return -1;
                if (n == 0) raw_done_ = true;
                xz_.next_in = static_cast<const std::uint8_t*>(p);
                xz_.avail_in = static_cast<std::size_t>(n);
            }
            lzma_ret r = lzma_code(&xz_, raw_done_ ? LZMA_FINISH : LZMA_RUN);
            if (r == LZMA_STREAM_END) {
                xz_done_ = true;
            } else if (r != LZMA_OK) {
                pending_ = xz_problem(r);
                if (xz_.avail_out != out_.size()) break;
                why = pending_;
                return -1;
            }
        }
        return static_cast<la_ssize_t>(out_.size() - xz_.avail_out);
    }

    static la_ssize_t read_cb(archive* a, void* self, const void** out) {
        auto* s = static_cast<Source*>(self);
        std::string why;
        la_ssize_t n;
        if (s->decode_) {
            n = s->decode_some(why);
            *out = s->out_.data();
        } else {
            n = s->raw(out, why);
        }
        if (n < 0) archive_set_error(a, EIO, "%s", why.c_str());
        return n;
    }
    static la_int64_t skip_cb(archive*, void* self, la_int64_t request) {
        auto* s = static_cast<Source*>(self);
        if (request <= 0) return 0;
        std::uint64_t left = s->end_ - std::min(s->pos_, s->end_);
        std::uint64_t n = std::min<std::uint64_t>(static_cast<std::uint64_t>(request), left);
        s->pos_ += n;
        return static_cast<la_int64_t>(n);
    }
    static la_int64_t seek_cb(archive*, void* self, la_int64_t offset, int whence) {
        auto* s = static_cast<Source*>(self);
        la_int64_t base = whence == SEEK_SET   ? 0
                          : whence == SEEK_CUR ? static_cast<la_int64_t>(s->pos_)
                                               : static_cast<la_int64_t>(s->end_);
        la_int64_t to = base + offset;
        if (to < 0 || to > static_cast<la_int64_t>(s->end_)) return ARCHIVE_FATAL;
        s->pos_ = static_cast<std::uint64_t>(to);
        return to;
    }

    ByteView mem_;
    file_io::Fd fd_;
    std::uint64_t size_ = 0;
    std::uint64_t end_ = 0;
    std::uint64_t pos_ = 0;
    Bytes in_;
    bool decode_ = false;
    lzma_stream xz_ = LZMA_STREAM_INIT;
    bool xz_done_ = false;
    bool raw_done_ = false;
    std::string pending_;
    Bytes out_;
};

void configure(archive* a, ArchiveKind kind) {
    if (kind == ArchiveKind::zip) {
        // The seekable reader needs the central directory, which is what
        // makes a zip readable.
        archive_read_support_format_zip_seekable(a);
    } else {
        // The xz stream itself is decoded by Source.
        archive_read_support_format_tar(a);
    }
}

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

enum class ReadEnd { done, failed_at_start };

// A zip whose central directory cannot be found or read.
struct NoZipDirectory : ArchiveDamaged {
    using ArchiveDamaged::ArchiveDamaged;
};

// A hole of a sparse member, handed on in pieces: it may be far larger than
// the archive.
void feed_zeros(const MemberData& sink, std::uint64_t n) {
    static const Bytes zeros(1 << 16, 0);
    while (n > 0) {
        const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, zeros.size()));
        sink(ByteView(zeros.data(), k));
        n -= k;
    }
}

std::string after_member(const std::string& last) {
    return last.empty() ? "at its first member" : "after member " + printable_name(last);
}

// Walks the members; with a disk writer, writes regular files and folders
// below folder. Limits are checked before each member and with every block.
// Anything short of a clean read (a warning included: libarchive reports a
// zip member's wrong CRC-32 as one) raises ArchiveDamaged, except a failure
// at the very first header, which the caller tells apart.
ReadEnd read_members(archive* a, archive* disk, const std::string& folder, const ArchiveLimits& limits,
                     std::vector<MemberInfo>* listing, const MemberVisit* visit, bool tar,
                     std::vector<std::string>& seen) {
    auto& log = logFactory::get();
    std::uint64_t members = 0, total = 0;
    std::string last;
    std::map<std::string, std::string> files;  // safe name -> raw name of each file member
    std::set<std::string> folders;
    archive_entry* e = nullptr;
    while (true) {
        check_interrupt();
        int rc = archive_read_next_header(a, &e);
        if (rc == ARCHIVE_EOF) {
            // The tar reader ends quietly where the bytes end on a header
            // boundary, too: only the two zero blocks it took tell a whole
            // tar from one cut short between members.
            if (tar && archive_filter_bytes(a, 0) - archive_read_header_position(a) != 1024)
                throw ArchiveDamaged("the archive is cut short " + after_member(last) +
                                     ": the tar has no end-of-archive blocks");
            return ReadEnd::done;
        }
        if (rc != ARCHIVE_OK) {
            if (members == 0 && rc < ARCHIVE_WARN) return ReadEnd::failed_at_start;
            throw ArchiveDamaged("the archive is damaged " + after_member(last) + ": " + error_text(a));
        }
        if (++members > limits.max_members)
            throw ArchiveLimitError("archive holds more than " + std::to_string(limits.max_members) + " members");
        const char* raw = archive_entry_pathname(e);
        std::string raw_name = raw ? raw : "";
        if (auto why = member_name_problem(raw_name))
            throw ArchiveNameRefused("archive member " + printable_name(raw_name) + " is refused: " + *why);
        last = raw_name;
        seen.push_back(raw_name);
        std::string name = safe_member_name(raw_name);
        mode_t type = archive_entry_filetype(e);
        bool hardlink = archive_entry_hardlink(e) != nullptr;
        bool regular = type == AE_IFREG && !hardlink;
        bool dir = type == AE_IFDIR;
        if (regular && !name.empty()) {
            // A second file of one name would replace the first unseen, and a
            // file where a folder is (or below a file) leaves the tree to
            // whichever came last.
            auto [it, fresh] = files.emplace(name, raw_name);
            if (!fresh)
                throw ArchiveNameRefused("archive members " + printable_name(it->second) + " and " +
                                         printable_name(raw_name) + " both unpack to " + printable_name(name) +
                                         ", which can hold one file only");
            const auto below = files.lower_bound(name + "/");
            if (folders.count(name) || (below != files.end() && below->first.rfind(name + "/", 0) == 0))
                throw ArchiveNameRefused("archive member " + printable_name(raw_name) + " is a file where a folder " +
                                         "of that name is");
            for (auto cut = name.rfind('/'); cut != std::string::npos && cut > 0; cut = name.rfind('/', cut - 1))
                if (auto up = files.find(name.substr(0, cut)); up != files.end())
                    throw ArchiveNameRefused("archive member " + printable_name(raw_name) + " lies below the file " +
                                             "member " + printable_name(up->second));
        } else if (dir && !name.empty()) {
            folders.insert(name);
            if (auto f = files.find(name); f != files.end())
                throw ArchiveNameRefused("archive member " + printable_name(raw_name) + " is a folder where the file " +
                                         "member " + printable_name(f->second) + " is");
        }
        if (listing) listing->push_back(MemberInfo{name, archive_entry_size(e), regular, dir});
        MemberData sink;
        if (visit && !name.empty()) {
            MemberEntry me;
            me.name = name;
            me.type = hardlink ? MemberEntry::Type::hardlink
                      : regular ? MemberEntry::Type::file
                      : dir     ? MemberEntry::Type::folder
                      : type == AE_IFLNK ? MemberEntry::Type::symlink
                                         : MemberEntry::Type::special;
            me.perm = static_cast<unsigned>(archive_entry_perm(e)) & 07777;
            me.size = archive_entry_size(e);
            if (const char* hl = archive_entry_hardlink(e)) me.link = safe_member_name(hl);
            else if (const char* sl = type == AE_IFLNK ? archive_entry_symlink(e) : nullptr) me.link = sl;
            sink = (*visit)(me);
        }
        std::uint64_t fed = 0;  // bytes handed to the sink
        if (!regular && !dir) {
            log.warning("archive member skipped, {}: {}", hardlink ? "hard link" : kind_of_member(type), raw_name);
            continue;
        }
        if (name.empty()) continue;
        if (disk) {
            std::string full = folder + "/" + name;
            archive_entry_set_pathname(e, full.c_str());
            // Modes stay usable: no member makes its folder unwritable or a
            // file set-user-id.
            archive_entry_set_perm(e, dir ? 0755 : ((archive_entry_perm(e) & 0111) ? 0755 : 0644));
            if (archive_write_header(disk, e) != ARCHIVE_OK)
                throw std::runtime_error("cannot write archive member " + raw_name + " below " + folder + ": " +
                                         error_text(disk));
        }
        if (regular) {
            const void* buf = nullptr;
            std::size_t len = 0;
            la_int64_t off = 0;
            std::uint64_t end = 0;
            while (true) {
                int r = archive_read_data_block(a, &buf, &len, &off);
                if (r == ARCHIVE_EOF) break;
                if (r != ARCHIVE_OK)
                    throw ArchiveDamaged("archive member " + raw_name + " cannot be read whole: " + error_text(a));
                // Holes of a sparse member count as bytes: they are read back whole later.
                std::uint64_t block_end = static_cast<std::uint64_t>(off < 0 ? 0 : off) + len;
                if (block_end > end) {
                    total += block_end - end;
                    end = block_end;
                }
                if (total > limits.max_bytes)
                    throw ArchiveLimitError("archive unpacks to more than " + std::to_string(limits.max_bytes) +
                                            " bytes");
                if (sink) {
                    // The visitor sees the member's bytes in order, holes as zeros.
                    const auto at = static_cast<std::uint64_t>(off < 0 ? 0 : off);
                    if (at > fed) {
                        feed_zeros(sink, at - fed);
                        fed = at;
                    }
                    if (at + len > fed) {
                        const auto skip = static_cast<std::size_t>(fed - at);
                        sink(ByteView(static_cast<const std::uint8_t*>(buf) + skip, len - skip));
                        fed = at + len;
                    }
                }
                if (disk && archive_write_data_block(disk, buf, len, off) != ARCHIVE_OK)
                    throw std::runtime_error("cannot write archive member " + raw_name + " below " + folder + ": " +
                                             error_text(disk));
            }
        }
        if (sink && regular && static_cast<std::int64_t>(fed) < archive_entry_size(e)) {
            // A sparse member may end in a hole.
            feed_zeros(sink, static_cast<std::uint64_t>(archive_entry_size(e)) - fed);
        }
        if (disk && archive_write_finish_entry(disk) != ARCHIVE_OK)
            throw std::runtime_error("cannot write archive member " + raw_name + " below " + folder + ": " +
                                     error_text(disk));
    }
}

// Reads the whole archive from src, a zip only once its records agree;
// raises ArchiveDamaged when it cannot be read whole.
void read_archive(Source& src, ArchiveKind kind, const std::string& folder, const ArchiveLimits& limits,
                  std::vector<MemberInfo>* listing, const MemberVisit* visit = nullptr) {
    std::optional<ZipLayout> layout;
    if (kind == ArchiveKind::zip) {
        try {
            layout = read_zip_layout([&](std::uint64_t off, std::size_t n, Bytes& out) { return src.read_at(off, n, out); },
                                     src.size());
        } catch (const ZipNoEndRecord& e) {
            throw NoZipDirectory(std::string("the zip's central directory cannot be read: ") + e.what());
        }
        // The reader sees no comment, so that no end record inside one can
        // mislead it.
        src.set_end(layout->record_end);
        // Named as they stand in the zip, before the reader turns "\\" into "/".
        std::map<std::string, const std::string*> files;
        for (const std::string& raw : layout->names) {
            if (raw.empty() || raw.back() == '/' || member_name_problem(raw)) continue;
            std::string name = raw;
            std::replace(name.begin(), name.end(), '\\', '/');
            name = safe_member_name(name);
            auto [it, fresh] = files.emplace(name, &raw);
            if (!fresh && !name.empty())
                throw ArchiveNameRefused("archive members " + printable_name(*it->second) + " and " +
                                         printable_name(raw) + " both unpack to " + printable_name(name) +
                                         ", which can hold one file only");
        }
    }
    {
        ReadHandle r;
        configure(r.a, kind);
        src.open(r.a, kind == ArchiveKind::xz);
        std::optional<DiskHandle> d;
        if (!folder.empty()) {
            d.emplace();
            archive_write_disk_set_options(d->a, ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
        }
        std::vector<std::string> seen;
        ReadEnd end = archive_read_open1(r.a) == ARCHIVE_OK
                          ? read_members(r.a, d ? d->a : nullptr, folder, limits, listing, visit,
                                         kind == ArchiveKind::xz, seen)
                          : ReadEnd::failed_at_start;
        if (end == ReadEnd::done) {
            if (layout) {
                // What the reader took from the directory is what was checked.
                // The zip reader turns "\\" into "/" as it goes.
                std::vector<std::string> want = layout->names;
                for (auto* names : {&want, &seen}) {
                    for (auto& n : *names) std::replace(n.begin(), n.end(), '\\', '/');
                    std::sort(names->begin(), names->end());
                }
                if (seen != want)
                    throw ArchiveDamaged("the zip's records disagree: the reader found " + std::to_string(seen.size()) +
                                         " members where the central directory lists " +
                                         std::to_string(want.size()) + " other ones");
            }
            if (auto why = src.finish())
                throw ArchiveDamaged("the archive is damaged after its last member: " + *why);
            return;
        }
        if (kind == ArchiveKind::zip)
            throw NoZipDirectory("the zip's central directory cannot be read: " + error_text(r.a));
        throw ArchiveDamaged("the xz-compressed tar cannot be read: " + error_text(r.a));
    }
}

}  // namespace

ArchiveKind kind_of_bytes(ByteView head, bool* known_other) {
    if (known_other) *known_other = false;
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
    if (!std::filesystem::is_regular_file(path, ec)) return ArchiveKind::none;
    std::ifstream in(path, std::ios::binary);
    if (!in) return ArchiveKind::none;
    Bytes head(512);
    in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(in.gcount()));
    bool known = false;
    ArchiveKind k = kind_of_bytes(head, &known);
    if (k == ArchiveKind::none && !known) std::cout << "Cannot guess file type!" << std::endl;
    return k;
}

ArchiveLimits archive_limits() {
    ArchiveLimits l;
    l.max_bytes = limit_setting("DIFFZOP_ARCHIVE_MAX_BYTES", l.max_bytes);
    l.max_members = limit_setting("DIFFZOP_ARCHIVE_MAX_MEMBERS", l.max_members);
    return l;
}

std::string safe_member_name(const std::string& name) {
    std::string out;
    std::size_t i = 0;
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

void mkdir(const std::string& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) throw std::system_error(ec, "cannot create folder " + path);
}

void del_src_file(const std::string& folder) {
    fs::path lib = fs::path(folder) / "vexafs" / "lib";
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(lib, ec))) return;
    for (const auto& name : DEL_SRC_FILES) {
        fs::path p = lib / name;
        if (!fs::exists(fs::symlink_status(p, ec))) continue;
        fs::remove_all(p, ec);
        if (ec) throw std::system_error(ec, "cannot remove " + p.string());
    }
}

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

void un_file(const std::string& archive_path, const std::string& folder) {
    use_utf8_names();
    ArchiveKind kind = is_zip_or_xz_file(archive_path);
    std::string k = kind_text(kind);
    std::cout << "file_type:" << k << ", file_type: " << k << "." << std::endl;
    ArchiveLimits limits = archive_limits();
    if (kind == ArchiveKind::none) {
        std::cout << "This is not zip or xz file!!!" << std::endl;
        throw ArchiveDamaged("neither a zip nor an xz archive");
    }
    if (kind == ArchiveKind::xz) {
        mkdir(folder);
        std::cout << "zip_src:" << archive_path << ", dst_dir: " << folder << "." << std::endl;
    }
    Source src(archive_path);
    try {
        read_archive(src, kind, folder, limits, nullptr);
    } catch (const NoZipDirectory&) {
        std::cout << "This is not zip" << std::endl;
        throw;
    }
    del_src_file(folder);
}

std::vector<MemberInfo> list_archive(ByteView data, ArchiveKind kind, const ArchiveLimits& limits) {
    use_utf8_names();
    std::vector<MemberInfo> out;
    if (kind == ArchiveKind::none) return out;
    Source src(data);
    read_archive(src, kind, "", limits, &out);
    return out;
}

std::optional<std::string> extract_archive(ByteView data, ArchiveKind kind, const std::string& folder,
                                           const ArchiveLimits& limits) {
    use_utf8_names();
    if (kind == ArchiveKind::none) return "neither a zip nor an xz archive";
    Source src(data);
    try {
        read_archive(src, kind, folder, limits, nullptr);
    } catch (const ArchiveDamaged& e) {
        return e.what();
    } catch (const ArchiveNameRefused& e) {
        return e.what();
    }
    return std::nullopt;
}

void walk_archive(ByteView data, ArchiveKind kind, const ArchiveLimits& limits, const MemberVisit& visit) {
    use_utf8_names();
    if (kind == ArchiveKind::none) throw ArchiveDamaged("neither a zip nor an xz archive");
    Source src(data);
    read_archive(src, kind, "", limits, nullptr, &visit);
}

void walk_archive_file(const std::string& path, const ArchiveLimits& limits, const MemberVisit& visit) {
    use_utf8_names();
    const ArchiveKind kind = is_zip_or_xz_file(path);
    if (kind == ArchiveKind::none) throw ArchiveDamaged("neither a zip nor an xz archive");
    Source src(path);
    read_archive(src, kind, "", limits, nullptr, &visit);
}

}  // namespace diffzop
