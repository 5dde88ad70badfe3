// Damaged archive pairs through the archive route: every variant must be
// refused with no package, or give exactly the package of the undamaged pair.
//
// Pairs: zip stored, zip deflated, tar.xz with GNU headers, tar.xz with pax
// headers. Variants of each target archive: every bit of every header
// field flipped (zip local headers, data descriptors, central entries and
// end record; tar header blocks, under a whole xz stream; the xz stream's
// own headers), a spread of data bytes flipped (of the xz stream for a tar),
// cuts at every header boundary and at a spread of offsets (of the xz file,
// and of the tar under a whole xz stream). The source archives get every
// sixteenth of the same variants.
//
// damage_sweep --programs DIR [--jobs N] [--limit N]
//   DIR holds format_up_bin. Exit status 0 when no variant gives another
//   package; the counts go to standard output.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <lzma.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "archive/compare.hpp"
#include "archive/fota_auto.hpp"
#include "archive/unpack.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "tests/support/fwgen.hpp"

namespace fs = std::filesystem;
using namespace diffzop;
using diffzop::testing::edit_firmware;
using diffzop::testing::make_firmware;

namespace {

// ---- building the pairs ----

struct Entry {
    // A folder entry leaves data empty: pack then writes no data and sets no size for it.
    std::string name, data;
    bool folder = false;
};

// libarchive hands each finished stretch of output here, with the string that pack passed to
// archive_write_open as out. The return value is the number of bytes taken, so returning n says
// that nothing is left to write again.
la_ssize_t append_cb(archive*, void* out, const void* buf, size_t n) {
    static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
}

enum class Form { zip_stored, zip_deflated, tar_gnu, tar_pax };

// Builds a whole archive in memory. The order of entries is the order of members, and the fixed
// time and owner names keep those header fields the same on both sides of a pair, so the trees
// alone make the difference.
std::string pack(Form form, const std::vector<Entry>& entries) {
    std::string out;
    archive* a = archive_write_new();
    switch (form) {
        case Form::zip_stored:
            archive_write_set_format_zip(a);
            archive_write_set_options(a, "zip:compression=store");
            break;
        case Form::zip_deflated: archive_write_set_format_zip(a); break;
        case Form::tar_gnu: archive_write_set_format_gnutar(a); break;
        case Form::tar_pax: archive_write_set_format_pax(a); break;
    }
    // Without this libarchive pads the last block with zeros. zip_plan looks for the end record in
    // the last 22 bytes of the file, so nothing may follow it.
    archive_write_set_bytes_in_last_block(a, 1);
    if (archive_write_open(a, &out, nullptr, append_cb, nullptr) != ARCHIVE_OK) throw std::runtime_error("cannot pack");
    for (const Entry& m : entries) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, m.name.c_str());
        archive_entry_set_filetype(e, m.folder ? AE_IFDIR : AE_IFREG);
        archive_entry_set_perm(e, m.folder ? 0755 : 0644);
        archive_entry_set_mtime(e, 1700000000, 0);
        archive_entry_set_uname(e, "build");
        archive_entry_set_gname(e, "build");
        if (!m.folder) archive_entry_set_size(e, static_cast<la_int64_t>(m.data.size()));
        // libarchive's error codes are negative and fall with severity: a warning passes here,
        // while ARCHIVE_FAILED and ARCHIVE_FATAL throw.
        if (archive_write_header(a, e) < ARCHIVE_WARN)
            throw std::runtime_error(std::string("cannot pack ") + m.name + ": " + archive_error_string(a));
        if (!m.data.empty()) archive_write_data(a, m.data.data(), m.data.size());
        archive_entry_free(e);
    }
    // The close step writes the zip central directory or the tar end blocks through append_cb, so
    // out is complete only after it.
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

// Used for the undamaged tars and again for each damaged one. As the check is computed over
// whatever data comes in, a tar damaged beforehand sits in a sound stream, and the damage reaches
// the tar reader instead of stopping at the xz decoder.
std::string xz(const std::string& data) {
    std::string out(lzma_stream_buffer_bound(data.size()), '\0');
    std::size_t pos = 0;
    if (lzma_easy_buffer_encode(0, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const std::uint8_t*>(data.data()),
                                data.size(), reinterpret_cast<std::uint8_t*>(out.data()), &pos, out.size()) != LZMA_OK)
        throw std::runtime_error("cannot compress");
    out.resize(pos);
    return out;
}

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

