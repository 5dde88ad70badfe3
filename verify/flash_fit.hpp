// Whether a patch that rebuilds its target also fits the flash that the
// trailers give, in a form the build takes for them: the budget is the build's
// own (container/budget.hpp), zone by zone, with the same fitting rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "check/patch_check.hpp"

namespace diffzop::verify {

struct ZoneFit {
    int zone = 0;
    std::string form;
    std::int64_t container = 0;  // the container's own bytes (for A/B, part A's, without part B and tail)
    std::int64_t flash = 0;      // container in whole erase blocks
    std::int64_t budget = 0;     // what this form must stay within (below, for the A/B forms)
    std::string budget_rule;     // how the budget is made, with every size
    bool fits = true;
};

struct FlashFit {
    std::vector<ZoneFit> zones;  // the zones looked at, up to the first that does not fit
    std::optional<PatchProblem> problem;
};

// For a plan with trailers and a report that check_patch passed; the
// double-zone form has no budget and gives no zones. max_flash is the target
// trailer's, buf_size and block_size the plan's (the source trailer's).
FlashFit fit_flash(const PatchPlan& plan, std::int64_t max_flash, ByteView patch, const PatchReport& report);

}  // namespace diffzop::verify
