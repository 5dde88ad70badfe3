// The windowed in-place difference and the double-zone difference as the
// image route runs them: geometry from the image pair's plan and the
// trailer's ability word, progress reported and logged per unit.
#pragma once

#include <cstdint>
#include <functional>

#include "base/bytes.hpp"
#include "base/records.hpp"
#include "engine/units.hpp"

namespace diffzop {

// Where a build's progress leaves; the run flow gives it (it posts to the task
// service). unit_done: one more write unit differenced, the count that thins
// the posts. Answers the whole percentage it reported.
using ProgressFn = std::function<int(const DiffProgress& progress, bool unit_done)>;

}  // namespace diffzop

namespace diffzop::engine {

// The only-diff body, cut by the check-byte geometry, the target ability as
// the build holds it now and attribute word 3 (application start). An empty
// report reports nothing; the units are differenced on threads.now() threads.
Bytes diff_raw(ByteView src_bytes, ByteView dst_bytes, int mode, int step, std::int64_t buf_size,
               std::int64_t block_size, const DiffIgnore& ignore, std::uint32_t dst_ability, std::int64_t app_start,
               DiffProgress& diff_progress, const ProgressFn& report, const ThreadCount& threads = {});

// Returns the plain body of one difference of the two whole images.
Bytes diff_raw_double(ByteView src_bytes, ByteView dst_bytes, DiffProgress& diff_progress, const ProgressFn& report);

// The unit geometry of a trailer: its check-byte geometry, and of its ability
// word only ABIL_CRC_FLASH and ABIL_APP_OFFSET; app_start is attribute word 3.
UnitGeometry unit_geometry(std::int64_t buf_size, std::int64_t block_size, const DiffIgnore& ignore,
                           std::uint32_t ability, std::int64_t app_start);

}  // namespace diffzop::engine