const std::string kCfg = "flash_size 262144\nbuf_size 4096\npart_num 0\nblock_size 4096\nzone 1\nrootfs vexafs\n";
// 13 + 110 + 9 = 132 characters, more than the 100 bytes of a tar header's name field, so the name
// cannot stand there whole.
const std::string kLong = "vexafs/share/" + std::string(110, 'l') + "/data.txt";

std::vector<Entry> source_tree() {
    return {{"ota_cfg", kCfg},
            {"vexafs/", "", true},
            {"vexafs/bin/app", text(make_firmware(6000, 3))},
            {"vexafs/etc/", "", true},
            {"vexafs/etc/old.conf", "old settings"},
            {"vexafs/etc/same", "kept as it is"},
            {kLong, "a long name"}};
}

// Against source_tree this has one file edited, one removed, one added, one kept and the
// long-named one changed. The app must start from the same make_firmware(6000, 3) as the source,
// or it would be an unrelated file and not an edit.
std::vector<Entry> target_tree() {
    return {{"ota_cfg", kCfg},
            {"vexafs/", "", true},
            {"vexafs/bin/app", text(edit_firmware(make_firmware(6000, 3), 4))},
            {"vexafs/etc/", "", true},
            {"vexafs/etc/same", "kept as it is"},
            {"vexafs/new/win.ini", "[new]\nkey=value\n"},
            {kLong, "a long name, changed"}};
}

// For a zip pair tar is false and plain stays empty; for a tar pair archive[i] is plain[i]
// compressed by xz().
struct Pair {
    std::string name;
    Form form;
    bool tar = false;
    std::string archive[2];  // source, target as handed to the route
    std::string plain[2];    // the tars under the xz streams
};

// ---- variants ----

enum class Op { flip_file, cut_file, flip_tar, cut_tar };

// Holds only where the damage goes, not the damaged bytes: damaged() rebuilds those from the pair
// when a worker needs them, which keeps the full list small.
struct Variant {
    std::uint8_t pair = 0;
    std::uint8_t side = 1;  // 0 source, 1 target
    Op op = Op::flip_file;
    std::uint8_t bit = 0;
    std::uint32_t at = 0;
    std::uint8_t region = 0;  // index into kRegions, for the report
};

// The order is fixed by add_plan, which writes the indexes 0 to 3 as plain numbers.
const char* const kRegions[] = {"header field", "data byte", "header boundary", "offset"};

// Goes from the highest byte down, so the bytes 00 10 00 00 give 0, 0, 0x10 and at last 0x1000 =
// 4096. The cast to unsigned char stops bytes from 0x80 up from being sign-extended, and at()
// throws when the offset is past the end.
std::uint32_t le32(const std::string& b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b.at(at + static_cast<std::size_t>(i)));
    return v;
}
std::uint16_t le16(const std::string& b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b.at(at)) | static_cast<unsigned char>(b.at(at + 1)) << 8);
}

// Offsets into one archive, which add_plan turns into variants. Header bytes and cuts at or past
// the end are dropped there, but data ranges are not clipped and must lie inside the archive.
struct Plan {
    std::vector<std::pair<std::size_t, std::size_t>> headers;  // [from, to): every bit
    std::vector<std::pair<std::size_t, std::uint8_t>> skip;    // bits left out: byte, mask
    std::vector<std::pair<std::size_t, std::size_t>> data;     // a spread of bytes
    std::vector<std::size_t> boundaries;                       // cuts
};

