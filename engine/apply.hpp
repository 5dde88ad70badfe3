// Device-side appliers that prove every body the generator writes.
#pragma once

#include "base/bytes.hpp"
#include "engine/units.hpp"

namespace diffzop::engine {

// Rebuilds the target in a flash buffer that starts as the source, unit by
// unit, each unit decoded from what the flash holds at that moment.
Bytes apply_only_diff_inplace(ByteView src_zone, ByteView body, const UnitGeometry& g);

// Applies a plain "DIFFZOP0" body (control, diff and extra blocks uncompressed).
Bytes apply_plain_body(ByteView src, ByteView body);

}  // namespace diffzop::engine
