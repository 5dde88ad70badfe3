/*
 * Divides the compressed size of a package among its members and reports the result.
 * explain_package drives it: share_out_members weighs each member by what it compresses to alone
 * and writes the shares into the figures, which are then sorted by share and passed to one
 * printer, text or JSON. A picture follows when a file is named for it. The text printer and
 * package_bars both slot the two lists in among the operations in one pass, so they depend on that
 * sort having been done. Both printers and package_bars only read the figures.
 */
#include "verify/package_explain.hpp"

#include <lzma.h>

#include <algorithm>
#include <cstdio>
#include <ostream>

#include "base/errors.hpp"
#include "base/file_io.hpp"
#include "base/json_text.hpp"
#include "verify/explain_svg.hpp"

namespace diffzop::verify {

// A whole of zero or less gives "0.00 %" instead of a division by zero. For example, part 1 of
// whole 8 gives "12.50 %".
std::string percent(std::int64_t part, std::int64_t whole) {
    char b[32];
    std::snprintf(b, sizeof b, "%.2f %%", whole > 0 ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0);
    return b;
}

std::int64_t xz_alone(ByteView data) {
    // The bound is liblzma's worst case for a single-call stream, so data that does not compress
    // still fits the buffer.
    std::vector<std::uint8_t> out(lzma_stream_buffer_bound(data.size()));
    std::size_t pos = 0;
    // An encoder failure is not reported: the member then counts with its uncompressed size, so it
    // still has a weight when the package is shared out.
    if (lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, data.data(), data.size(), out.data(), &pos,
                                out.size()) != LZMA_OK)
        return static_cast<std::int64_t>(data.size());
    return static_cast<std::int64_t>(pos);
}

namespace {

std::string hex_addr(std::int64_t v) {
    char b[24];
    // Eight digits are a minimum, not a limit: 0x1000 prints as 0x00001000, and a larger value
    // takes up to 16 digits, which the buffer has room for.
    std::snprintf(b, sizeof b, "0x%08llx", static_cast<unsigned long long>(v));
    return b;
}

void print_zone_text(const ZoneExplain& z, std::ostream& out) {
    out << "      zone " << z.zone << ": " << z.form;
    // The unit, literal, shift and advice figures are printed only for an in-place zone, so the
    // line is closed here for other forms.
    if (!z.in_place) {
        out << ", not an in-place difference\n";
        return;
    }
    // The percentage is taken of the zone's literal bytes, not of the patch or the package.
    out << ", " << z.units << " units, literal " << z.literal.bytes << " bytes: unreachable " << z.unreachable << " ("
        << percent(z.unreachable, z.literal.bytes) << "), earlier " << z.in_target << ", new " << z.fresh << "\n";
    if (z.shift)
        out << "      forward shift: " << z.shift->distance << " bytes, " << z.shift->bytes << " unreachable bytes in "
            << z.shift->runs << " runs, from source address " << hex_addr(z.shift->source_address) << "\n";
    if (z.advice) out << "      advice: " << *z.advice << "\n";
}

void print_package_text(const std::vector<OpFigures>& ops, const OpFigures& lists, std::int64_t package,
                        std::ostream& out) {
    out << "operations by size (in the package: the package's " << package
        << " bytes shared out by what each member compresses to alone):\n";
    auto line = [&](const OpFigures& f) {
        out << "  " << pad_op(f.op) << f.path << ": " << f.bytes << " bytes";
        if (!f.member.empty()) out << " (" << f.member << ")";
        out << ", in the package " << f.share << " (" << percent(f.share, package) << ")";
        // A negative target_xz is the field's initial value and means that no size was measured; a
        // measured 0 would still be printed.
        if (f.target_xz >= 0) {
            out << ", target file alone with xz " << f.target_xz << " bytes";
            // This compares the member's own size, not its share: 5000 bytes against a target_xz
            // of 4000 adds the note even if the share is only 3000.
            if (f.bytes > f.target_xz) out << ": the patch is larger";
        }
        out << "\n";
    };
    // The two lists take their place by size like any member.
    bool lists_done = false;
    for (const OpFigures& f : ops) {
        // Works only on operations in falling order of share. The comparison is strict, so on a
        // tie the operation comes first: with shares 500, 300, 100 and lists at 300, the lists are
        // printed just before the 100.
        if (!lists_done && lists.share > f.share) {
            line(lists);
            lists_done = true;
        }
        line(f);
        // Only a patch is expected to have in-place figures, so a patch without a report states
        // the reason, while other operations without one add no line.
        if (f.report)
            for (const ZoneExplain& z : f.report->zones) print_zone_text(z, out);
        else if (f.op == "patch")
            out << "      no in-place figures: " << f.unexplained << "\n";
    }
    // Reached with the lists still unprinted when no operation has a smaller share, which includes
    // a package without operations.
    if (!lists_done) line(lists);
}

void print_package_json(const std::string& summary, const std::vector<OpFigures>& ops, const OpFigures& lists,
                        std::int64_t package, const std::vector<NotCarriedKind>& kinds, std::ostream& out) {
    out << "{\"summary\": " << json_quote(summary) << ", \"packageBytes\": " << package << ", \"operations\": [";
    auto one = [&](const OpFigures& f) {
        out << "{\"op\": " << json_quote(f.op) << ", \"path\": " << json_quote(f.path) << ", \"member\": "
            << json_quote(f.member) << ", \"line\": " << f.line << ", \"bytes\": " << f.bytes
            << ", \"inPackage\": " << f.share;
        // The key is left out when nothing was measured, so a reader of the JSON does not meet the
        // -1.
        if (f.target_xz >= 0) out << ", \"targetXzBytes\": " << f.target_xz;
        if (f.op == "patch") {
            // Patches alone have this key. A null with a reason means there is no report, which
            // differs from an empty array, a report without zones.
            out << ", \"zones\": ";
            if (!f.report) {
                out << "null, \"unexplained\": " << json_quote(f.unexplained);
            } else {
                out << "[";
                for (std::size_t k = 0; k < f.report->zones.size(); ++k) {
                    out << (k ? ", " : "");
                    print_zone_json(f.report->zones[k], out);
                }
                out << "]";
            }
        }
        out << "}";
    };
    for (std::size_t i = 0; i < ops.size(); ++i) {
        out << (i ? ", " : "");
        one(ops[i]);
    }
    // Unlike in the text, the lists stand in an object of their own, so they take no place in the
    // order of the operations.
    out << "], \"lists\": {\"bytes\": " << lists.bytes << ", \"inPackage\": " << lists.share << "}, \"notCarried\": [";
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        out << (i ? ", " : "") << "{\"what\": " << json_quote(kinds[i].what) << ", \"count\": " << kinds[i].paths.size()
            << ", \"paths\": [";
        for (std::size_t k = 0; k < kinds[i].paths.size(); ++k) out << (k ? ", " : "") << json_quote(kinds[i].paths[k]);
        out << "]}";
    }
    out << "]}\n";
}

