// The reader that locates and cuts an image pair around its trailers; the
// trailer itself, its ability bits and read_trailer are format/trailer.hpp's.
#pragma once

#include <cstdint>
#include <utility>

#include "base/bytes.hpp"
#include "base/records.hpp"
#include "format/attr2.hpp"
#include "format/trailer.hpp"

namespace diffzop {

// The presets a test image (ABIL_TEST_MODE) carries in its up_bin_crc word;
// the budget loop builds by them.
struct TestParam {
    std::uint32_t ab_mode = 0;  // bits 24-31
    std::uint32_t mode = 0;     // bits 16-23
    std::uint32_t step = 0;     // bits 8-15
};
TestParam split_test_param(std::uint32_t up_bin_crc);

struct ImageSide {
    std::uint32_t tail_len = 0;
    std::int64_t trailer_pos = 0;
    ImageTrailer trailer;
    ByteView extend_data;  // the whole file when the trailer declares none
    ByteView body;
    ByteView attach_data;
};

// The tail lengths of a pair: each file's last word, the trailer's own
// extend_len when no tail follows it; both 0 (reset) when either is more than
// its file holds after a trailer. Both files hold at least 64 bytes.
struct PairTails {
    std::uint32_t src = 0;
    std::uint32_t dst = 0;
    bool reset = false;
    std::uint32_t src_word = 0, dst_word = 0;  // the last words as the files hold them
};
PairTails pair_tail_lens(ByteView src, ByteView dst);
// Where the trailer of a file with a tail of tail_len bytes starts.
std::int64_t trailer_pos_before(ByteView file, std::uint32_t tail_len);

// Locates and cuts the trailers of a source and a target file. The sides view
// the callers' buffers. A file under 64 bytes, or an extend_len beyond its
// trailer position, raises FormatError naming the side.
std::pair<ImageSide, ImageSide> read_image_pair(ByteView src, ByteView dst);

}  // namespace diffzop
