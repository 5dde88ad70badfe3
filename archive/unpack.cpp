#include "archive/unpack.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <system_error>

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

void configure(archive* a, ArchiveKind kind) {
    if (kind == ArchiveKind::zip) {
        // The seekable reader needs the central directory, which is what
        // makes a zip readable.
        archive_read_support_format_zip_seekable(a);
    } else {
        archive_read_support_filter_xz(a);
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

enum class ReadEnd { done, failed_at_start, failed_later };

// Walks the members; with a disk writer, writes regular files and folders
// below folder. Limits are checked before each member and with every block.
ReadEnd read_members(archive* a, archive* disk, const std::string& folder, const ArchiveLimits& limits,
                     std::vector<MemberInfo>* listing) {
    auto& log = logFactory::get();
    std::uint64_t members = 0, total = 0;
    archive_entry* e = nullptr;
    while (true) {
        check_interrupt();
        int rc = archive_read_next_header(a, &e);
        if (rc == ARCHIVE_EOF) return ReadEnd::done;
        if (rc < ARCHIVE_WARN) {
            if (members == 0) return ReadEnd::failed_at_start;
            log.warning("archive read stopped after {} members: {}", members, error_text(a));
            return ReadEnd::failed_later;
        }
        if (++members > limits.max_members)
            throw ArchiveLimitError("archive holds more than " + std::to_string(limits.max_members) + " members");
        const char* raw = archive_entry_pathname(e);
        std::string raw_name = raw ? raw : "";
        std::string name = safe_member_name(raw_name);
        mode_t type = archive_entry_filetype(e);
        bool hardlink = archive_entry_hardlink(e) != nullptr;
        bool regular = type == AE_IFREG && !hardlink;
        bool dir = type == AE_IFDIR;
        if (listing) listing->push_back(MemberInfo{name, archive_entry_size(e), regular, dir});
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
            if (archive_write_header(disk, e) < ARCHIVE_WARN) {
                log.warning("archive member not written, {}: {}", error_text(disk), raw_name);
                continue;
            }
        }
        if (regular) {
            const void* buf = nullptr;
            std::size_t len = 0;
            la_int64_t off = 0;
            std::uint64_t end = 0;
            while (true) {
                int r = archive_read_data_block(a, &buf, &len, &off);
                if (r == ARCHIVE_EOF) break;
                if (r < ARCHIVE_WARN) {
                    log.warning("archive member cut short, {}: {}", error_text(a), raw_name);
                    if (disk) archive_write_finish_entry(disk);
                    return ReadEnd::failed_later;
                }
                // Holes of a sparse member count as bytes: they are read back whole later.
                std::uint64_t block_end = static_cast<std::uint64_t>(off < 0 ? 0 : off) + len;
                if (block_end > end) {
                    total += block_end - end;
                    end = block_end;
                }
                if (total > limits.max_bytes)
                    throw ArchiveLimitError("archive unpacks to more than " + std::to_string(limits.max_bytes) +
                                            " bytes");
                if (disk && archive_write_data_block(disk, buf, len, off) < ARCHIVE_WARN) {
                    log.warning("archive member not written, {}: {}", error_text(disk), raw_name);
                    break;
                }
            }
        }
        if (disk) archive_write_finish_entry(disk);
    }
}

ReadEnd extract_members(archive* r, const std::string& folder, const ArchiveLimits& limits) {
    DiskHandle d;
    archive_write_disk_set_options(d.a, ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    return read_members(r, d.a, folder, limits, nullptr);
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

void un_file(const std::string& archive_path, const std::string& folder) {
    use_utf8_names();
    ArchiveKind kind = is_zip_or_xz_file(archive_path);
    std::string k = kind_text(kind);
    std::cout << "file_type:" << k << ", file_type: " << k << "." << std::endl;
    ArchiveLimits limits = archive_limits();
    if (kind == ArchiveKind::none) {
        std::cout << "This is not zip or xz file!!!" << std::endl;
    } else {
        if (kind == ArchiveKind::xz) {
            mkdir(folder);
            std::cout << "zip_src:" << archive_path << ", dst_dir: " << folder << "." << std::endl;
        }
        ReadHandle r;
        configure(r.a, kind);
        bool opened = archive_read_open_filename(r.a, archive_path.c_str(), 1 << 16) == ARCHIVE_OK;
        ReadEnd end = opened ? extract_members(r.a, folder, limits) : ReadEnd::failed_at_start;
        if (end == ReadEnd::failed_at_start) {
            if (kind == ArchiveKind::zip)
                std::cout << "This is not zip" << std::endl;
            else
                logFactory::get().warning("xz archive {} could not be unpacked: {}", archive_path, error_text(r.a));
        }
    }
    del_src_file(folder);
}

std::vector<MemberInfo> list_archive(ByteView data, ArchiveKind kind, const ArchiveLimits& limits) {
    use_utf8_names();
    std::vector<MemberInfo> out;
    if (kind == ArchiveKind::none) return out;
    ReadHandle r;
    configure(r.a, kind);
    if (archive_read_open_memory(r.a, data.data(), data.size()) != ARCHIVE_OK) return out;
    read_members(r.a, nullptr, "", limits, &out);
    return out;
}

std::optional<std::string> extract_archive(ByteView data, ArchiveKind kind, const std::string& folder,
                                           const ArchiveLimits& limits) {
    use_utf8_names();
    if (kind == ArchiveKind::none) return "neither a zip nor an xz archive";
    ReadHandle r;
    configure(r.a, kind);
    if (archive_read_open_memory(r.a, data.data(), data.size()) != ARCHIVE_OK) return error_text(r.a);
    switch (extract_members(r.a, folder, limits)) {
        case ReadEnd::done: return std::nullopt;
        case ReadEnd::failed_at_start: return error_text(r.a);
        case ReadEnd::failed_later: break;
    }
    return "cut short: " + error_text(r.a);
}

}  // namespace diffzop