// Reads the layout from the back, as a zip reader does: the end record gives the count and offset
// of the central entries, and each central entry leads to its local header and data.
Plan zip_plan(const std::string& z) {
    Plan p;
    // The end record is 22 bytes when the archive has no comment, and pack sets none.
    const std::size_t eocd = z.size() - 22;
    const std::size_t count = le16(z, eocd + 10), cd = le32(z, eocd + 16);
    std::size_t at = cd;
    for (std::size_t i = 0; i < count; ++i) {
        // A central entry is 46 fixed bytes followed by name, extra field and comment, whose
        // lengths stand at 28, 30 and 32.
        const std::size_t len = 46 + std::size_t{le16(z, at + 28)} + le16(z, at + 30) + le16(z, at + 32);
        p.headers.push_back({at, at + len});
        p.boundaries.push_back(at);
        // The member's type sits in the central entry's Unix mode alone, with
        // nothing to check it against: a flipped type bit there is another,
        // sound archive (a link or a socket where a file was).
        p.skip.push_back({at + 41, 0xF0});
        // The sizes come from the central entry because a local header written ahead of its data
        // may leave them to the data descriptor.
        const std::size_t off = le32(z, at + 42), csize = le32(z, at + 20);
        // The local header has its own name and extra lengths, and its extra field may differ from
        // the central one, so the start of the data must be worked out from the local header.
        const std::size_t data = off + 30 + std::size_t{le16(z, off + 26)} + le16(z, off + 28);
        p.headers.push_back({off, data});
        p.data.push_back({data, data + csize});
        for (std::size_t b : {off, data, data + csize}) p.boundaries.push_back(b);
        // Flag bit 3 says that a data descriptor follows the data: signature, CRC-32 and two sizes
        // of 4 bytes each, 16 in all.
        if (le16(z, at + 8) & 0x08) {
            p.headers.push_back({data + csize, data + csize + 16});
            p.boundaries.push_back(data + csize + 16);
        }
        at += len;
    }
    p.headers.push_back({eocd, z.size()});
    p.boundaries.push_back(eocd);
    return p;
}

// Stops at the first byte that is no octal digit, which is the NUL or space ending a tar number,
// or after n bytes. "00000013560" gives 6000.
std::size_t octal(const std::string& t, std::size_t at, std::size_t n) {
    std::size_t v = 0;
    for (std::size_t i = at; i < at + n && t[i] >= '0' && t[i] <= '7'; ++i) v = v * 8 + static_cast<std::size_t>(t[i] - '0');
    return v;
}

// Walks the tar from header to header by the size fields. Long-name and pax records are header
// blocks with data of their own, so the walk takes them like any other member.
Plan tar_plan(const std::string& t) {
    Plan p;
    std::size_t at = 0;
    // The search returns the first non-zero byte from at onwards. If that lies beyond this block,
    // or there is none, the block is all zeros and the members have ended.
    while (at + 512 <= t.size() && t.find_first_not_of('\0', at) < at + 512) {
        // Data fills whole blocks of 512: a size of 6000 gives padded = 6144, and a size of 0
        // stays 0.
        const std::size_t size = octal(t, at + 124, 12), padded = (size + 511) / 512 * 512;
        // Every field: numbers whole, texts up to two bytes past their end
        // (the rest of a text field is padding, as is the block after 500).
        struct Field {
            std::size_t from, to;
            bool text;
        };
        static const Field fields[] = {{0, 100, true},    {100, 108, false}, {108, 116, false}, {116, 124, false},
                                       {124, 136, false}, {136, 148, false}, {148, 156, false}, {156, 157, false},
                                       {157, 257, true},  {257, 263, false}, {263, 265, false}, {265, 297, true},
                                       {297, 329, true},  {329, 337, false}, {337, 345, false}, {345, 500, true}};
        for (const Field& f : fields) {
            // For the name "ota_cfg" the last used byte is at 6, so used = 7 and to = 9: the name,
            // its ending NUL and one byte more. An empty text field still gets its first two bytes
            // flipped.
            std::size_t to = f.to;
            if (f.text) {
                std::size_t used = f.from;
                for (std::size_t i = f.from; i < f.to; ++i)
                    if (t[at + i] != '\0') used = i + 1;
                to = std::min(used + 2, f.to);
            }
            p.headers.push_back({at + f.from, at + to});
        }
        // Takes the true size, so the zero padding up to the next block is never picked as a data
        // byte.
        if (size > 0) p.data.push_back({at + 512, at + 512 + size});
        for (std::size_t b : {at, at + 512, at + 512 + size}) p.boundaries.push_back(b);
        at += 512 + padded;
    }
    // Here at is the first zero block. The end mark is two such blocks, so these cuts fall before,
    // inside and at the end of it.
    for (std::size_t b : {at, at + 512, at + 1024}) p.boundaries.push_back(b);
    return p;
}

// Headers and footer get every bit flipped; the chunks, the check and the index between them are
// treated as data and get only the spread.
Plan xz_plan(const std::string& x) {
    Plan p;
    // The first byte of the block header, after the 12-byte stream header, codes its length as
    // (byte + 1) * 4: a 2 there means 12 bytes, with the chunks starting at 24.
    const std::size_t block_header = (static_cast<unsigned char>(x[12]) + 1u) * 4u;
    p.headers.push_back({0, 12 + block_header});  // stream header, block header
    p.headers.push_back({x.size() - 12, x.size()});  // stream footer
    p.data.push_back({12 + block_header, x.size() - 12});
    // Offset 6 is the end of the magic bytes, inside the stream header.
    for (std::size_t b : {std::size_t{6}, std::size_t{12}, 12 + block_header, x.size() - 12}) p.boundaries.push_back(b);
    return p;
}

