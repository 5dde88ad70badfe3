// What an update package leaves out. The package carries regular files only,
// so links, modes, files emptied or filled, ota_cfg files below the top and the
// base-system libraries that differ between two archives never reach a
// device; these helpers find them from the archives' own member lists (the
// unpacked trees hold no links and no modes).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "archive/unpack.hpp"
#include "base/bytes.hpp"

namespace diffzop {

// One archive member as the device would see it.
struct CarryMember {
    using Type = MemberEntry::Type;
    Type type = Type::file;
    unsigned perm = 0;       // permission bits, 07777
    std::int64_t size = 0;
    std::string link;        // target of a symbolic or hard link
    std::uint32_t crc = 0;         // CRC-32 of a file's bytes
    std::optional<Bytes> content;  // kept for base-system libraries and ota_cfg files only
};

// Members by their safe name (as the unpacking names them); a name given
// twice keeps its last member, as the unpacking does.
struct CarryListing {
    std::map<std::string, CarryMember> members;
    std::optional<std::string> error;  // why the listing is incomplete
};

CarryListing read_carry_listing(ByteView data, ArchiveKind kind, const ArchiveLimits& limits);
CarryListing read_carry_listing_file(const std::string& path, const ArchiveLimits& limits);

// How many paths of each kind to show after the count.
inline constexpr std::size_t NOT_CARRIED_EXAMPLES = 5;

struct NotCarriedKind {
    std::string what;                 // "links changed, added or removed"
    std::vector<std::string> paths;   // in name order
    std::string detail;               // " (17 changed, 8 added, 298 removed)" or empty
};

// Every kind that two listings differ in and the package cannot carry, in a
// fixed order: links, special files, modes, files emptied or filled, ota_cfg
// files, base-system libraries. Kinds with no paths are left out.
std::vector<NotCarriedKind> not_carried(const CarryListing& src, const CarryListing& dst);

// "links changed, added or removed, not carried: 323 (...), e.g. a, b, c, d, e";
// base-system libraries are named by their file names, all of them.
std::string not_carried_line(const NotCarriedKind& kind);
// One line for all kinds: "not carried by the package: 323 links, 2 mode
// changes, ..." or "not carried by the package: nothing".
std::string not_carried_summary(const std::vector<NotCarriedKind>& kinds);

// The route's report: one warning line per kind and the summary line at info,
// from the two archives as handed to the route.
void log_not_carried(const std::string& src_archive, const std::string& dst_archive, const ArchiveLimits& limits);

}  // namespace diffzop
