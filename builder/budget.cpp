// The flash budget of one image or zone and the choice of patch form.
#include "builder/budget.hpp"

#include <string>

#include "base/log.hpp"
#include "builder/container.hpp"
#include "builder/trailer.hpp"
#include "driver/globalvar.hpp"
#include "driver/run_keys.hpp"

namespace diffzop {

namespace {

// Either bit lets an image that fails as a whole fall back to the A/B forms.
constexpr std::uint32_t AB_BITS = ABIL_AB1 | ABIL_AB2;

// Stays all zero outside test mode, which means the normal choice by size.
struct Preset {
    std::int64_t ab_mode = 0;
    std::int64_t mode = 0;
    std::int64_t step = 0;
};

Preset test_preset(std::uint32_t ability) {
    Preset p;
    if (ability & ABIL_TEST_MODE) {
        // One byte per field from the top down, with the lowest byte unread: 0x02010300 gives
        // ab_mode 2, mode 1 and step 3.
        const auto w = static_cast<std::uint32_t>(globalvar::get_int(run_key::dst_diff_test_param));
        p.ab_mode = (w >> 24) & 0xFF;
        p.mode = (w >> 16) & 0xFF;
        p.step = (w >> 8) & 0xFF;
    }
    return p;
}

// A data length as the flash holds it: check bytes counted with
// ABIL_CRC_SIZE, then whole erase blocks.
std::int64_t flash_len(std::int64_t len, std::uint32_t ability, const DiffIgnore& ig, std::int64_t block_size) {
    // Rounding to whole groups first makes a partial last group count its check bytes too. With
    // offest 32, ignore_num 2 and 4096-byte blocks, a length of 4090 becomes 4096, gains 128 * 2 =
    // 256 to reach 4352, and ends as 8192.
    if (ability & ABIL_CRC_SIZE) {
        len = round_up(len, ig.offest, "offest");
        len += floor_div(len, ig.offest, "offest") * ig.ignore_num;
    }
    return round_up(len, block_size, "block_size");
}

// Both divisors are checked before anything is built, so a bad trailer gets
// a result code rather than an exception from deep inside the build.
bool geometry_ok(std::uint32_t ability, const DiffIgnore& ig, std::int64_t block_size) {
    if (block_size == 0) {
        logFactory::get().error("block_size == {} err..., the budget needs a non-zero erase block size", block_size);
        return false;
    }
    // offest is tested only with ABIL_CRC_SIZE because flash_len divides by it only then; an image
    // without that bit may carry zero.
    if ((ability & ABIL_CRC_SIZE) && ig.offest == 0) {
        logFactory::get().error("offest == {} err..., ABIL_CRC_SIZE needs the check-byte group size", ig.offest);
        return false;
    }
    return true;
}

// A patch occupies whole erase blocks, so sizes are compared in that form: with 4096-byte blocks,
// 4097 bytes count as 8192.
std::int64_t rounded(const Bytes& b, std::int64_t block_size) {
    return round_up(static_cast<std::int64_t>(b.size()), block_size, "block_size");
}

void log_fail(ErrCode code, std::int64_t mode, std::int64_t step, std::int64_t buf_size, std::int64_t max_flash_dst,
              std::int64_t max_patch) {
    logFactory::get().error(
        "create patch file fail...res:{}, mode:{}, step:{}, buf_size:{}, max_flash_dst:{}, max_patch:{}",
        errcode_num(code), mode, step, buf_size, max_flash_dst, max_patch);
}

}  // namespace

// The longer image sets the data area, and the patch gets what remains after the buffer, two
// blocks and 64 bytes. With max_flash 1048576, data 524288, and buffer and block both 4096, that
// leaves 511936. The result can be negative, and then no patch fits. The divisors must have passed
// geometry_ok.
PatchBudget patch_budget(std::int64_t src_len, std::int64_t dst_len, std::int64_t max_flash, std::int64_t buf_size,
                         std::int64_t block_size, std::uint32_t ability, const DiffIgnore& ignore) {
    PatchBudget b;
    b.max_data = flash_len(std::max(src_len, dst_len), ability, ignore, block_size);
    b.max_patch = max_flash - b.max_data - buf_size - 2 * block_size - 64;
    return b;
}

// Builds the whole-image container first when mode is 0 and hands over to get_diffzop_patch_AB
// when that gives no result and the target has an A/B bit. Besides its arguments it depends on the
// run keys dst_ability, diff_ignore and, in test mode, dst_diff_test_param, which do_bsdiffzop
// stores before the call.
PatchResult get_diffzop_patch(int file_index, ByteView src_data, ByteView dst_data, std::int64_t max_flash_dst,
                              std::int64_t buf_size, std::int64_t block_size, DiffProgress& diff_progress) {
    Logger& log = logFactory::get();
    const auto A = static_cast<std::uint32_t>(globalvar::get_int(run_key::dst_ability));
    const DiffIgnore ig = globalvar::get_ignore(run_key::diff_ignore);
    if (!geometry_ok(A, ig, block_size)) return {ErrCode::INVAL_PARAM_ERR, std::nullopt};

    Preset pre = test_preset(A);
    std::int64_t mode = pre.mode;
    const std::int64_t step = pre.step;
    if (A & ABIL_TEST_MODE) {
        log.warning("test mode... mode:{}, step:{},ab_mode:{}", pre.mode, pre.step, pre.ab_mode);
    }
    // A forced A/B form must not be preempted by a whole-image patch that happens to fit, so any
    // non-zero mode skips that build.
    if (pre.ab_mode != 0) mode = 2;

    const bool ab_target = (A & AB_BITS) != 0;
    const std::uint32_t A_no_ab = A & ~AB_BITS;
    // The whole-image build sees the ability without A/B bits both as its argument and in the run
    // key. The full word is kept in A and goes back into the key before the A/B build.
    if (ab_target) globalvar::set_value(run_key::dst_ability, std::int64_t{A_no_ab});

    const PatchBudget pb = patch_budget(static_cast<std::int64_t>(src_data.size()),
                                        static_cast<std::int64_t>(dst_data.size()), max_flash_dst, buf_size,
                                        block_size, A, ig);
    const std::int64_t max_data = pb.max_data;
    const std::int64_t max_patch = pb.max_patch;
    // step can shrink the budget by at most 255 bytes, but a whole-image build demands step 0, so
    // there the budget equals max_patch.
    const std::int64_t budget = max_patch - step;
    log.info(
        "max_patch:{}, max_data:{}, max_flash_dst:{}, max_patch_step:{}, buf_size:{}, block_size:{}, "
        "dst_ability:{}, dst_ability_no_ab:{}",
        max_patch, max_data, max_flash_dst, budget, buf_size, block_size, A, A_no_ab);

    std::optional<Bytes> result;
    if (mode == 0) {
        const VerCode ver;
        log.info("ver:20220706, verName:{}, verNum:{}, verSuppMinDiffNum:{}", ver.verName, ver.verNum,
                 ver.verSuppMinDiffNum);
        log.info("***start patch file...mode:{}, step:{}, buf_size:{}, max_flash_dst:{}, max_patch_step:{}", mode,
                 step, buf_size, max_flash_dst, budget);
        // Can happen only in test mode, since the preset is zero otherwise.
        if (step != 0) {
            log.error("mode == 0 and step == {} err...", step);
            return {ErrCode::INVAL_PARAM_ERR, std::nullopt};
        }
        Bytes patch = diffzop_patch_make(file_index, src_data, dst_data, 0, 0, buf_size, block_size, diff_progress,
                                         ver, A_no_ab);
        if (rounded(patch, block_size) <= budget) {
            result = std::move(patch);
        } else {
            log.info("patch len:{}, max_patch:{}", patch.size(), max_patch);
            if (A & (ABIL_CRC_FLASH | ABIL_CRC_SIZE)) {
                // Once the whole-image patch is too long, mode no longer steers anything; it only
                // tells the failure log which way the attempt went.
                mode = 2;
            } else if (!ab_target) {
                Bytes diff_file = diffzop_diff_make(src_data, dst_data);
                log.info(
                    "len(patch_data) > max_patch_step, creat diff file...diffzop_diff_make_len:{}, "
                    "diffzop_patch_make_len:{}, max_patch_step:{}",
                    diff_file.size(), patch.size(), budget);
                const auto diff_len = static_cast<std::int64_t>(diff_file.size());
                if (diff_len == budget) {
                    result = std::move(diff_file);
                } else {
                    mode = diff_len > budget ? 2 : 1;
                }
            } else {
                mode = 1;
            }
        }
    }

    // Reached either because a preset skipped the whole-image build or because its output did not
    // fit.
    if (!result) {
        if (!ab_target) {
            log_fail(ErrCode::PATCH_LEN_OVER_ERR, mode, step, buf_size, max_flash_dst, max_patch);
            return {ErrCode::PATCH_LEN_OVER_ERR, std::nullopt};
        }
        log.info("AB patch create...dst_ability:{}", A);
        // get_diffzop_patch_AB reads its ability from this key rather than from an argument, and
        // without the A/B bits it could not offer the second form.
        globalvar::set_value(run_key::dst_ability, std::int64_t{A});
        PatchResult ab = get_diffzop_patch_AB(file_index, src_data, dst_data, max_flash_dst, buf_size, block_size,
                                              diff_progress);
        // Whatever code the A/B build failed with, the caller receives PATCH_LEN_OVER_ERR; the
        // more exact reason is in the log.
        if (!ab.patch) {
            log_fail(ErrCode::PATCH_LEN_OVER_ERR, mode, step, buf_size, max_flash_dst, max_patch);
            return {ErrCode::PATCH_LEN_OVER_ERR, std::nullopt};
        }
        // Nothing writes the attach data during a build, so reading it only
        // here spares a copy of part B on every other path.
        Bytes out = std::move(*ab.patch);
        // The A/B patch covers part A only, so the target's bytes from attr1 on follow it
        // unchanged, and the tail header, if the run has stored one, comes last.
        append(out, globalvar::get_bytes(run_key::dst_attach_data));
        if (globalvar::has(run_key::patch_tail_header)) append(out, globalvar::get_bytes(run_key::patch_tail_header));
        return {ab.code, std::move(out)};
    }

    log.info(
        "create patch file succ...res:{}, mode:{}, step:{}, buf_size:{}, max_flash_dst:{}, patch len:{}, "
        "max_patch:{}",
        0, mode, step, buf_size, max_flash_dst, result->size(), max_patch);
    return {ErrCode::OK, std::move(result)};
}

// Diffs only part A, the first attr1 bytes of each image, and picks between two container forms by
// the size of the first. Part B is appended by get_diffzop_patch, not here.
PatchResult get_diffzop_patch_AB(int file_index, ByteView src_data, ByteView dst_data, std::int64_t max_flash_dst,
                                 std::int64_t buf_size, std::int64_t block_size, DiffProgress& diff_progress) {
    Logger& log = logFactory::get();
    const auto src_attr1 = static_cast<std::uint32_t>(globalvar::get_int(run_key::src_ability_attr1));
    const auto dst_attr1 = static_cast<std::uint32_t>(globalvar::get_int(run_key::dst_ability_attr1));
    const DiffIgnore ig = globalvar::get_ignore(run_key::diff_ignore);
    const auto A = static_cast<std::uint32_t>(globalvar::get_int(run_key::dst_ability));
    if (!geometry_ok(A, ig, block_size)) return {ErrCode::INVAL_PARAM_ERR, std::nullopt};

    // attr1 comes from the trailer and may exceed the image; first() requires a count within the
    // view, so the cut is clamped and part A is then the whole image.
    const ByteView src_a = src_data.first(std::min<std::size_t>(src_attr1, src_data.size()));
    const ByteView dst_a = dst_data.first(std::min<std::size_t>(dst_attr1, dst_data.size()));
    const std::int64_t max_len_all = patch_budget(static_cast<std::int64_t>(src_data.size()),
                                                  static_cast<std::int64_t>(dst_data.size()), max_flash_dst,
                                                  buf_size, block_size, A, ig)
                                         .max_data;
    const PatchBudget pb = patch_budget(static_cast<std::int64_t>(src_a.size()),
                                        static_cast<std::int64_t>(dst_a.size()), max_flash_dst, buf_size,
                                        block_size, A, ig);
    const std::int64_t max_data = pb.max_data;
    const std::int64_t max_patch = pb.max_patch;
    // Works out to the budget the whole images would leave, never above max_patch because part A
    // is no longer than its image. With max_patch 500000, max_data 200704 and max_len_all 401408
    // it is 299296.
    const std::int64_t whole_budget = max_patch + max_data - max_len_all;

    const Preset pre = test_preset(A);
    const std::int64_t mode = pre.mode;
    const std::int64_t ab_mode = pre.ab_mode;
    if (A & ABIL_TEST_MODE) log.warning("test mode... mode:{}, step:{},ab_mode:{}", mode, 0, ab_mode);
    // The preset is read afresh here, so the mode 2 that get_diffzop_patch derives from ab_mode
    // does not arrive; only a mode set in the test word itself is refused.
    if (mode != 0) {
        log.error(
            "create patch_AB file fail...res:{}, mode:{}, step:{}, buf_size:{}, max_flash_dst:{}, max_patch:{}",
            errcode_num(ErrCode::INVAL_PARAM_ERR), mode, 0, buf_size, max_flash_dst, max_patch);
        return {ErrCode::INVAL_PARAM_ERR, std::nullopt};
    }

    const VerCode ver;
    // Each form is built with exactly one A/B bit set, even when the target carries both.
    const std::uint32_t ability_1 = (A & ~ABIL_AB2) | ABIL_AB1;
    log.info("AB dst_ability:{}, dst_ability_1:{}", A, ability_1);
    Bytes first = diffzop_patch_make(file_index, src_a, dst_a, 0, 0, buf_size, block_size, diff_progress, ver,
                                     ability_1);
    const std::int64_t len = rounded(first, block_size);
    if (len <= max_patch) {
        // With budgets of 500000 and 299296, a first form of 262144 bytes is returned as it is,
        // while one of 401408 moves on to the second form if ABIL_AB2 is set. An ab_mode of 2
        // skips the first form even when it fits; other values leave the choice to size.
        if (len < whole_budget && ab_mode != 2) return {ErrCode::OK, std::move(first)};
        if ((A & ABIL_AB2) && len < max_patch) {
            // Built again, write units, progress and log lines included, so the
            // task service sees the second form's build like any other.
            const std::uint32_t ability_2 = A & ~ABIL_AB1;
            return {ErrCode::OK, diffzop_patch_make(file_index, src_a, dst_a, 0, 0, buf_size, block_size,
                                                    diff_progress, ver, ability_2)};
        }
    }
    // Only for the log line, following the same rule as get_diffzop_patch: 2 for images with check
    // bytes, 1 for the rest.
    const std::int64_t fail_mode = (A & (ABIL_CRC_FLASH | ABIL_CRC_SIZE)) ? 2 : 1;
    log_fail(ErrCode::PATCH_LEN_OVER_ERR, fail_mode, 0, buf_size, max_flash_dst, max_patch);
    return {ErrCode::PATCH_LEN_OVER_ERR, std::nullopt};
}

}  // namespace diffzop
