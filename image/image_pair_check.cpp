// From an image pair to what its patch must rebuild, and the run's proof of
// the patch it built before the patch leaves.
#include <string>
#include <utility>

#include "base/errors.hpp"
#include "base/log.hpp"
#include "image/image_pair.hpp"

namespace diffzop {

// The patch follows the source for buf_size, block_size and the ignore setting, and the target for
// max_flash and attr3; ability and attr1 are kept for both sides.
void plan_trailers(PatchPlan& plan, const LocatedPair& pair) {
    const ImageTrailer& st = pair.src.trailer;
    const ImageTrailer& dt = pair.dst.trailer;
    plan.buf_size = st.buf_size;
    plan.block_size = st.block_size;
    plan.max_flash_dst = dt.max_flash;
    plan.ignore = diff_ignore_from_attr2(st.attr2);
    plan.src_ability = st.ability;
    plan.dst_ability = dt.ability;
    plan.src_attr1 = st.attr1;
    plan.dst_attr1 = dt.attr1;
    plan.dst_attr3 = dt.attr3;
    plan.len_src = pair.src.trailer_pos;
    plan.len_dst = pair.dst.trailer_pos;
    plan.dst_attach = pair.dst.attach_data;
    // Outside test mode the parameter is 0, whatever word the target's trailer holds in that
    // field.
    plan.test_param = (dt.ability & ABIL_TEST_MODE) ? dt.up_bin_crc : 0;
    if (dt.ability & ABIL_ZIGBEE) {
        plan.zigbee = true;
        // attr0 packs two 16-bit codes, the manufacturer's in the upper half: 0x12340056 gives
        // manu_code 0x1234 and image_type 0x0056.
        plan.manu_code = static_cast<std::uint16_t>(dt.attr0 >> 16);
        plan.image_type = static_cast<std::uint16_t>(dt.attr0 & 0xFFFF);
        plan.src_extend = pair.src.extend_data;
        plan.dst_extend = pair.dst.extend_data;
    }
}

// The table must have been read from these same bodies and have usable counts: head_len, starts
// and sizes are cut here without another check.
void plan_zones(PatchPlan& plan, const LocatedPair& pair, const ZoneTable& t) {
    plan.multi_zone = true;
    plan.dst_head = pair.dst.body.first(static_cast<std::size_t>(t.head_len));
    // The loop is bounded by t.src but indexes t.dst too, so the target list must be at least as
    // long.
    for (std::size_t k = 0; k < t.src.size(); ++k) {
        plan.zones.push_back({pair.src.body.subspan(static_cast<std::size_t>(t.src[k].start),
                                                    static_cast<std::size_t>(t.src[k].size)),
                              pair.dst.body.subspan(static_cast<std::size_t>(t.dst[k].start),
                                                    static_cast<std::size_t>(t.dst[k].size))});
    }
}

ImageRoute plan_pair(ByteView src_data, ByteView dst_data, LocatedPair located) {
    ImageRoute route;
    route.pair = std::move(located);
    // Refers to the member and not to the parameter, which has just been moved from.
    const LocatedPair& pair = route.pair;
    // Filled before any early return, because the vendor routes are offered every pair, whatever
    // its fit.
    route.chip = read_chip_pair(src_data, dst_data, pair.src.trailer.magic, pair.dst.trailer.magic);
    const ImageTrailer& st = pair.src.trailer;
    const ImageTrailer& dt = pair.dst.trailer;
    const bool src_vexa = st.magic == MAGIC_VEXA;
    const bool dst_vexa = dt.magic == MAGIC_VEXA;
    if (src_vexa != dst_vexa) {
        route.fit = ImageRoute::Fit::one_vexa;
        return route;
    }
    if (!src_vexa) {
        // No trailer field is read on this route.
        route.fit = ImageRoute::Fit::double_zone;
        route.plan.double_zone = true;
        route.plan.zones.push_back({src_data, dst_data});
        return route;
    }
    route.cut_error = pair.cut_error;
    // Stops before plan_trailers, as the slices of an uncut side are not the reader's. The fit
    // stays normal and the plan has no zones.
    if (route.cut_error) return route;
    // Only noted, and planning goes on; read_trailers and plan_image_pair each refuse such a pair
    // in their own words.
    route.attr2_differs = st.attr2 != dt.attr2;
    plan_trailers(route.plan, pair);
    if (st.part_num == 0) {
        route.plan.zones.push_back({pair.src.body, pair.dst.body});
        return route;
    }
    try {
        route.zone_table = read_zone_table(pair.src.body, pair.dst.body, st.block_size);
    } catch (const FormatError& e) {
        // Kept as text and not thrown, so a vendor route can still claim the pair.
        route.zone_error = e.what();
        return route;
    }
    route.zones_unusable = !route.zone_table.counts_usable();
    // With unusable counts the plan keeps its trailer values but gets neither zones nor the
    // multi_zone mark.
    if (!route.zones_unusable) plan_zones(route.plan, pair, route.zone_table);
    return route;
}

PatchPlan plan_image_pair(ByteView src_data, ByteView dst_data, const LocatedPair& pair) {
    // plan_pair gets its own copy of the pair, so the trailers read from the caller's below stay
    // valid.
    ImageRoute route = plan_pair(src_data, dst_data, pair);
    const ImageTrailer& st = pair.src.trailer;
    const ImageTrailer& dt = pair.dst.trailer;
    if (route.fit == ImageRoute::Fit::one_vexa) {
        throw FormatError(std::string("only the ") + (st.magic == MAGIC_VEXA ? "source" : "target") +
                          " has a \"vexa\" trailer: no patch of diffzop's own fits this pair");
    }
    if (route.cut_error) throw FormatError(*route.cut_error);
    if (route.attr2_differs) {
        throw FormatError("the source's attr2 " + std::to_string(st.attr2) + " differs from the target's " +
                          std::to_string(dt.attr2));
    }
    if (route.zone_error) throw FormatError(*route.zone_error);
    if (route.zones_unusable) {
        throw FormatError("zone counts " + std::to_string(route.zone_table.zone_num_src) + " and " +
                          std::to_string(route.zone_table.zone_num_dst) + " give no multi-zone patch");
    }
    // The move is needed: a member of a local is not moved implicitly on return, and the zone list
    // would be copied.
    return std::move(route.plan);
}

MakeDiffRes self_checked(MakeDiffRes result, const PatchPlan& plan, const ThreadCount& threads) {
    // A failed result keeps its own code; there are no patch bytes to check.
    if (result.diff_code != ErrCode::OK || !result.str_io) return result;
    const PatchReport report = check_patch(plan, *result.str_io, threads);
    auto& log = logFactory::get();
    if (!report.ok()) {
        log.error("patch self-check err...res:{}, {}", errcode_num(ErrCode::MAKE_PATCH_ERR),
                  problem_text(*report.problem));
        // A fresh result, so the bytes that failed the check cannot reach the caller.
        return {ErrCode::MAKE_PATCH_ERR, std::nullopt};
    }
    log.info("patch self-check ok...{}", summary_line(report));
    return result;
}

}  // namespace diffzop
