/*
 * Cuts a source and a target image into body, extend data and attach data around their trailers.
 * read_image_pair checks both sizes before pair_tail_lens reads the last words, then cut_side
 * handles the source and the target in turn. The returned views are usable only while the callers'
 * buffers live.
 */
#include "format/image_pair_reader.hpp"

#include <string>

#include "base/errors.hpp"
#include "base/log.hpp"

namespace diffzop {

TestParam split_test_param(std::uint32_t w) {
    // The low byte is dropped: 0x01020300 gives ab_mode 1, mode 2 and step 3.
    return TestParam{(w >> 24) & 0xFF, (w >> 16) & 0xFF, (w >> 8) & 0xFF};
}

PairTails pair_tail_lens(ByteView src, ByteView dst) {
    PairTails t;
    t.src = t.src_word = load_be32(src, src.size() - 4);
    t.dst = t.dst_word = load_be32(dst, dst.size() - 4);
    // With at least 64 bytes in each file the subtraction cannot wrap. A 1000-byte file admits a
    // tail of up to 936 bytes. One bad word clears both lengths, even if the other is in range.
    if (t.src > src.size() - TRAILER_SIZE || t.dst > dst.size() - TRAILER_SIZE) {
        t.src = t.dst = 0;
        t.reset = true;
    }
    return t;
}

std::int64_t trailer_pos_before(ByteView file, std::uint32_t tail_len) {
    // Signed arithmetic lets an oversized tail come out negative instead of wrapping.
    return static_cast<std::int64_t>(file.size()) - static_cast<std::int64_t>(TRAILER_SIZE) - tail_len;
}

namespace {
void cut_side(ImageSide& side, ByteView file, const char* name) {
    side.trailer_pos = trailer_pos_before(file, side.tail_len);
    side.trailer = read_trailer(file, side.trailer_pos);
    auto pos = static_cast<std::size_t>(side.trailer_pos);
    if (side.trailer.has_extend()) {
        // Tested before the unsigned subtractions below, which would wrap.
        if (side.trailer.extend_len > pos) {
            throw FormatError(std::string(name) + " image: extend_len " + std::to_string(side.trailer.extend_len) +
                              " is larger than its trailer position " + std::to_string(pos) + " (file of " +
                              std::to_string(file.size()) + " bytes)");
        }
        // A trailer at 836 with extend_len 144 leaves bytes 692-835 as extend data and 0-691 as
        // body.
        side.extend_data = file.subspan(pos - side.trailer.extend_len, side.trailer.extend_len);
        side.body = file.subspan(0, pos - side.trailer.extend_len);
    } else {
        side.extend_data = file;
        side.body = file.subspan(0, pos);
    }
    // Clamped because subspan needs an offset inside the body; a larger attr1 gives empty attach
    // data.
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
    const PairTails t = pair_tail_lens(src, dst);
    auto& log = logFactory::get();
    log.info("src_extend_len:{}, dst_extend_len:{}", t.src_word, t.dst_word);
    if (t.reset) log.warning("extend_len err...");
    s.tail_len = t.src;
    d.tail_len = t.dst;
    cut_side(s, src, "source");
    cut_side(d, dst, "target");
    return {s, d};
}

}  // namespace diffzop
