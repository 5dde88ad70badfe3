// The patch container the boot loader reads: a 64-byte little-endian
// PatchHeader, optionally an ExtendHeader and a changed-block bitmap, then one
// xz stream with the raw body.
#pragma once

#include <cstdint>

#include "base/bytes.hpp"
#include "base/errors.hpp"
#include "container/image_plan.hpp"
#include "base/records.hpp"
#include "format/bitmap.hpp"
#include "format/extend_header.hpp"
#include "format/patch_header.hpp"
#include "format/tail_header.hpp"

namespace diffzop {

// What one container is asked to be: the ability word of its form and the
// header's mode and step (the budget loop builds mode 0, step 0).
struct ContainerForm {
    std::uint32_t dst_ability = 0;
    int mode = 0;
    int step = 0;
};
// One container of one zone in the form asked. The plan gives the trailer
// values; the build gives the target ability as it stands and the file index,
// and takes the tail header of an A/B form with an extend header.
Bytes diffzop_patch_make(const PatchPlan& plan, const ZonePair& zone, ImageBuild& build, const ContainerForm& form);
// The double-zone and the diff-file container, their streams compressed on
// threads.now() threads.
Bytes diffzop_patch_make_double(ByteView src_data, ByteView dst_data, DiffProgress& diff_progress,
                                const ProgressFn& report, const ThreadCount& threads = {});
Bytes diffzop_diff_make(ByteView src_data, ByteView dst_data, const ThreadCount& threads = {});
// A changed block the bitmap cannot mark (past BITMAP_MAX_BLOCKS) raises
// GeometryError of kind bitmap_geometry: the trailer's block_size is too small
// for the image, not a fault of the build.
Bytes add_diff_flg(ByteView src_data, ByteView dst_data, std::int64_t block_size);

}  // namespace diffzop