// Appends the variants of one plan in a fixed order: header bits, data bytes, boundary cuts,
// spread cuts. flip and cut tell whether the offsets count in the archive file or in the tar under
// it, and size must be the size of that same one.
void add_plan(std::vector<Variant>& out, std::uint8_t pair, std::uint8_t side, const Plan& p, std::size_t size,
              Op flip, Op cut) {
    // The calls below pass 0 for pair and side; both are filled in here.
    auto add = [&](Variant v) {
        v.pair = pair;
        v.side = side;
        out.push_back(v);
    };
    for (const auto& [from, to] : p.headers)
        for (std::size_t i = from; i < to && i < size; ++i)
            for (std::uint8_t bit = 0; bit < 8; ++bit) {
                // With the mask 0xF0 the test gives 0 for bits 0 to 3, which are still flipped,
                // and 1 for bits 4 to 7, which are left out.
                const bool left_out = std::any_of(p.skip.begin(), p.skip.end(),
                                                  [&](const auto& k) { return k.first == i && (k.second >> bit & 1); });
                if (!left_out) add({0, 0, flip, bit, static_cast<std::uint32_t>(i), 0});
            }
    for (const auto& [from, to] : p.data) {
        // At most eight bytes of each range, evenly apart: 6000 bytes give the offsets 0, 750,
        // 1500 up to 5250. The bit k * 3 % 8 runs through 0, 3, 6, 1, 4, 7, 2, 5, so eight steps
        // touch each bit position once. An empty range gives no steps and so no division by zero.
        const std::size_t n = to - from, steps = std::min<std::size_t>(n, 8);
        for (std::size_t k = 0; k < steps; ++k)
            add({0, 0, flip, static_cast<std::uint8_t>(k * 3 % 8), static_cast<std::uint32_t>(from + k * n / steps), 1});
    }
    std::vector<std::size_t> cuts;
    // For a boundary at 0, b - 1 wraps to the largest size_t and the test against size drops it,
    // which leaves the cuts at 0 and 1.
    for (std::size_t b : p.boundaries)
        for (std::size_t c : {b - 1, b, b + 1})
            if (c < size) cuts.push_back(c);
    // Neighbouring boundaries often coincide, such as the end of one member and the start of the
    // next. unique drops only adjacent repeats, so the sort must come first.
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    for (std::size_t c : cuts) add({0, 0, cut, 0, static_cast<std::uint32_t>(c), 2});
    // Divides the size into 25 parts and cuts at the 24 inner marks, so the whole file is never
    // among them: 1000 bytes give 40, 80 up to 960.
    for (std::size_t k = 1; k <= 24; ++k) add({0, 0, cut, 0, static_cast<std::uint32_t>(size * k / 25), 3});
}

// The list is built once, before the workers are forked, so an index means the same variant in
// every worker.
std::vector<Variant> variants_of(const std::vector<Pair>& pairs) {
    std::vector<Variant> all;
    for (std::uint8_t pi = 0; pi < pairs.size(); ++pi) {
        const Pair& p = pairs[pi];
        for (std::uint8_t side : {std::uint8_t{1}, std::uint8_t{0}}) {
            std::vector<Variant> v;
            const std::string& a = p.archive[side];
            if (p.tar) {
                // Under a whole xz stream only the header blocks are flipped, which
                // their checksums guard: a member's bytes, long-name and pax
                // records included, flipped there are another, sound archive.
                // They are flipped in the xz stream, whose check guards them.
                Plan t = tar_plan(p.plain[side]);
                t.data.clear();
                add_plan(v, pi, side, t, p.plain[side].size(), Op::flip_tar, Op::cut_tar);
                add_plan(v, pi, side, xz_plan(a), a.size(), Op::flip_file, Op::cut_file);
            } else {
                add_plan(v, pi, side, zip_plan(a), a.size(), Op::flip_file, Op::cut_file);
            }
            // The thinning runs over the list of one side of one pair, so the source keeps its
            // share of each long run of variants: 3200 become 200.
            for (std::size_t i = 0; i < v.size(); ++i)
                if (side == 1 || i % 16 == 0) all.push_back(v[i]);
        }
    }
    return all;
}

