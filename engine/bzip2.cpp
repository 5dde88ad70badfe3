#include "engine/bzip2.hpp"

#include <bzlib.h>

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <string>

#include "base/errors.hpp"

namespace diffzop::engine {

Bytes bz_compress(ByteView in) {
    if (in.size() > UINT_MAX / 2) {
        throw Error(ErrKind::too_large, "bzip2 block of " + std::to_string(in.size()) + " bytes is too large");
    }
    // libbz2 asks for room of the input plus 1 % plus 600 bytes.
    unsigned int cap = static_cast<unsigned int>(in.size() + in.size() / 100 + 600);
    Bytes out(cap);
    // libbz2 refuses a null source even for no bytes.
    char empty = 0;
    char* src = in.empty() ? &empty : const_cast<char*>(reinterpret_cast<const char*>(in.data()));
    const int rc = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &cap, src,
                                            static_cast<unsigned int>(in.size()), 9, 0, 0);
    if (rc != BZ_OK) throw Error(ErrKind::failed, "bzip2 compression failed with code " + std::to_string(rc));
    out.resize(cap);
    return out;
}

Bytes bz_decompress(ByteView in, std::int64_t limit, const char* what) {
    bz_stream s{};
    if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) throw Error(ErrKind::failed, "bzip2 decompressor did not start");
    struct End {
        bz_stream* s;
        ~End() { BZ2_bzDecompressEnd(s); }
    } end{&s};

    Bytes out;
    // One byte of room past the limit tells "exactly the limit" from "more".
    const std::size_t cap = static_cast<std::size_t>(std::min<std::int64_t>(limit, (std::int64_t{1} << 46))) + 1;
    out.resize(std::min<std::size_t>(cap, std::max<std::size_t>(in.size() * 4, 1 << 16)));
    std::size_t in_pos = 0, out_pos = 0;
    for (;;) {
        const std::size_t in_chunk = std::min<std::size_t>(in.size() - in_pos, 1u << 30);
        const std::size_t out_chunk = std::min<std::size_t>(out.size() - out_pos, 1u << 30);
        s.next_in = const_cast<char*>(reinterpret_cast<const char*>(in.data() + in_pos));
        s.avail_in = static_cast<unsigned int>(in_chunk);
        s.next_out = reinterpret_cast<char*>(out.data() + out_pos);
        s.avail_out = static_cast<unsigned int>(out_chunk);
        const int rc = BZ2_bzDecompress(&s);
        in_pos += in_chunk - s.avail_in;
        out_pos += out_chunk - s.avail_out;
        if (out_pos > static_cast<std::size_t>(limit)) {
            throw FormatError(std::string("the ") + what + " block inflates past the " + std::to_string(limit) +
                              " bytes that the header allows");
        }
        if (rc == BZ_STREAM_END) break;
        if (rc != BZ_OK) {
            throw FormatError(std::string("damaged bzip2 data in the ") + what + " block (libbz2 code " +
                              std::to_string(rc) + ")");
        }
        if (in_pos == in.size() && s.avail_out > 0) {
            throw FormatError(std::string("the ") + what + " block is truncated: its bzip2 stream ends after " +
                              std::to_string(in.size()) + " bytes without an end mark");
        }
        if (out_pos == out.size()) out.resize(std::min(cap, out.size() * 2));
    }
    out.resize(out_pos);
    return out;
}

}  // namespace diffzop::engine
