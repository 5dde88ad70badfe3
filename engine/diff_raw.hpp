// The windowed in-place difference and the double-zone difference as the
// image route runs them: geometry from the run state and the trailer's
// ability word, progress posted and logged per unit.
#pragma once

#include <cstdint>

#include "base/bytes.hpp"
#include "driver/records.hpp"
#include "engine/units.hpp"

namespace diffzop::engine {

// Reads diff_ignore, dst_ability and dst_ability_attr3 from the run state;
// writes start_addr_remain and start_addr_remain_crc. Returns the only-diff body.
Bytes diff_raw(ByteView src_bytes, ByteView dst_bytes, int mode, int step, std::int64_t buf_size,
               std::int64_t block_size, DiffProgress& diff_progress);

// Returns the plain body of one difference of the two whole images.
Bytes diff_raw_double(ByteView src_bytes, ByteView dst_bytes, DiffProgress& diff_progress);

// The unit geometry of a trailer: its check-byte geometry, and of its ability
// word only ABIL_CRC_FLASH and ABIL_APP_OFFSET; app_start is attribute word 3.
UnitGeometry unit_geometry(std::int64_t buf_size, std::int64_t block_size, const DiffIgnore& ignore,
                           std::uint32_t ability, std::int64_t app_start);

}  // namespace diffzop::engine
