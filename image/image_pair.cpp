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
// every zone's patch, and the plan holds the zones for the check.
void build_zones(MakeDiffRes& result, int file_index, PatchPlan& plan, ImageBuild& build, const LocatedPair& pair,
                 std::int64_t max_flash_dst) {
    auto& log = logFactory::get();
    const ImageTrailer& src_t = pair.src.trailer;
    const ByteView src_body = pair.src.body;
    const ByteView dst_body = pair.dst.body;
    const std::int64_t part_num = src_t.part_num;
    const std::int64_t buf_size = src_t.buf_size;
    const std::int64_t block_size = src_t.block_size;

    ZoneTable table = read_zone_table(src_body, dst_body, block_size);
    if (!table.counts_usable()) {
        log.error("do multi zone patch err...zone_num_src:{}, zone_num_dst:{}, part_num:{}", table.zone_num_src,
                  table.zone_num_dst, part_num);
        result.diff_code = ErrCode::ZONE_NUM_ERR;
        return;
    }
    plan_zones(plan, pair, table);
    const std::uint32_t zone_num = table.zone_num_dst;
    const std::int64_t head_len = table.head_len;
    const auto& src_zones = table.src;
    const auto& dst_zones = table.dst;

    DiffProgress& progress = build.progress;
    progress.all_part_num = zone_num;
    Bytes head(dst_body.begin(), dst_body.begin() + head_len);
    Bytes patches;
    for (std::uint32_t k = 0; k < zone_num; ++k) {
        const std::int64_t entry = zone_entry_pos(k);
        const ZoneSpan& s = src_zones[k];
        const ZoneSpan& d = dst_zones[k];
        log.info(
            "zone_num:{}, index:{}, src_start_pos:{}, dst_start_pos:{}, src_image_pos:{}, dst_image_pos:{}, "
            "src_image_size:{}, dst_image_size:{}, ota_zone_len:{}",
            zone_num, k, s.start, d.start, entry, entry, s.size, d.size, ZONE_ENTRY_LEN);
        progress.part_num = k + 1;
        auto [code, patch] = get_diffzop_patch(file_index, src_body.subspan(s.start, s.size),
                                               dst_body.subspan(d.start, d.size), max_flash_dst, buf_size,
                                               block_size, plan, build);
        result.diff_code = code;
        if (code != ErrCode::OK || !patch) {
            if (code == ErrCode::OK) result.diff_code = ErrCode::MAKE_PATCH_ERR;
            log.error(
                "get_diffzop_patch err, zone_num:{}, index:{}, src_start_pos:{}, dst_start_pos:{}, "
                "src_image_pos:{}, dst_image_pos:{}, src_image_size:{}, dst_image_size:{}",
                zone_num, k, s.start, d.start, entry, entry, s.size, d.size);
            return;
        }
        if (patch->size() > 0xFFFFFFFFu) {
            throw FormatError("zone " + std::to_string(k) + " patch of " + std::to_string(patch->size()) +
                              " bytes does not fit its 32-bit size field");
        }
        write_zone_size(head, k, static_cast<std::uint32_t>(patch->size()));
        patches.insert(patches.end(), patch->begin(), patch->end());
    }
    head.insert(head.end(), patches.begin(), patches.end());
    result.str_io = std::move(head);
}

// The image of one zone: the whole bodies through the budget loop.
void build_single(MakeDiffRes& result, int file_index, PatchPlan& plan, ImageBuild& build, const LocatedPair& pair,
                  std::int64_t max_flash_dst) {
    const std::int64_t buf_size = pair.src.trailer.buf_size;
    const std::int64_t block_size = pair.src.trailer.block_size;
    plan.zones.push_back({pair.src.body, pair.dst.body});
    auto [code, patch] =
        get_diffzop_patch(file_index, pair.src.body, pair.dst.body, max_flash_dst, buf_size, block_size, plan, build);
    result.diff_code = code;
    if (code != ErrCode::OK || !patch) {
        // A success without bytes would write an empty patch as if it were one.
        if (code == ErrCode::OK) result.diff_code = ErrCode::MAKE_PATCH_ERR;
        logFactory::get().error("get_diffzop_patch err...max_flash_dst:{}, buf_size:{}, block_size:{}",
                                max_flash_dst, buf_size, block_size);
        return;
    }
    result.str_io = std::move(*patch);
}

