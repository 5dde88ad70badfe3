// The one xz stream form the boot loader's decoder accepts: CRC-32 check, one
// block, one LZMA2 filter with dictionary 4096, lc 3, lp 0, pb 2, normal
// mode, nice length 273, BT4, depth 0.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/bytes.hpp"
#include "base/threads.hpp"

namespace diffzop {

// Bodies are cut into segments of at least this many bytes, each compressed
// on its own (on a thread of its own where there are threads); a body shorter
// than two segments is one.
inline constexpr std::size_t XZ_SEGMENT_MIN = std::size_t{1} << 20;

// One xz stream of raw, compressed on threads.now() threads.
Bytes xz_compress(ByteView raw, const ThreadCount& threads = {});
// Appends the stream to out, written behind what out already holds.
void xz_compress_append(Bytes& out, ByteView raw, const ThreadCount& threads);
// The same on the given number of threads, which changes no byte of it. A
// body shorter than two segments, or one whose stream is too short to carry
// the cost of a segment's reset within a tenth of a percent, is liblzma's
// stream encoder's own stream. Otherwise the body is cut into
// xz_segment_count(raw) segments whose chunks are joined into the one block:
// other bytes, the same body.
void xz_compress_append(Bytes& out, ByteView raw, unsigned threads);

// How many segments xz_compress_append cuts raw into: 1 to 8, from the body's
// length and its estimated stream length alone.
std::size_t xz_segment_count(ByteView raw);

// The segmented form with the given number of segments (0 counts as 1), its
// one block framed by hand exactly as the stream encoder frames it.
Bytes xz_compress_segmented(ByteView raw, std::size_t segments, unsigned threads);

// One whole stream and nothing after it; more than max_out bytes of output,
// or any damage, raises FormatError.
Bytes xz_decompress(ByteView xz, std::size_t max_out);
// The uncompressed size that the stream's index records; FormatError when the
// stream's footer or index is damaged.
std::uint64_t xz_uncompressed_size(ByteView xz);

}  // namespace diffzop
