// The explanation's answers: its text, its JSON object, the picture on
// request, and the help that names every figure.
#include <cstdio>
#include <exception>
#include <ostream>
#include <string>

#include "base/json_text.hpp"
#include "verify/explain.hpp"
#include "verify/explain_svg.hpp"

namespace diffzop::verify {

namespace {

// Prints one row of the parts table. The note is streamed after the formatted text, so its length
// does not count against the fixed buffer.
void part_line(std::ostream& out, const char* name, const BodyPart& p, const std::string& note, std::int64_t compressed) {
    char b[160];
    // The minimum widths line the columns up under each other; a larger number pushes its row
    // wider and is not cut. The casts match %lld on platforms where int64_t is a plain long.
    std::snprintf(b, sizeof b, "    %-8s %10lld bytes  alone %8lld  share %8lld (%s)", name, static_cast<long long>(p.bytes),
                  static_cast<long long>(p.alone), static_cast<long long>(p.share), explain_percent(p.share, compressed).c_str());
    out << b << note << "\n";
}

// Leaves the object open on purpose: the caller may add members of its own, such as triples, and
// must write the closing brace itself.
std::string json_part(const BodyPart& p) {
    return "{\"bytes\": " + std::to_string(p.bytes) + ", \"alone\": " + std::to_string(p.alone) +
           ", \"share\": " + std::to_string(p.share);
}

}  // namespace

void print_explain_text(const ExplainReport& r, std::ostream& out) {
    // The comparison for the whole patch comes first and is printed whatever form the zones have.
    out << target_xz_line(r) << "\n";
    for (const ZoneExplain& z : r.zones) {
        out << "zone " << z.zone << ": " << z.form << ", patch " << z.patch_len << " bytes, compressed body "
            << z.compressed << " bytes, body " << z.body_len << " bytes";
        // With a single zone the first line has already given this same figure, so it is repeated
        // per zone only when there are several.
        if (r.zones.size() > 1) {
            out << ", target zone alone with xz " << z.target_xz << " bytes";
            if (z.patch_len > z.target_xz) out << " (the zone's patch is larger)";
        }
        // Ends the line and skips the rest, as the figures below were never filled in for such a
        // zone and would print as zeros.
        if (!z.in_place) {
            out << ", not an in-place difference: no parts to explain\n";
            continue;
        }
        out << ", " << z.units << " units\n";
        out << "  parts of the body (share: of the " << z.compressed << " compressed bytes):\n";
        // The parts are printed in the order head, control, diff, literal, the order in which
        // measure_parts shares out the size.
        part_line(out, "head", z.head, "", z.compressed);
        part_line(out, "control", z.control, ", " + std::to_string(z.triples) + " triples", z.compressed);
        part_line(out, "diff", z.diff, ", " + std::to_string(z.diff_nonzero) + " non-zero", z.compressed);
        part_line(out, "literal", z.literal, "", z.compressed);
        // Base of the three percentages below. The three classes add up to it, and explain_percent
        // prints 0.0 % for each when the zone has no literals.
        const std::int64_t lit = z.literal.bytes;
        out << "  literal bytes " << lit << ":\n";
        out << "    unreachable  " << z.unreachable << " (" << explain_percent(z.unreachable, lit)
            << "): in the source, behind the write position\n";
        out << "    earlier      " << z.in_target << " (" << explain_percent(z.in_target, lit)
            << "): in the target written before them\n";
        out << "    new          " << z.fresh << " (" << explain_percent(z.fresh, lit) << ")\n";
        // The list is empty when no unit lost a byte, and then the heading is left out as well.
        if (!z.top_units.empty()) {
            out << "  units that lost the most:\n";
            for (const UnitLoss& u : z.top_units) {
                out << "    unit " << u.unit << " at " << explain_address(u.offset) << " (" << u.length << " bytes): "
                    << u.unreachable << " unreachable of " << u.literal << " literal bytes\n";
            }
        }
        // The first entry is the largest shift. Its percentage is taken of the unreachable bytes,
        // unlike the class percentages above, which are taken of all literal bytes.
        for (std::size_t i = 0; i < z.shifts.size(); ++i) {
            const ForwardShift& f = z.shifts[i];
            out << (i == 0 ? "  forward shift: " : "  next forward shift: ") << f.distance << " bytes, " << f.bytes
                << " unreachable bytes (" << explain_percent(f.bytes, z.unreachable) << ") in " << f.runs << " runs, "
                << shift_place(f) << "\n";
        }
        // Absent when advise found too few unreachable bytes or no forward shift, so a zone may
        // end without this line.
        if (z.advice) out << "  advice: " << *z.advice << "\n";
    }
}

// Addresses go out as decimal numbers, because JSON has no hex notation; the text output shows the
// same values in hex through shift_place.
static std::string json_shift(const ForwardShift& f) {
    return "{\"distance\": " + std::to_string(f.distance) + ", \"bytes\": " + std::to_string(f.bytes) +
           ", \"runs\": " + std::to_string(f.runs) + ", \"sourceAddress\": " + std::to_string(f.source_address) +
           ", \"targetAddress\": " + std::to_string(f.target_address) + "}";
}

// Writes neither a newline nor a separator, so that a caller can place the object inside an array.
void print_zone_json(const ZoneExplain& z, std::ostream& out) {
    out << "{\"zone\": " << z.zone << ", \"form\": " << json_quote(z.form)
        << ", \"inPlace\": " << (z.in_place ? "true" : "false") << ", \"patchBytes\": " << z.patch_len
        << ", \"compressedBytes\": " << z.compressed << ", \"bodyBytes\": " << z.body_len
        << ", \"targetXzBytes\": " << z.target_xz;
    // For other body forms the members from units onward are missing altogether, so a reader of
    // the JSON should test inPlace before using them.
    if (z.in_place) {
        // Each json_part is closed by the brace that opens the next string, after any extra
        // member: triples belongs to control and nonZero to diff. The final pair of braces closes
        // literal and then parts.
        out << ", \"units\": " << z.units << ", \"parts\": {\"head\": " << json_part(z.head)
            << "}, \"control\": " << json_part(z.control) << ", \"triples\": " << z.triples
            << "}, \"diff\": " << json_part(z.diff) << ", \"nonZero\": " << z.diff_nonzero
            << "}, \"literal\": " << json_part(z.literal) << "}}";
        // This literal is a second member of that name, one level above the one in parts: it holds
        // the split into classes, while the inner one holds the sizes.
        out << ", \"literal\": {\"unreachable\": " << z.unreachable << ", \"earlier\": " << z.in_target
            << ", \"new\": " << z.fresh << "}, \"topUnits\": [";
        for (std::size_t k = 0; k < z.top_units.size(); ++k) {
            const UnitLoss& u = z.top_units[k];
            // k ? ", " : "" puts the comma before every entry but the first, so an empty list
            // stays a valid empty array.
            out << (k ? ", " : "") << "{\"unit\": " << u.unit << ", \"offset\": " << u.offset
                << ", \"length\": " << u.length << ", \"literal\": " << u.literal
                << ", \"unreachable\": " << u.unreachable << "}";
        }
        // shift repeats the first entry of shifts, or is null when there is no forward shift;
        // shifts is then an empty array.
        out << "], \"shift\": " << (z.shift ? json_shift(*z.shift) : std::string("null")) << ", \"shifts\": [";
        for (std::size_t k = 0; k < z.shifts.size(); ++k) out << (k ? ", " : "") << json_shift(z.shifts[k]);
        // Without advice the member is still written, as null, and adviceRecovers stays 0.
        out << "], \"advice\": " << (z.advice ? json_quote(*z.advice) : std::string("null"))
            << ", \"adviceRecovers\": " << z.advice_recovers;
    }
    out << "}";
}

// The object ends with the only newline written here, so that the output can be read as one line.
void print_explain_json(const ExplainReport& r, std::ostream& out) {
    out << "{\"summary\": " << json_quote(r.summary) << ", \"patchBytes\": " << r.patch_len
        << ", \"targetXzBytes\": " << r.target_xz << ", \"patchLarger\": " << (r.larger() ? "true" : "false")
        << ", \"zones\": [";
    for (std::size_t i = 0; i < r.zones.size(); ++i) {
        // The separator is written here because print_zone_json adds none.
        out << (i ? ", " : "");
        print_zone_json(r.zones[i], out);
    }
    out << "]}\n";
}

int print_explanation(const PatchPlan& plan, ByteView patch, const PatchReport& report, const ExplainRequest& how,
                      std::ostream& out, std::ostream& err) {
    // Declared outside the try block, since the report is still needed for the printing and the
    // picture after it.
    ExplainReport r;
    try {
        // All figures are made before anything is printed, so a failure leaves out untouched. Unit
        // costs are requested only when a picture is wanted, as they take up to five more
        // compressions per unit.
        r = explain_patch(plan, patch, report, !how.svg.empty());
    } catch (const std::exception& e) {
        err << "diffzop-verify: error: cannot explain the patch: " << e.what() << "\n";
        return 2;
    }
    if (how.json)
        print_explain_json(r, out);
    else
        print_explain_text(r, out);
    // Drawn after the report has been printed: if the picture fails, the figures are already on
    // out, and the return value of 2 tells the caller that not everything was delivered.
    if (!how.svg.empty()) {
        try {
            write_explain_svg(r, how.svg);
        } catch (const std::exception& e) {
            err << "diffzop-verify: error: cannot write the picture: " << e.what() << "\n";
            return 2;
        }
    }
    return 0;
}

namespace {

// One string, joined by the compiler from adjacent literals. Its numbers are typed in by hand: 32
// is kHead, 24 the size of a triple, 16 EXPLAIN_MIN_RUN, five EXPLAIN_TOP_UNITS, three
// EXPLAIN_TOP_SHIFTS, and the fifth is the threshold in advise. A change to one of those has to be
// repeated here, and so does a change to the members that print_explain_json and print_zone_json
// write.
const char* const kExplainHelp =
    "  diffzop-verify --explain [--json] [--svg FILE] SRC DST PATCH\n"
    "      Checks the patch as above; when it is OK, tells per zone where its bytes\n"
    "      go. Addresses are offsets in the zone (the image body for one zone).\n"
    "        patch, compressed body, body: the zone's container, its xz stream,\n"
    "          and the decompressed body; units: the write units.\n"
    "        parts: head (32 bytes), control (24 bytes a triple), diff (bytes added\n"
    "          to the flash; non-zero: those that change it), literal (bytes the\n"
    "          patch carries as they are). They add up to the body. alone: what the\n"
    "          part compresses to on its own with the container's xz settings,\n"
    "          less the stream's framing; share: the compressed body shared out in\n"
    "          those proportions (the shares add up to it).\n"
    "        unreachable: literal bytes in runs of 16 or more that occur in the\n"
    "          source. A unit may only copy from the flash as it stands when the\n"
    "          unit is written, so these lay behind the write position.\n"
    "        earlier: literal bytes in runs of 16 or more that occur in the target\n"
    "          before them. new: the rest.\n"
    "        units that lost the most: up to five, by unreachable bytes.\n"
    "        forward shift, next forward shift: up to three distances from an\n"
    "          unreachable run's place in the source to its place in the target,\n"
    "          most bytes first, with the bytes (and their share of the\n"
    "          unreachable ones) and runs that have it, and where the moved\n"
    "          content starts as source and target address.\n"
    "        advice: when unreachable bytes are more than a fifth of the literal\n"
    "          bytes: when one shift holds most of them, the slack in the layout\n"
    "          that would let the patch copy them; otherwise that no single\n"
    "          change of layout would, the largest shifts, and the share that\n"
    "          slack for all of them would recover at most.\n"
    "        target alone with xz: the target compressed on its own with the\n"
    "          device's stream settings, what a compressed copy would cost;\n"
    "          \"the patch is larger\" when the patch costs more.\n"
    "      Bodies that are no in-place difference (compress-only, diff file,\n"
    "      double zone) show their sizes alone. --json prints the same figures as\n"
    "      one JSON object (members summary, patchBytes, targetXzBytes,\n"
    "      patchLarger, zones; per zone patchBytes, compressedBytes, bodyBytes,\n"
    "      targetXzBytes, units, parts, literal, topUnits, shift, shifts, advice,\n"
    "      adviceRecovers) and the verification lines go to standard error.\n"
    "      --svg FILE also draws the figures as one SVG picture: a column per\n"
    "      write unit along the target's addresses, its height measured: the\n"
    "      unit's parts (control, diff, literal earlier in the target,\n"
    "      unreachable, new) each compressed alone, scaled to the zone's\n"
    "      compressed size; the forward shift marked and the advice below.\n"
    "      FILE is written whole and is never SRC, DST or PATCH.\n"
    "  diffzop-verify --explain [--json] SRC DST update_incr.tar.xz\n"
    "      Checks the package as above; when it is OK, lists its operations by\n"
    "      size, one line each: the member's bytes, its bytes in the package (the\n"
    "      package's size shared out by what each member compresses to alone with\n"
    "      xz) and their share; for a patch also the target file compressed alone\n"
    "      with xz, and per zone the unreachable literal bytes, the forward shift\n"
    "      and the advice as for an image. --json: one object (summary,\n"
    "      packageBytes, operations with op, path, member, line, bytes, inPackage,\n"
    "      targetXzBytes and zones, lists, notCarried). --svg FILE: one bar per\n"
    "      operation, by size, labelled with its path, the advice below.\n";

}  // namespace

// Points to a string literal, which lasts for the whole run and must not be freed.
const char* explain_help() { return kExplainHelp; }

}  // namespace diffzop::verify
