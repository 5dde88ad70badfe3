// The device's reading of an in-place body, kept apart from the builder's code
// so that a fault in the builder's cutting or check bytes shows as a refusal
// here instead of being repeated: where each write unit begins and ends, the
// rebuild unit by unit from what the flash holds, and the flash form of data.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/errors.hpp"
#include "format/attr2.hpp"

namespace diffzop::device_view {

// The trailer values that decide the cutting.
struct UnitRules {
    std::int64_t buf_size = 0;    // B
    std::int64_t block_size = 0;  // blk
    std::int64_t offest = 0;      // o: data bytes of one check group
    std::int64_t ignore_num = 0;  // i: check bytes after them
    bool crc_flash = false;       // ABIL_CRC_FLASH
    bool app_offset = false;      // ABIL_APP_OFFSET
    std::int64_t app_start = 0;   // S, in data bytes
};

UnitRules unit_rules(std::int64_t buf_size, std::int64_t block_size, const DiffIgnore& ignore,
                     std::uint32_t ability, std::int64_t app_start);

// Rules by which the device cannot cut (a divisor of 0, a unit of no bytes)
// raise ErrKind::unit_rules; a body the device cannot apply ErrKind::bad_body.

// Yields the write units of a target of lnew bytes front to back, one at a
// time, so a target of tiny units holds no list of them.
class UnitCutter {
public:
    UnitCutter(std::int64_t lnew, const UnitRules& rules);
    // The next unit's length, or nothing once the target is covered.
    std::optional<std::int64_t> next();

private:
    std::int64_t flash_limit(std::int64_t k) const;

    UnitRules r_;
    std::int64_t left_;        // target bytes not yet in a unit
    std::int64_t k_ = 0;       // the stretch of B flash bytes the next unit fills
    std::int64_t first_ = 0;   // the first erase-block boundary past the application start, in flash
    std::int64_t remain_ = 0;  // data bytes from the application start to that boundary
    bool remainder_due_ = false;
};

std::vector<std::int64_t> write_units(std::int64_t lnew, const UnitRules& rules);

// Rebuilds the target of an only-diff body in a flash that starts as the
// source: each unit decoded against what the flash holds when it is written.
Bytes rebuild_in_place(ByteView src, ByteView body, const UnitRules& rules, std::int64_t* units = nullptr);

// The flash form of data: after every whole group of 32 data bytes its two
// check bytes, the group's CRC-16 (polynomial 0x8005, start 0xFFFF, no
// reflection), high byte first; a last partial group has none.
Bytes flash_form(ByteView data);

}  // namespace diffzop::device_view
