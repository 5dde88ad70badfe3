// The flash budget of one image or zone and the choice of patch form.
#include "container/budget.hpp"

#include <string>

#include "base/log.hpp"
#include "container/container.hpp"
#include "format/image_pair_reader.hpp"

namespace diffzop {

namespace {

// Either bit opens the A/B route; the whole-image forms are built with both cleared.
constexpr std::uint32_t AB_BITS = ABIL_AB1 | ABIL_AB2;

// The mode, step and A/B mode a test image presets; all 0 without ABIL_TEST_MODE.
TestParam test_preset(std::uint32_t ability, const ImagePlan& plan) {
    return (ability & ABIL_TEST_MODE) ? split_test_param(plan.test_param) : TestParam{};
}

// A data length as the flash holds it: check bytes counted with
// ABIL_CRC_SIZE, then whole erase blocks.
std::int64_t flash_len(std::int64_t len, std::uint32_t ability, const DiffIgnore& ig, std::int64_t block_size) {
    if (ability & ABIL_CRC_SIZE) {
        // Data is filled up to whole groups before the check bytes are added. With groups of 32
        // and 2 check bytes each, 4000 bytes are 125 groups and become 4250, which takes two
        // 4096-byte blocks instead of one.
        len = round_up(len, ig.offest, "offest");
        len += floor_div(len, ig.offest, "offest") * ig.ignore_num;
    }
    return round_up(len, block_size, "block_size");
}

// Both divisors are checked before anything is built, so a bad trailer gets
// a result code rather than an exception from deep inside the build: OK, or
// the refusal.
MakeDiffRes check_geometry(std::uint32_t ability, const DiffIgnore& ig, std::int64_t block_size) {
    if (block_size == 0) {
        return refuse(ErrCode::INVAL_PARAM_ERR,
                      "block_size == {} err..., the budget needs a non-zero erase block size", block_size);
    }
    // offest is a divisor only with ABIL_CRC_SIZE, so a zero passes when the bit is clear.
    if ((ability & ABIL_CRC_SIZE) && ig.offest == 0) {
        return refuse(ErrCode::INVAL_PARAM_ERR, "offest == {} err..., ABIL_CRC_SIZE needs the check-byte group size",
                      ig.offest);
    }
    return {};
}

// A patch takes up whole erase blocks, so this length and not the byte count is held against the
// budget: 5000 bytes count as 8192 with 4096-byte blocks.
std::int64_t rounded(const Bytes& b, std::int64_t block_size) {
    return round_up(static_cast<std::int64_t>(b.size()), block_size, "block_size");
}

// The budget loop found no form that fits.
MakeDiffRes refuse_too_long(std::int64_t mode, std::int64_t step, std::int64_t buf_size, std::int64_t max_flash_dst,
                            std::int64_t max_patch) {
    // mode and step only fill the message; the result code is the same for each caller.
    return refuse(ErrCode::PATCH_LEN_OVER_ERR,
                  "create patch file fail...res:{}, mode:{}, step:{}, buf_size:{}, max_flash_dst:{}, max_patch:{}",
                  errcode_num(ErrCode::PATCH_LEN_OVER_ERR), mode, step, buf_size, max_flash_dst, max_patch);
}

// One call of the budget loop: the pair, its geometry and its budget.
struct Attempt {
    int file_index;
    // Both are views, so the caller's buffers must outlive the attempt.
    ByteView src_data;
    ByteView dst_data;
    std::int64_t max_flash_dst;
    std::int64_t buf_size;
    std::int64_t block_size;
    std::int64_t max_patch;
    std::int64_t step;

