#include "container/container_reader.hpp"

#include <string>

#include "base/crc32.hpp"
#include "base/errors.hpp"
#include "container/xz.hpp"
#include "container/xz_form.hpp"
#include "engine/apply.hpp"
#include "engine/body_format.hpp"
#include "engine/streams.hpp"
#include "format/bitmap.hpp"

namespace diffzop {

namespace {

std::string hex32(std::uint32_t v) {
    static const char digits[] = "0123456789abcdef";
    std::string s = "0x";
    for (int i = 7; i >= 0; --i) s += digits[(v >> (4 * i)) & 15];
    return s;
}

bool known_bin_type(std::uint32_t t) {
    switch (t) {
        case 0:
        case bin_type_single:
        case bin_type_compress:
        case bin_type_ab_1:
        case bin_type_ab_2:
        case bin_type_ab_3:
        case bin_type_ab_4: return true;
        default: return false;
    }
}

bool compress_only_type(std::uint32_t t) {
    return t == bin_type_compress || t == bin_type_ab_3 || t == bin_type_ab_4;
}

// The header's own fields and the payload they describe; answers the payload.
ByteView check_header(ContainerView& v, ByteView c) {
    if (v.magic != PATCH_MAGIC) throw FormatError("container magic " + hex32(v.magic) + " is wrong");

    if (!known_bin_type(v.bin_type)) throw FormatError("container bin_type " + hex32(v.bin_type) + " is unknown");
    if (v.bin_offset != PATCH_HEADER_SIZE) {
        throw FormatError("container bin_offset " + std::to_string(v.bin_offset) + " is not 64");
    }
    if (v.reserved != 0) throw FormatError("container word at offset 28 is not zero");
    const std::size_t room = c.size() - PATCH_HEADER_SIZE;
    if (v.payload_len > room) {
        throw FormatError("container payload_len " + std::to_string(v.payload_len) + " exceeds the " +
                          std::to_string(room) + " bytes after the header");
    }
    const ByteView payload = c.subspan(PATCH_HEADER_SIZE, v.payload_len);
    if (crc32(payload) != v.payload_crc) {
        throw FormatError("container payload_crc " + hex32(v.payload_crc) + " does not match the payload's " +
                          hex32(crc32(payload)));
    }
    if (v.extend_len > v.payload_len) {
        throw FormatError("container extend_len " + std::to_string(v.extend_len) + " exceeds payload_len " +
                          std::to_string(v.payload_len));
    }
    return payload;
}

// Double-zone and diff-file headers: nothing but the stream, and zero bytes
// where the image forms keep their fields.
void read_headerless_form(ContainerView& v) {
    if (v.extend_len != 0) {
        throw FormatError("container without bin type has extend_len " + std::to_string(v.extend_len));
    }
    if (v.mode == MODE_DIFF_FILE) {
        v.kind = BodyKind::bsdiff40;
    } else if (v.mode == 0) {
        v.kind = BodyKind::plain_double;
    } else {
        throw FormatError("container without bin type has mode byte " + std::to_string(v.mode));
    }
    if (!v.trailing.empty()) {
        throw FormatError("container without bin type has " + std::to_string(v.trailing.size()) +
                          " bytes after its payload");
    }
}

// The extend header and the bitmap in front of the stream of an image form.
void read_prefix(ContainerView& v, ByteView prefix) {
    std::size_t pos = 0;
    // An ExtendHeader starts with extend_type 0; a bitmap with its length n >= 1.
    if (!prefix.empty() && prefix[0] == 0) {
        if (prefix.size() < EXTEND_HEADER_SIZE) {
            throw FormatError("container extend_len " + std::to_string(v.extend_len) +
                              " cuts the 144-byte extend header");
        }
        const ExtendHeader e = parse_extend_header(prefix);
        if (e.extend_type != 0) throw FormatError("extend_type " + std::to_string(e.extend_type) + " is not 0");
        v.extend = e;
        pos = EXTEND_HEADER_SIZE;
    }
    const ByteView rest = prefix.subspan(pos);
    // The bitmap raises the mode byte by 10 and is only built for mode 0, so
    // 10 is the one value that announces it.
    if (v.mode == MODE_BITMAP_ADD) {
        if (rest.empty()) throw FormatError("container mode byte 10 without a changed-block bitmap");
        const std::size_t n = rest[BITMAP_LEN_POS];
        if (n == 0 || rest.size() != bitmap_size(n)) {
            throw FormatError("changed-block bitmap length byte " + std::to_string(n) + " does not match the " +
                              std::to_string(rest.size()) + " bytes before the stream");
        }
        v.bitmap = rest;
    } else if (!rest.empty()) {
        throw FormatError("container has " + std::to_string(rest.size()) +
                          " unexplained bytes before the stream (extend_len " + std::to_string(v.extend_len) + ")");
    }
}

}  // namespace

ContainerView read_container(ByteView c) {
    ContainerView v;
    static_cast<PatchHeader&>(v) = parse_patch_header(c);  // FormatError when under 64 bytes
    const ByteView payload = check_header(v, c);
    v.trailing = c.subspan(PATCH_HEADER_SIZE + v.payload_len);
    v.xz = payload.subspan(v.extend_len);
    if (v.bin_type == 0) {
        read_headerless_form(v);
        return v;
    }
    v.kind = compress_only_type(v.bin_type) ? BodyKind::compress_only : BodyKind::only_diff;
    read_prefix(v, payload.first(v.extend_len));
    return v;
}

TrailingParts split_trailing(ByteView trailing) {
    TrailingParts t{trailing, std::nullopt};
    if (trailing.size() < TAIL_HEADER_SIZE) return t;
    const std::optional<TailHeader> f = parse_tail_header(trailing.last(TAIL_HEADER_SIZE));
    if (!f) return t;
    t.attach = trailing.first(trailing.size() - TAIL_HEADER_SIZE);
    t.tail = f;
    return t;
}

Bytes container_body(const ContainerView& c, std::size_t max_out) {
    // Only the stream form the device decodes is decoded here at all.
    check_xz_form(c.xz);
    // The index is read first so a forged size fails before any output is made.
    const std::uint64_t declared = xz_uncompressed_size(c.xz);
    if (declared > max_out) {
        throw FormatError("container body of " + std::to_string(declared) + " bytes exceeds the limit of " +
                          std::to_string(max_out));
    }
    return xz_decompress(c.xz, static_cast<std::size_t>(declared));
}

std::size_t body_limit(const ContainerView& c) {
    // A body is the target, a difference of it, or a bsdiff stream: none
    // legitimately grows far beyond both inputs, except that an in-place body
    // codes one triple or more per write unit and at most one more per target
    // byte, so small write units make it many times the target. A unit holds
    // at least one byte, so the target's length bounds the unit count without
    // cutting a plan from header values that may be forged.
    std::size_t limit = 2 * (std::size_t{c.src_len} + c.dst_len) + (1u << 20);
    if (c.kind == BodyKind::only_diff) limit += engine::body_format::kTripleSize * 2 * std::size_t{c.dst_len};
    return limit;
}

Bytes apply_container(ByteView src, ByteView container, const engine::UnitGeometry& g) {
    const ContainerView c = read_container(container);
    if (src.size() != c.src_len || crc32(src) != c.src_crc) {
        throw FormatError("source of " + std::to_string(src.size()) + " bytes, CRC-32 " + hex32(crc32(src)) +
                          ", is not the container's (" + std::to_string(c.src_len) + " bytes, " +
                          hex32(c.src_crc) + ")");
    }
    engine::UnitGeometry geo = g;
    geo.buf_size = c.buf_size;
    const Bytes body = container_body(c, body_limit(c));
    Bytes target;
    switch (c.kind) {
        case BodyKind::compress_only: target = body; break;
        case BodyKind::bsdiff40: target = engine::patch(src, body); break;
        case BodyKind::plain_double: target = engine::apply_plain_body(src, body); break;
        case BodyKind::only_diff: target = engine::apply_only_diff_inplace(src, body, geo); break;
    }
    if (target.size() != c.dst_len || crc32(target) != c.dst_crc) {
        throw FormatError("rebuilt target of " + std::to_string(target.size()) + " bytes, CRC-32 " +
                          hex32(crc32(target)) + ", is not the container's (" + std::to_string(c.dst_len) +
                          " bytes, " + hex32(c.dst_crc) + ")");
    }
    return target;
}

}  // namespace diffzop
