// diffzop-verify --explain: where a checked patch's bytes go, zone by zone,
// and how many of its literal bytes the in-place write order cost.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "check/patch_check.hpp"

namespace diffzop::verify {

// Literal runs of at least this many bytes count as copies that could have been.
inline constexpr std::int64_t EXPLAIN_MIN_RUN = 16;
// How many of the units that lost the most are listed.
inline constexpr std::size_t EXPLAIN_TOP_UNITS = 5;
// How many forward shifts are listed and named in the advice.
inline constexpr std::size_t EXPLAIN_TOP_SHIFTS = 3;

// One part of an in-place body: its bytes, what it compresses to on its own
// (less the stream's framing) and its share of the zone's compressed size.
struct BodyPart {
    std::int64_t bytes = 0;
    std::int64_t alone = 0;
    std::int64_t share = 0;
};

// What a unit's parts compress to, each alone with the container's xz
// settings, scaled so that the units of a zone add up to the zone's
// compressed size: the heights of the unit's column in the picture.
struct UnitCost {
    double control = 0;
    double diff = 0;
    double earlier = 0;
    double unreachable = 0;
    double fresh = 0;
    double total() const { return control + diff + earlier + unreachable + fresh; }
};

struct UnitLoss {
    std::int64_t unit = 0;    // 0 for the first unit
    std::int64_t offset = 0;  // in the zone's target
    std::int64_t length = 0;
    std::int64_t literal = 0;
    std::int64_t unreachable = 0;
    // For the picture: every unit's bytes of each part.
    std::int64_t control = 0;  // its triples' bytes
    std::int64_t diff = 0;
    std::int64_t earlier = 0;
    std::int64_t fresh = 0;
    UnitCost cost;
};

// A distance between an unreachable run's place in the target and its place
// in the source, towards higher addresses, with the unreachable bytes that
// have it.
struct ForwardShift {
    std::int64_t distance = 0;
    std::int64_t bytes = 0;  // unreachable bytes with this distance
    std::int64_t runs = 0;
    std::int64_t source_address = 0;  // where the moved content starts in the source zone
    std::int64_t target_address = 0;  // and where it starts in the target zone
};

struct ZoneExplain {
    int zone = 0;
    std::string form;
    bool in_place = false;  // an only-diff body; the figures below are for it alone
    std::int64_t patch_len = 0;   // the zone's container
    std::int64_t compressed = 0;  // its xz stream
    std::int64_t body_len = 0;    // decompressed
    std::int64_t units = 0;
    std::int64_t triples = 0;
    std::int64_t diff_nonzero = 0;
    BodyPart head, control, diff, literal;
    std::int64_t unreachable = 0;
    std::int64_t in_target = 0;
    std::int64_t fresh = 0;
    std::vector<UnitLoss> top_units;
    std::vector<UnitLoss> unit_list;  // every unit in address order
    std::optional<ForwardShift> shift;  // the dominant one: shifts.front()
    std::vector<ForwardShift> shifts;   // up to EXPLAIN_TOP_SHIFTS, most unreachable bytes first
    std::int64_t distances = 0;  // how many distinct distances the unreachable bytes have
    std::optional<std::string> advice;
    std::int64_t advice_recovers = 0;  // unreachable bytes the advice's layout change would let the patch copy
    std::int64_t target_xz = 0;        // the zone's target compressed alone with the container's xz settings
};

struct ExplainReport {
    std::string summary;  // the verification's summary line
    std::vector<ZoneExplain> zones;
    std::int64_t patch_len = 0;
    // The target compressed alone with the device's stream settings, zone by
    // zone: what a plain compressed copy would cost.
    std::int64_t target_xz = 0;
    bool larger() const { return patch_len > target_xz; }
};

// An address in a zone as the explanation and the picture write it.
std::string explain_address(std::int64_t v);
// Where a shift's moved content lies, as the advice and the text name it.
std::string shift_place(const ForwardShift& s);
// part of whole as "12.3 %".
std::string explain_percent(std::int64_t part, std::int64_t whole);
// The line on the target alone with xz, without its newline.
std::string target_xz_line(const ExplainReport& r);

struct ExplainRequest {
    bool json = false;
    std::string svg;  // where the picture goes; none when empty
};

// total shared out in proportion to what each part costs alone; the largest
// remainders take the leftover bytes, so the shares add up exactly to total.
std::vector<std::int64_t> share_out(std::int64_t total, const std::vector<std::int64_t>& alone);

// The figures of a patch that check_patch passed (report). FormatError when
// the patch cannot be read as that report says. measure_units fills each
// unit's cost, which only the picture draws (it compresses every unit's parts).
ExplainReport explain_patch(const PatchPlan& plan, ByteView patch, const PatchReport& report,
                            bool measure_units = false);

void print_explain_text(const ExplainReport& r, std::ostream& out);
// One JSON object on one line.
void print_explain_json(const ExplainReport& r, std::ostream& out);
// One zone's object of that JSON.
void print_zone_json(const ZoneExplain& z, std::ostream& out);

// explain_patch printed as asked; 0, or 2 with the reason on err when the
// figures cannot be made.
int print_explanation(const PatchPlan& plan, ByteView patch, const PatchReport& report, const ExplainRequest& how,
                      std::ostream& out, std::ostream& err);

// The --help text of --explain: every figure it prints.
const char* explain_help();

}  // namespace diffzop::verify
