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
#include "chip/zigbee_ota.hpp"
#include "format/attr2.hpp"
#include "format/bitmap.hpp"
#include "format/patch_header.hpp"
#include "format/zone_table.hpp"
#include "verify/verify.hpp"

namespace diffzop::verify {

namespace {

// digits is a minimum width filled with zeros: hex(0x1f, 4) gives "0x001f", and a wider value is
// not cut.
std::string hex(std::uint64_t v, int digits) {
    char b[24];
    std::snprintf(b, sizeof b, "0x%0*llx", digits, static_cast<unsigned long long>(v));
    return b;
}

// Writes section titles and indented name/value lines. num, hex32 and hex16 only turn their value
// into text and pass it to line, so the layout is decided there. The stream is held by reference
// and must outlive the object.
class Printer {
public:
    explicit Printer(std::ostream& out) : out_(out) {}
    void section(const std::string& title) { out_ << title << ":\n"; }
    void num(const char* name, std::uint64_t v) { line(name, std::to_string(v)); }
    void hex32(const char* name, std::uint32_t v) { line(name, hex(v, 8)); }
    void hex16(const char* name, std::uint16_t v) { line(name, hex(v, 4)); }
    void line(const std::string& name, const std::string& value) {
        // The padding follows the colon, so values line up for names under 20 characters: "magic"
        // gets 15 spaces. A longer name still gets one, which keeps it apart from its value.
        out_ << "  " << name << ":" << std::string(name.size() < 20 ? 20 - name.size() : 1, ' ') << value << "\n";
    }

private:
    std::ostream& out_;
};

std::string crc_note(std::uint32_t stored, std::uint32_t actual) {
    return hex(stored, 8) + (stored == actual ? " (matches)" : " (the bytes give " + hex(actual, 8) + ")");
}

// Prints one container and what follows its payload; 1 when it is damaged.
int print_container(Printer& p, std::ostream& out, ByteView c, const std::string& title, bool allow_trailing) {
    p.section(title);
    if (c.size() < PATCH_HEADER_SIZE) {
        out << "  damaged: " << c.size() << " bytes, shorter than the 64-byte header\n";
        return EXIT_PATCH_BAD;
    }
    // The header fields are printed before read_container judges the container, so a damaged patch
    // still shows what its header claims.
    const PatchHeader h = parse_patch_header(c);
    p.hex32("magic", h.magic);
    p.line("bin_type", hex(h.bin_type, 8) + " (" + container_form(h.bin_type, h.mode) + ")");
    p.hex32("src_crc", h.src_crc);
    p.hex32("dst_crc", h.dst_crc);
    p.num("src_len", h.src_len);
    p.num("dst_len", h.dst_len);
    p.num("bin_offset", h.bin_offset);
    p.num("reserved (28)", h.reserved);
    p.num("payload_len", h.payload_len);
    // payload_len comes from the file, so it is cut to the bytes that are there: with 100 bytes
    // and a payload_len of 500 the CRC runs over 36. The size check above keeps the subtraction
    // from wrapping.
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

    ContainerView v;
    try {
        v = read_container(c);
    } catch (const std::exception& e) {
        out << "  damaged: " << e.what() << "\n";
        return EXIT_PATCH_BAD;
    }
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
        for (const std::int64_t k : bitmap_blocks(v.bitmap)) blocks += (blocks.empty() ? "" : " ") + std::to_string(k);
        p.line("changed blocks", blocks.empty() ? "none" : blocks);
    }
    p.section("xz stream");
    p.num("compressed", v.xz.size());
    int status = EXIT_PATCH_OK;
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
    // Bytes after the payload count as part B and perhaps a tail header only if the caller allows
    // them and bin_type is not 0; otherwise they are damage, whatever status the stream earned.
    if (!allow_trailing || h.bin_type == 0) {
        out << "  damaged: " << v.trailing.size() << " bytes after the payload\n";
        return EXIT_PATCH_BAD;
    }
    const TrailingParts t = split_trailing(v.trailing);
    p.section("part B (attach data)");
    p.num("length", t.attach.size());
    p.hex32("CRC-32", crc32(t.attach));
    if (t.tail) {
        p.section("tail header");
        p.hex32("magic", PATCH_MAGIC);
        p.hex32("check", t.tail->check);
        p.num("platform_ability", t.tail->platform_ability);
        p.hex32("part_b_crc", t.tail->part_b_crc);
    }
    return status;
}

// A multi-zone patch starts with the target's head region; its zone sizes
// tell where the head ends.
bool looks_multi_zone(ByteView d, std::uint32_t& count, std::size_t& head_len) {
    // Nothing is read before the size is known to cover it: first the count field, then the table
    // with its entries. count is written even when the answer is no; head_len is set only after
    // the sizes fit.
    if (d.size() < static_cast<std::size_t>(ZONE_COUNT_POS + ZONE_FIELD_LEN)) return false;
    count = read_zone_count(d);
    if (!zone_count_usable(count)) return false;
    const auto last_entry = static_cast<std::size_t>(zone_table_end(count));
    if (d.size() < last_entry) return false;
    // The zones lie at the end of the file, so the head is what their sizes leave over: 10000
    // bytes with zones of 3000 and 2000 give a head of 5000. The magic must then stand at offset
    // 5000, or the form is refused.
    std::uint64_t sum = 0;
    for (std::uint32_t k = 0; k < count; ++k) sum += read_zone_size(d, k);
    if (sum > d.size() - last_entry) return false;
    head_len = d.size() - static_cast<std::size_t>(sum);
    return d.size() >= head_len + 4 && load_le32(d, head_len) == PATCH_MAGIC;
}

// Tells the two inner forms apart by the magic: at offset 0 it is one container, at the end of a
// head a multi-zone patch. Anything else is an unknown form, reported on err as bad input rather
// than as damage.
int print_inner(Printer& p, std::ostream& out, std::ostream& err, ByteView d) {
    if (d.size() >= 4 && load_le32(d, 0) == PATCH_MAGIC) return print_container(p, out, d, "container", true);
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
    for (std::uint32_t k = 0; k < count; ++k) {
        const std::uint32_t n = read_zone_size(d, k);
        // A damaged zone does not end the loop, so the later zones are printed too, and std::max
        // keeps the numerically larger exit code. looks_multi_zone took the head as the size minus
        // the sum, so the last slice ends at the end of d.
        status = std::max(status, print_container(p, out, d.subspan(pos, n), "zone " + std::to_string(k) + " container", true));
        pos += n;
    }
    return status;
}

// Prints the fixed header, then takes one of three ways to the container: a search behind the SOIF
// block for PhyPlus, the inside of a GBL file for Silicon Labs, and the bytes after the
// sub-element header for the others.
int print_zigbee(Printer& p, std::ostream& out, std::ostream& err, ByteView d) {
    if (d.size() < 62) {
        err << "diffzop-verify: error: Zigbee OTA file of " << d.size() << " bytes is shorter than its header\n";
        return EXIT_BAD_INPUT;
    }
    const std::uint16_t manu = load_le16(d, 10);
    const std::uint16_t type = load_le16(d, 12);
    const bool silicon = manu == MANU_CODE_SILICON && type == IMAGE_TYPE_SILICON;
    const bool phyplus = manu == MANU_CODE_PHYPLUS && type == IMAGE_TYPE_PHYPLUS;
    const bool telink = manu == MANU_CODE_TELINK && type == IMAGE_TYPE_TELINK;
    p.section(std::string("Zigbee OTA header (") +
              (silicon ? "Silicon Labs" : phyplus ? "PhyPlus" : telink ? "Telink" : "unknown vendor") + ")");
    p.hex32("file identifier", load_le32(d, 0));
    p.hex16("header version", load_le16(d, 4));
    p.num("header length", load_le16(d, 6));
    p.hex16("field control", load_le16(d, 8));
    p.hex16("manufacturer code", manu);
    p.hex16("image type", type);
    p.hex32("file version", load_le32(d, 14));
    p.num("stack version", load_le16(d, 18));
    std::string name;
    for (std::size_t i = 20; i < 52 && d[i] != 0; ++i) name += static_cast<char>(d[i]);
    p.line("header string", "\"" + name + "\"");
    p.num("total image size", load_le32(d, 52));
    if (phyplus) {
        if (d.size() < 100) {
            out << "  damaged: " << d.size() << " bytes, shorter than the 100-byte PhyPlus header\n";
            return EXIT_PATCH_BAD;
        }
        p.section("SOIF block");
        for (int i = 0; i < 10; ++i) p.hex32(("word " + std::to_string(i)).c_str(), load_le32(d, 56 + 4 * i));
        // The CRC covers the ten words just printed, bytes 56 to 95, and is stored right after
        // them at 96; that makes up the 100 bytes checked above.
        p.line("CRC-32", crc_note(load_le32(d, 96), crc32(d.subspan(56, 40))));
        // The extend data lengths are the images' own: find the patch behind them.
        for (std::size_t i = 100; i + PATCH_HEADER_SIZE <= d.size(); ++i) {
            // The magic can also turn up by chance in the extend data, so a hit counts only if
            // read_container accepts what starts there. A hit at offset 356 means 256 bytes of
            // extend data.
            if (load_le32(d, i) != PATCH_MAGIC) continue;
            try {
                (void)read_container(d.subspan(i));
            } catch (const std::exception&) {
                continue;
            }
            p.line("extend data", std::to_string(i - 100) + " bytes (source and target)");
            return print_container(p, out, d.subspan(i), "container", true);
        }
        out << "  no container found behind the SOIF block\n";
        return EXIT_PATCH_BAD;
    }
    p.num("sub-element tag", load_le16(d, 56));
    p.num("sub-element length", load_le32(d, 58));
    ByteView payload = d.subspan(62);
    if (!silicon) return print_inner(p, out, err, payload);
    p.section("GBL file");
    if (payload.size() < 36) {
        out << "  damaged: " << payload.size() << " bytes, shorter than an empty GBL file\n";
        return EXIT_PATCH_BAD;
    }
    // 36 bytes frame the patch: 24 in front and 12 behind, which are the end tag, its length and
    // the CRC. A payload of 1036 bytes gives n = 1000, the end tag at 1024 and the CRC at 1032,
    // taken over the 1032 bytes before it.
    const std::size_t n = payload.size() - 36;
    p.hex32("header tag", load_le32(payload, 0));
    p.num("header tag length", load_le32(payload, 4));
    p.hex32("version", load_le32(payload, 8));
    p.num("type", load_le32(payload, 12));
    p.hex32("metadata tag", load_le32(payload, 16));
    p.num("metadata length", load_le32(payload, 20));
    p.hex32("end tag", load_le32(payload, 24 + n));
    p.num("end tag length", load_le32(payload, 28 + n));
    p.line("CRC-32", crc_note(load_le32(payload, 32 + n), crc32(payload.first(32 + n))));
    return print_inner(p, out, err, payload.subspan(24, n));
}

}  // namespace

// Short files and unknown forms go to err as EXIT_BAD_INPUT, damage goes to out as EXIT_PATCH_BAD.
// The handler also catches what is thrown outside print_container's own handlers, when part of the
// output may already be written.
int print_info(ByteView patch, std::ostream& out, std::ostream& err) {
    Printer p(out);
    try {
        if (patch.size() < PATCH_HEADER_SIZE) {
            err << "diffzop-verify: error: short file: " << patch.size()
                << " bytes, fewer than the 64 of a container header\n";
            return EXIT_BAD_INPUT;
        }
        if (load_le32(patch, 0) == OTA_FILE_ID) return print_zigbee(p, out, err, patch);
        return print_inner(p, out, err, patch);
    } catch (const std::exception& e) {
        out << "  damaged: " << e.what() << "\n";
        return EXIT_PATCH_BAD;
    }
}

}  // namespace diffzop::verify
