// BSDIFF40 streams from outside: read_patch (both forms) and patch must end in
// a result or a FormatError, never a crash or another error. Input: one byte n, then n source
// bytes, then the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "base/errors.hpp"
#include "engine/streams.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace diffzop;
    if (size == 0) return 0;
    const std::size_t n = std::min<std::size_t>(data[0], size - 1);
    const ByteView src(data + 1, n);
    const ByteView stream(data + 1 + n, size - 1 - n);
    // Legitimate targets of gigabytes would only measure the machine's memory.
    if (stream.size() >= 32 && engine::offtin(stream.subspan(24, 8)) > (std::int64_t{1} << 22)) return 0;
    try {
        (void)engine::read_patch_header(stream);
    } catch (const FormatError&) {
    }
    try {
        (void)engine::patch(src, stream);
    } catch (const FormatError&) {
    }
    return 0;
}
