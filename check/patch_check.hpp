// Proof of a finished patch of any form: read it back as the device does,
// check every length, CRC-32 and header field against the image pair, rebuild
// the target in a simulated flash and report the first problem found.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "container/image_plan.hpp"
#include "base/records.hpp"
#include "base/threads.hpp"

namespace diffzop {

struct PatchProblem {
    // wrong_base: the patch is for another source; bad_patch: it does not
    // rebuild the target.
    enum class Kind { bad_patch, wrong_base } kind = Kind::bad_patch;
    int zone = 0;      // zone number; 0 for an image of one zone
    std::string form;  // form of the part where the problem lies
    std::string what;  // the field and its values, or the fault
    std::optional<std::int64_t> offset;  // first differing offset in the zone's target
};

struct ZoneReport {
    std::string form;
    std::int64_t src_len = 0;
    std::int64_t dst_len = 0;
    std::int64_t patch_len = 0;
    std::int64_t units = 0;  // write units the device applies; 1 for a whole-image body
    std::int64_t at = 0;     // where the zone's container starts in the patch; patch_len is its length
};

struct PatchReport {
    std::string form;  // the whole patch: "SING", "Telink OTA of multi-zone (2 zones)", ...
    std::int64_t src_len = 0;
    std::int64_t dst_len = 0;
    std::int64_t patch_len = 0;
    std::vector<ZoneReport> zones;
    std::optional<PatchProblem> problem;

    bool ok() const { return !problem.has_value(); }
    std::int64_t units() const;
};

// Never throws for any patch bytes: every fault becomes the report's problem.
// The zones of a multi-zone patch are checked on up to threads.now() threads.
PatchReport check_patch(const PatchPlan& plan, ByteView patch, const ThreadCount& threads = {});

// Damage a test has the check do to what it reads, to see the patch refused.
// Only the test builds of the programs install one, before main; a run of
// the programs themselves never does.
struct CheckDamage {
    bool body = false;                      // flip the last byte of the first zone's decompressed body
    std::optional<std::size_t> patch_byte;  // flip this byte of the patch before it is read
};
void install_check_damage(const CheckDamage& damage);

// One line: form, sizes, units and ratio.
std::string summary_line(const PatchReport& r);
// "zone:0, form:SING, first differing offset 1234" style text of a problem.
std::string problem_text(const PatchProblem& p);

// Form name of a container header (bin type letters, "diff file", "double zone").
std::string container_form(std::uint32_t bin_type, std::uint8_t mode);

}  // namespace diffzop