// The trailer values of a pair the normal route builds, with their warnings
// and log lines. Refused (INVAL_PARAM_ERR) on differing attr2 words.
MakeDiffRes read_trailers(PatchPlan& plan, const LocatedPair& pair) {
    auto& log = logFactory::get();
    const ImageTrailer& st = pair.src.trailer;
    const ImageTrailer& dt = pair.dst.trailer;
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
    if (st.attr2 != dt.attr2) {
        return refuse(ErrCode::INVAL_PARAM_ERR,
                      "src_ability_attr2 != dst_ability err...res:{}, src_ability_attr2:{}, dst_ability_attr2:{}",
                      errcode_num(ErrCode::INVAL_PARAM_ERR), st.attr2, dt.attr2);
    }
    plan_trailers(plan, pair);
    log.info("src_ability_attr2:{}, dst_attach_data_len:{}", st.attr2, pair.dst.attach_data.size());
    log.info("len_src:{}, len_dst:{}, max_flash_dst:{}, buf_size:{}, part_num:{}, block_size:{}",
             pair.src.body.size(), pair.dst.body.size(), dt.max_flash, st.buf_size, st.part_num, st.block_size);
    return {};
}

// The body of one zone or of every zone. The trailers' geometry is judged
// where a build divides or cuts by it.
MakeDiffRes build_body(int file_index, PatchPlan& plan, ImageBuild& build, const LocatedPair& pair) {
    const ImageTrailer& st = pair.src.trailer;
    const ImageTrailer& dt = pair.dst.trailer;
    const std::int64_t max_flash_dst = dt.max_flash;
    MakeDiffRes result;
    try {
        if (st.part_num == 0) {
            build_single(result, file_index, plan, build, pair, max_flash_dst);
            if (result.diff_code != ErrCode::OK) return result;
        } else {
            build_zones(result, file_index, plan, build, pair, max_flash_dst);
            if (result.diff_code != ErrCode::OK) return MakeDiffRes{result.diff_code, std::nullopt};
        }
    } catch (const engine::UnitGeometryError& e) {
        return refuse_build_geometry(st, dt, e);
    } catch (const BitmapGeometryError& e) {
        return refuse_build_geometry(st, dt, e);
    }
    return result;
}

// Images without trailers: one difference of the two whole files.
MakeDiffRes double_zone_patch(ByteView src_data, ByteView dst_data, std::int64_t task_id, const ImageRun& run) {
    PatchPlan plan;
    plan.double_zone = true;
    plan.zones.push_back({src_data, dst_data});
    DiffProgress progress;
    progress.task_id = task_id;
    MakeDiffRes result{ErrCode::OK, diffzop_patch_make_double(src_data, dst_data, progress, run.report)};
    return self_checked(std::move(result), plan);
}

// The Zigbee OTA file around a finished patch; names and versions come from the run.
MakeDiffRes wrap_zigbee(MakeDiffRes result, PatchPlan& plan, const ImageTrailer& dt, const ImageRun& run) {
    auto& log = logFactory::get();
    log.info("zigbee magic ...");
    log.info(
        "dst_ability_attr0:{}, manu_code:{}, image_type:{}, src_file_name:{}, dst_file_name:{}, src_ver:{}, "
        "dst_ver:{}",
        dt.attr0, plan.manu_code, plan.image_type, run.src_file_name, run.dst_file_name, run.src_ver, run.dst_ver);
    auto ota = Patch_convert(*result.str_io, plan.manu_code, plan.image_type, run.dst_ver, run.dst_file_name,
                             plan.src_extend, plan.dst_extend);
    if (!ota) return refuse(ErrCode::ZIGBEE_HEAD_ERR, "add zigbee head err");
    plan.version = run.dst_ver;
    plan.header_name = run.dst_file_name;
    result.str_io = std::move(*ota);
    return result;
}

ImageSide uncut_side(ByteView file, std::uint32_t tail_len) {
    ImageSide side;
    side.tail_len = tail_len;
    side.trailer_pos = trailer_pos_before(file, tail_len);
    side.trailer = read_trailer(file, side.trailer_pos);
    side.extend_data = file;
    side.body = file.first(static_cast<std::size_t>(side.trailer_pos));
    side.attach_data = side.body.subspan(std::min<std::size_t>(side.trailer.attr1, side.body.size()));
    return side;
}
}  // namespace