// The share of the package's size of the lists and of each member, by what
// each compresses to alone.
OpFigures share_out_members(std::vector<OpFigures>& figures, const std::string& members, std::int64_t package_size) {
    OpFigures lists{0, "lists", "ota_file_map, file_map", "", 0};
    // The pointers let one loop write the shares back to the lists and to the members. They stay
    // valid because figures is not resized here, and lists must come first only in the sense that
    // alone is built in this same order.
    std::vector<OpFigures*> parts{&lists};
    for (const char* name : {"ota_file_map", "file_map"}) {
        const Bytes b = file_io::read_file(members + "/" + name);
        // Each list is compressed as a stream of its own and the sizes are added, so the weight of
        // the lists includes the framing of two streams.
        lists.bytes += static_cast<std::int64_t>(b.size());
        lists.alone += xz_alone(b);
    }
    for (OpFigures& f : figures) {
        // An operation without a member, such as a del line, takes no part in the sharing and
        // keeps its share of 0.
        if (f.member.empty()) continue;
        f.alone = xz_alone(file_io::read_file(members + "/" + f.member));
        parts.push_back(&f);
    }
    std::vector<std::int64_t> alone;
    for (const OpFigures* f : parts) alone.push_back(f->alone);
    const std::vector<std::int64_t> shares = share_out(package_size, alone);
    // Position i of shares belongs to parts[i], so alone must keep one entry for each part, in the
    // same order.
    for (std::size_t i = 0; i < shares.size(); ++i) parts[i]->share = shares[i];
    return lists;
}

// The bars of the picture, the lists in their place by size, as in the text.
std::vector<SvgOperation> package_bars(const std::vector<OpFigures>& ops, const OpFigures& lists) {
    std::vector<SvgOperation> bars;
    bool lists_done = false;
    for (const OpFigures& f : ops) {
        // The tie rule must match print_package_text, or the picture and the text would show the
        // lists in different places.
        if (!lists_done && lists.share > f.share) {
            bars.push_back({lists.op, lists.path, lists.bytes, lists.share, {}});
            lists_done = true;
        }
        SvgOperation b{f.op, f.path, f.bytes, f.share, {}};
        if (f.report)
            for (const ZoneExplain& z : f.report->zones)
                if (z.advice) b.advice.push_back("zone " + std::to_string(z.zone) + " advice: " + *z.advice);
        bars.push_back(std::move(b));
    }
    if (!lists_done) bars.push_back({lists.op, lists.path, lists.bytes, lists.share, {}});
    return bars;
}

}  // namespace

void explain_package(std::vector<OpFigures> figures, const std::string& members, std::int64_t package_size,
                     const std::string& summary, const std::vector<NotCarriedKind>& kinds,
                     const ExplainRequest& explain, std::ostream& out) {
    // Has to run before the sort, which uses the shares it fills in. figures is this function's
    // own copy, so the caller's figures are untouched.
    const OpFigures lists = share_out_members(figures, members, package_size);
    std::vector<OpFigures> ops = std::move(figures);
    // Equal shares are ordered by the larger member: at share 40 each, 1200 bytes goes before 900.
    // When both agree, the stable sort keeps the order the operations came in.
    std::stable_sort(ops.begin(), ops.end(), [](const OpFigures& a, const OpFigures& b) {
        return a.share != b.share ? a.share > b.share : a.bytes > b.bytes;
    });
    if (explain.json)
        print_package_json(summary, ops, lists, package_size, kinds, out);
    else
        print_package_text(ops, lists, package_size, out);
    if (explain.svg.empty()) return;
    try {
        // The text or JSON is already on out by now, so a picture that cannot be written ends in
        // an error after a complete report.
        write_svg(package_svg(summary, package_size, package_bars(ops, lists)), explain.svg);
    } catch (const std::exception& e) {
        throw Error(ErrKind::package_input, std::string("cannot write the picture: ") + e.what());
    }
}

}  // namespace diffzop::verify
