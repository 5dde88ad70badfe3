// The flash budget and the choice of patch form: whole-image container, diff
// file, or the two A/B forms.
#pragma once

#include <cstdint>
#include <optional>

#include "base/bytes.hpp"
#include "container/image_plan.hpp"
#include "base/records.hpp"
#include "format/attr2.hpp"

namespace diffzop {

// Flash a patch may use: max_data is the larger length as the flash holds it
// (check bytes with ABIL_CRC_SIZE, whole erase blocks), max_patch what is left
// of max_flash after it, one write buffer, two erase blocks and 64 bytes.
// Either may be negative. A zero divisor raises ErrKind::division_by_zero.
struct PatchBudget {
    std::int64_t max_data = 0;
    std::int64_t max_patch = 0;
};
PatchBudget patch_budget(std::int64_t src_len, std::int64_t dst_len, std::int64_t max_flash, std::int64_t buf_size,
                         std::int64_t block_size, std::uint32_t ability, const DiffIgnore& ignore);

// The budget loop of one image or zone under the plan's geometry and the
// target's max_flash; it answers as the image route does, the patch read only
// when the code is OK. It changes the build: see ImageBuild.
MakeDiffRes get_diffzop_patch(const PatchPlan& plan, const ZonePair& zone, ImageBuild& build);
MakeDiffRes get_diffzop_patch_AB(const PatchPlan& plan, const ZonePair& zone, ImageBuild& build);

}  // namespace diffzop
