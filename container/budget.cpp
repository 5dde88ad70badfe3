// The flash budget of one image or zone and the choice of patch form.
#include "container/budget.hpp"

#include <string>

#include "base/log.hpp"
#include "container/container.hpp"
#include "format/image_pair_reader.hpp"
#include "format/patch_header.hpp"

namespace diffzop {

namespace {

// Either bit opens the A/B route; the whole-image forms are built with both cleared.
constexpr std::uint32_t AB_BITS = ABIL_AB1 | ABIL_AB2;

// The mode, step and A/B mode a test image presets; all 0 without ABIL_TEST_MODE.
TestParam test_preset(std::uint32_t ability, const PatchPlan& plan) {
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

PatchBudget budget_of(const PatchPlan& plan, const ZonePair& zone, std::uint32_t ability) {
    return patch_budget(static_cast<std::int64_t>(zone.src.size()), static_cast<std::int64_t>(zone.dst.size()),
                        plan.max_flash_dst, plan.buf_size, plan.block_size, ability, plan.ignore);
}

// The budget loop found no form that fits.
MakeDiffRes refuse_too_long(const PatchPlan& plan, std::int64_t mode, std::int64_t step, std::int64_t max_patch) {
    return refuse(ErrCode::PATCH_LEN_OVER_ERR,
                  "create patch file fail...res:{}, mode:{}, step:{}, buf_size:{}, max_flash_dst:{}, max_patch:{}",
                  errcode_num(ErrCode::PATCH_LEN_OVER_ERR), mode, step, plan.buf_size, plan.max_flash_dst,
                  max_patch);
}

// One call of the budget loop: the plan, the zone and its budget.
struct Attempt {
    const PatchPlan& plan;
    ZonePair zone;
    std::int64_t max_patch;
    std::int64_t step;

    // whole_image_patch runs only with step 0, where this equals max_patch; another step shows up
    // only in log lines.
    std::int64_t budget() const { return max_patch - step; }
};

// The attempt of one zone for the target ability A, with its budget line.
Attempt start_attempt(const PatchPlan& plan, const ZonePair& zone, std::uint32_t A, std::int64_t step) {
    const PatchBudget pb = budget_of(plan, zone, A);
    const Attempt at{plan, zone, pb.max_patch, step};
    logFactory::get().info(
        "max_patch:{}, max_data:{}, max_flash_dst:{}, max_patch_step:{}, buf_size:{}, block_size:{}, "
        "dst_ability:{}, dst_ability_no_ab:{}",
        pb.max_patch, pb.max_data, plan.max_flash_dst, at.budget(), plan.buf_size, plan.block_size, A,
        A & ~AB_BITS);
    return at;
}

void log_start(const Attempt& at, std::int64_t mode) {
    Logger& log = logFactory::get();
    const VerCode ver;
    log.info("ver:20220706, verName:{}, verNum:{}, verSuppMinDiffNum:{}", ver.verName, ver.verNum,
             ver.verSuppMinDiffNum);
    log.info("***start patch file...mode:{}, step:{}, buf_size:{}, max_flash_dst:{}, max_patch_step:{}", mode,
             at.step, at.plan.buf_size, at.plan.max_flash_dst, at.budget());
}

// The whole-image forms: the container without the A/B bits, else a diff file
// of exactly the budget. None fits: mode says what the loop tries next.
std::optional<Bytes> whole_image_patch(const Attempt& at, ImageBuild& build, std::uint32_t A, std::int64_t& mode) {
    Logger& log = logFactory::get();
    log_start(at, mode);
    const bool ab_target = (A & AB_BITS) != 0;
    const std::int64_t budget = at.budget();
    Bytes patch = diffzop_patch_make(at.plan, at.zone, build, {A & ~AB_BITS});
    if (rounded(patch, at.plan.block_size) <= budget) return patch;
    log.info("patch len:{}, max_patch:{}", patch.size(), at.max_patch);
    if (A & (ABIL_CRC_FLASH | ABIL_CRC_SIZE)) {
        mode = 2;
    } else if (!ab_target) {
        Bytes diff_file = diffzop_diff_make(at.zone.src, at.zone.dst, build.threads);
        log.info(
            "len(patch_data) > max_patch_step, creat diff file...diffzop_diff_make_len:{}, "
            "diffzop_patch_make_len:{}, max_patch_step:{}",
            diff_file.size(), patch.size(), budget);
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
MakeDiffRes ab_route(const Attempt& at, ImageBuild& build, std::uint32_t A, std::int64_t mode) {
    logFactory::get().info("AB patch create...dst_ability:{}", A);
    build.dst_ability = A;
    MakeDiffRes ab = get_diffzop_patch_AB(at.plan, at.zone, build);
    if (!ab.str_io) return refuse_too_long(at.plan, mode, at.step, at.max_patch);
    Bytes out = std::move(*ab.str_io);
    append(out, at.plan.dst_attach);
    if (build.tail_header) append(out, *build.tail_header);
    return {ab.diff_code, std::move(out)};
}

// The A/B forms of part A: the first form when it fits the budget of the whole
// image (and the test preset asks for no second), else the second when the
// target offers it and it fits part A's budget.
std::optional<Bytes> ab_form(const PatchPlan& plan, const ZonePair& part_a, ImageBuild& build, std::uint32_t A,
                             std::int64_t ab_mode, std::int64_t max_patch, std::int64_t whole_budget) {
    const std::uint32_t ability_1 = (A & ~ABIL_AB2) | ABIL_AB1;
    logFactory::get().info("AB dst_ability:{}, dst_ability_1:{}", A, ability_1);
    Bytes first = diffzop_patch_make(plan, part_a, build, {ability_1});
    const std::int64_t len = rounded(first, plan.block_size);
    if (len > max_patch) return std::nullopt;
    if (len < whole_budget && ab_mode != 2) return first;
    if ((A & ABIL_AB2) && len < max_patch) {
        // Built again, write units, progress and log lines included, so the
        // task service sees the second form's build like any other.
        return diffzop_patch_make(plan, part_a, build, {A & ~ABIL_AB1});
    }
    return std::nullopt;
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

MakeDiffRes get_diffzop_patch(const PatchPlan& plan, const ZonePair& zone, ImageBuild& build) {
    Logger& log = logFactory::get();
    const std::uint32_t A = build.dst_ability;
    if (MakeDiffRes refused = check_geometry(A, plan.ignore, plan.block_size); refused.diff_code != ErrCode::OK)
        return refused;

    const TestParam pre = test_preset(A, plan);
    std::int64_t mode = pre.mode;
    const std::int64_t step = pre.step;
    if (A & ABIL_TEST_MODE) {
        log.warning("test mode... mode:{}, step:{},ab_mode:{}", pre.mode, pre.step, pre.ab_mode);
    }
    if (pre.ab_mode != 0) mode = 2;

    const bool ab_target = (A & AB_BITS) != 0;
    // Left so unless the A/B route is taken: the next zone of the image starts from it.
    if (ab_target) build.dst_ability = A & ~AB_BITS;
    const Attempt at = start_attempt(plan, zone, A, step);

    std::optional<Bytes> result;
    if (mode == 0) {
        if (step != 0) {
            log_start(at, mode);
            return refuse(ErrCode::INVAL_PARAM_ERR, "mode == 0 and step == {} err...", step);
        }
        result = whole_image_patch(at, build, A, mode);
    }
    if (!result) {
        if (!ab_target) return refuse_too_long(plan, mode, step, at.max_patch);
        return ab_route(at, build, A, mode);
    }

    log.info(
        "create patch file succ...res:{}, mode:{}, step:{}, buf_size:{}, max_flash_dst:{}, patch len:{}, "
        "max_patch:{}",
        0, mode, step, plan.buf_size, plan.max_flash_dst, result->size(), at.max_patch);
    return {ErrCode::OK, std::move(result)};
}

MakeDiffRes get_diffzop_patch_AB(const PatchPlan& plan, const ZonePair& zone, ImageBuild& build) {
    Logger& log = logFactory::get();
    const std::uint32_t A = build.dst_ability;
    if (MakeDiffRes refused = check_geometry(A, plan.ignore, plan.block_size); refused.diff_code != ErrCode::OK)
        return refused;

    const ZonePair part_a{zone.src.first(std::min<std::size_t>(plan.src_attr1, zone.src.size())),
                          zone.dst.first(std::min<std::size_t>(plan.dst_attr1, zone.dst.size()))};
    const std::int64_t max_len_all = budget_of(plan, zone, A).max_data;
    const PatchBudget pb = budget_of(plan, part_a, A);
    const std::int64_t whole_budget = pb.max_patch + pb.max_data - max_len_all;

    const TestParam pre = test_preset(A, plan);
    if (A & ABIL_TEST_MODE) log.warning("test mode... mode:{}, step:{},ab_mode:{}", pre.mode, 0, pre.ab_mode);
    if (pre.mode != 0) {
        return refuse(ErrCode::INVAL_PARAM_ERR,
                      "create patch_AB file fail...res:{}, mode:{}, step:{}, buf_size:{}, max_flash_dst:{}, "
                      "max_patch:{}",
                      errcode_num(ErrCode::INVAL_PARAM_ERR), pre.mode, 0, plan.buf_size, plan.max_flash_dst,
                      pb.max_patch);
    }
    std::optional<Bytes> form = ab_form(plan, part_a, build, A, pre.ab_mode, pb.max_patch, whole_budget);
    if (form) return {ErrCode::OK, std::move(*form)};
    const std::int64_t fail_mode = (A & (ABIL_CRC_FLASH | ABIL_CRC_SIZE)) ? 2 : 1;
    return refuse_too_long(plan, fail_mode, 0, pb.max_patch);
}

}  // namespace diffzop
