// The structure of a zip read by hand, so that a zip is used only when its end
// record, its central directory and its local headers all tell one story: a
// reader that trusts one of them alone can be shown a different member list
// than a reader that trusts another.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "archive/unpack.hpp"
#include "base/bytes.hpp"

namespace diffzop {

// Up to n bytes at offset off (fewer at the end); false on a read error.
using ZipReadAt = std::function<bool(std::uint64_t off, std::size_t n, Bytes& out)>;

struct ZipLayout {
    std::vector<std::string> names;  // raw member names, in central directory order
    std::uint64_t record_end = 0;    // where the end record ends, before its comment
};

// Raises kind archive_damaged naming the first disagreement: an end record whose
// comment does not reach exactly to the end, entry counts, directory size or
// offset that do not match the entries read, a local header whose name,
// sizes, CRC-32, method or flags differ from its central entry, a data
// descriptor that differs, members that overlap or leave bytes between
// them, or bytes between the last member and the directory.
ZipLayout read_zip_layout(const ZipReadAt& read_at, std::uint64_t size);

// Refuses two file entries of the directory that unpack to one name, named
// as they stand in the zip (before a reader turns "\\" into "/").
void check_zip_names(const ZipLayout& layout);

// Raises kind archive_damaged unless the members a reader met (seen, raw names) are
// the directory's: what the reader took is what was checked.
void check_zip_reader_names(const ZipLayout& layout, std::vector<std::string> seen);

}  // namespace diffzop
