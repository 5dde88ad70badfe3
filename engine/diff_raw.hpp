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

// Threads that difference the units of one diff_raw call; 0 (the default)
// takes configured_threads(). The output never depends on it.
void set_unit_threads(unsigned n);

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

// One pass of the cutting loop, with the values that its log line shows.
struct UnitPass {
    std::int64_t wrunit = 0;
    std::int64_t wrcnt = 0;  // target bytes taken before this unit
    std::int64_t limit = 0;  // B, or u(count) with check bytes
    std::int64_t lcnt = 0;   // target bytes not yet taken, before this unit
    std::int64_t count = 0;  // 0 in the remainder pass
};

struct UnitPlan {
    std::int64_t start_addr_remain = 0;      // R
    std::int64_t start_addr_remain_crc = 0;  // R_crc
    std::int64_t all_count = 0;              // the progress denominator
    std::vector<UnitPass> passes;
};

// The whole cut of a target of lnew bytes. Geometry that cannot cut (a zero or
// negative divisor, a unit of no bytes) raises GeometryError naming it.
UnitPlan plan_units(std::int64_t lnew, const UnitGeometry& g);

}  // namespace diffzop::engine