// Returns the file to hand to the route. The tar cases damage the plain tar first and compress it
// afterwards, which gives the damaged tar a matching xz check.
std::string damaged(const Pair& p, const Variant& v) {
    switch (v.op) {
        case Op::flip_file: {
            std::string b = p.archive[v.side];
            b[v.at] = static_cast<char>(b[v.at] ^ (1 << v.bit));
            return b;
        }
        case Op::cut_file: return p.archive[v.side].substr(0, v.at);
        case Op::flip_tar: {
            std::string t = p.plain[v.side];
            t[v.at] = static_cast<char>(t[v.at] ^ (1 << v.bit));
            return xz(t);
        }
        case Op::cut_tar: return xz(p.plain[v.side].substr(0, v.at));
    }
    return {};
}

std::string describe(const std::vector<Pair>& pairs, const Variant& v) {
    std::ostringstream s;
    s << pairs[v.pair].name << (v.side ? " target" : " source") << ": "
      << (v.op == Op::flip_file || v.op == Op::flip_tar ? "bit " + std::to_string(v.bit) + " flipped at " : "cut at ")
      << v.at << (v.op == Op::flip_tar || v.op == Op::cut_tar ? " of the tar" : " of the file") << " ("
      << kRegions[v.region] << ")";
    return s.str();
}

// ---- running the route ----

