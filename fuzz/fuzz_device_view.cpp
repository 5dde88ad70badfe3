// "DIFFZOP0" in-place bodies from outside, read by the check's own applier
// and by the engine's, under a geometry the input picks: each ends in a
// target or its own error, never a crash, and the two readings agree on
// which bodies apply and on what they rebuild. Input as fuzz_only_diff_body:
// a geometry byte, one byte n, then n source bytes, then the body.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "base/errors.hpp"
#include "check/device_units.hpp"
#include "engine/apply.hpp"
#include "format/trailer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace diffzop;
    if (size < 2) return 0;
    const std::uint8_t pick = data[0];
    static const std::int64_t bufs[] = {1, 7, 64, 512};
    const std::int64_t buf = bufs[pick & 3];
    const std::int64_t block = (pick & 4) ? 1024 : 16;
    const std::uint32_t ability = ((pick & 8) ? ABIL_CRC_FLASH : 0) | ((pick & 16) ? ABIL_APP_OFFSET : 0);
    const DiffIgnore ignore{(pick & 32) ? 1 : 32, (pick & 64) ? 0 : 2, 0};
    const std::int64_t app_start = (pick & 128) ? 1000 : 0;
    const std::size_t n = std::min<std::size_t>(data[1], size - 2);
    const ByteView src(data + 2, n);
    const ByteView body(data + 2 + n, size - 2 - n);

    std::optional<Bytes> own, engine_view;
    try {
        own = device_view::rebuild_in_place(src, body,
                                            device_view::unit_rules(buf, block, ignore, ability, app_start));
    } catch (const Error& e) {
        if (e.kind() != ErrKind::bad_body && e.kind() != ErrKind::unit_rules) throw;
    }
    engine::UnitGeometry g;
    g.buf_size = buf;
    g.block_size = block;
    g.ignore = ignore;
    g.crc_flash = (ability & ABIL_CRC_FLASH) != 0;
    g.app_offset = (ability & ABIL_APP_OFFSET) != 0;
    g.app_start = app_start;
    try {
        engine_view = engine::apply_only_diff_inplace(src, body, g);
    } catch (const FormatError&) {
    } catch (const GeometryError&) {
    }
    if (own.has_value() != engine_view.has_value() || (own && *own != *engine_view)) std::abort();
    return 0;
}
