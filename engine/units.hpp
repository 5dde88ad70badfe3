// The windowed in-place difference on buffers: the target cut into write
// units, each differenced against the target written so far plus the source
// not yet overwritten; and the one-pass difference of two whole images.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/errors.hpp"
#include "base/threads.hpp"
#include "format/attr2.hpp"

namespace diffzop::engine {

// What the device knows when it applies an only-diff body in place.
struct UnitGeometry {
    std::int64_t buf_size = 0;
    std::int64_t block_size = 0;
    DiffIgnore ignore;            // its diff_size is not read
    bool crc_flash = false;       // the flash holds check bytes: a unit's limit shrinks by them
    bool app_offset = false;      // the application starts at app_start: the first unit fills up to a block
    std::int64_t app_start = 0;   // the target's application start, in image bytes
};

// A geometry that cannot cut write units (a zero or negative divisor, a unit
// of no bytes) raises GeometryError of kind unit_geometry: its reason() is the
// fault alone, and the message adds the geometry.

// The flash offsets of an application-offset geometry; all 0 without one.
struct UnitOffsets {
    std::int64_t app_start_4k = 0;           // A: the first block boundary past the application start
    std::int64_t start_addr_remain = 0;      // R: target bytes of the remainder unit
    std::int64_t start_addr_remain_crc = 0;  // R_crc: the same in flash bytes
};

// "buf_size 4096, block_size 4096, offest 32, ..., app start 0": the geometry
// as refusals name it.
std::string unit_geometry_text(const UnitGeometry& g);

// Checks the geometry and derives its offsets; ErrKind::unit_geometry when it cannot cut.
UnitOffsets unit_offsets(const UnitGeometry& g);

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

// The whole cut of a target of lnew bytes; ErrKind::unit_geometry naming the fault
// when the geometry cannot cut.
UnitPlan plan_units(std::int64_t lnew, const UnitGeometry& g);

// Write-unit sizes for a target of lnew bytes, front to back.
std::vector<std::int64_t> cut_units(std::int64_t lnew, const UnitGeometry& g);

// Called once per unit, in unit order, on the calling thread, just before the
// unit's difference is taken: the pass, its number from 1 and the plan's
// all_count.
using UnitProgress = std::function<void(const UnitPass& pass, std::int64_t number, std::int64_t all_count)>;

// The only-diff body of dst against src, cut by plan (which must cover dst
// exactly, else GeometryError). The interrupt flag is checked before
// every unit. Prints "please use mode 1" when dst is longer than src. The
// units are differenced on threads.now() threads.
Bytes diff_units(ByteView src, ByteView dst, const UnitPlan& plan, const UnitProgress& on_unit = {},
                 const ThreadCount& threads = {});
Bytes diff_units(ByteView src, ByteView dst, const UnitGeometry& g, const UnitProgress& on_unit = {},
                 const ThreadCount& threads = {});

// The plain "DIFFZOP0" body of one difference of the two whole images.
Bytes diff_plain(ByteView src, ByteView dst);

}  // namespace diffzop::engine
