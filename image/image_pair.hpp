// From a pair of whole image files to the bytes a run delivers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/errors.hpp"
#include "check/patch_check.hpp"
#include "format/image_pair_reader.hpp"
#include "base/records.hpp"
#include "format/zone_table.hpp"

namespace diffzop {

// What the run flow knows of an image pair beyond its bytes: the names and
// versions from its paths (the Zigbee OTA file carries the target's) and
// where the build's progress goes.
struct ImageRun {
    std::string src_file_name;
    std::string dst_file_name;
    std::string src_ver;
    std::string dst_ver;
    ProgressFn report;
};

MakeDiffRes do_bsdiffzop(int file_index, ByteView src_data, ByteView dst_data, std::int64_t task_id,
                         const ImageRun& run);
// MAGIC_ERR: no chip route claims the pair; any other code is the route's result.
MakeDiffRes get_platform_type(ByteView src_data, ByteView dst_data, std::uint32_t magic_src,
                              std::uint32_t magic_dst);

// ZoneTable and read_zone_table, the zone table reader, are format/zone_table.hpp's.

// Both sides as the pair reader cuts them. A file that is not an image of
// this system (the double-zone and chip routes take whole files) may hold any
// word where an extend_len would be; the reader refuses an extend_len past its
// trailer, so such a side is located without its slices cut, and the refusal
// is kept for the normal route, the only one that uses the slices.
struct LocatedPair {
    ImageSide src, dst;
    std::optional<std::string> cut_error;
};
LocatedPair locate_pair(ByteView src_data, ByteView dst_data);

// What a patch of this pair must rebuild, from the two whole files as
// do_bsdiffzop takes them. FormatError for a pair that gives no patch of
// diffzop's own (one "vexa" trailer, differing attr2, an unusable zone table).
// do_bsdiffzop builds the same plan from the same two steps below.
PatchPlan plan_image_pair(ByteView src_data, ByteView dst_data, const LocatedPair& pair);
// The trailer values of a cut pair of this system's images with equal attr2
// words, and the Zigbee codes of a target with ABIL_ZIGBEE.
void plan_trailers(PatchPlan& plan, const LocatedPair& pair);
// The zones of a multi-zone pair whose table has usable counts.
void plan_zones(PatchPlan& plan, const LocatedPair& pair, const ZoneTable& table);

// The run's proof of its own patch: a result that is OK but does not rebuild
// the target becomes MAKE_PATCH_ERR without bytes, after one error line.
MakeDiffRes self_checked(MakeDiffRes result, const PatchPlan& plan);
// The largest image the route takes: DIFFZOP_MAX_IMAGE_BYTES, default 256 MiB
// (a build needs about 13 times the two images). A malformed setting raises
// std::invalid_argument naming it.
std::uint64_t max_image_bytes();

// The checks below answer OK, or INVAL_PARAM_ERR without bytes after one error
// line "image input err...res:1, ..." that names the side, the field and the value.
// Both images at most max_image_bytes() long.
MakeDiffRes check_image_sizes(std::uint64_t src_len, std::uint64_t dst_len);
// Both files hold a trailer's 64 bytes and are within the size limit.
MakeDiffRes check_image_pair(ByteView src_data, ByteView dst_data);
// What the normal route relies on: both sides cut (cut_error: why the reader
// could not cut them) and a zone table inside its bodies and head region.
MakeDiffRes check_normal_route_inputs(const ImageSide& src, const ImageSide& dst,
                                      const std::optional<std::string>& cut_error);
// The refusal of a build that stopped on its geometry: write units the trailers
// cannot cut, or a changed block past the bitmap. Raised only where a build
// divides or cuts, so a form that needs neither (compress-only) still builds.
MakeDiffRes refuse_build_geometry(const ImageTrailer& st, const ImageTrailer& dt, const GeometryError& e);

}  // namespace diffzop
