// --info: every header field of a patch by name, reading it without the
// image pair, so that the form is found from the bytes alone.
#include <cstdio>
#include <exception>
#include <ostream>
#include <string>

#include "base/crc32.hpp"
#include "container/container_reader.hpp"
#include "container/xz.hpp"
#include "container/xz_form.hpp"
#include "check/patch_check.hpp"
#include "format/attr2.hpp"
#include "format/bitmap.hpp"
#include "format/patch_header.hpp"
#include "format/zigbee_ota_file.hpp"
#include "format/zone_table.hpp"
#include "verify/verify.hpp"

namespace diffzop::verify {

namespace {

// Pads with zeros to at least the given number of digits and does not cut a wider value: hex(0x1f,
// 8) gives 0x0000001f. The 24-byte buffer holds the longest result, "0x" with 16 digits and the
// terminating zero.
std::string hex(std::uint64_t v, int digits) {
    char b[24];
    std::snprintf(b, sizeof b, "0x%0*llx", digits, static_cast<unsigned long long>(v));
    return b;
}

// Lays out the report as titled sections of indented name and value lines. It keeps a reference to
// the stream, so the stream has to outlive it.
class Printer {
public:
    explicit Printer(std::ostream& out) : out_(out) {}
    void section(const std::string& title) { out_ << title << ":\n"; }
    void num(const char* name, std::uint64_t v) { line(name, std::to_string(v)); }
    void hex32(const char* name, std::uint32_t v) { line(name, hex(v, 8)); }
    void hex16(const char* name, std::uint16_t v) { line(name, hex(v, 4)); }
    void line(const std::string& name, const std::string& value) {
        // Lines up the values: "magic" has 5 characters and is followed by 15 spaces after the
        // colon. A name of 20 characters or more still gets one space, which also keeps the
        // unsigned subtraction from wrapping.
        out_ << "  " << name << ":" << std::string(name.size() < 20 ? 20 - name.size() : 1, ' ') << value << "\n";
    }

private:
    std::ostream& out_;
};

// The note alone sets no exit status; a mismatch is shown beside the stored value and the printing
// goes on.
std::string crc_note(std::uint32_t stored, std::uint32_t actual) {
    return hex(stored, 8) + (stored == actual ? " (matches)" : " (the bytes give " + hex(actual, 8) + ")");
}

// The 64 header bytes by name.
void print_patch_header(Printer& p, const PatchHeader& h, ByteView c) {
    p.hex32("magic", h.magic);
    p.line("bin_type", hex(h.bin_type, 8) + " (" + container_form(h.bin_type, h.mode) + ")");
    p.hex32("src_crc", h.src_crc);
    p.hex32("dst_crc", h.dst_crc);
    p.num("src_len", h.src_len);
    p.num("dst_len", h.dst_len);
    p.num("bin_offset", h.bin_offset);
    p.num("reserved (28)", h.reserved);
    p.num("payload_len", h.payload_len);
    // Needs c to hold at least the 64 header bytes, or the subtraction wraps; print_container
    // checks that first. The length is cut to the bytes present: a payload_len of 1000 in a
    // 564-byte container gives a CRC over 500 bytes, so a truncated patch shows a mismatch instead
    // of reading past its end.
    const ByteView payload =
        c.subspan(PATCH_HEADER_SIZE, std::min<std::size_t>(h.payload_len, c.size() - PATCH_HEADER_SIZE));
    p.line("payload_crc", crc_note(h.payload_crc, crc32(payload)));
    p.num("step", h.step);
    p.num("buf_size", h.buf_size);
    p.num("mode", h.mode);
    p.num("file_index", h.file_index);
    p.num("verSuppMinDiffNum", h.ver_supp_min_diff_num);
    p.num("attr1", h.attr1);
    const DiffIgnore ig = diff_ignore_from_attr2(h.attr2);
    p.line("attr2", std::to_string(h.attr2) + " (offest " + std::to_string(ig.offest) + ", ignore_num " +
                        std::to_string(ig.ignore_num) + ")");
    p.num("extend_len", h.extend_len);
}

// Prints just the parts the container has. A bitmap without changed blocks still gets its section,
// with "none", so it can be told from a container that has no bitmap.
void print_extend_and_bitmap(Printer& p, const ContainerView& v) {
    if (v.extend) {
        p.section("extend header");
        p.num("extend_type", v.extend->extend_type);
        p.hex32("patch_bin_ability", v.extend->patch_bin_ability);
        p.num("src_bin_len", v.extend->src_bin_len);
        p.num("dst_bin_len", v.extend->dst_bin_len);
        p.hex32("part_b_crc", v.extend->part_b_crc);
    }
    if (!v.bitmap.empty()) {
        p.section("changed-block bitmap");
        p.num("n", v.bitmap[BITMAP_LEN_POS]);
        std::string blocks;
        // The separator goes before every number but the first, so blocks 3, 4 and 9 give "3 4 9".
        for (const std::int64_t k : bitmap_blocks(v.bitmap)) blocks += (blocks.empty() ? "" : " ") + std::to_string(k);
        p.line("changed blocks", blocks.empty() ? "none" : blocks);
    }
}

// What follows an A/B container's payload: part B and maybe a tail header.
void print_part_b(Printer& p, ByteView trailing) {
    const TrailingParts t = split_trailing(trailing);
    p.section("part B (attach data)");
    p.num("length", t.attach.size());
    p.hex32("CRC-32", crc32(t.attach));
    if (t.tail) {
        p.section("tail header");
        // This is the constant, not a field read back from the parsed tail.
        p.hex32("magic", PATCH_MAGIC);
        p.hex32("check", t.tail->check);
        p.num("platform_ability", t.tail->platform_ability);
        p.hex32("part_b_crc", t.tail->part_b_crc);
    }
}

// Prints one container and what follows its payload; 1 when it is damaged.
int print_container(Printer& p, std::ostream& out, ByteView c, const std::string& title, bool allow_trailing) {
    p.section(title);
    // Parsing and printing the header both rely on 64 bytes being there, so the length is checked
    // before either.
    if (c.size() < PATCH_HEADER_SIZE) {
        out << "  damaged: " << c.size() << " bytes, shorter than the 64-byte header\n";
        return EXIT_PATCH_BAD;
    }
    // The header is printed before read_container judges the whole container, so a patch damaged
    // further on still shows its fields.
    const PatchHeader h = parse_patch_header(c);
    print_patch_header(p, h, c);

    ContainerView v;
    try {
        v = read_container(c);
    } catch (const std::exception& e) {
        out << "  damaged: " << e.what() << "\n";
        return EXIT_PATCH_BAD;
    }
    print_extend_and_bitmap(p, v);
    p.section("xz stream");
    p.num("compressed", v.xz.size());
    int status = EXIT_PATCH_OK;
    // A failure here sets the status but does not return, because the form check below can still
    // say what is wrong with the stream.
    try {
        p.num("uncompressed", xz_uncompressed_size(v.xz));
    } catch (const std::exception& e) {
        out << "  damaged: " << e.what() << "\n";
        status = EXIT_PATCH_BAD;
    }
    // A stream liblzma reads may still be one the boot loader cannot.
    if (const auto problem = xz_form_problem(v.xz)) {
        p.line("device form", "no: " + *problem);
        status = EXIT_PATCH_BAD;
    } else {
        p.line("device form", "yes (one block, CRC-32, LZMA2 with a 4096-byte dictionary, lc 3, lp 0, pb 2)");
    }
    if (v.trailing.empty()) return status;
    // Trailing bytes count as part B when the caller allows them and bin_type is not 0. A
    // container with bin_type 0 and 12 more bytes is reported as damaged.
    if (!allow_trailing || h.bin_type == 0) {
        out << "  damaged: " << v.trailing.size() << " bytes after the payload\n";
        return EXIT_PATCH_BAD;
    }
    print_part_b(p, v.trailing);
    return status;
}

// A multi-zone patch starts with the target's head region; its zone sizes
// tell where the head ends.
bool looks_multi_zone(ByteView d, std::uint32_t& count, std::size_t& head_len) {
    // The checks build on each other: the count field must lie inside the data before it is read,
    // and the whole table before its entries are. count and head_len are meaningful to the caller
    // on a true result.
    if (d.size() < static_cast<std::size_t>(ZONE_COUNT_POS + ZONE_FIELD_LEN)) return false;
    count = read_zone_count(d);
    if (!zone_count_usable(count)) return false;
    const auto last_entry = static_cast<std::size_t>(zone_table_end(count));
    if (d.size() < last_entry) return false;
    // 64 bits wide, so that adding up 32-bit zone sizes cannot wrap and slip past the check below.
    std::uint64_t sum = 0;
    for (std::uint32_t k = 0; k < count; ++k) sum += read_zone_size(d, k);
    // Guarantees that the head computed next covers at least the zone table. With 5000 bytes and
    // zones of 1200 and 800, the head is 3000 bytes long.
    if (sum > d.size() - last_entry) return false;
    head_len = d.size() - static_cast<std::size_t>(sum);
    // When all zone sizes are 0 the head takes up the whole data, no 4 bytes are left for a magic,
    // and the answer is false.
    return d.size() >= head_len + 4 && load_le32(d, head_len) == PATCH_MAGIC;
}

// Tells the two patch forms apart: a container has its magic at the start, and anything else must
// pass as a multi-zone head. An unknown form goes to err as bad input, while damage inside a known
// form goes to out.
int print_inner(Printer& p, std::ostream& out, std::ostream& err, ByteView d) {
    if (d.size() >= 4 && load_le32(d, header_off::magic) == PATCH_MAGIC) return print_container(p, out, d, "container", true);
    std::uint32_t count = 0;
    std::size_t head_len = 0;
    if (!looks_multi_zone(d, count, head_len)) {
        err << "diffzop-verify: error: unknown form: no container magic, Zigbee OTA identifier or multi-zone head\n";
        return EXIT_BAD_INPUT;
    }
    p.section("multi-zone head");
    p.num("head length", head_len);
    p.num("zone count", count);
    for (std::uint32_t k = 0; k < count; ++k) p.num(("zone " + std::to_string(k) + " patch size").c_str(), read_zone_size(d, k));
    int status = EXIT_PATCH_OK;
    std::size_t pos = head_len;
    // The zone containers lie back to back behind the head: with a 3000-byte head and sizes of
    // 1200 and 800 they start at 3000 and 4200. looks_multi_zone has made sure that the last one
    // ends with the data.
    for (std::uint32_t k = 0; k < count; ++k) {
        const std::uint32_t n = read_zone_size(d, k);
        // Every zone is printed even after a damaged one. Taking the maximum keeps a later good
        // zone from hiding the damage, which relies on EXIT_PATCH_BAD being greater than
        // EXIT_PATCH_OK.
        status = std::max(status, print_container(p, out, d.subspan(pos, n), "zone " + std::to_string(k) + " container", true));
        pos += n;
    }
    return status;
}

void print_ota_header(Printer& p, const OtaHeader& h, OtaVendor v) {
    p.section(std::string("Zigbee OTA header (") +
              (v == OtaVendor::silicon   ? "Silicon Labs"
               : v == OtaVendor::phyplus ? "PhyPlus"
               : v == OtaVendor::telink  ? "Telink"
                                         : "unknown vendor") +
              ")");
    p.hex32("file identifier", h.file_id);
    p.hex16("header version", h.header_version);
    p.num("header length", h.header_length);
    p.hex16("field control", h.field_control);
    p.hex16("manufacturer code", h.manu_code);
    p.hex16("image type", h.image_type);
    p.hex32("file version", h.file_version);
    p.num("stack version", h.stack_version);
    p.line("header string", "\"" + ota_header_name_text(h) + "\"");
    p.num("total image size", h.total_size);
}

// A PhyPlus file: the SOIF block, then the two extend data and the patch.
int print_soif(Printer& p, std::ostream& out, ByteView d) {
    if (d.size() < PHYPLUS_HEAD_SIZE) {
        out << "  damaged: " << d.size() << " bytes, shorter than the 100-byte PhyPlus header\n";
        return EXIT_PATCH_BAD;
    }
    const SoifBlock soif = parse_soif_block(d);
    p.section("SOIF block");
    for (std::size_t i = 0; i < SOIF_WORDS; ++i) p.hex32(("word " + std::to_string(i)).c_str(), soif.word[i]);
    p.line("CRC-32", crc_note(soif.crc, crc32(d.subspan(SOIF_AT, SOIF_BLOCK_SIZE))));
    // The extend data lengths are the images' own: find the patch behind them.
    for (std::size_t i = PHYPLUS_HEAD_SIZE; i + PATCH_HEADER_SIZE <= d.size(); ++i) {
        // The magic may also turn up by chance inside the extend data, so a hit counts only if
        // read_container accepts the bytes from there on; otherwise the search moves on by one
        // byte. The loop bound leaves at least a full header behind each position.
        if (load_le32(d, i) != PATCH_MAGIC) continue;
        try {
            (void)read_container(d.subspan(i));
        } catch (const std::exception&) {
            continue;
        }
        p.line("extend data", std::to_string(i - PHYPLUS_HEAD_SIZE) + " bytes (source and target)");
        return print_container(p, out, d.subspan(i), "container", true);
    }
    out << "  no container found behind the SOIF block\n";
    return EXIT_PATCH_BAD;
}

// The GBL file of a Silicon Labs file, then the patch inside it.
int print_gbl(Printer& p, std::ostream& out, std::ostream& err, ByteView payload) {
    p.section("GBL file");
    if (payload.size() < GBL_OVERHEAD) {
        out << "  damaged: " << payload.size() << " bytes, shorter than an empty GBL file\n";
        return EXIT_PATCH_BAD;
    }
    const GblFile g = parse_gbl(payload);
    p.hex32("header tag", g.header_tag);
    p.num("header tag length", g.header_tag_len);
    p.hex32("version", g.version);
    p.num("type", g.type);
    p.hex32("metadata tag", g.metadata_tag);
    p.num("metadata length", g.metadata_len);
    p.hex32("end tag", g.end_tag);
    p.num("end tag length", g.end_tag_len);
    // The CRC is taken over everything except the payload's last four bytes.
    p.line("CRC-32", crc_note(g.crc, crc32(payload.first(payload.size() - 4))));
    // The metadata goes through the same form check as a bare patch, so either a single container
    // or a multi-zone patch may be inside.
    return print_inner(p, out, err, g.metadata);
}

int print_zigbee(Printer& p, std::ostream& out, std::ostream& err, ByteView d) {
    if (d.size() < OTA_PAYLOAD_AT) {
        err << "diffzop-verify: error: Zigbee OTA file of " << d.size() << " bytes is shorter than its header\n";
        return EXIT_BAD_INPUT;
    }
    const OtaHeader h = parse_ota_header(d);
    const OtaVendor v = ota_vendor(h.manu_code, h.image_type);
    print_ota_header(p, h, v);
    // A PhyPlus file is handed over whole, before any sub-element is read, because print_soif
    // finds its parts by offsets from the start of the file.
    if (v == OtaVendor::phyplus) return print_soif(p, out, d);
    const OtaSubElement sub = parse_ota_sub_element(d);
    p.num("sub-element tag", sub.tag);
    p.num("sub-element length", sub.length);
    const ByteView payload = d.subspan(OTA_PAYLOAD_AT);
    if (v != OtaVendor::silicon) return print_inner(p, out, err, payload);
    return print_gbl(p, out, err, payload);
}

}  // namespace

// Looks for the Zigbee identifier first and leaves the other forms to print_inner. An exception
// from any parser below ends as a damage line on out, after whatever has been printed so far.
int print_info(ByteView patch, std::ostream& out, std::ostream& err) {
    Printer p(out);
    try {
        if (patch.size() < PATCH_HEADER_SIZE) {
            err << "diffzop-verify: error: short file: " << patch.size()
                << " bytes, fewer than the 64 of a container header\n";
            return EXIT_BAD_INPUT;
        }
        if (load_le32(patch, ota_off::file_id) == OTA_FILE_ID) return print_zigbee(p, out, err, patch);
        return print_inner(p, out, err, patch);
    } catch (const std::exception& e) {
        out << "  damaged: " << e.what() << "\n";
        return EXIT_PATCH_BAD;
    }
}

}  // namespace diffzop::verify
