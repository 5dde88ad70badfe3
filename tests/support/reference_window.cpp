/*
 * Differences each write unit against a window built from scratch, gathers the three streams over
 * all units and writes them as one body at the end.
 */
#include "tests/support/reference_window.hpp"

#include "engine/core.hpp"
#include "engine/streams.hpp"

namespace diffzop::testing {

Bytes reference_only_diff_body(ByteView src, ByteView dst, const engine::UnitGeometry& g) {
    Bytes fctrl, fdiff, fextra, window;
    std::size_t w = 0;
    for (std::int64_t len : engine::cut_units(static_cast<std::int64_t>(dst.size()), g)) {
        // The window models a target written over the source in place: with w = 4096 it holds
        // dst[0, 4096) followed by src from 4096 on.
        window.assign(dst.begin(), dst.begin() + static_cast<std::ptrdiff_t>(w));
        // A target longer than the source moves w past the source's end; the window is then
        // written target alone.
        if (w < src.size()) window.insert(window.end(), src.begin() + static_cast<std::ptrdiff_t>(w), src.end());
        core::Difference d = core::diff(window, dst.subspan(w, static_cast<std::size_t>(len)));
        for (const auto& t : d.ctrl)
            for (std::int64_t v : {t.x, t.y, t.z}) {
                auto coded = core::encode_int64(v);
                fctrl.insert(fctrl.end(), coded.begin(), coded.end());
            }
        append(fdiff, d.diff);
        append(fextra, d.extra);
        w += static_cast<std::size_t>(len);
    }
    Bytes body;
    engine::write_patch_no_compress_only_diff(body, static_cast<std::int64_t>(dst.size()), fctrl, fdiff, fextra);
    return body;
}

}  // namespace diffzop::testing
