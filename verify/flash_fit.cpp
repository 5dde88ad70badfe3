/*
 * Checks, zone by zone, whether a patch's containers fit the flash budget that its plan gives.
 * fit_flash walks the zones in order, carrying the ability bits from one to the next, and measures
 * each container in bytes and in whole erase blocks. fit_zone then picks the budget rule by the
 * container's form and hands A/B forms to fit_ab_zone. A zone that fails throws, and fit_flash
 * turns the exception into the report's problem and stops there.
 */
#include "verify/flash_fit.hpp"

#include <algorithm>
#include <exception>

#include "base/errors.hpp"
#include "container/budget.hpp"
#include "container/container_reader.hpp"
#include "format/image_pair_reader.hpp"
#include "format/patch_header.hpp"
#include "format/trailer.hpp"

namespace diffzop::verify {

namespace {

constexpr std::uint32_t AB_BITS = ABIL_AB1 | ABIL_AB2;

// Forms 1 and 3 are held to the whole-image budget, forms 2 and 4 to part A's own.
bool first_ab_form(std::uint32_t t) { return t == bin_type_ab_1 || t == bin_type_ab_3; }
bool second_ab_form(std::uint32_t t) { return t == bin_type_ab_2 || t == bin_type_ab_4; }
bool ab_form(std::uint32_t t) { return first_ab_form(t) || second_ab_form(t); }

std::string n(std::int64_t v) { return std::to_string(v); }

// Spells the budget out for messages and reports and calculates nothing. The terms are written by
// hand, so they have to be kept in step with patch_budget.
std::string rule(std::int64_t budget, std::int64_t max_flash, const char* data_name, std::int64_t data,
                 const PatchPlan& plan) {
    return n(budget) + " = max_flash " + n(max_flash) + " - " + data_name + " " + n(data) + " - buf_size " +
           n(plan.buf_size) + " - 2 x block_size " + n(plan.block_size) + " - 64";
}

// The error kind matters: fit_flash passes a no_fit message on as it is and puts a prefix about
// the trailers before any other.
[[noreturn]] void no_fit(const std::string& what) { throw Error(ErrKind::no_fit, what); }

// An A/B form's part A container against its budget: the first form within
// the whole-image budget, the second below its own.
void fit_ab_zone(const PatchPlan& plan, std::int64_t max_flash, const ZonePair& zp, const ContainerView& c,
                 std::uint32_t A, const TestParam& pre, const std::string& preset, const std::string& blocks,
                 ZoneFit& f) {
    if (!(A & AB_BITS)) {
        no_fit("an A/B form in zone " + n(f.zone) +
               ", which the build never makes after a zone of the image took no A/B route");
    }
    if (pre.mode != 0) no_fit(preset + " lets the build make no A/B patch");
    // A zone shorter than the attr1 length is taken whole, since first() must not be asked for
    // more bytes than there are.
    const ByteView src_a = zp.src.first(std::min<std::size_t>(plan.src_attr1, zp.src.size()));
    const ByteView dst_a = zp.dst.first(std::min<std::size_t>(plan.dst_attr1, zp.dst.size()));
    // The data length for the whole images, where pb below is worked out for part A's slices
    // alone.
    const std::int64_t max_len_all =
        patch_budget(static_cast<std::int64_t>(zp.src.size()), static_cast<std::int64_t>(zp.dst.size()),
                     max_flash, plan.buf_size, plan.block_size, A, plan.ignore)
            .max_data;
    const PatchBudget pb = patch_budget(static_cast<std::int64_t>(src_a.size()),
                                        static_cast<std::int64_t>(dst_a.size()), max_flash, plan.buf_size,
                                        plan.block_size, A, plan.ignore);
    // Replaces part A's data length by that of the whole images. With max_patch 1000, max_data 500
    // and max_len_all 700 the budget is 1000 + 500 - 700 = 800.
    const std::int64_t whole_budget = pb.max_patch + pb.max_data - max_len_all;
    if (first_ab_form(c.bin_type)) {
        if (pre.ab_mode == 2) no_fit(preset + " asks for the second A/B form");
        f.budget = whole_budget;
        f.budget_rule = rule(whole_budget, max_flash, "max_len_all", max_len_all, plan);
        // Both limits must hold, and they differ at the edge: a container may equal max_patch but
        // must stay below the whole-image budget, so 800 against 800 fails.
        f.fits = f.flash <= pb.max_patch && f.flash < whole_budget;
        if (!f.fits) {
            no_fit("does not fit the flash: part A's container of " + n(f.container) + blocks +
                   ", must stay below the whole-image budget " + f.budget_rule);
        }
    } else {
        f.budget = pb.max_patch;
        f.budget_rule = rule(pb.max_patch, max_flash, "max_data", pb.max_data, plan);
        // Strictly below, unlike the whole-image case in fit_zone, where a container as large as
        // the budget still fits.
        f.fits = f.flash < pb.max_patch;
        if (!f.fits) {
            no_fit("does not fit the flash: part A's container of " + n(f.container) + blocks +
                   ", must stay below the budget " + f.budget_rule);
        }
    }
}

// One zone's container against the budget of its slices, with the target
// ability the build holds for that zone.
void fit_zone(const PatchPlan& plan, std::int64_t max_flash, const ZonePair& zp, const ContainerView& c,
              std::uint32_t A, ZoneFit& f) {
    // The test parameter counts only while its ability bit is set; otherwise a default TestParam
    // stands in for it.
    const TestParam pre = (A & ABIL_TEST_MODE) ? split_test_param(plan.test_param) : TestParam{};
    const std::string preset = "the target's test parameter (mode " + n(pre.mode) + ", step " + n(pre.step) +
                               ", ab_mode " + n(pre.ab_mode) + ")";
    // Reads f.flash, so fit_flash has to fill in the sizes before it calls this.
    const std::string blocks = " bytes, " + n(f.flash) + " in whole erase blocks of " + n(plan.block_size);
    if (ab_form(c.bin_type)) {
        fit_ab_zone(plan, max_flash, zp, c, A, pre, preset, blocks, f);
        return;
    }
    if (pre.mode != 0 || pre.ab_mode != 0 || pre.step != 0) {
        no_fit(preset + " lets the build make no whole-image patch");
    }
    const PatchBudget pb = patch_budget(static_cast<std::int64_t>(zp.src.size()),
                                        static_cast<std::int64_t>(zp.dst.size()), max_flash, plan.buf_size,
                                        plan.block_size, A, plan.ignore);
    f.budget = pb.max_patch;
    f.budget_rule = rule(pb.max_patch, max_flash, "max_data", pb.max_data, plan);
    // A diff file is compared by its exact byte count, not by the size rounded up to erase blocks.
    if (c.bin_type == 0 && c.mode == MODE_DIFF_FILE) {
        if (A & AB_BITS) no_fit("a diff file, which the build never makes for an A/B target");
        // The build takes a diff file at exactly its budget, never below it.
        f.fits = f.container == pb.max_patch;
        if (!f.fits) {
            no_fit("does not fit the flash: the build takes a diff file only when it is exactly the budget, and "
                   "this one is " + n(f.container) + " bytes against the budget " + f.budget_rule);
        }
        return;
    }
    f.fits = f.flash <= pb.max_patch;
    if (!f.fits) {
        no_fit("does not fit the flash: the container of " + n(f.container) + blocks + ", the budget is " +
               f.budget_rule);
    }
}

}  // namespace

FlashFit fit_flash(const PatchPlan& plan, std::int64_t max_flash, ByteView patch, const PatchReport& report) {
    FlashFit out;
    // For a double-zone plan the result has no zones and no problem: nothing is checked.
    if (plan.double_zone) return out;
    // The ability a zone is built with: a zone that takes no A/B route leaves
    // the A/B bits cleared for the zones after it.
    std::uint32_t A = plan.dst_ability;
    for (std::size_t k = 0; k < report.zones.size() && k < plan.zones.size(); ++k) {
        const ZoneReport& z = report.zones[k];
        ZoneFit f;
        f.zone = static_cast<int>(k);
        f.form = z.form;
        // Set inside the try and read after it, to decide whether later zones keep their A/B bits.
        bool ab = false;
        try {
            // Negative values are ruled out before the casts, which would turn them into huge
            // numbers. Two non-negative 64-bit values cannot wrap when added as unsigned.
            if (z.at < 0 || z.patch_len < 0 ||
                static_cast<std::uint64_t>(z.at) + static_cast<std::uint64_t>(z.patch_len) > patch.size()) {
                no_fit("the zone's container lies outside the patch");
            }
            // The build refuses these two before it divides by them.
            if (plan.block_size == 0) {
                no_fit("the trailers give no flash budget: block_size is 0, which the build refuses");
            }
            if ((A & ABIL_CRC_SIZE) && plan.ignore.offest == 0) {
                no_fit("the trailers give no flash budget: offest is 0 while ABIL_CRC_SIZE counts check bytes, which "
                       "the build refuses");
            }
            const ByteView bytes = patch.subspan(static_cast<std::size_t>(z.at), static_cast<std::size_t>(z.patch_len));
            const ContainerView c = read_container(bytes);
            ab = ab_form(c.bin_type);
            // Bytes that trail the container within the zone's slice do not count towards its
            // size.
            f.container = static_cast<std::int64_t>(bytes.size() - c.trailing.size());
            // Flash is used in whole blocks: 5000 bytes with blocks of 4096 take 8192.
            f.flash = round_up(f.container, plan.block_size, "block_size");
            fit_zone(plan, max_flash, plan.zones[k], c, A, f);
        } catch (const std::exception& e) {
            // A zone over its budget says so; any other failure is the trailers' fault.
            const auto* own = dynamic_cast<const Error*>(&e);
            // The cast gives null for an exception that is no Error, and that then counts as a
            // fault of the trailers.
            const bool over = own && own->kind() == ErrKind::no_fit;
            f.fits = false;
            // The failing zone is still listed, with whatever sizes and budget were filled in
            // before the throw. Zones after it are not looked at.
            out.zones.push_back(f);
            out.problem = PatchProblem{PatchProblem::Kind::bad_patch, f.zone, f.form,
                                       over ? std::string(e.what())
                                            : std::string("the trailers give no flash budget: ") + e.what(),
                                       std::nullopt};
            return out;
        }
        out.zones.push_back(f);
        // Clearing the bits changes the ability that later budgets are worked out with, and makes
        // fit_ab_zone refuse an A/B form in a later zone.
        if (!ab) A &= ~AB_BITS;
    }
    return out;
}

}  // namespace diffzop::verify
