// bzip2 blocks of the BSDIFF40 stream, in memory.
#pragma once

#include <cstdint>

#include "base/bytes.hpp"

namespace diffzop::engine {

// One bzip2 stream at block size 9. An input past UINT_MAX / 2 bytes raises
// ErrKind::too_large.
Bytes bz_compress(ByteView in);

// Inflates one bzip2 stream that must end within `in` and yield at most
// `limit` bytes; the output grows only as the data really inflates. Damaged or
// truncated data, or more than `limit` bytes, raise FormatError naming the
// `what` block.
Bytes bz_decompress(ByteView in, std::int64_t limit, const char* what);

}  // namespace diffzop::engine
