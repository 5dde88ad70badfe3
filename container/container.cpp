// The patch containers the boot loader reads byte for byte: PatchHeader,
// optional ExtendHeader and changed-block bitmap, one xz stream.
#include "container/container.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>

#include "base/console.hpp"
#include "base/crc32.hpp"
#include "base/errors.hpp"
#include "base/log.hpp"
#include "format/attr2.hpp"
#include "format/patch_header.hpp"
#include "format/trailer.hpp"
#include "container/xz.hpp"
#include "engine/diff_raw.hpp"
#include "engine/streams.hpp"

namespace diffzop {

namespace {

// Header fields are 32-bit: a length that does not fit cannot be described.
std::uint32_t u32_len(std::size_t n, const char* what) {
    if (n > std::numeric_limits<std::uint32_t>::max()) {
        throw Error(ErrKind::too_large, std::string(what) + " of " + std::to_string(n) +
                    " bytes does not fit a 32-bit header field");
    }
    return static_cast<std::uint32_t>(n);
}

// The fields every header form shares: magic, bin type, CRCs and lengths of
// source and target, payload offset, payload length and CRC. The payload is
// everything already behind the header in out.
PatchHeader header_front(const Bytes& out, std::uint32_t bin_type, ByteView src_data, ByteView dst_data) {
    const ByteView payload = ByteView(out).subspan(PATCH_HEADER_SIZE);
    PatchHeader h;
    h.bin_type = bin_type;
    h.src_crc = crc32(src_data);
    h.dst_crc = crc32(dst_data);
    h.src_len = u32_len(src_data.size(), "source");
    h.dst_len = u32_len(dst_data.size(), "target");
    h.payload_len = u32_len(payload.size(), "payload");
    h.payload_crc = crc32(payload);
    return h;
}

// The header goes in front of the payload it describes, once that is complete.
void store_header(Bytes& out, const PatchHeader& h) {
    const auto b = encode_patch_header(h);
    std::copy(b.begin(), b.end(), out.begin());
}

void print_container_sizes(ByteView src_data, ByteView dst_data, ByteView container) {
    console::out() << "src size:" << src_data.size() << ", dst size:" << dst_data.size()
                   << ", patch size:" << container.size() << '\n';
}

// The diagnostic lines keep the look of the tool's first version, whose
// bytes printed as b'..'.
std::string bytes_repr(ByteView b) {
    std::string s = "b'";
    for (std::uint8_t c : b) {
        if (c == '\\' || c == '\'') {
            s += '\\';
            s += static_cast<char>(c);
        } else if (c == '\t') {
            s += "\\t";
        } else if (c == '\n') {
            s += "\\n";
        } else if (c == '\r') {
            s += "\\r";
        } else if (c >= 0x20 && c < 0x7f) {
            s += static_cast<char>(c);
        } else {
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            s += buf;
        }
    }
    return s + "'";
}

std::string hex_lower(ByteView b) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(b.size() * 2);
    for (std::uint8_t c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

struct HeaderForm {
    std::uint32_t bin_type = bin_type_single;
    std::uint32_t attr1 = 0;
    std::uint32_t attr2 = 0;
};

HeaderForm form_of(std::uint32_t ability, const PatchPlan& plan) {
    HeaderForm f;
    const bool compress_only = (ability & ABIL_COMPRESS_ONLY) != 0;
    if (compress_only) f.bin_type = bin_type_compress;
    if (!(ability & (ABIL_AB1 | ABIL_AB2))) return f;
    // ABIL_AB2 decides the bin type when both bits are set.
    if (ability & ABIL_AB2) {
        f.bin_type = compress_only ? bin_type_ab_4 : bin_type_ab_2;
    } else {
        f.bin_type = compress_only ? bin_type_ab_3 : bin_type_ab_1;
    }
    f.attr1 = plan.dst_attr1;
    if (ability & ABIL_CRC_FLASH) f.attr2 = attr2_from_diff_ignore(plan.ignore);
    return f;
}

// Flash form of data with two check bytes after every 32 data bytes.
Bytes flash_form(ByteView data) {
    Bytes buffer;
    const std::size_t extra = 2 * (data.size() / 32);
    buffer.reserve(data.size() + extra);
    buffer.assign(data.begin(), data.end());
    buffer.insert(buffer.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(extra));
    return engine::bk_calc_crc(data, buffer);
}

Bytes bitmap_for(ByteView src_data, ByteView dst_data, std::int64_t block_size, std::uint32_t ability,
                 const PatchPlan& plan) {
    if (!(ability & ABIL_CRC_FLASH)) return add_diff_flg(src_data, dst_data, block_size);

    Bytes src_crc = flash_form(src_data);
    Bytes dst_crc = flash_form(dst_data);
    const std::int64_t src_crc_len = static_cast<std::int64_t>(src_crc.size());
    const std::int64_t dst_crc_len = static_cast<std::int64_t>(dst_crc.size());
    const std::int64_t app_start_addr = plan.dst_attr3;
    const std::int64_t app_remain =
        floor_mod(floor_div(app_start_addr, 32) * 34, block_size, "block_size");
    if (ability & ABIL_APP_OFFSET) {
        // The same source prefix in front of both forms: it aligns the blocks
        // to flash and marks nothing.
        ByteView prefix = slice(src_data, 0, static_cast<std::size_t>(app_remain));
        src_crc.insert(src_crc.begin(), prefix.begin(), prefix.end());
        dst_crc.insert(dst_crc.begin(), prefix.begin(), prefix.end());
    }
    logFactory::get().info(
        "bk7238 app_remain:{},app_start_addr:{},src_len:{},src_crc_len:{},src_crc_4k_len:{},dst_len:{},"
        "dst_crc_len:{},dst_crc_4k_len:{}",
        app_remain, app_start_addr, src_data.size(), src_crc_len, src_crc.size(), dst_data.size(), dst_crc_len,
        dst_crc.size());
    return add_diff_flg(src_crc, dst_crc, block_size);
}

// The tail header an A/B form with an extend header leaves for the A/B route.
void keep_tail_header(ImageBuild& build, std::uint32_t dst_ability, std::uint32_t part_b_crc) {
    TailHeader th;
    th.platform_ability = (dst_ability & ABIL_CRC_SIZE) ? 1u : 0u;
    th.part_b_crc = part_b_crc;
    Bytes tail = encode_tail_header(th);
    console::out() << "tail head add  " << hex_lower(tail) << '\n';
    build.tail_header = std::move(tail);
}

struct ExtendParts {
    std::uint32_t extend_len = 0;
    bool bitmap = false;
};

// The extend header and the bitmap behind the header, appended to out. None when the source's ability differs from the target's as
// the build holds it now (not the attempt's word: its A/B bits may be cleared).
ExtendParts add_extend_parts(Bytes& out, const PatchPlan& plan, const ZonePair& zone, ImageBuild& build,
                               const ContainerForm& form) {
    Logger& log = logFactory::get();
    const std::uint32_t dst_ability = form.dst_ability;
    constexpr std::uint32_t ab_mask = ~(ABIL_AB1 | ABIL_AB2);
    if ((plan.src_ability & ab_mask) != (build.dst_ability & ab_mask)) {
        log.warning("src_ability:{} != dst_ability:{}, no extend head...", plan.src_ability, build.dst_ability);
        return {};
    }
    ExtendParts parts;
    Bytes bitmap;
    if ((dst_ability & ABIL_SPEED_UPDATE) && form.mode == 0) {
        log.info("speed updata...");
        bitmap = bitmap_for(zone.src, zone.dst, plan.block_size, dst_ability, plan);
        parts.extend_len += static_cast<std::uint32_t>(bitmap.size());
        parts.bitmap = true;
    }
    if (dst_ability & ABIL_EXTEND_HEAD) {
        log.info("add extend head...");
        ExtendHeader eh;
        eh.patch_bin_ability = dst_ability & (ABIL_CRC_FLASH | ABIL_CRC_SIZE);
        eh.src_bin_len = static_cast<std::uint32_t>(plan.len_src);
        eh.dst_bin_len = static_cast<std::uint32_t>(plan.len_dst);
        eh.part_b_crc = crc32(plan.dst_attach);
        const Bytes ext = encode_extend_header(eh);
        parts.extend_len += static_cast<std::uint32_t>(ext.size());
        append(out, ext);
        if (dst_ability & (ABIL_AB1 | ABIL_AB2)) keep_tail_header(build, dst_ability, eh.part_b_crc);
    }
    append(out, bitmap);
    return parts;
}

// Everything after the compressed body is known: header, extend header,
// bitmap; raw is compressed straight into the container.
Bytes finish_container(const PatchPlan& plan, const ZonePair& zone, ImageBuild& build, const ContainerForm& form,
                       ByteView raw) {
    const HeaderForm hf = form_of(form.dst_ability, plan);
    Bytes out(PATCH_HEADER_SIZE, 0);
    const ExtendParts parts = add_extend_parts(out, plan, zone, build, form);
    const std::uint32_t extend_len = parts.extend_len;
    logFactory::get().info("dst_ability:{}, bin_type:{}, attr1:{}, attr2:{}, extend_len:{}", form.dst_ability,
                           hf.bin_type, hf.attr1, hf.attr2, extend_len);

    xz_compress_append(out, raw, build.threads);

    PatchHeader h = header_front(out, hf.bin_type, zone.src, zone.dst);
    h.step = static_cast<std::uint32_t>(form.step);
    h.buf_size = static_cast<std::uint32_t>(plan.buf_size);
    h.mode = static_cast<std::uint8_t>(form.mode + (parts.bitmap ? MODE_BITMAP_ADD : 0));
    h.file_index = static_cast<std::uint8_t>(build.file_index);
    h.ver_supp_min_diff_num = static_cast<std::uint16_t>(VerCode{}.verSuppMinDiffNum);
    h.attr1 = hf.attr1;
    h.attr2 = hf.attr2;
    h.extend_len = extend_len;
    store_header(out, h);

    print_container_sizes(zone.src, zone.dst, out);
    return out;
}

// Double-zone and diff-file containers: one header, the xz stream behind it.
Bytes simple_container(ByteView src_data, ByteView dst_data, ByteView raw, bool diff_file,
                       const ThreadCount& threads) {
    Bytes out(PATCH_HEADER_SIZE, 0);
    xz_compress_append(out, raw, threads);
    PatchHeader h = header_front(out, 0, src_data, dst_data);
    if (diff_file) h.mode = MODE_DIFF_FILE;
    store_header(out, h);
    print_container_sizes(src_data, dst_data, out);
    return out;
}

}  // namespace

Bytes add_diff_flg(ByteView src_data, ByteView dst_data, std::int64_t block_size) {
    if (block_size <= 0) {
        throw GeometryError("changed-block bitmap: block_size " + std::to_string(block_size) + " is not positive");
    }
    Bytes buf(bitmap_size(BITMAP_MAX_BYTES), 0);
    // Bit bytes up to the last marked block's; one (all clear) when none is.
    std::size_t n = 1;
    const auto ldst = static_cast<std::int64_t>(dst_data.size());
    const auto lsrc = static_cast<std::int64_t>(src_data.size());
    console::out() << "len(dst_data): " << ldst << '\n';
    // Block by block: a block is marked when any of its target bytes lies past
    // the source or differs from it, which is what a byte-wise scan marks.
    for (std::int64_t start = 0, k = 0; start < ldst; start += block_size, ++k) {
        const std::int64_t end = std::min(ldst, start + block_size);
        bool changed = end > lsrc;
        if (!changed) {
            changed = !std::equal(dst_data.begin() + start, dst_data.begin() + end, src_data.begin() + start);
        }
        if (!changed) continue;
        if (k >= BITMAP_MAX_BLOCKS) {
            throw GeometryError("changed-block bitmap: block " + std::to_string(k) + " (byte offset " +
                                    std::to_string(start) + ", block_size " + std::to_string(block_size) +
                                    ") is beyond the " + std::to_string(BITMAP_MAX_BLOCKS) + " blocks it can mark",
                                ErrKind::bitmap_geometry);
        }
        bitmap_mark(buf, k);
        n = bitmap_byte(k);
    }
    buf[BITMAP_LEN_POS] = static_cast<std::uint8_t>(n);
    console::out() << "data_len:{}, index:{} " << n << ' '
                   << (ldst > 0 ? std::to_string(ldst - 1) : std::string("None")) << ' '
                   << bytes_repr(ByteView(buf).first(4)) << '\n';
    buf.resize(bitmap_size(n));
    return buf;
}

Bytes diffzop_patch_make(const PatchPlan& plan, const ZonePair& zone, ImageBuild& build, const ContainerForm& form) {
    Bytes raw;
    ByteView body;
    if (form.dst_ability & ABIL_COMPRESS_ONLY) {
        console::out() << "use compress mode\n";
        body = zone.dst;  // compressed straight from the caller's buffer
    } else {
        raw = engine::diff_raw(zone.src, zone.dst, form.mode, form.step, plan.buf_size, plan.block_size, plan.ignore,
                               build.dst_ability, plan.dst_attr3, build.progress, build.report, build.threads);
        body = raw;
    }
    console::out() << "raw patch size:{} " << body.size() << '\n';
    return finish_container(plan, zone, build, form, body);
}

Bytes diffzop_patch_make_double(ByteView src_data, ByteView dst_data, DiffProgress& diff_progress,
                                const ProgressFn& report, const ThreadCount& threads) {
    const Bytes raw = engine::diff_raw_double(src_data, dst_data, diff_progress, report);
    console::out() << "raw patch size: " << raw.size() << '\n';
    return simple_container(src_data, dst_data, raw, false, threads);
}

Bytes diffzop_diff_make(ByteView src_data, ByteView dst_data, const ThreadCount& threads) {
    const Bytes raw = engine::diff(src_data, dst_data);
    console::out() << "raw diff size: " << raw.size() << '\n';
    return simple_container(src_data, dst_data, raw, true, threads);
}

}  // namespace diffzop