void write_bytes(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

// The package's regular members by name, or no value when there is none.
std::optional<std::map<std::string, std::string>> package() {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link under the package name still counts
    // as something left behind.
    if (!fs::exists(fs::symlink_status(PACKAGE_NAME, ec))) return std::nullopt;
    std::map<std::string, std::string> members;
    walk_archive_file(PACKAGE_NAME, archive_limits(Settings::from_environment()), [&](const MemberEntry& e) -> MemberData {
        if (e.type != MemberEntry::Type::file) return {};
        // Creating the slot here gives an empty member its entry too. The pointer stays valid
        // while later members are added, because a std::map does not move its elements.
        std::string* slot = &members[e.name];
        return [slot](ByteView b) { slot->append(reinterpret_cast<const char*>(b.data()), b.size()); };
    });
    return members;
}

// The parts are kept apart so that work() can tell a clean refusal from a failure that still left
// a package behind.
struct Outcome {
    ErrCode code = ErrCode::UNKNOWN_ERR;
    bool threw = false;
    std::optional<std::map<std::string, std::string>> members;
};

// All paths are relative, so this works in the current folder, and work() must have changed to the
// worker's own folder before the first call.
Outcome run_route(const Pair& p, const std::string& src, const std::string& dst) {
    std::error_code ec;
    // Clears what the last run left. Otherwise a refused variant would find the package of the run
    // before it and be counted as having made one.
    for (const char* w : {SRC_PATH, DST_PATH, UPDATE_INCR, PACKAGE_NAME}) fs::remove_all(w, ec);
    const std::string ext = p.tar ? ".tar.xz" : ".zip";
    write_bytes("src" + ext, src);
    write_bytes("dst" + ext, dst);
    Outcome o;
    try {
        std::optional<MakeDiffRes> res = archive_route("src" + ext, "dst" + ext);
        o.code = res ? res->diff_code : ErrCode::UNKNOWN_ERR;
    } catch (const std::exception&) {
        // The run's catch-all: a failure, like any refusal.
        o.threw = true;
    }
    // Looks for a package even after an exception, since a failed run must leave none.
    try {
        o.members = package();
    } catch (const std::exception&) {
        // A package that cannot be read is still a package: the value is set, so the variant
        // cannot count as refused.
        o.members = std::map<std::string, std::string>{{"(unreadable package)", ""}};
    }
    return o;
}

// Each variant adds to exactly one of refused, same and other, so these three sum to variants;
// threw overlaps them.
struct Counts {
    std::size_t variants = 0, refused = 0, same = 0, other = 0, threw = 0;
};

// One worker: every jobs-th variant from first, in a working folder of its
// own; the counts and the variants of another outcome go to report.
int work(const std::vector<Pair>& pairs, const std::vector<Variant>& all, std::size_t first, std::size_t jobs,
         const fs::path& folder, const fs::path& report) {
    fs::create_directories(folder);
    // The current folder belongs to the whole process, which works because each worker is a
    // process of its own. The report path must be absolute, as it is opened after this change.
    fs::current_path(folder);
    std::ofstream rep(report);
    std::vector<std::map<std::string, std::string>> baseline;
    for (const Pair& p : pairs) {
        // Every worker makes the undamaged packages itself before any damage, so its variants are
        // compared with packages made in the same folder and setting.
        Outcome o = run_route(p, p.archive[0], p.archive[1]);
        if (o.code != ErrCode::OK || !o.members) {
            rep << "error " << p.name << ": the undamaged pair gives no package\n";
            return 1;
        }
        baseline.push_back(*o.members);
    }
    Counts c;
    std::vector<Counts> per(pairs.size());
    // With 4 jobs, worker 1 takes the variants 1, 5, 9 and so on, so the workers together cover
    // each variant once without talking to each other.
    for (std::size_t i = first; i < all.size(); i += jobs) {
        const Variant& v = all[i];
        const Pair& p = pairs[v.pair];
        const std::string bad = damaged(p, v);
        // Only one side is damaged at a time; the other is the sound archive.
        Outcome o = v.side ? run_route(p, p.archive[0], bad) : run_route(p, bad, p.archive[1]);
        Counts& q = per[v.pair];
        ++c.variants, ++q.variants;
        if (o.threw) ++c.threw, ++q.threw;
        // A refusal needs both a failure and no package. A failure with a package, or success
        // without one, falls through to other.
        if ((o.threw || o.code != ErrCode::OK) && !o.members) {
            ++c.refused, ++q.refused;
        } else if (!o.threw && o.code == ErrCode::OK && o.members && *o.members == baseline[v.pair]) {
            ++c.same, ++q.same;
        } else {
            ++c.other, ++q.other;
            rep << "other " << describe(pairs, v) << ": code " << errcode_num(o.code)
                << (o.members ? ", a package" : ", no package") << (o.threw ? ", an exception" : "") << "\n";
        }
    }
    // Pairs are written by index because their names hold spaces, which would break the reading by
    // >> in main. These lines come only at the end, so a worker that stops early reports no
    // counts.
    for (std::size_t k = 0; k < per.size(); ++k)
        rep << "pair " << k << " " << per[k].variants << " " << per[k].refused << " " << per[k].same << " "
            << per[k].other << " " << per[k].threw << "\n";
    rep << "counts " << c.variants << " " << c.refused << " " << c.same << " " << c.other << " " << c.threw << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string programs;
    std::size_t jobs = 4, limit = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--programs") programs = v;
        else if (k == "--jobs") jobs = std::max<std::size_t>(1, std::stoul(v));
        else if (k == "--limit") limit = std::stoul(v);
        else {
            std::cerr << "damage_sweep: unknown option " << k << "\n";
            return 2;
        }
    }
    if (programs.empty()) {
        std::cerr << "usage: damage_sweep --programs DIR [--jobs N] [--limit N]\n";
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    std::vector<Pair> pairs;
    for (auto [name, form] : {std::pair{"zip stored", Form::zip_stored}, std::pair{"zip deflated", Form::zip_deflated},
                              std::pair{"tar.xz GNU", Form::tar_gnu}, std::pair{"tar.xz pax", Form::tar_pax}}) {
        Pair p;
        p.name = name;
        p.form = form;
        p.tar = form == Form::tar_gnu || form == Form::tar_pax;
        const std::vector<Entry> trees[2] = {source_tree(), target_tree()};
        for (int side = 0; side < 2; ++side) {
            const std::string packed = pack(form, trees[side]);
            if (p.tar) {
                p.plain[side] = packed;
                p.archive[side] = xz(packed);
            } else {
                p.archive[side] = packed;
            }
        }
        pairs.push_back(std::move(p));
    }
    // The value is an index into pairs: 2 is the GNU tar and 3 the pax one. For the zip pairs 0
    // and 1 plain is empty, and so are the files. The sweep goes on afterwards.
    if (const char* dump = std::getenv("DAMAGE_SWEEP_DUMP")) {
        // Writes the undamaged tars of a pair, to look into a variant.
        const Pair& p = pairs.at(std::stoul(dump));
        write_bytes("dump-source.tar", p.plain[0]);
        write_bytes("dump-target.tar", p.plain[1]);
    }
    std::vector<Variant> all = variants_of(pairs);
    if (limit && all.size() > limit) {
        // An even spread over every pair and kind of damage.
        std::vector<Variant> some;
        // With 1000 variants and a limit of 10 this takes 0, 100, 200 up to 900.
        for (std::size_t k = 0; k < limit; ++k) some.push_back(all[k * all.size() / limit]);
        all = std::move(some);
    }

    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/diffzop-damage-XXXXXX";
    const char* root_c = ::mkdtemp(tmpl);
    if (!root_c) {
        std::perror("damage_sweep: mkdtemp");
        return 2;
    }
    const fs::path root = root_c;
    // Workers are forked before anything starts a thread (the logger does).
    std::vector<pid_t> kids;
    // Each child gets its own copy of pairs and all through fork, so only the report file has to
    // pass between the processes.
    for (std::size_t w = 0; w < jobs; ++w) {
        pid_t pid = ::fork();
        if (pid < 0) {
            std::perror("damage_sweep: fork");
            return 2;
        }
        if (pid == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            // A home and a run folder for each worker keep settings and fixed file names such as
            // the package's from colliding.
            const fs::path folder = root / ("w" + std::to_string(w));
            fs::create_directories(folder / "home");
            ::setenv("HOME", (folder / "home").c_str(), 1);
            LogOptions quiet;
            quiet.console = false;
            logFactory::configure(quiet);
            set_program_folder(programs);
            int rc = 2;
            try {
                rc = work(pairs, all, w, jobs, folder / "run", root / ("report" + std::to_string(w)));
            } catch (const std::exception& e) {
                // Opened to append, so the lines that work() had already written stay. Its own
                // stream is closed by then, as unwinding destroys it before this handler runs.
                std::ofstream(root / ("report" + std::to_string(w)), std::ios::app) << "error " << e.what() << "\n";
            }
            // _exit below runs no destructors and flushes no buffers, so the logger and stdout are
            // finished by hand first.
            logFactory::shutdown();
            std::fflush(stdout);
            ::_exit(rc);
        }
        kids.push_back(pid);
    }
    bool failed = false;
    Counts total;
    std::vector<Counts> per_pair(pairs.size());
    std::vector<std::string> others;
    // A report is read only after its worker has ended, so it can no longer grow.
    for (std::size_t w = 0; w < kids.size(); ++w) {
        int status = 0;
        ::waitpid(kids[w], &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            failed = true;
            std::cout << "worker " << w << " ended with status " << status << "\n";
        }
        std::ifstream rep(root / ("report" + std::to_string(w)));
        // Splits the report again: "pair" lines add to their pair, the "counts" line adds to the
        // total, and the rest are messages. The 5 and 7 skip the two prefixes.
        for (std::string line; std::getline(rep, line);) {
            const bool is_pair = line.rfind("pair ", 0) == 0;
            if (is_pair || line.rfind("counts ", 0) == 0) {
                std::istringstream in(line.substr(is_pair ? 5 : 7));
                std::size_t k = 0;
                if (is_pair) in >> k;
                Counts c;
                in >> c.variants >> c.refused >> c.same >> c.other >> c.threw;
                Counts& t = is_pair ? per_pair.at(k) : total;
                t.variants += c.variants;
                t.refused += c.refused;
                t.same += c.same;
                t.other += c.other;
                t.threw += c.threw;
            } else {
                others.push_back(line);
                // An "other" line needs no flag here, since total.other already fails the run.
                if (line.rfind("error ", 0) == 0) failed = true;
            }
        }
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    // Sorting makes the output independent of which worker met a variant, and puts "error" lines
    // before "other" ones, within the 40 that are shown.
    std::sort(others.begin(), others.end());
    for (std::size_t i = 0; i < others.size() && i < 40; ++i) std::cout << others[i] << "\n";
    for (std::size_t k = 0; k < pairs.size(); ++k)
        std::cout << pairs[k].name << ": " << per_pair[k].variants << " variants, refused " << per_pair[k].refused
                  << ", same package " << per_pair[k].same << ", other " << per_pair[k].other << "\n";
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cout << "damage sweep: " << total.variants << " variants of " << all.size() << ", refused " << total.refused
              << " (" << total.threw << " by an error), same package " << total.same << ", other " << total.other
              << "; " << jobs << " jobs, " << static_cast<int>(secs) << " s\n";
    // The comparison with all.size() catches variants that were never counted, as when a worker
    // ended before writing its counts.
    return failed || total.other > 0 || total.variants != all.size() ? 1 : 0;
}
