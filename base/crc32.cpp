#include "base/crc32.hpp"

#include <zlib.h>

#include <algorithm>

namespace diffzop {
std::uint32_t crc32(ByteView data) {
    uLong c = ::crc32(0L, Z_NULL, 0);
    std::size_t done = 0;
    // zlib takes a uInt length, so feed large strings in pieces.
    while (done < data.size()) {
        std::size_t n = std::min<std::size_t>(data.size() - done, 1u << 30);
        c = ::crc32(c, data.data() + done, static_cast<uInt>(n));
        done += n;
    }
    return static_cast<std::uint32_t>(c);
}
}  // namespace diffzop
