// The windowed in-place difference: the target cut into write units, each
// differenced against the target written so far plus the source not yet
// overwritten; and the double-zone difference of two whole images.
#pragma once

#include <cstdint>
#include <vector>

#include "base/bytes.hpp"
#include "driver/records.hpp"

namespace diffzop::engine {

// Reads diff_ignore, dst_ability and dst_ability_attr3 from the run state;
// writes start_addr_remain and start_addr_remain_crc. Returns the only-diff body.
Bytes diff_raw(ByteView src_bytes, ByteView dst_bytes, int mode, int step, std::int64_t buf_size,
               std::int64_t block_size, DiffProgress& diff_progress);

// Returns the plain body of one difference of the two whole images.
Bytes diff_raw_double(ByteView src_bytes, ByteView dst_bytes, DiffProgress& diff_progress);

// What the device knows when it applies an only-diff body in place.
struct UnitGeometry {
    std::int64_t buf_size = 0;
    std::int64_t block_size = 0;
    DiffIgnore ignore;
    std::uint32_t ability = 0;     // only ABIL_CRC_FLASH and ABIL_APP_OFFSET matter
    std::int64_t app_start = 0;    // dst attr3
};

// Write-unit sizes for a target of lnew bytes, front to back.
std::vector<std::int64_t> cut_units(std::int64_t lnew, const UnitGeometry& g);

}  // namespace diffzop::engine
