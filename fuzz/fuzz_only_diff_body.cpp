// "DIFFZOP0" bodies from outside: the in-place applier (under a geometry
// chosen by the input) and the plain-body applier must end in a target, a
// FormatError or (for a geometry that cannot work) a GeometryError, never a
// crash or another error. Input: a geometry byte, one byte n, then n source
// bytes, then the body.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "base/errors.hpp"
#include "engine/apply.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace diffzop;
    if (size < 2) return 0;
    const std::uint8_t pick = data[0];
    engine::UnitGeometry g;
    static const std::int64_t bufs[] = {1, 7, 64, 512};
    g.buf_size = bufs[pick & 3];
    g.block_size = (pick & 4) ? 1024 : 16;
    g.crc_flash = (pick & 8) != 0;
    g.app_offset = (pick & 16) != 0;
    g.ignore.offest = (pick & 32) ? 1 : 32;
    g.ignore.ignore_num = (pick & 64) ? 0 : 2;
    g.app_start = (pick & 128) ? 1000 : 0;
    const std::size_t n = std::min<std::size_t>(data[1], size - 2);
    const ByteView src(data + 2, n);
    const ByteView body(data + 2 + n, size - 2 - n);
    try {
        (void)engine::apply_only_diff_inplace(src, body, g);
    } catch (const FormatError&) {
    } catch (const GeometryError&) {
    }
    try {
        (void)engine::apply_plain_body(src, body);
    } catch (const FormatError&) {
    } catch (const GeometryError&) {
    }
    return 0;
}
