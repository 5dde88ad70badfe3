// From a pair of whole image files to the bytes a run delivers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/errors.hpp"
#include "check/patch_check.hpp"
#include "chip/vendor_tool.hpp"
#include "format/image_pair_reader.hpp"
#include "base/records.hpp"
#include "base/settings.hpp"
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
    // The program's, read where it started; a caller that builds its own
    // (a test) gets the environment as it stands.
    Settings settings = Settings::from_environment();
};

MakeDiffRes do_bsdiffzop(int file_index, ByteView src_data, ByteView dst_data, std::int64_t task_id,
                         const ImageRun& run);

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

// The image route's one decision, made before anything is offered to a
// route: both sides located, the vendor routes' view of the pair, which of
// diffzop's own routes fits it, the plan of its patch, and what stands in the
// normal route's way (each caller words a refusal its own way).
struct ImageRoute {
    LocatedPair pair;
    ChipPair chip;
    enum class Fit { normal, double_zone, one_vexa } fit = Fit::normal;
    PatchPlan plan;
    std::optional<std::string> cut_error;   // the reader could not cut the sides
    std::optional<std::string> zone_error;  // a zone table outside its bodies or head region
    bool attr2_differs = false;
    ZoneTable zone_table;                   // multi-zone: as read
    bool zones_unusable = false;            // multi-zone with counts that give no patch
};
// The decision for a located pair. No logging, nothing built: the plan of a
// cut normal pair is complete (zones included) unless something stands in its
// way.
ImageRoute plan_pair(ByteView src_data, ByteView dst_data, LocatedPair pair);
// The same for the two whole files, located here, with the run's target name
// and version in the plan for a Zigbee wrap.
ImageRoute decide_image_route(ByteView src_data, ByteView dst_data, const ImageRun& run);

// What a route is built with besides the pair.
struct RouteCall {
    int file_index;
    std::int64_t task_id;
    const ImageRun& run;
};
// The vendor-tool routes offered the pair. MAGIC_ERR: no chip route claims
// it; any other code is the route's result.
MakeDiffRes get_platform_type(const ImageRoute& route, const RouteCall& call);

// What a patch of this pair must rebuild, from the two whole files as
// do_bsdiffzop takes them. FormatError for a pair that gives no patch of
// diffzop's own (one "vexa" trailer, differing attr2, an unusable zone table).
PatchPlan plan_image_pair(ByteView src_data, ByteView dst_data, const LocatedPair& pair);
// The trailer values of a cut pair of this system's images, and the Zigbee
// codes of a target with ABIL_ZIGBEE.
void plan_trailers(PatchPlan& plan, const LocatedPair& pair);
// The zones of a multi-zone pair whose table has usable counts.
void plan_zones(PatchPlan& plan, const LocatedPair& pair, const ZoneTable& table);

// The run's proof of its own patch: a result that is OK but does not rebuild
// the target becomes MAKE_PATCH_ERR without bytes, after one error line.
MakeDiffRes self_checked(MakeDiffRes result, const PatchPlan& plan, const ThreadCount& threads);
// The largest image the route takes: DIFFZOP_MAX_IMAGE_BYTES, default 256 MiB
// (a build needs about 13 times the two images). A malformed setting raises
// ErrKind::bad_value naming it.
std::uint64_t max_image_bytes(const Settings& settings);

// The checks below answer OK, or INVAL_PARAM_ERR without bytes after one error
// line "image input err...res:1, ..." that names the side, the field and the value.
// Both images at most max_image_bytes() long.
MakeDiffRes check_image_sizes(std::uint64_t src_len, std::uint64_t dst_len, const Settings& settings);
// Both files hold a trailer's 64 bytes and are within the size limit.
MakeDiffRes check_image_pair(ByteView src_data, ByteView dst_data, const Settings& settings);
// What the normal route relies on: both sides cut and a zone table inside its
// bodies and head region.
MakeDiffRes check_normal_route_inputs(const ImageRoute& route);
// The refusal of a build that stopped on its geometry: write units the trailers
// cannot cut, or a changed block past the bitmap. Raised only where a build
// divides or cuts, so a form that needs neither (compress-only) still builds.
MakeDiffRes refuse_build_geometry(const ImageTrailer& st, const ImageTrailer& dt, const GeometryError& e);

}  // namespace diffzop
