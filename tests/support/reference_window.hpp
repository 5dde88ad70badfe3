// The straightforward windowed difference: every write unit differenced
// against a full index of its own window, built anew for each unit. Slow, and
// kept only to check the fast one against.
#pragma once

#include "base/bytes.hpp"
#include "engine/units.hpp"

namespace diffzop::testing {

// The only-diff body that diff_raw gives for this geometry, with no run state,
// logging or progress.
Bytes reference_only_diff_body(ByteView src, ByteView dst, const engine::UnitGeometry& g);

}  // namespace diffzop::testing
