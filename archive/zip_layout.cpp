/*
 * Cross-checks a zip's own records before another reader is let loose on them. read_zip_layout
 * works from the back: the end record gives the central directory, the directory gives the
 * entries, and the entries, sorted by offset, must tile the file from its start to the directory
 * without gap or overlap. Disagreement raises FormatError. The resulting ZipLayout then serves two
 * more checks: check_zip_names looks for members sharing one target before the walk, and
 * check_zip_reader_names compares the listed names with those the reader met after it.
 */
#include "archive/zip_layout.hpp"

#include <algorithm>
#include <map>
#include <optional>

namespace diffzop {

namespace {

// Signatures as load_le32 sees them: the bytes "PK" 03 04 on disk read as 0x04034B50. The
// descriptor signature and the split marker share one value, and their position tells them apart.
constexpr std::uint32_t kLocalSig = 0x04034B50;
constexpr std::uint32_t kCentralSig = 0x02014B50;
constexpr std::uint32_t kEndSig = 0x06054B50;
constexpr std::uint32_t kZip64EndSig = 0x06064B50;
constexpr std::uint32_t kZip64LocatorSig = 0x07064B50;
constexpr std::uint32_t kDescriptorSig = 0x08074B50;
constexpr std::uint32_t kSplitMarker = 0x08074B50;  // "PK\x07\x08" before the first member
// In a 32-bit size or offset field this value says that the real one stands in the zip64 extra
// field or zip64 end record.
constexpr std::uint32_t kMax32 = 0xFFFFFFFF;

[[noreturn]] void bad(const std::string& what) {
    throw FormatError("the zip's records disagree: " + what, ErrKind::archive_damaged);
}

// Two failures are kept apart: read_at answering false is a read error, while fewer bytes than
// asked for means that a record points past the end of the data.
Bytes read_exact(const ZipReadAt& read_at, std::uint64_t off, std::size_t n, const char* what) {
    Bytes b;
    if (!read_at(off, n, b)) throw FormatError(std::string("read error in the zip's ") + what,
                                               ErrKind::archive_damaged);
    if (b.size() != n) bad(std::string("the ") + what + " at offset " + std::to_string(off) + " runs past the end");
    return b;
}

// The zip64 extra field (id 1) of a record, if any: its data.
std::optional<ByteView> zip64_extra(ByteView extra) {
    // Each field has a 4-byte head, id and length, then its data: a first field with 5 data bytes
    // puts the next at i = 9. A field that claims more than is left ends the search as if no zip64
    // field were there. The result is a view into the caller's buffer, which must outlive it.
    std::size_t i = 0;
    while (i + 4 <= extra.size()) {
        const std::uint16_t id = load_le16(extra, i), len = load_le16(extra, i + 2);
        if (i + 4 + len > extra.size()) break;
        if (id == 1) return extra.subspan(i + 4, len);
        i += 4 + std::size_t{len};
    }
    return std::nullopt;
}

// Sizes and offset are 64 bits wide to take zip64 values. end stays 0 until check_local_header has
// worked it out.
struct Entry {
    std::string name;
    std::uint16_t flags = 0, method = 0;
    std::uint32_t crc = 0;
    std::uint64_t csize = 0, usize = 0, offset = 0;
    std::uint64_t end = 0;  // of the member's bytes, descriptor included
};

std::string member(const Entry& e) { return "member " + printable_name(e.name); }

// What the end record (or the zip64 end record it asks for) says of the
// directory.
struct EndRecord {
    std::uint64_t at = 0;  // offset of the end record
    std::uint64_t disk = 0, cd_disk = 0, here = 0, count = 0, cd_size = 0, cd_offset = 0;
    std::uint64_t cd_end_at = 0;  // where the directory must end
};

// The zip64 end record before the end record, when its locator is there:
// its values replace those of er. False when there is no locator.
bool read_zip64_end(const ZipReadAt& read_at, EndRecord& er) {
    // The locator is 20 bytes long and sits directly before the end record, so with less room than
    // that there can be none.
    if (er.at < 20) return false;
    const Bytes loc = read_exact(read_at, er.at - 20, 20, "zip64 locator");
    if (load_le32(loc, 0) != kZip64LocatorSig) return false;
    const std::uint64_t at = load_le64(loc, 8);
    if (load_le32(loc, 4) != 0 || load_le32(loc, 16) > 1) bad("the zip64 locator names another disk");
    if (at + 56 > er.at - 20) bad("the zip64 end record lies past its locator");
    const Bytes z = read_exact(read_at, at, 56, "zip64 end record");
    if (load_le32(z, 0) != kZip64EndSig) bad("no zip64 end record where its locator points");
    // The stored size leaves out the record's first 12 bytes: a plain record of 56 bytes stores
    // 44, and 44 + 12 must equal the distance to the locator. Nothing can then hide between the
    // two.
    if (load_le64(z, 4) + 12 != er.at - 20 - at) bad("the zip64 end record's size does not reach its locator");
    er.disk = load_le32(z, 16);
    er.cd_disk = load_le32(z, 20);
    er.here = load_le64(z, 24);
    er.count = load_le64(z, 32);
    er.cd_size = load_le64(z, 40);
    er.cd_offset = load_le64(z, 48);
    // With zip64 the directory is followed by this record and not by the end record, so the place
    // where it must end moves forward. er.at keeps pointing to the ordinary end record.
    er.cd_end_at = at;
    return true;
}

// The end record is the one whose comment reaches exactly to the end.
EndRecord read_end_record(const ZipReadAt& read_at, std::uint64_t size) {
    // The end record takes 22 bytes and its comment at most 65535, so the last 65557 bytes are
    // enough to find it.
    const std::uint64_t span = std::min<std::uint64_t>(size, 22 + 65535);
    const Bytes tail = read_exact(read_at, size - span, static_cast<std::size_t>(span), "end record");
    std::optional<std::uint64_t> eocd;
    // Walks backwards from the last position where 22 bytes still fit; the + 1 makes up for the
    // decrement in the condition. A tail of 22 bytes tests i = 0 alone, and a shorter one tests
    // nothing and ends in zip_no_end_record.
    for (std::size_t i = tail.size() >= 22 ? tail.size() - 22 + 1 : 0; i-- > 0;) {
        if (load_le32(tail, i) != kEndSig) continue;
        // A signature that merely appears inside a comment is passed over unless its own length
        // field also reaches exactly to the end.
        if (i + 22 + load_le16(tail, i + 20) == tail.size()) {
            eocd = size - span + i;
            break;
        }
    }
    if (!eocd) throw FormatError("the zip has no end record whose comment reaches to the end of the file",
                                 ErrKind::zip_no_end_record);
    const ByteView rec = ByteView(tail).subspan(static_cast<std::size_t>(*eocd - (size - span)), 22);
    EndRecord er;
    er.at = *eocd;
    er.disk = load_le16(rec, 4);
    er.cd_disk = load_le16(rec, 6);
    er.here = load_le16(rec, 8);
    er.count = load_le16(rec, 10);
    er.cd_size = load_le32(rec, 12);
    er.cd_offset = load_le32(rec, 16);
    er.cd_end_at = *eocd;
    const bool wants64 = er.here == 0xFFFF || er.count == 0xFFFF || er.cd_size == kMax32 || er.cd_offset == kMax32;
    // The zip64 record is looked for first and used whenever its locator is present, even if no
    // field asks for it. A marker value without a locator is refused, so a plain zip with exactly
    // 65535 entries does not pass.
    if (!read_zip64_end(read_at, er) && wants64) bad("the end record asks for a zip64 end record, and there is none");
    if (er.disk != 0 || er.cd_disk != 0 || er.here != er.count) bad("the end record names more than one disk");
    // The first comparison keeps the subtraction from wrapping. A directory at offset 1000 with
    // 200 bytes must be followed by the next record at 1200.
    if (er.cd_offset > er.cd_end_at || er.cd_end_at - er.cd_offset != er.cd_size)
        bad("the central directory of " + std::to_string(er.cd_size) + " bytes at offset " +
            std::to_string(er.cd_offset) + " does not end where the end record begins");
    // Each central entry takes at least 46 bytes: a count the directory
    // cannot hold is refused before anything is allocated for it.
    if (er.count > er.cd_size / 46)
        bad("the end record counts " + std::to_string(er.count) + " entries, more than its directory holds");
    return er;
}

// Central entry n of count at offset at of the directory; at moves past it.
Entry read_central_entry(const Bytes& cd, std::size_t& at, std::uint64_t n, std::uint64_t count) {
    // at is where the previous entry ended, so a wrong length in one entry shows up as a missing
    // signature at the next.
    if (at + 46 > cd.size() || load_le32(cd, at) != kCentralSig)
        bad("central entry " + std::to_string(n + 1) + " of " + std::to_string(count) + " is not where the one before ends");
    Entry e;
    e.flags = load_le16(cd, at + 8);
    e.method = load_le16(cd, at + 10);
    e.crc = load_le32(cd, at + 16);
    e.csize = load_le32(cd, at + 20);
    e.usize = load_le32(cd, at + 24);
    const std::size_t nlen = load_le16(cd, at + 28), elen = load_le16(cd, at + 30), clen = load_le16(cd, at + 32);
    std::uint64_t edisk = load_le16(cd, at + 34);
    e.offset = load_le32(cd, at + 42);
    if (at + 46 + nlen + elen + clen > cd.size())
        bad("central entry " + std::to_string(n + 1) + " runs past the end of the directory");
    e.name.assign(cd.begin() + static_cast<std::ptrdiff_t>(at + 46),
                  cd.begin() + static_cast<std::ptrdiff_t>(at + 46 + nlen));
    if (auto z = zip64_extra(ByteView(cd).subspan(at + 46 + nlen, elen))) {
        std::size_t k = 0;
        // The zip64 field holds just those values whose 32-bit field is full, in this fixed order.
        // If the offset alone is full, its value is in the first 8 bytes, which is why k moves
        // only when a value is taken.
        for (std::uint64_t* v : {&e.usize, &e.csize, &e.offset}) {
            if (*v != kMax32) continue;
            if (k + 8 > z->size()) bad("the zip64 field of " + member(e) + " is too short");
            *v = load_le64(*z, k);
            k += 8;
        }
        // The disk number follows the 64-bit values as 4 bytes, so k must have passed all of them
        // first.
        if (edisk == 0xFFFF && k + 4 <= z->size()) edisk = load_le32(*z, k);
    }
    if (edisk != 0) bad(member(e) + " lies on another disk");
    at += 46 + nlen + elen + clen;
    return e;
}

std::vector<Entry> read_central_directory(const ZipReadAt& read_at, const EndRecord& er) {
    const Bytes cd = read_exact(read_at, er.cd_offset, static_cast<std::size_t>(er.cd_size), "central directory");
    std::vector<Entry> entries;
    // The count was already bounded by cd_size / 46 in read_end_record, so this reservation stays
    // in proportion to the directory just read.
    entries.reserve(static_cast<std::size_t>(er.count));
    std::size_t at = 0;
    for (std::uint64_t n = 0; n < er.count; ++n) entries.push_back(read_central_entry(cd, at, n, er.count));
    // The counted entries must use up the directory exactly; bytes after them would be content
    // that the count does not admit to.
    if (at != cd.size())
        bad("the central directory holds " + std::to_string(cd.size() - at) + " bytes after its " +
            std::to_string(er.count) + " counted entries");
    return entries;
}

// The data descriptor after the member's bytes (at e.end) must repeat its
// central entry; e.end then moves past it.
void check_descriptor(const ZipReadAt& read_at, Entry& e, bool wide, std::uint64_t cd_offset) {
    // A CRC-32 of 4 bytes and two sizes of 8 or 4 bytes each make 20 or 12. Up to 4 more are read
    // for the signature, but not beyond the start of the directory.
    const std::size_t body = wide ? 20 : 12;
    const std::size_t avail = static_cast<std::size_t>(std::min<std::uint64_t>(cd_offset - e.end, 4 + body));
    const Bytes d = read_exact(read_at, e.end, avail, "data descriptor");
    // The signature before a descriptor is optional in a zip, so the fields start at 4 or at 0.
    const std::size_t skip = d.size() >= 4 && load_le32(d, 0) == kDescriptorSig ? 4 : 0;
    if (d.size() < skip + body) bad("the data descriptor of " + member(e) + " runs into the central directory");
    const std::uint64_t dc = wide ? load_le64(d, skip + 4) : load_le32(d, skip + 4);
    const std::uint64_t du = wide ? load_le64(d, skip + 4 + (wide ? 8 : 4)) : load_le32(d, skip + 8);
    if (load_le32(d, skip) != e.crc || dc != e.csize || du != e.usize)
        bad("the data descriptor of " + member(e) + " gives other sizes or another CRC-32");
    e.end += skip + body;
}

// The member read again from its local header, which must begin at expect
// and agree with its central entry; sets e.end.
void check_local_header(const ZipReadAt& read_at, Entry& e, std::uint64_t expect, std::uint64_t cd_offset) {
    // Each member must start where the one before it ended, which rules out overlaps and unlisted
    // bytes between members. A first member at 0 with a 5-byte name, no extra field and 100 data
    // bytes ends at 30 + 5 + 100 = 135, and the next must begin there unless a descriptor follows.
    if (e.offset != expect)
        bad(member(e) + " begins at offset " + std::to_string(e.offset) + ", the member before it ends at " +
            std::to_string(expect));
    if (e.offset + 30 > cd_offset) bad("the local header of " + member(e) + " runs into the central directory");
    const Bytes lh = read_exact(read_at, e.offset, 30, "local header");
    if (load_le32(lh, 0) != kLocalSig) bad("no local header where the central entry of " + member(e) + " points");
    const std::size_t nlen = load_le16(lh, 26), elen = load_le16(lh, 28);
    if (e.offset + 30 + nlen + elen > cd_offset) bad("the local header of " + member(e) + " runs into the central directory");
    const Bytes rest = read_exact(read_at, e.offset + 30, nlen + elen, "local header");
    const std::string lname(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(nlen));
    // Name, flags and method are compared because a reader may take them from either record; if
    // they differed, two readers could see two different archives.
    if (lname != e.name) bad("the local header of " + member(e) + " names " + printable_name(lname));
    if (load_le16(lh, 6) != e.flags) bad("the local header of " + member(e) + " has other flags");
    if (load_le16(lh, 8) != e.method) bad("the local header of " + member(e) + " has another method");
    std::uint32_t lcrc = load_le32(lh, 14);
    std::uint64_t lcsize = load_le32(lh, 18), lusize = load_le32(lh, 22);
    const auto z = zip64_extra(ByteView(rest).subspan(nlen, elen));
    if (z) {
        std::size_t k = 0;
        // The same rule as in the central entry, but a local header has no offset, so at most two
        // values are taken.
        for (std::uint64_t* v : {&lusize, &lcsize}) {
            if (*v != kMax32) continue;
            if (k + 8 > z->size()) bad("the zip64 field of the local header of " + member(e) + " is too short");
            *v = load_le64(*z, k);
            k += 8;
        }
    }
    const bool descriptor = (e.flags & 0x08) != 0;
    // With a data descriptor the local header may leave the values 0.
    auto agrees = [&](std::uint64_t local, std::uint64_t central) { return local == central || (descriptor && local == 0); };
    if (!agrees(lcrc, e.crc) || !agrees(lcsize, e.csize) || !agrees(lusize, e.usize))
        bad("the local header of " + member(e) + " gives other sizes or another CRC-32");
    const std::uint64_t data = e.offset + 30 + nlen + elen;
    // data is at most cd_offset after the test above, so the subtraction cannot wrap, whereas
    // adding a huge csize to data could.
    if (e.csize > cd_offset - data) bad("the data of " + member(e) + " runs into the central directory");
    e.end = data + e.csize;
    // Nothing in a descriptor tells its width, so it is inferred: 8-byte sizes when the local
    // header has a zip64 field or when a size does not fit in 32 bits.
    if (descriptor) check_descriptor(read_at, e, z.has_value() || e.csize >= kMax32 || e.usize >= kMax32, cd_offset);
}

}  // namespace

ZipLayout read_zip_layout(const ZipReadAt& read_at, std::uint64_t size) {
    const EndRecord er = read_end_record(read_at, size);
    std::vector<Entry> entries = read_central_directory(read_at, er);
    // Every member read again from its local header, in offset order.
    std::vector<Entry*> by_offset;
    // The pointers lead into entries, which must not grow or be reordered from here on. Sorting
    // pointers keeps the directory's own order for the names returned, while e.end is set in the
    // entries themselves.
    for (Entry& e : entries) by_offset.push_back(&e);
    std::sort(by_offset.begin(), by_offset.end(), [](const Entry* a, const Entry* b) { return a->offset < b->offset; });
    std::uint64_t expect = 0;
    if (size >= 4) {
        const Bytes head = read_exact(read_at, 0, 4, "first header");
        // A marker before the first member takes 4 bytes, so the first local header is then
        // expected at offset 4 instead of 0.
        if (load_le32(head, 0) == kSplitMarker) expect = 4;
    }
    for (Entry* e : by_offset) {
        check_local_header(read_at, *e, expect, er.cd_offset);
        expect = e->end;
    }
    if (expect != er.cd_offset)
        bad(std::to_string(er.cd_offset - expect) + " bytes lie between the last member and the central directory");

    ZipLayout out;
    // The 22 bytes of the end record without its comment. read_archive passes this to the source
    // as its end, so the reader does not get to see the comment.
    out.record_end = er.at + 22;
    for (const Entry& e : entries) out.names.push_back(e.name);
    return out;
}

void check_zip_names(const ZipLayout& layout) {
    std::map<std::string, const std::string*> files;
    for (const std::string& raw : layout.names) {
        // Folders may repeat, and a name with a problem is left for header_facts, which refuses it
        // with its reason.
        if (raw.empty() || raw.back() == '/' || member_name_problem(raw)) continue;
        std::string name = raw;
        // Backslashes are turned as the reader turns them, so "a\\b" and "a/b" are found to share
        // the target "a/b" although the raw names differ.
        std::replace(name.begin(), name.end(), '\\', '/');
        name = safe_member_name(name);
        auto [it, fresh] = files.emplace(name, &raw);
        if (!fresh && !name.empty())
            throw FormatError("archive members " + printable_name(*it->second) + " and " + printable_name(raw) +
                              " both unpack to " + printable_name(name) + ", which can hold one file only",
                              ErrKind::archive_name_refused);
    }
}

// Both lists are sorted as a whole, so the reader's order does not matter but repetition does: a
// name listed twice must have been met twice. seen is taken by value because it is rewritten here.
void check_zip_reader_names(const ZipLayout& layout, std::vector<std::string> seen) {
    // The zip reader turns "\\" into "/" as it goes.
    std::vector<std::string> want = layout.names;
    for (auto* names : {&want, &seen}) {
        for (auto& n : *names) std::replace(n.begin(), n.end(), '\\', '/');
        std::sort(names->begin(), names->end());
    }
    if (seen != want)
        throw FormatError("the zip's records disagree: the reader found " + std::to_string(seen.size()) +
                          " members where the central directory lists " + std::to_string(want.size()) +
                          " other ones", ErrKind::archive_damaged);
}

}  // namespace diffzop
