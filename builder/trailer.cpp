/*
 * Turns raw image bytes into the views and fields that the rest of the builder works from.
 * read_image_pair finds how many bytes follow the trailer on both sides, then cut_side places the
 * trailer, has read_trailer decode it, and slices the file around it. The slices point into the
 * caller's buffers, so those must outlive the returned sides. Input that cannot be cut raises
 * FormatError, and the smaller helpers unpack packed attribute words.
 */
#include "builder/trailer.hpp"

#include <string>

#include "base/errors.hpp"
#include "base/log.hpp"

namespace diffzop {

DiffIgnore diff_ignore_from_attr2(std::uint32_t attr2) {
    DiffIgnore d;
    // An attr2 of 0x00200002 gives offest 32 and ignore_num 2; the other two bytes are dropped.
    d.offest = (attr2 >> 16) & 0xFF;
    d.ignore_num = attr2 & 0xFF;
    return d;
}

TestParam split_test_param(std::uint32_t w) {
    return TestParam{(w >> 24) & 0xFF, (w >> 16) & 0xFF, (w >> 8) & 0xFF};
}

ImageTrailer read_trailer(ByteView image, std::int64_t pos) {
    // The sign is tested first, because a negative pos would become a huge number in the unsigned
    // cast.
    if (pos < 0 || static_cast<std::uint64_t>(pos) + TRAILER_SIZE > image.size()) {
        throw FormatError("trailer at offset " + std::to_string(pos) + " does not fit in an image of " +
                          std::to_string(image.size()) + " bytes");
    }
    auto t = image.subspan(static_cast<std::size_t>(pos), TRAILER_SIZE);
    ImageTrailer r;
    r.magic = load_be32(t, 0);
    r.max_flash = load_be32(t, 8);
    r.ability = load_be32(t, 12);
    r.buf_size = load_be32(t, 16);
    r.part_num = load_be32(t, 20);
    r.block_size = load_be32(t, 24);
    r.up_bin_crc = load_be32(t, 32);
    r.attr0 = load_be32(t, 36);
    r.attr1 = load_be32(t, 40);
    r.attr2 = load_be32(t, 44);
    r.attr3 = load_be32(t, 48);
    r.extend_len = load_be32(t, 60);
    return r;
}

namespace {
void cut_side(ImageSide& side, ByteView file, const char* name) {
    // With 1000 bytes and a tail_len of 100 the trailer starts at 836 and ends at 900, where the
    // tail begins.
    side.trailer_pos = static_cast<std::int64_t>(file.size()) - 64 - side.tail_len;
    side.trailer = read_trailer(file, side.trailer_pos);
    auto pos = static_cast<std::size_t>(side.trailer_pos);
    if (side.trailer.has_extend()) {
        if (side.trailer.extend_len > pos) {
            throw FormatError(std::string(name) + " image: extend_len " + std::to_string(side.trailer.extend_len) +
                              " is larger than its trailer position " + std::to_string(pos) + " (file of " +
                              std::to_string(file.size()) + " bytes)");
        }
        side.extend_data = file.subspan(pos - side.trailer.extend_len, side.trailer.extend_len);
        side.body = file.subspan(0, pos - side.trailer.extend_len);
    } else {
        side.extend_data = file;
        side.body = file.subspan(0, pos);
    }
    // An attr1 beyond the body is clamped to its end, which leaves attach_data empty.
    std::size_t a = std::min<std::size_t>(side.trailer.attr1, side.body.size());
    side.attach_data = side.body.subspan(a);
}
}  // namespace

std::pair<ImageSide, ImageSide> read_image_pair(ByteView src, ByteView dst) {
    if (src.size() < TRAILER_SIZE)
        throw FormatError("source image of " + std::to_string(src.size()) + " bytes is shorter than its 64-byte trailer");
    if (dst.size() < TRAILER_SIZE)
        throw FormatError("target image of " + std::to_string(dst.size()) + " bytes is shorter than its 64-byte trailer");
    ImageSide s, d;
    s.tail_len = load_be32(src, src.size() - 4);
    d.tail_len = load_be32(dst, dst.size() - 4);
    auto& log = logFactory::get();
    log.info("src_extend_len:{}, dst_extend_len:{}", s.tail_len, d.tail_len);
    // One implausible length resets both sides, so the pair is cut the same way.
    if (s.tail_len > src.size() - 64 || d.tail_len > dst.size() - 64) {
        log.warning("extend_len err...");
        s.tail_len = 0;
        d.tail_len = 0;
    }
    cut_side(s, src, "source");
    cut_side(d, dst, "target");
    return {s, d};
}

}  // namespace diffzop
