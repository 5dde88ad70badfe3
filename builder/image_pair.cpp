/*
 * Turns a pair of firmware files into one patch, from locating the trailers to the final self
 * check. do_bsdiffzop drives it: the vendor chip formats are tried first, then the double-zone
 * build, then the normal route, which makes either one patch or one per zone. The normal route
 * passes trailer values to the budget code through run keys, so these must be stored before any
 * build starts. Failures come back mostly as result codes, though some malformed input still
 * throws FormatError.
 */
#include "builder/image_pair.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>
#include <utility>

#include "base/errors.hpp"
#include "base/log.hpp"
#include "builder/budget.hpp"
#include "builder/container.hpp"
#include "builder/trailer.hpp"
#include "dev_proc/cn_patch/cn_patch.hpp"
#include "dev_proc/nbiot/nbiot.hpp"
#include "dev_proc/zigbee/zigbee_ota.hpp"
#include "driver/globalvar.hpp"
#include "driver/run_keys.hpp"
#include "engine/units.hpp"

namespace diffzop {

namespace {

namespace gv = globalvar;

// The multi-zone build; on success result holds the output head followed by
// every zone's patch.
void build_zones(MakeDiffRes& result, int file_index, ByteView src_body, ByteView dst_body,
                 const ImageTrailer& src_t, std::int64_t max_flash_dst, DiffProgress& progress) {
    // Every zone is built on its own against the full max_flash_dst, and the first failure ends
    // the loop. str_io is filled only after the last zone, so a failed build never leaves a
    // partial patch in the result.
    auto& log = logFactory::get();
    const std::int64_t part_num = src_t.part_num;
    const std::int64_t buf_size = src_t.buf_size;
    const std::int64_t block_size = src_t.block_size;

    ZoneTable table = read_zone_table(src_body, dst_body, block_size);
    // The test has to come before the loop, because the target's zone count bounds the index into
    // both the source and the target table.
    if (!table.counts_usable()) {
        log.error("do multi zone patch err...zone_num_src:{}, zone_num_dst:{}, part_num:{}", table.zone_num_src,
                  table.zone_num_dst, part_num);
        result.diff_code = ErrCode::ZONE_NUM_ERR;
        return;
    }
    const std::uint32_t zone_num = table.zone_num_dst;
    const std::int64_t head_len = table.head_len;
    const auto& src_zones = table.src;
    const auto& dst_zones = table.dst;

    progress.all_part_num = zone_num;
    // A copy of the target's own head, in which the loop overwrites one size field per zone.
    Bytes head(dst_body.begin(), dst_body.begin() + head_len);
    Bytes patches;
    // entry is the offset of the current zone's size field in the head and advances together with
    // k: zone 2 writes at ZONE_ENTRY_FIRST + 2 * ZONE_ENTRY_LEN.
    std::int64_t entry = ZONE_ENTRY_FIRST;
    for (std::uint32_t k = 0; k < zone_num; ++k, entry += ZONE_ENTRY_LEN) {
        const ZoneSpan& s = src_zones[k];
        const ZoneSpan& d = dst_zones[k];
        log.info(
            "zone_num:{}, index:{}, src_start_pos:{}, dst_start_pos:{}, src_image_pos:{}, dst_image_pos:{}, "
            "src_image_size:{}, dst_image_size:{}, ota_zone_len:{}",
            zone_num, k, s.start, d.start, entry, entry, s.size, d.size, ZONE_ENTRY_LEN);
        // Progress counts from one, so the first of three zones reports part 1 of 3.
        progress.part_num = k + 1;
        auto [code, patch] = get_diffzop_patch(file_index, src_body.subspan(s.start, s.size),
                                               dst_body.subspan(d.start, d.size), max_flash_dst, buf_size,
                                               block_size, progress);
        result.diff_code = code;
        if (code != ErrCode::OK || !patch) {
            // A success code without bytes is turned into an error, or the caller would take the
            // zone for built.
            if (code == ErrCode::OK) result.diff_code = ErrCode::MAKE_PATCH_ERR;
            log.error(
                "get_diffzop_patch err, zone_num:{}, index:{}, src_start_pos:{}, dst_start_pos:{}, "
                "src_image_pos:{}, dst_image_pos:{}, src_image_size:{}, dst_image_size:{}",
                zone_num, k, s.start, d.start, entry, entry, s.size, d.size);
            return;
        }
        // Checked before the narrowing cast below, which would otherwise store the size modulo
        // 2^32 without notice.
        if (patch->size() > 0xFFFFFFFFu) {
            throw FormatError("zone " + std::to_string(k) + " patch of " + std::to_string(patch->size()) +
                              " bytes does not fit its 32-bit size field");
        }
        // The zone's original size gives way to the length of its patch. Patches are joined in
        // zone order without padding, so these lengths are what separates them.
        store_le32(head, static_cast<std::size_t>(entry), static_cast<std::uint32_t>(patch->size()));
        patches.insert(patches.end(), patch->begin(), patch->end());
    }
    head.insert(head.end(), patches.begin(), patches.end());
    result.str_io = std::move(head);
}

// Builds a side by position alone when the normal reader refused the pair. The file must hold at
// least TRAILER_SIZE + tail_len bytes, or trailer_pos turns negative and the cut of the body is
// invalid. The views point into file, so its bytes must outlive the side.
ImageSide uncut_side(ByteView file, std::uint32_t tail_len) {
    ImageSide side;
    side.tail_len = tail_len;
    side.trailer_pos = static_cast<std::int64_t>(file.size()) - static_cast<std::int64_t>(TRAILER_SIZE) - tail_len;
    side.trailer = read_trailer(file, side.trailer_pos);
    side.extend_data = file;
    side.body = file.first(static_cast<std::size_t>(side.trailer_pos));
    // An attr1 beyond the body gives an empty attach part instead of an invalid cut.
    side.attach_data = side.body.subspan(std::min<std::size_t>(side.trailer.attr1, side.body.size()));
    return side;
}
}  // namespace

// Does not give up when the reader rejects the pair: it returns roughly cut sides with the error
// text, so the vendor and double-zone routes can still be tried. The normal route looks at
// cut_error later and decides whether it can go on.
LocatedPair locate_pair(ByteView src_data, ByteView dst_data) {
    try {
        auto [s, d] = read_image_pair(src_data, dst_data);
        return {s, d, std::nullopt};
    } catch (const FormatError& e) {
        // Without room for a trailer there is nothing to cut, so the error goes on to the caller.
        // The test also keeps the unsigned subtractions below from wrapping.
        if (src_data.size() < TRAILER_SIZE || dst_data.size() < TRAILER_SIZE) throw;
        // The tail rule of the reader, which has logged the lengths already.
        std::uint32_t ts = load_be32(src_data, src_data.size() - 4);
        std::uint32_t td = load_be32(dst_data, dst_data.size() - 4);
        // One implausible tail length resets both to zero, so the two files are always cut by the
        // same rule.
        if (ts > src_data.size() - TRAILER_SIZE || td > dst_data.size() - TRAILER_SIZE) ts = td = 0;
        return {uncut_side(src_data, ts), uncut_side(dst_data, td), std::string(e.what())};
    }
}

// MAGIC_ERR is the answer for a pair of neither vendor format and tells do_bsdiffzop to carry on
// with its own routes. Once a format is recognised the search ends, even if its tool then fails.
MakeDiffRes get_platform_type(ByteView src_data, ByteView dst_data, std::uint32_t magic_src,
                              std::uint32_t magic_dst) {
    auto& log = logFactory::get();
    MakeDiffRes res;
    res.diff_code = ErrCode::MAGIC_ERR;
    log.info("-----magic_dst:{}-----", magic_dst);
    // Zero means a match here, unlike the boolean test for the next format.
    if (find_cn_bin(src_data, dst_data) == 0) {
        log.info("cn magic...");
        log.info("-----src_data len:{} dst_data len:{}-----", src_data.size(), dst_data.size());
        auto patch = make_cn_patch(src_data, dst_data, magic_src, magic_dst);
        if (!patch) {
            log.error("get cn patch err");
            return {ErrCode::OTHER_PATCH_ERR, std::nullopt};
        }
        return {ErrCode::OK, std::move(*patch)};
    }
    if (check_is_nbiot(src_data, dst_data)) {
        log.info("nb magic ...");
        auto patch = make_nb_patch(src_data, dst_data);
        if (!patch) {
            log.error("get nb patch err");
            return {ErrCode::OTHER_PATCH_ERR, std::nullopt};
        }
        return {ErrCode::OK, std::move(*patch)};
    }
    return res;
}

// Settings come from both trailers: the flash size and the ability that steers the build from the
// target, the buffer, block and part numbers from the source. Views into the two files are used up
// to the self check, so the caller must keep both alive throughout.
MakeDiffRes do_bsdiffzop(int file_index, ByteView src_data, ByteView dst_data, std::int64_t task_id) {
    auto& log = logFactory::get();
    MakeDiffRes result;
    DiffProgress progress;
    progress.task_id = task_id;
    if (!image_pair_usable(src_data, dst_data)) {
        result.diff_code = ErrCode::INVAL_PARAM_ERR;
        return result;
    }

    LocatedPair pair = locate_pair(src_data, dst_data);
    const ImageSide& src = pair.src;
    const ImageSide& dst = pair.dst;
    gv::set_value(run_key::len_src, src.trailer_pos);
    gv::set_value(run_key::len_dst, dst.trailer_pos);

    MakeDiffRes chip = get_platform_type(src_data, dst_data, src.trailer.magic, dst.trailer.magic);
    // Any code but MAGIC_ERR is final, so a recognised vendor image whose tool failed is not
    // retried on the normal route.
    if (chip.diff_code != ErrCode::MAGIC_ERR) {
        if (chip.diff_code == ErrCode::OK) log.info("patch of the vendor tool passes unchecked");
        return chip;
    }

    const ImageTrailer& st = src.trailer;
    const ImageTrailer& dt = dst.trailer;
    const bool src_vexa = st.magic == MAGIC_VEXA;
    const bool dst_vexa = dt.magic == MAGIC_VEXA;
    // Either both images carry MAGIC_VEXA or neither does; a mixed pair has no common route.
    if (src_vexa != dst_vexa) {
        log.error("file magic err...magic:{}, magic_src:{}, magic_dst:{}", MAGIC_VEXA, st.magic, dt.magic);
        result.diff_code = ErrCode::MAGIC_ERR;
        return result;
    }
    const bool is_double_zone = !src_vexa;
    log.info("-----is_double_zone:{}-----", is_double_zone ? 1 : 0);
    if (is_double_zone) {
        // This build receives the complete files, not the bodies cut by locate_pair.
        result.str_io = diffzop_patch_make_double(src_data, dst_data, progress);
        return self_checked(std::move(result), src_data, dst_data, pair);
    }

    if (!normal_route_inputs_usable(src, dst, pair.cut_error)) {
        result.diff_code = ErrCode::INVAL_PARAM_ERR;
        return result;
    }

    // Only a warning: the target's value is the one used from here on.
    if (st.max_flash != dt.max_flash) {
        log.warning("file max_flash_src != max_flash_dst err...res:{}, max_flash_src:{}, max_flash_dst:{}",
                    errcode_num(ErrCode::MAX_FLASH_ERR), st.max_flash, dt.max_flash);
    }
    const std::int64_t max_flash_dst = dt.max_flash;
    const std::int64_t buf_size = st.buf_size;
    const std::int64_t part_num = st.part_num;
    const std::int64_t block_size = st.block_size;

    if (st.ability != dt.ability) {
        log.warning("src_ability != dst_ability err...res:{}, src_ability:{}, dst_ability:{}",
                    errcode_num(ErrCode::INVAL_PARAM_ERR), st.ability, dt.ability);
    }
    // A tail header belongs to the image it was built for: one left by an
    // earlier image of the run (the archive route builds many) would carry
    // another part B's CRC-32 into an A/B patch that has no extend header.
    gv::erase(run_key::patch_tail_header);
    gv::set_value(run_key::src_ability, std::int64_t{st.ability});
    gv::set_value(run_key::dst_ability, std::int64_t{dt.ability});

    std::uint32_t test_param = 0;
    if (dt.ability & ABIL_TEST_MODE) {
        log.warning("test mode... src_diff_test_param:{}, dst_diff_test_param:{}", st.up_bin_crc, dt.up_bin_crc);
        test_param = dt.up_bin_crc;
    }
    // Stored even when it is zero, so that a test word from an earlier image of the run cannot
    // linger.
    gv::set_value(run_key::dst_diff_test_param, std::int64_t{test_param});

    // The A/B build cuts part A of each image at these lengths.
    gv::set_value(run_key::src_ability_attr1, std::int64_t{st.attr1});
    gv::set_value(run_key::dst_ability_attr1, std::int64_t{dt.attr1});
    gv::set_value(run_key::dst_ability_attr3, std::int64_t{dt.attr3});
    log.info("dst_ability:{},dst_ability_attr0:{}, dst_ability_attr1:{}, dst_ability_attr2:{}, dst_ability_attr3:{}",
             dt.ability, dt.attr0, dt.attr1, dt.attr2, dt.attr3);

    ByteView src_body = src.body;
    ByteView dst_body = dst.body;
    // Stored as an owned copy; get_diffzop_patch appends it behind an A/B patch.
    gv::set_value(run_key::dst_attach_data, Bytes(dst.attach_data.begin(), dst.attach_data.end()));

    // A mismatch is fatal here, unlike the flash size and the ability, because a single ignore
    // rule, taken from the source, is applied to both images.
    if (st.attr2 != dt.attr2) {
        log.error("src_ability_attr2 != dst_ability err...res:{}, src_ability_attr2:{}, dst_ability_attr2:{}",
                  errcode_num(ErrCode::INVAL_PARAM_ERR), st.attr2, dt.attr2);
        result.diff_code = ErrCode::INVAL_PARAM_ERR;
        return result;
    }
    gv::set_value(run_key::diff_ignore, diff_ignore_from_attr2(st.attr2));
    log.info("src_ability_attr2:{}, dst_attach_data_len:{}", st.attr2, dst.attach_data.size());
    log.info("len_src:{}, len_dst:{}, max_flash_dst:{}, buf_size:{}, part_num:{}, block_size:{}", src_body.size(),
             dst_body.size(), max_flash_dst, buf_size, part_num, block_size);

    // The trailers' geometry is judged where a build divides or cuts by it.
    try {
        if (part_num == 0) {
            auto [code, patch] =
                get_diffzop_patch(file_index, src_body, dst_body, max_flash_dst, buf_size, block_size, progress);
            result.diff_code = code;
            if (code != ErrCode::OK || !patch) {
                // A success without bytes would write an empty patch as if it were one.
                if (code == ErrCode::OK) result.diff_code = ErrCode::MAKE_PATCH_ERR;
                log.error("get_diffzop_patch err...max_flash_dst:{}, buf_size:{}, block_size:{}", max_flash_dst,
                          buf_size, block_size);
                return result;
            }
            result.str_io = std::move(*patch);
        } else {
            build_zones(result, file_index, src_body, dst_body, st, max_flash_dst, progress);
            // Hands back the code alone, with no bytes.
            if (result.diff_code != ErrCode::OK) return MakeDiffRes{result.diff_code, std::nullopt};
        }
    } catch (const engine::UnitGeometryError& e) {
        // Both geometry errors mean that the trailers hold unusable sizes, so they become a
        // parameter error. The FormatError for an oversized zone patch is not turned into a code
        // here.
        refuse_build_geometry(st, dt, e);
        return {ErrCode::INVAL_PARAM_ERR, std::nullopt};
    } catch (const BitmapGeometryError& e) {
        refuse_build_geometry(st, dt, e);
        return {ErrCode::INVAL_PARAM_ERR, std::nullopt};
    }

    if (dt.ability & ABIL_ZIGBEE) {
        log.info("zigbee magic ...");
        // attr0 packs two 16-bit numbers: 0x12345678 gives manu_code 0x1234 and image_type 0x5678.
        auto manu_code = static_cast<std::uint16_t>(dt.attr0 >> 16);
        auto image_type = static_cast<std::uint16_t>(dt.attr0 & 0xFFFF);
        std::string src_file_name = gv::get_text(run_key::src_file_name);
        std::string dst_file_name = gv::get_text(run_key::dst_file_name);
        std::string src_ver = gv::get_text(run_key::src_ver);
        std::string dst_ver = gv::get_text(run_key::dst_ver);
        log.info(
            "dst_ability_attr0:{}, manu_code:{}, image_type:{}, src_file_name:{}, dst_file_name:{}, src_ver:{}, "
            "dst_ver:{}",
            dt.attr0, manu_code, image_type, src_file_name, dst_file_name, src_ver, dst_ver);
        // Every path that gets this far has filled str_io, so the dereference holds. Of the names
        // and versions read above, only the target's go into the conversion; the source's are just
        // logged.
        auto ota = Patch_convert(*result.str_io, manu_code, image_type, dst_ver, dst_file_name, src.extend_data,
                                 dst.extend_data);
        if (!ota) {
            log.error("add zigbee head err");
            return {ErrCode::ZIGBEE_HEAD_ERR, std::nullopt};
        }
        result.str_io = std::move(*ota);
    }
    if (dt.ability & ABIL_MATTER) log.info("add matter head");
    // The check runs last, on the bytes as they will be delivered, with any Zigbee wrapping
    // already in place, and gets the original files along with the located pair.
    return self_checked(std::move(result), src_data, dst_data, pair);
}

}  // namespace diffzop