    // whole_image_patch runs only with step 0, where this equals max_patch; another step shows up
    // only in log lines.
    std::int64_t budget() const { return max_patch - step; }
};

void log_start(const Attempt& at, std::int64_t mode) {
    Logger& log = logFactory::get();
    const VerCode ver;
    log.info("ver:20220706, verName:{}, verNum:{}, verSuppMinDiffNum:{}", ver.verName, ver.verNum,
             ver.verSuppMinDiffNum);
    log.info("***start patch file...mode:{}, step:{}, buf_size:{}, max_flash_dst:{}, max_patch_step:{}", mode,
             at.step, at.buf_size, at.max_flash_dst, at.budget());
}

// The whole-image forms: the container without the A/B bits, else a diff file
// of exactly the budget. None fits: mode says what the loop tries next.
std::optional<Bytes> whole_image_patch(const Attempt& at, const ImagePlan& plan, ImageBuild& build,
                                       std::uint32_t A, std::int64_t& mode) {
    Logger& log = logFactory::get();
    log_start(at, mode);
    const bool ab_target = (A & AB_BITS) != 0;
    const std::int64_t budget = at.budget();
    // Without the A/B bits form_of picks a whole-image bin type and finish_container makes no tail
    // header.
    Bytes patch = diffzop_patch_make(at.file_index, at.src_data, at.dst_data, 0, 0, at.buf_size, at.block_size, plan,
                                     build, VerCode{}, A & ~AB_BITS);
    if (rounded(patch, at.block_size) <= budget) return patch;
    log.info("patch len:{}, max_patch:{}", patch.size(), at.max_patch);
    // A target with either check-byte bit gets no diff file attempt. The mode set in these
    // branches decides nothing further in the loop; it is reported if the image is refused.
    if (A & (ABIL_CRC_FLASH | ABIL_CRC_SIZE)) {
        mode = 2;
    } else if (!ab_target) {
        Bytes diff_file = diffzop_diff_make(at.src_data, at.dst_data);
        log.info(
            "len(patch_data) > max_patch_step, creat diff file...diffzop_diff_make_len:{}, "
            "diffzop_patch_make_len:{}, max_patch_step:{}",
            diff_file.size(), patch.size(), budget);
        // The diff file is compared by its byte count, while the container above is rounded up to
        // erase blocks first.
        const auto diff_len = static_cast<std::int64_t>(diff_file.size());
        if (diff_len == budget) return diff_file;
        mode = diff_len > budget ? 2 : 1;
    } else {
        mode = 1;
    }
    return std::nullopt;
}

// The A/B route, with the target ability given back its A/B bits, since the
// A/B forms and the windowed difference they run read it. Part B and the tail
// header follow part A.
MakeDiffRes ab_route(const Attempt& at, const ImagePlan& plan, ImageBuild& build, std::uint32_t A,
                     std::int64_t mode) {
    logFactory::get().info("AB patch create...dst_ability:{}", A);
    // Must come before the call: get_diffzop_patch has cleared the A/B bits in the build, and
    // get_diffzop_patch_AB takes its ability from there. The bits stay set afterwards.
    build.dst_ability = A;
    MakeDiffRes ab = get_diffzop_patch_AB(at.file_index, at.src_data, at.dst_data, at.max_flash_dst, at.buf_size,
                                          at.block_size, plan, build);
    // An answer without data becomes the length refusal here, whatever code it carried.
    if (!ab.str_io) {
        return refuse_too_long(mode, at.step, at.buf_size, at.max_flash_dst, at.max_patch);
    }
    Bytes out = std::move(*ab.str_io);
    // The fit was tested on part A's container alone; part B is added as it stands in the plan,
    // after that test.
    append(out, plan.dst_attach);
    // finish_container sets it during the A/B build, and only with ABIL_EXTEND_HEAD, so it can be
    // read only after that call.
    if (build.tail_header) append(out, *build.tail_header);
    return {ab.diff_code, std::move(out)};
}

}  // namespace

PatchBudget patch_budget(std::int64_t src_len, std::int64_t dst_len, std::int64_t max_flash, std::int64_t buf_size,
                         std::int64_t block_size, std::uint32_t ability, const DiffIgnore& ignore) {
    PatchBudget b;
    // The longer image counts, so a target smaller than its source still reserves the source's
    // room.
    b.max_data = flash_len(std::max(src_len, dst_len), ability, ignore, block_size);
    // With max_flash 1048576, max_data 524288 and 4096 for both buffer and block this leaves
    // 511936. Patches are rounded to blocks before the comparison, so the 64 bytes cost a whole
    // block: the largest that fits is 124 blocks, 507904 bytes.
    b.max_patch = max_flash - b.max_data - buf_size - 2 * block_size - 64;
    return b;
}

// Tries the whole-image forms first and turns to the A/B route only when none fits and the target
// has an A/B bit. A test preset can skip the first stage.
MakeDiffRes get_diffzop_patch(int file_index, ByteView src_data, ByteView dst_data, std::int64_t max_flash_dst,
                              std::int64_t buf_size, std::int64_t block_size, const ImagePlan& plan,
                              ImageBuild& build) {
    Logger& log = logFactory::get();
    // Kept as a copy because the build's own word changes below, while the budget and the A/B
    // route still need the full one.
    const std::uint32_t A = build.dst_ability;
    const DiffIgnore& ig = plan.ignore;
    // Has to run before patch_budget, whose divisions raise on a zero divisor.
    if (MakeDiffRes refused = check_geometry(A, ig, block_size); refused.diff_code != ErrCode::OK) return refused;

    const TestParam pre = test_preset(A, plan);
    std::int64_t mode = pre.mode;
    const std::int64_t step = pre.step;
    if (A & ABIL_TEST_MODE) {
        log.warning("test mode... mode:{}, step:{},ab_mode:{}", pre.mode, pre.step, pre.ab_mode);
    }
    // An A/B preset skips the whole-image attempt, so an A/B target goes straight to its route.
    if (pre.ab_mode != 0) mode = 2;

    const bool ab_target = (A & AB_BITS) != 0;
    const std::uint32_t A_no_ab = A & ~AB_BITS;
    // Left so unless the A/B route is taken: the next zone of the image starts from it.
    if (ab_target) build.dst_ability = A_no_ab;

    const PatchBudget pb = patch_budget(static_cast<std::int64_t>(src_data.size()),
                                        static_cast<std::int64_t>(dst_data.size()), max_flash_dst, buf_size,
                                        block_size, A, ig);
    const Attempt at{file_index, src_data, dst_data, max_flash_dst, buf_size, block_size, pb.max_patch, step};
    log.info(
        "max_patch:{}, max_data:{}, max_flash_dst:{}, max_patch_step:{}, buf_size:{}, block_size:{}, "
        "dst_ability:{}, dst_ability_no_ab:{}",
        pb.max_patch, pb.max_data, max_flash_dst, at.budget(), buf_size, block_size, A, A_no_ab);

    std::optional<Bytes> result;
    // With another mode nothing is built here: result stays empty, and a target without A/B bits
    // is refused as too long.
    if (mode == 0) {
        if (step != 0) {
            log_start(at, mode);
            return refuse(ErrCode::INVAL_PARAM_ERR, "mode == 0 and step == {} err...", step);
        }
        // mode is passed by reference and comes back as 1 or 2 when no form fits.
        result = whole_image_patch(at, plan, build, A, mode);
    }
    if (!result) {
        if (!ab_target) {
            return refuse_too_long(mode, step, buf_size, max_flash_dst, pb.max_patch);
        }
        return ab_route(at, plan, build, A, mode);
    }

    log.info(
        "create patch file succ...res:{}, mode:{}, step:{}, buf_size:{}, max_flash_dst:{}, patch len:{}, "
        "max_patch:{}",
        0, mode, step, buf_size, max_flash_dst, result->size(), pb.max_patch);
    return {ErrCode::OK, std::move(result)};
}

// Patches only part A, the first src_attr1 and dst_attr1 bytes. The container is built and
// measured as the first form, which is returned if it also fits beside the whole image; if it fits
// only beside part A, the second form is built. The ability is read from the build, so the A/B
// bits must be set there before the call.
MakeDiffRes get_diffzop_patch_AB(int file_index, ByteView src_data, ByteView dst_data, std::int64_t max_flash_dst,
                                 std::int64_t buf_size, std::int64_t block_size, const ImagePlan& plan,
                                 ImageBuild& build) {
    Logger& log = logFactory::get();
    const std::uint32_t src_attr1 = plan.src_attr1;
    const std::uint32_t dst_attr1 = plan.dst_attr1;
    const DiffIgnore& ig = plan.ignore;
    const std::uint32_t A = build.dst_ability;
    if (MakeDiffRes refused = check_geometry(A, ig, block_size); refused.diff_code != ErrCode::OK) return refused;

    // The clamp keeps the view inside the data: an attribute beyond the end makes the whole image
    // part A.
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
    // This is the max_patch the whole images would get, since only max_data differs between the
    // two budgets. With max_patch 700000, part A at 262144 and the whole at 524288 it is 437856.
    const std::int64_t whole_budget = max_patch + max_data - max_len_all;

    const TestParam pre = test_preset(A, plan);
    const std::int64_t mode = pre.mode;
    const std::int64_t ab_mode = pre.ab_mode;
    if (A & ABIL_TEST_MODE) log.warning("test mode... mode:{}, step:{},ab_mode:{}", mode, 0, ab_mode);
    // Reads the plan's own preset, so the mode 2 that get_diffzop_patch sets for an A/B preset
    // does not lead to this refusal.
    if (mode != 0) {
        return refuse(ErrCode::INVAL_PARAM_ERR,
                      "create patch_AB file fail...res:{}, mode:{}, step:{}, buf_size:{}, max_flash_dst:{}, "
                      "max_patch:{}",
                      errcode_num(ErrCode::INVAL_PARAM_ERR), mode, 0, buf_size, max_flash_dst, max_patch);
    }

    const VerCode ver;
    // form_of lets ABIL_AB2 win when both bits are set, so it must be cleared to get the first
    // form.
    const std::uint32_t ability_1 = (A & ~ABIL_AB2) | ABIL_AB1;
    log.info("AB dst_ability:{}, dst_ability_1:{}", A, ability_1);
    Bytes first =
        diffzop_patch_make(file_index, src_a, dst_a, 0, 0, buf_size, block_size, plan, build, ver, ability_1);
    const std::int64_t len = rounded(first, block_size);
    if (len <= max_patch) {
        // Strictly below: a patch that exactly fills whole_budget goes on to the second form. A
        // preset ab_mode of 2 passes over the first form even when it fits.
        if (len < whole_budget && ab_mode != 2) return {ErrCode::OK, std::move(first)};
        // The second form is not measured again. The two ability words differ only in the bin type
        // they put in the fixed-size header, so the first form's length stands for both.
        if ((A & ABIL_AB2) && len < max_patch) {
            // Built again, write units, progress and log lines included, so the
            // task service sees the second form's build like any other.
            const std::uint32_t ability_2 = A & ~ABIL_AB1;
            return {ErrCode::OK, diffzop_patch_make(file_index, src_a, dst_a, 0, 0, buf_size, block_size, plan,
                                                    build, ver, ability_2)};
        }
    }
    const std::int64_t fail_mode = (A & (ABIL_CRC_FLASH | ABIL_CRC_SIZE)) ? 2 : 1;
    return refuse_too_long(fail_mode, 0, buf_size, max_flash_dst, max_patch);
}

}  // namespace diffzop