LocatedPair locate_pair(ByteView src_data, ByteView dst_data) {
    try {
        auto [s, d] = read_image_pair(src_data, dst_data);
        return {s, d, std::nullopt};
    } catch (const FormatError& e) {
        if (src_data.size() < TRAILER_SIZE || dst_data.size() < TRAILER_SIZE) throw;
        // The reader has logged the lengths already.
        const PairTails t = pair_tail_lens(src_data, dst_data);
        return {uncut_side(src_data, t.src), uncut_side(dst_data, t.dst), std::string(e.what())};
    }
}

MakeDiffRes get_platform_type(ByteView src_data, ByteView dst_data, std::uint32_t magic_src,
                              std::uint32_t magic_dst) {
    auto& log = logFactory::get();
    MakeDiffRes res;
    res.diff_code = ErrCode::MAGIC_ERR;
    log.info("-----magic_dst:{}-----", magic_dst);
    if (find_cn_bin(src_data, dst_data) == 0) {
        log.info("cn magic...");
        log.info("-----src_data len:{} dst_data len:{}-----", src_data.size(), dst_data.size());
        auto patch = make_cn_patch(src_data, dst_data, magic_src, magic_dst);
        if (!patch) return refuse(ErrCode::OTHER_PATCH_ERR, "get cn patch err");
        return {ErrCode::OK, std::move(*patch)};
    }
    if (check_is_nbiot(src_data, dst_data)) {
        log.info("nb magic ...");
        auto patch = make_nb_patch(src_data, dst_data);
        if (!patch) return refuse(ErrCode::OTHER_PATCH_ERR, "get nb patch err");
        return {ErrCode::OK, std::move(*patch)};
    }
    return res;
}

MakeDiffRes do_bsdiffzop(int file_index, ByteView src_data, ByteView dst_data, std::int64_t task_id,
                         const ImageRun& run) {
    auto& log = logFactory::get();
    if (MakeDiffRes refused = check_image_pair(src_data, dst_data); refused.diff_code != ErrCode::OK) return refused;

    const LocatedPair pair = locate_pair(src_data, dst_data);
    MakeDiffRes chip = get_platform_type(src_data, dst_data, pair.src.trailer.magic, pair.dst.trailer.magic);
    if (chip.diff_code != ErrCode::MAGIC_ERR) {
        if (chip.diff_code == ErrCode::OK) log.info("patch of the vendor tool passes unchecked");
        return chip;
    }

    const ImageTrailer& st = pair.src.trailer;
    const ImageTrailer& dt = pair.dst.trailer;
    const bool src_vexa = st.magic == MAGIC_VEXA;
    const bool dst_vexa = dt.magic == MAGIC_VEXA;
    if (src_vexa != dst_vexa) {
        return refuse(ErrCode::MAGIC_ERR, "file magic err...magic:{}, magic_src:{}, magic_dst:{}", MAGIC_VEXA,
                      st.magic, dt.magic);
    }
    const bool is_double_zone = !src_vexa;
    log.info("-----is_double_zone:{}-----", is_double_zone ? 1 : 0);
    if (is_double_zone) return double_zone_patch(src_data, dst_data, task_id, run);

    PatchPlan plan;
    if (MakeDiffRes refused = check_normal_route_inputs(pair.src, pair.dst, pair.cut_error);
        refused.diff_code != ErrCode::OK)
        return refused;
    if (MakeDiffRes refused = read_trailers(plan, pair); refused.diff_code != ErrCode::OK) return refused;

    ImageBuild build = start_build(plan, task_id, run.report);
    MakeDiffRes result = build_body(file_index, plan, build, pair);
    if (result.diff_code != ErrCode::OK) return result;
    if (plan.zigbee) {
        result = wrap_zigbee(std::move(result), plan, dt, run);
        if (result.diff_code != ErrCode::OK) return result;
    }
    if (dt.ability & ABIL_MATTER) log.info("add matter head");
    return self_checked(std::move(result), plan);
}

}  // namespace diffzop
