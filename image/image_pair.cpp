/*
 * Turns two whole image files into the patch a run delivers, or into an error code for the caller.
 * do_bsdiffzop checks the lengths, has the pair located and planned once, then offers the
 * resulting ImageRoute to the entries of ROUTES, the vendor-tool ones before diffzop's own. The
 * builds take their input from that route, whose views point into the caller's two files, so both
 * buffers must outlive it. An expected refusal travels as diff_code after a log line, while errors
 * such as an oversized zone patch are thrown.
 */
#include "image/image_pair.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>
#include <utility>

#include "base/errors.hpp"
#include "base/log.hpp"
#include "container/budget.hpp"
#include "container/container.hpp"
#include "format/image_pair_reader.hpp"
#include "chip/cn_patch.hpp"
#include "chip/nbiot.hpp"
#include "chip/zigbee_ota.hpp"
#include "engine/units.hpp"

namespace diffzop {

namespace {

// The multi-zone build; on success result holds the output head followed by
// every zone's patch.
void build_zones(MakeDiffRes& result, const PatchPlan& plan, ImageBuild& build, const ImageRoute& r,
                 std::int64_t part_num) {
    auto& log = logFactory::get();
    const ZoneTable& table = r.zone_table;
    // plan_pair leaves plan.zones and plan.dst_head empty when the counts are unusable, so the
    // indexing further down depends on this return.
    if (r.zones_unusable) {
        log.error("do multi zone patch err...zone_num_src:{}, zone_num_dst:{}, part_num:{}", table.zone_num_src,
                  table.zone_num_dst, part_num);
        result.diff_code = ErrCode::ZONE_NUM_ERR;
        return;
    }
    // One index k walks table.src, table.dst and plan.zones together; plan_zones made one plan
    // zone for each entry of table.src.
    const std::uint32_t zone_num = table.zone_num_dst;
    build.progress.all_part_num = zone_num;
    // A copy, because the size fields in it are overwritten while plan.dst_head is a view of the
    // target image.
    Bytes head(plan.dst_head.begin(), plan.dst_head.end());
    Bytes patches;
    for (std::uint32_t k = 0; k < zone_num; ++k) {
        const std::int64_t entry = zone_entry_pos(k);
        const ZoneSpan& s = table.src[k];
        const ZoneSpan& d = table.dst[k];
        log.info(
            "zone_num:{}, index:{}, src_start_pos:{}, dst_start_pos:{}, src_image_pos:{}, dst_image_pos:{}, "
            "src_image_size:{}, dst_image_size:{}, ota_zone_len:{}",
            zone_num, k, s.start, d.start, entry, entry, s.size, d.size, ZONE_ENTRY_LEN);
        // Progress counts from one: with three zones, k runs from 0 to 2 and part_num from 1 to 3.
        build.progress.part_num = k + 1;
        auto [code, patch] = get_diffzop_patch(plan, plan.zones[k], build);
        result.diff_code = code;
        if (code != ErrCode::OK || !patch) {
            // An OK without bytes becomes a failure here, since build_body tells success from
            // failure by the code alone.
            if (code == ErrCode::OK) result.diff_code = ErrCode::MAKE_PATCH_ERR;
            log.error(
                "get_diffzop_patch err, zone_num:{}, index:{}, src_start_pos:{}, dst_start_pos:{}, "
                "src_image_pos:{}, dst_image_pos:{}, src_image_size:{}, dst_image_size:{}",
                zone_num, k, s.start, d.start, entry, entry, s.size, d.size);
            return;
        }
        // A patch of 4294967295 bytes still fits. One byte more would be cut to 0 by the cast
        // below, and the head would then announce an empty patch.
        if (patch->size() > 0xFFFFFFFFu) {
            throw FormatError("zone " + std::to_string(k) + " patch of " + std::to_string(patch->size()) +
                              " bytes does not fit its 32-bit size field");
        }
        // The head records sizes, and the patches follow it in zone order without gaps. With
        // patches of 100 and 40 bytes, the second begins 100 bytes after the end of the head.
        write_zone_size(head, k, static_cast<std::uint32_t>(patch->size()));
        patches.insert(patches.end(), patch->begin(), patch->end());
    }
    head.insert(head.end(), patches.begin(), patches.end());
    // Set only once all zones are built, so an early return above leaves no partial patch in the
    // result.
    result.str_io = std::move(head);
}

// The image of one zone: the whole bodies through the budget loop.
void build_single(MakeDiffRes& result, const PatchPlan& plan, ImageBuild& build) {
    // Needs a plan with at least one zone. plan_pair adds exactly one for a cut normal pair whose
    // source part_num is 0, the same condition under which build_body comes here.
    auto [code, patch] = get_diffzop_patch(plan, plan.zones.front(), build);
    result.diff_code = code;
    if (code != ErrCode::OK || !patch) {
        // A success without bytes would write an empty patch as if it were one.
        if (code == ErrCode::OK) result.diff_code = ErrCode::MAKE_PATCH_ERR;
        logFactory::get().error("get_diffzop_patch err...max_flash_dst:{}, buf_size:{}, block_size:{}",
                                plan.max_flash_dst, plan.buf_size, plan.block_size);
        return;
    }
    result.str_io = std::move(*patch);
}

// The warnings and log lines of the trailers of a pair the normal route
// builds. Refused (INVAL_PARAM_ERR) on differing attr2 words.
MakeDiffRes read_trailers(const ImageRoute& r) {
    const LocatedPair& pair = r.pair;
    auto& log = logFactory::get();
    const ImageTrailer& st = pair.src.trailer;
    const ImageTrailer& dt = pair.dst.trailer;
    // Differing flash sizes or abilities are only warned about: the error number goes into the log
    // text and the build goes on. The plan uses the target's max_flash.
    if (st.max_flash != dt.max_flash) {
        log.warning("file max_flash_src != max_flash_dst err...res:{}, max_flash_src:{}, max_flash_dst:{}",
                    errcode_num(ErrCode::MAX_FLASH_ERR), st.max_flash, dt.max_flash);
    }
    if (st.ability != dt.ability) {
        log.warning("src_ability != dst_ability err...res:{}, src_ability:{}, dst_ability:{}",
                    errcode_num(ErrCode::INVAL_PARAM_ERR), st.ability, dt.ability);
    }
    if (dt.ability & ABIL_TEST_MODE) {
        log.warning("test mode... src_diff_test_param:{}, dst_diff_test_param:{}", st.up_bin_crc, dt.up_bin_crc);
    }
    log.info("dst_ability:{},dst_ability_attr0:{}, dst_ability_attr1:{}, dst_ability_attr2:{}, dst_ability_attr3:{}",
             dt.ability, dt.attr0, dt.attr1, dt.attr2, dt.attr3);
    // Unlike the differences above, this one ends the build. plan_trailers derives the ignore
    // setting from the source's attr2 alone.
    if (r.attr2_differs) {
        return refuse(ErrCode::INVAL_PARAM_ERR,
                      "src_ability_attr2 != dst_ability err...res:{}, src_ability_attr2:{}, dst_ability_attr2:{}",
                      errcode_num(ErrCode::INVAL_PARAM_ERR), st.attr2, dt.attr2);
    }
    log.info("src_ability_attr2:{}, dst_attach_data_len:{}", st.attr2, pair.dst.attach_data.size());
    log.info("len_src:{}, len_dst:{}, max_flash_dst:{}, buf_size:{}, part_num:{}, block_size:{}",
             pair.src.body.size(), pair.dst.body.size(), dt.max_flash, st.buf_size, st.part_num, st.block_size);
    return {};
}

// The body of one zone or of every zone. The trailers' geometry is judged
// where a build divides or cuts by it.
MakeDiffRes build_body(const PatchPlan& plan, ImageBuild& build, const ImageRoute& route) {
    const ImageTrailer& st = route.pair.src.trailer;
    const ImageTrailer& dt = route.pair.dst.trailer;
    MakeDiffRes result;
    try {
        // plan_pair branched on this same source field when it filled plan.zones, so the two tests
        // must stay alike or a build would meet the wrong zones.
        if (st.part_num == 0) {
            build_single(result, plan, build);
            if (result.diff_code != ErrCode::OK) return result;
        } else {
            build_zones(result, plan, build, route, st.part_num);
            if (result.diff_code != ErrCode::OK) return MakeDiffRes{result.diff_code, std::nullopt};
        }
    } catch (const GeometryError& e) {
        // Only the two geometry kinds that refuse_build_geometry can word are turned into a
        // refusal; an error of another kind goes on to the caller unchanged.
        if (e.kind() != ErrKind::unit_geometry && e.kind() != ErrKind::bitmap_geometry) throw;
        return refuse_build_geometry(st, dt, e);
    }
    return result;
}

// The Zigbee OTA file around a finished patch; names and versions come from the run.
MakeDiffRes wrap_zigbee(MakeDiffRes result, const PatchPlan& plan, const ImageTrailer& dt, const ImageRun& run) {
    auto& log = logFactory::get();
    log.info("zigbee magic ...");
    log.info(
        "dst_ability_attr0:{}, manu_code:{}, image_type:{}, src_file_name:{}, dst_file_name:{}, src_ver:{}, "
        "dst_ver:{}",
        dt.attr0, plan.manu_code, plan.image_type, run.src_file_name, run.dst_file_name, run.src_ver, run.dst_ver);
    // Dereferences str_io, so the result must hold a patch. build_normal calls this only after
    // build_body answered OK, and both builds turn an OK without bytes into an error.
    auto ota = Patch_convert(*result.str_io, plan.manu_code, plan.image_type, run.dst_ver, run.dst_file_name,
                             plan.src_extend, plan.dst_extend);
    if (!ota) return refuse(ErrCode::ZIGBEE_HEAD_ERR, "add zigbee head err");
    result.str_io = std::move(*ota);
    return result;
}

// The routes a pair is offered to, in this order: the two vendor-tool
// families, whose tools make the patch, then diffzop's own two.
struct RouteEntry {
    const char* name;
    bool vendor_tool;  // its patch is the tool's and passes unchecked
    // Asked in table order by claiming_route; the first true ends the search, and only then is the
    // entry's build called.
    bool (*claims)(const ImageRoute&);
    MakeDiffRes (*build)(const ImageRoute&, const RouteCall&);
};

// The finder answers 0 for a match, so its result must not be used as a plain truth value.
bool claims_cn(const ImageRoute& r) { return find_cn_bin(r.chip.src, r.chip.dst) == 0; }

// A tool that gives no patch yields OTHER_PATCH_ERR and not MAGIC_ERR. do_bsdiffzop therefore
// stops with that failure and does not fall back to diffzop's own routes.
MakeDiffRes build_cn(const ImageRoute& r, const RouteCall& call) {
    auto& log = logFactory::get();
    log.info("cn magic...");
    log.info("-----src_data len:{} dst_data len:{}-----", r.chip.src.size(), r.chip.dst.size());
    auto patch = make_cn_patch(r.chip, scratch_root(call.run.settings));
    if (!patch) return refuse(ErrCode::OTHER_PATCH_ERR, "get cn patch err");
    return {ErrCode::OK, std::move(*patch)};
}

bool claims_nbiot(const ImageRoute& r) { return check_is_nbiot(r.chip.src, r.chip.dst); }

MakeDiffRes build_nbiot(const ImageRoute& r, const RouteCall& call) {
    logFactory::get().info("nb magic ...");
    auto patch = make_nb_patch(r.chip, scratch_root(call.run.settings));
    if (!patch) return refuse(ErrCode::OTHER_PATCH_ERR, "get nb patch err");
    return {ErrCode::OK, std::move(*patch)};
}

bool claims_double_zone(const ImageRoute& r) { return r.fit == ImageRoute::Fit::double_zone; }

// Images without trailers: one difference of the two whole files.
MakeDiffRes build_double_zone(const ImageRoute& r, const RouteCall& call) {
    logFactory::get().info("-----is_double_zone:{}-----", 1);
    DiffProgress progress;
    progress.task_id = call.task_id;
    // For this fit plan_pair stores the two uncut files as the only zone.
    const ZonePair& whole = r.plan.zones.front();
    const ThreadCount threads(call.run.settings);
    MakeDiffRes result{ErrCode::OK,
                       diffzop_patch_make_double(whole.src, whole.dst, progress, call.run.report, threads)};
    return self_checked(std::move(result), r.plan, threads);
}

// normal is also the fit of a pair whose sides could not be cut or whose zone table could not be
// read, so a claim does not yet mean a complete plan.
bool claims_normal(const ImageRoute& r) { return r.fit == ImageRoute::Fit::normal; }

MakeDiffRes build_normal(const ImageRoute& r, const RouteCall& call) {
    logFactory::get().info("-----is_double_zone:{}-----", 0);
    // Comes before any use of the plan: after a cut or zone table error plan.zones is empty, and
    // build_single would take the front of an empty list.
    if (MakeDiffRes refused = check_normal_route_inputs(r); refused.diff_code != ErrCode::OK) return refused;
    if (MakeDiffRes refused = read_trailers(r); refused.diff_code != ErrCode::OK) return refused;

    const PatchPlan& plan = r.plan;
    ImageBuild build = start_build(plan, call.task_id, call.run.report, call.file_index);
    build.threads = ThreadCount(call.run.settings);
    MakeDiffRes result = build_body(plan, build, r);
    if (result.diff_code != ErrCode::OK) return result;
    const ImageTrailer& dt = r.pair.dst.trailer;
    // The wrap comes before the self-check, so the check is given the finished OTA file and not
    // the bare patch.
    if (plan.zigbee) {
        result = wrap_zigbee(std::move(result), plan, dt, call.run);
        if (result.diff_code != ErrCode::OK) return result;
    }
    if (dt.ability & ABIL_MATTER) logFactory::get().info("add matter head");
    return self_checked(std::move(result), plan, build.threads);
}

// Within one kind the order decides who gets a pair that two entries claim. No entry claims the
// one_vexa fit, which is how such a pair reaches the final refusal in do_bsdiffzop.
constexpr RouteEntry ROUTES[] = {
    {"cn", true, claims_cn, build_cn},
    {"NB-IoT", true, claims_nbiot, build_nbiot},
    {"double zone", false, claims_double_zone, build_double_zone},
    {"normal", false, claims_normal, build_normal},
};

// The first route of the kind asked that claims the pair; none is nullptr.
const RouteEntry* claiming_route(const ImageRoute& route, bool vendor_tool) {
    for (const RouteEntry& e : ROUTES) {
        if (e.vendor_tool == vendor_tool && e.claims(route)) return &e;
    }
    return nullptr;
}

// A side for a file the pair reader refused: the trailer is still read, because its magic decides
// the route, but extend_data is the whole file and body is everything before the trailer.
ImageSide uncut_side(ByteView file, std::uint32_t tail_len) {
    ImageSide side;
    side.tail_len = tail_len;
    side.trailer_pos = trailer_pos_before(file, tail_len);
    side.trailer = read_trailer(file, side.trailer_pos);
    side.extend_data = file;
    side.body = file.first(static_cast<std::size_t>(side.trailer_pos));
    // The start is held to the body's length, since attr1 may be any word here. With a body of
    // 1000 bytes, an attr1 of 300 leaves 700 attached bytes and one of 5000 leaves none.
    side.attach_data = side.body.subspan(std::min<std::size_t>(side.trailer.attr1, side.body.size()));
    return side;
}
}  // namespace

LocatedPair locate_pair(ByteView src_data, ByteView dst_data) {
    try {
        auto [s, d] = read_image_pair(src_data, dst_data);
        return {s, d, std::nullopt};
    } catch (const FormatError& e) {
        // A file below the trailer size has no trailer to read, so the reader's error goes on to
        // the caller instead of being kept as cut_error.
        if (src_data.size() < TRAILER_SIZE || dst_data.size() < TRAILER_SIZE) throw;
        // The reader has logged the lengths already.
        const PairTails t = pair_tail_lens(src_data, dst_data);
        return {uncut_side(src_data, t.src), uncut_side(dst_data, t.dst), std::string(e.what())};
    }
}

ImageRoute decide_image_route(ByteView src_data, ByteView dst_data, const ImageRun& run) {
    ImageRoute route = plan_pair(src_data, dst_data, locate_pair(src_data, dst_data));
    // plan_pair sees only bytes, so the version and name, which come from the run's paths, are
    // added here. wrap_zigbee writes the same two into the file.
    if (route.plan.zigbee) {
        route.plan.version = run.dst_ver;
        route.plan.header_name = run.dst_file_name;
    }
    return route;
}

MakeDiffRes get_platform_type(const ImageRoute& route, const RouteCall& call) {
    logFactory::get().info("-----magic_dst:{}-----", route.chip.magic_dst);
    if (const RouteEntry* e = claiming_route(route, true)) return e->build(route, call);
    return {ErrCode::MAGIC_ERR, std::nullopt};
}

MakeDiffRes do_bsdiffzop(int file_index, ByteView src_data, ByteView dst_data, std::int64_t task_id,
                         const ImageRun& run) {
    // Must come first: locate_pair throws for a file shorter than a trailer, while this check
    // answers with a code and a log line.
    if (MakeDiffRes refused = check_image_pair(src_data, dst_data, run.settings); refused.diff_code != ErrCode::OK) {
        return refused;
    }

    const ImageRoute route = decide_image_route(src_data, dst_data, run);
    const RouteCall call{file_index, task_id, run};
    MakeDiffRes chip = get_platform_type(route, call);
    // MAGIC_ERR is the one code that means no vendor route claimed the pair. Any other, failures
    // included, is final.
    if (chip.diff_code != ErrCode::MAGIC_ERR) {
        if (chip.diff_code == ErrCode::OK) logFactory::get().info("patch of the vendor tool passes unchecked");
        return chip;
    }
    if (const RouteEntry* e = claiming_route(route, false)) return e->build(route, call);
    // Reached when just one side has the magic, as the other two fits each have an entry that
    // claims them.
    return refuse(ErrCode::MAGIC_ERR, "file magic err...magic:{}, magic_src:{}, magic_dst:{}", MAGIC_VEXA,
                  route.chip.magic_src, route.chip.magic_dst);
}

}  // namespace diffzop
