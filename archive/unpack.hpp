// Telling zip and xz archives apart, unpacking them safely into a folder, and
// taking the device's fixed libraries out of the unpacked tree.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/errors.hpp"
#include "base/settings.hpp"

namespace diffzop {

enum class ArchiveKind { none, zip, xz };
// "zip", "xz", or "0" for none.
std::string kind_text(ArchiveKind kind);

// By the leading bytes only. Prints "Cannot guess file type!" when the bytes
// match no kind of file that the detector knows.
ArchiveKind is_zip_or_xz_file(const std::string& path);
ArchiveKind kind_of_bytes(ByteView head, bool* known_other = nullptr);

// The unpacking raises FormatError of these kinds: archive_limit for an
// archive that would unpack to more members or bytes than allowed;
// archive_damaged for one that cannot be read whole (a read error, a cut-off
// stream, a failed checksum: xz block check, tar header checksum, zip member
// CRC-32), zip_no_end_record and no_zip_directory below it; and
// archive_name_refused for a member name that the file lists cannot carry or
// that leaves the tree.

// Bounds on one unpacking, so that an archive bomb cannot fill the disk.
// Settings DIFFZOP_ARCHIVE_MAX_BYTES and DIFFZOP_ARCHIVE_MAX_MEMBERS (whole
// numbers, at least 1) replace the defaults.
struct ArchiveLimits {
    std::uint64_t max_bytes = std::uint64_t{1} << 30;
    std::uint64_t max_members = 100000;
};
ArchiveLimits archive_limits(const Settings& settings);

// A member name made relative: empty, "." and ".." parts and a leading "/"
// dropped. Empty when nothing is left.
std::string safe_member_name(const std::string& name);

// Why a raw member name is refused, or no value when it is usable: a blank
// or control character (the file lists are split at them), a ".." part, a
// part over 255 bytes.
std::optional<std::string> member_name_problem(const std::string& name);
// The name with control characters written as \n, \r, \t or \xNN, so that
// it fits on one log line.
std::string printable_name(const std::string& name);

// The shared libraries of the device's base system, below vexafs/lib, that
// an update never carries.
extern const std::vector<std::string> DEL_SRC_FILES;

void mkdir(const std::string& path);
void del_src_file(const std::string& folder);

// Unpacks into the folder (regular files and folders only; links, devices and
// other members are skipped with a warning), then runs del_src_file. Raises
// archive_damaged, archive_name_refused or archive_limit when the archive
// cannot be unpacked whole; the folder may then hold a part of it.
void un_file(const std::string& archive, const std::string& folder, const ArchiveLimits& limits);

// Extracts archive bytes into the folder with the same member rules, limits
// and failures as un_file, without its console lines and without del_src_file.
void extract_archive(ByteView data, ArchiveKind kind, const std::string& folder, const ArchiveLimits& limits);

// What an archive holds, without writing anything: safe name, size and
// whether the member is a regular file. The same limits and checks apply.
struct MemberInfo {
    std::string name;
    std::int64_t size = 0;
    bool regular = false;
    bool folder = false;
};
std::vector<MemberInfo> list_archive(ByteView data, ArchiveKind kind, const ArchiveLimits& limits);

// Every member with what the unpacking leaves behind (type, mode, link
// target), met in archive order through the same reader, checks and limits
// as un_file. For a regular file the visitor may answer a sink, which gets
// the member's bytes in order.
struct MemberEntry {
    enum class Type { file, folder, symlink, hardlink, special };
    std::string name;  // safe name
    Type type = Type::file;
    unsigned perm = 0;  // permission bits, 07777
    std::int64_t size = 0;
    std::string link;  // target of a symbolic link; safe name of a hard link's file
};
using MemberData = std::function<void(ByteView)>;
using MemberVisit = std::function<MemberData(const MemberEntry&)>;
// Raise archive_damaged, archive_name_refused or archive_limit as un_file does.
void walk_archive(ByteView data, ArchiveKind kind, const ArchiveLimits& limits, const MemberVisit& visit);
void walk_archive_file(const std::string& path, const ArchiveLimits& limits, const MemberVisit& visit);

}  // namespace diffzop
