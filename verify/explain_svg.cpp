/*
 * Builds two SVG pictures as strings: one of an ExplainReport, with a column per write unit or run
 * of units, and one of an update package, with a bar per operation. For the first, lay_out turns
 * the zones into a Layout of columns, and the write functions then read it and append to one
 * string stream. Later elements paint over earlier ones, so the order of those calls is also the
 * stacking order. The caption is wrapped before anything is written, since its line count sets the
 * height in the opening tag. svg_unit_span runs the same layout again, so its answer agrees with
 * the drawn picture.
 */
#include "verify/explain_svg.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>
#include <vector>

#include "base/file_io.hpp"

namespace diffzop::verify {

namespace {

// Must equal the number of SvgPart enumerators: the shares, the names and the colours are all
// indexed by the enumerator's value.
constexpr int kParts = 6;
constexpr int kLineHeight = 16;
constexpr std::size_t kWrap = 150;

// A run of units of one zone. It holds units first_unit up to, but not including, first_unit +
// n_units, which relies on unit numbers being consecutive within a run. The pixel edges left and
// right stay 0 until lay_out knows how many columns there are.
struct Column {
    std::size_t zone = 0;
    std::int64_t first_unit = 0;
    std::int64_t n_units = 0;
    std::int64_t start = 0;  // address range in the zone's target
    std::int64_t end = 0;
    // Compressed bytes per part, indexed by SvgPart; they are turned into pixels at drawing time.
    std::array<double, kParts> share{};
    double left = 0, right = 0;
    double total() const {
        double t = 0;
        for (const double s : share) t += s;
        return t;
    }
};

struct Layout {
    std::vector<Column> cols;
    // Counts a zone that is not in place as one unit.
    std::int64_t units = 0;
    std::int64_t per_column = 1;
    // The tallest column's total in compressed bytes, not pixels; bar_px scales against it.
    double max_height = 0;
};

// Units per column: one, or a run of neighbouring units of one zone when the
// axis has fewer pixels than there are units.
std::int64_t units_per_column(const ExplainReport& r, std::int64_t units) {
    // With the present constants this is 1180 - 70 = 1110 pixels.
    const std::int64_t pixels = SVG_PLOT_RIGHT - SVG_PLOT_LEFT;
    // Runs do not cross zones, so each zone's last run may be short: grow the
    // run until every column has a pixel, or until each zone is one column.
    std::int64_t widest = 1;
    // The largest zone's unit count bounds the search below. At that run length each in-place zone
    // is down to one column, so growing further could not help, even with more zones than pixels.
    for (const ZoneExplain& z : r.zones) widest = std::max(widest, static_cast<std::int64_t>(z.unit_list.size()));
    const auto columns = [&](std::int64_t per) {
        std::int64_t n = 0;
        // Rounds up per zone, so a short last run still counts as a column, while an in-place zone
        // without units adds none.
        for (const ZoneExplain& z : r.zones)
            n += z.in_place ? (static_cast<std::int64_t>(z.unit_list.size()) + per - 1) / per : 1;
        return n;
    };
    std::int64_t per_column = 1;
    if (units > pixels) {
        // Starts from the rounded-up quotient and grows from there. Zones of 1111 and 1109 units
        // start at 2, which needs 556 + 555 = 1111 columns, one too many; 3 needs 371 + 370 = 741
        // and is taken.
        per_column = (units + pixels - 1) / pixels;
        while (per_column < widest && columns(per_column) > pixels) ++per_column;
    }
    return per_column;
}

// Zone k's columns: one for a zone not in place, else one per run of units.
void add_zone_columns(Layout& l, const ZoneExplain& z, std::size_t k) {
    // Such a zone has no per-unit costs to show, so its whole compressed size goes into the one
    // part "other" and its address range is the full body. With first_unit left at 0,
    // svg_unit_span finds this column under unit 0.
    if (!z.in_place) {
        Column c;
        c.zone = k;
        c.n_units = 1;
        c.end = z.body_len;
        c.share[static_cast<int>(SvgPart::other)] = static_cast<double>(z.compressed);
        l.cols.push_back(c);
        return;
    }
    for (std::size_t i = 0; i < z.unit_list.size(); ++i) {
        const UnitLoss& u = z.unit_list[i];
        // Index 0 opens a column, so cols.back() below belongs to this zone and not to the one
        // before it. Seven units at per_column 3 make columns of 3, 3 and 1.
        if (i % static_cast<std::size_t>(l.per_column) == 0) {
            Column c;
            c.zone = k;
            c.first_unit = u.unit;
            c.start = u.offset;
            l.cols.push_back(c);
        }
        // Taken after the push_back above, which may move the vector's elements and would leave an
        // earlier reference dangling.
        Column& c = l.cols.back();
        ++c.n_units;
        // Moves on with each unit, so the column ends where its last unit ends.
        c.end = u.offset + u.length;
        c.share[static_cast<int>(SvgPart::control)] += u.cost.control;
        c.share[static_cast<int>(SvgPart::diff)] += u.cost.diff;
        c.share[static_cast<int>(SvgPart::earlier)] += u.cost.earlier;
        c.share[static_cast<int>(SvgPart::unreachable)] += u.cost.unreachable;
        c.share[static_cast<int>(SvgPart::fresh)] += u.cost.fresh;
    }
}

// One column per unit, or per run of neighbouring units of one zone.
Layout lay_out(const ExplainReport& r) {
    Layout l;
    // The total has to be known before per_column is chosen, and per_column before
    // add_zone_columns, which divides by it.
    for (const ZoneExplain& z : r.zones) l.units += z.in_place ? static_cast<std::int64_t>(z.unit_list.size()) : 1;
    l.per_column = units_per_column(r, l.units);
    for (std::size_t k = 0; k < r.zones.size(); ++k) add_zone_columns(l, r.zones[k], k);
    const std::int64_t pixels = SVG_PLOT_RIGHT - SVG_PLOT_LEFT;
    // All columns are equally wide, whatever address range they cover. Three columns get 370
    // pixels each and start at 70, 440 and 810. The test avoids dividing by zero for a report that
    // yields no columns.
    const double width = l.cols.empty() ? 0.0 : static_cast<double>(pixels) / static_cast<double>(l.cols.size());
    for (std::size_t i = 0; i < l.cols.size(); ++i) {
        l.cols[i].left = SVG_PLOT_LEFT + width * static_cast<double>(i);
        l.cols[i].right = l.cols[i].left + width;
        l.max_height = std::max(l.max_height, l.cols[i].total());
    }
    return l;
}

// These three parts get the least height in part_px. Their number is the 3 in bar_px's reserve, so
// the two must change together.
bool is_literal(int p) {
    return p == static_cast<int>(SvgPart::earlier) || p == static_cast<int>(SvgPart::unreachable) ||
           p == static_cast<int>(SvgPart::fresh);
}

// The plot's height less room for the literal parts' least heights, so the
// tallest column stays inside it.
double bar_px(const Layout& l, double bytes) {
    // 460 - 100 - 3 * 2 = 354 pixels. Raising a literal part adds at most SVG_MIN_LITERAL_PX, so
    // even three raised parts stay within the plot's 360.
    const double room = SVG_PLOT_BOTTOM - SVG_PLOT_TOP - 3 * SVG_MIN_LITERAL_PX;
    // With a max_height of 1000, a share of 500 bytes becomes 177 pixels. A layout whose columns
    // hold nothing gives 0 instead of a division by zero.
    return l.max_height > 0 ? bytes / l.max_height * room : 0.0;
}

// A part's height in its column: a literal part that holds anything is at
// least SVG_MIN_LITERAL_PX high.
double part_px(const Layout& l, const Column& c, int p) {
    const double share = c.share[static_cast<std::size_t>(p)];
    const double h = bar_px(l, share);
    // With a max_height of 1000, one literal byte would be 0.35 pixels high and is raised to 2. A
    // share of zero stays zero, so an absent part is not drawn.
    return share > 0 && is_literal(p) ? std::max(h, SVG_MIN_LITERAL_PX) : h;
}

// Adds up the same part heights that write_columns stacks, raised ones included, so the top
// reported by svg_unit_span is the drawn top.
double column_px(const Layout& l, const Column& c) {
    double h = 0;
    for (int p = 0; p < kParts; ++p) h += part_px(l, c, p);
    return h;
}

// Where an address of a zone lies across the picture; negative when no
// column of the zone holds it.
double address_x(const Layout& l, std::size_t zone, std::int64_t at) {
    // Ranges are half open, so an address on a border belongs to the column that starts there.
    // Inside a column the position is linear: 6144 in a column from 4096 to 8192 lies at its
    // middle.
    for (const Column& c : l.cols) {
        if (c.zone != zone || at < c.start || at >= c.end) continue;
        return c.left + (c.right - c.left) * static_cast<double>(at - c.start) /
                            static_cast<double>(std::max<std::int64_t>(c.end - c.start, 1));
    }
    // Cannot be mistaken for a position, since the columns start at SVG_PLOT_LEFT.
    return -1;
}

// Works one input character at a time, so the ampersand of an entity just written is not escaped
// again. Report text, paths and captions go through here before they enter the markup.
std::string escaped(const std::string& s) {
    std::string out;
    for (const char ch : s) {
        switch (ch) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += ch;
        }
    }
    return out;
}

// Two decimals are fine enough for pixel positions and keep the text small when there are a
// thousand columns.
std::string num(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.2f", v);
    return b;
}

// Cuts a caption into lines of at most kWrap characters at spaces.
std::vector<std::string> wrapped(const std::string& text) {
    // Reading by words turns any run of white space, line breaks included, into one space. Blank
    // text gives no lines, and a word longer than kWrap gets a line to itself, uncut.
    std::vector<std::string> lines;
    std::istringstream words(text);
    std::string word, line;
    while (words >> word) {
        // The 1 is the space that would join the word to the line; an empty line takes its first
        // word without this test.
        if (!line.empty() && line.size() + 1 + word.size() > kWrap) {
            lines.push_back(line);
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

// In the order of SvgPart, like the colours in svg_colour.
const char* const kNames[kParts] = {"control", "diff bytes", "literal, earlier in the target",
                                    "literal, unreachable in the source", "new literal", "whole zone (not in place)"};

}  // namespace

const char* svg_colour(SvgPart p) {
    // Okabe and Ito's palette: blue, bluish green, orange, vermillion, reddish
    // purple, and grey for what is no in-place difference.
    static const char* const colours[kParts] = {"#0072b2", "#009e73", "#e69f00", "#d55e00", "#cc79a7", "#999999"};
    // The strings are literals, so the pointer stays valid and the caller frees nothing.
    return colours[static_cast<int>(p)];
}

// Units added up in one column share its span. A zone or unit that no column holds gives a span of
// zeros. The layout is worked out anew on each call, which costs a pass over all units.
SvgSpan svg_unit_span(const ExplainReport& r, std::size_t zone, std::int64_t unit) {
    const Layout l = lay_out(r);
    for (const Column& c : l.cols) {
        if (c.zone == zone && unit >= c.first_unit && unit < c.first_unit + c.n_units)
            return SvgSpan{c.left, c.right, SVG_PLOT_BOTTOM - column_px(l, c)};
    }
    return {};
}

std::string svg_size_label(std::int64_t bytes) {
    char b[32];
    const auto v = static_cast<double>(bytes);
    // Zero is written without a unit. Other sizes keep four significant digits without trailing
    // zeros: 1536 becomes "1.5 KiB" and 1310720 becomes "1.25 MiB".
    if (bytes == 0)
        return "0";
    else if (bytes >= 1024 * 1024)
        std::snprintf(b, sizeof b, "%.4g MiB", v / (1024.0 * 1024.0));
    else if (bytes >= 1024)
        std::snprintf(b, sizeof b, "%.4g KiB", v / 1024.0);
    else
        std::snprintf(b, sizeof b, "%lld B", static_cast<long long>(bytes));
    return b;
}

std::int64_t svg_tick_step(std::int64_t total) {
    // Doubles until ten steps cover the total, so a total above 160 gets more than five steps and
    // at most ten. For 1048576 bytes, 65536 * 10 falls short and 131072 is taken, which makes
    // eight steps.
    std::int64_t step = 16;
    while (step < std::numeric_limits<std::int64_t>::max() / 2 && step * 10 < total) step *= 2;
    return step;
}

namespace {

// The lines under the picture: how a column is measured, how units are run
// together, and each zone's advice.
std::vector<std::string> explain_caption(const ExplainReport& r, const Layout& l) {
    // The sum runs over all zones, those not in place included.
    std::int64_t compressed = 0;
    for (const ZoneExplain& z : r.zones) compressed += z.compressed;
    std::vector<std::string> caption = wrapped(
        "Each column is a write unit of the target. Its height is measured: the unit's control, diff and literal "
        "bytes (each kind of literal apart) are compressed alone with the container's xz settings and scaled so that "
        "the columns of a zone add up to its compressed size (" + std::to_string(compressed) +
        " compressed bytes in all). A literal part is drawn at least " +
        std::to_string(static_cast<int>(SVG_MIN_LITERAL_PX)) + " pixels high, so a few bytes of it still show.");
    // Said only when units were run together; otherwise the caption's opening sentence is true as
    // it stands.
    if (l.per_column > 1) {
        for (const std::string& s : wrapped(std::to_string(l.units) + " units are more than the axis has pixels: " +
                                            std::to_string(l.per_column) +
                                            " neighbouring units of a zone are added up in each column."))
            caption.push_back(s);
    }
    // Each advice is wrapped by itself, so it starts on a new line. The text is still unescaped
    // here: explain_svg escapes the finished lines, so an ampersand counts as one character
    // towards the width.
    for (const ZoneExplain& z : r.zones) {
        if (!z.advice) continue;
        for (const std::string& s : wrapped("zone " + std::to_string(z.zone) + " advice: " + *z.advice)) caption.push_back(s);
    }
    return caption;
}

// Opens the svg element that explain_svg closes. The viewBox equals the width and height, so one
// user unit is one pixel, and the white rectangle comes first so that everything else paints over
// it.
void write_head(std::ostringstream& o, const ExplainReport& r, int height) {
    o << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << SVG_WIDTH << "\" height=\"" << height
      << "\" viewBox=\"0 0 " << SVG_WIDTH << " " << height
      << "\" font-family=\"sans-serif\" font-size=\"12\">\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n"
      << "<text x=\"" << SVG_PLOT_LEFT << "\" y=\"20\" font-size=\"14\">" << escaped(r.summary) << "</text>\n"
      // A patch larger than the target compressed alone is marked in the title.
      << "<text x=\"" << SVG_PLOT_LEFT << "\" y=\"38\" font-size=\"13\""
      << (r.larger() ? " font-weight=\"bold\" fill=\"#d55e00\"" : "") << ">" << escaped(target_xz_line(r))
      << "</text>\n";
}

// Legend, one swatch per part that the picture can hold.
void write_legend(std::ostringstream& o, const ExplainReport& r) {
    // The swatch for whole zones appears only if some zone is not in place.
    bool other = false;
    for (const ZoneExplain& z : r.zones) other = other || !z.in_place;
    double lx = SVG_PLOT_LEFT;
    for (int p = 0; p < kParts; ++p) {
        if (p == static_cast<int>(SvgPart::other) && !other) continue;
        o << "<rect x=\"" << num(lx) << "\" y=\"47\" width=\"12\" height=\"12\" fill=\""
          << svg_colour(static_cast<SvgPart>(p)) << "\"/>"
          << "<text x=\"" << num(lx + 16) << "\" y=\"57\">" << kNames[p] << "</text>\n";
        // The text's width is estimated at 6.4 pixels a character, as nothing here can measure the
        // font. "control" takes 16 + 44.8 + 14 = 74.8 pixels, so the second swatch starts at
        // 144.8.
        lx += 16 + 6.4 * static_cast<double>(std::char_traits<char>::length(kNames[p])) + 14;
    }
}

// Axes: compressed bytes up, the target's addresses along.
void write_axes(std::ostringstream& o, const Layout& l) {
    // The upper figure stands at the height bar_px gives the tallest column, 354 pixels up, and
    // not at the end of the axis line. The 4 added to y lowers the baseline so that the digits sit
    // level with that height.
    o << "<line x1=\"" << SVG_PLOT_LEFT << "\" y1=\"" << SVG_PLOT_TOP << "\" x2=\"" << SVG_PLOT_LEFT << "\" y2=\""
      << SVG_PLOT_BOTTOM << "\" stroke=\"#000000\"/>\n"
      << "<line x1=\"" << SVG_PLOT_LEFT << "\" y1=\"" << SVG_PLOT_BOTTOM << "\" x2=\"" << SVG_PLOT_RIGHT << "\" y2=\""
      << SVG_PLOT_BOTTOM << "\" stroke=\"#000000\"/>\n"
      << "<text x=\"" << SVG_PLOT_LEFT - 4 << "\" y=\"" << num(SVG_PLOT_BOTTOM - bar_px(l, l.max_height) + 4)
      << "\" text-anchor=\"end\">" << std::llround(l.max_height) << "</text>\n"
      << "<text x=\"" << SVG_PLOT_LEFT - 4 << "\" y=\"" << SVG_PLOT_BOTTOM << "\" text-anchor=\"end\">0</text>\n"
      << "<text transform=\"translate(16," << (SVG_PLOT_TOP + SVG_PLOT_BOTTOM) / 2
      << ") rotate(-90)\" text-anchor=\"middle\">compressed bytes per column</text>\n";
}

void write_columns(std::ostringstream& o, const Layout& l) {
    // Without crispEdges, neighbouring columns that meet at a fraction of a pixel would be
    // smoothed and show faint seams.
    o << "<g shape-rendering=\"crispEdges\">\n";
    for (const Column& c : l.cols) {
        // SVG's y grows downwards, so the stack starts at the bottom and y is reduced by a part's
        // height before that part is drawn.
        double y = SVG_PLOT_BOTTOM;
        for (int p = 0; p < kParts; ++p) {
            const double h = part_px(l, c, p);
            if (h <= 0) continue;
            y -= h;
            o << "<rect x=\"" << num(c.left) << "\" y=\"" << num(y) << "\" width=\"" << num(c.right - c.left)
              << "\" height=\"" << num(h) << "\" fill=\"" << svg_colour(static_cast<SvgPart>(p)) << "\"/>\n";
        }
    }
    o << "</g>\n";
}

// Ticks along an in-place zone's addresses; labels keep clear of each other
// and of the zone's two ends.
void write_zone_ticks(std::ostringstream& o, const Layout& l, std::size_t k, double left, double right,
                      std::int64_t end, std::size_t end_label_size, std::int64_t step) {
    // Keeps the first label clear of the "0" that write_zones puts at the zone's left end.
    double last_label = left + 10;
    // Room for the size at the zone's right end, at about 7 pixels a character: "1.25 MiB" keeps
    // 56 + 8 = 64 pixels free.
    const double end_room = right - 7.0 * static_cast<double>(end_label_size) - 8;
    // Starts one step in and stops before end, because write_zones labels both ends itself.
    for (std::int64_t at = step; at < end; at += step) {
        const double x = address_x(l, k, at);
        // No column covers this address, so it has no place on the axis.
        if (x < 0) continue;
        o << "<line x1=\"" << num(x) << "\" y1=\"" << SVG_PLOT_BOTTOM << "\" x2=\"" << num(x) << "\" y2=\""
          << SVG_PLOT_BOTTOM + 5 << "\" stroke=\"#000000\"/>\n";
        const std::string label = svg_size_label(at);
        const double half = 3.5 * static_cast<double>(label.size());
        // The tick mark is already written; a crowded label is dropped alone, and last_label stays
        // at the last one that was drawn.
        if (x - half < last_label + 8 || x + half > end_room) continue;
        o << "<text x=\"" << num(x) << "\" y=\"" << SVG_PLOT_BOTTOM + 18 << "\" text-anchor=\"middle\">" << label
          << "</text>\n";
        last_label = x + half;
    }
}

// Each zone's span and label; ticks along its addresses, in KiB and MiB,
// at one step for the whole axis.
void write_zones(std::ostringstream& o, const ExplainReport& r, const Layout& l) {
    // An in-place zone's length is taken from the end of its last unit. Zones not in place are
    // left out, as they get no ticks.
    std::int64_t span = 0;
    for (const ZoneExplain& z : r.zones)
        if (z.in_place && !z.unit_list.empty()) span += z.unit_list.back().offset + z.unit_list.back().length;
    const std::int64_t step = svg_tick_step(span);
    for (std::size_t k = 0; k < r.zones.size(); ++k) {
        // A left of -1 marks a zone for which no column was found. A zone's columns lie side by
        // side, because lay_out adds zone after zone, so the first and last match give its edges.
        double left = -1, right = 0;
        std::int64_t end = 0;
        for (const Column& c : l.cols) {
            if (c.zone != k) continue;
            if (left < 0) left = c.left;
            right = c.right;
            end = c.end;
        }
        // An in-place zone without units has no columns and so gets no label.
        if (left < 0) continue;
        const ZoneExplain& z = r.zones[k];
        const std::string end_label = svg_size_label(end);
        // The zone's label is 22 pixels above the plot and a shift's label 4 above it, so the two
        // have separate rows; the line starts just below the legend.
        o << "<line x1=\"" << num(left) << "\" y1=\"" << SVG_PLOT_TOP - 34 << "\" x2=\"" << num(left) << "\" y2=\""
          << SVG_PLOT_BOTTOM + 6 << "\" stroke=\"#666666\"/>\n"
          << "<text x=\"" << num(left + 3) << "\" y=\"" << SVG_PLOT_TOP - 22 << "\">zone " << z.zone << " (" << escaped(z.form)
          << (z.in_place ? ", " + std::to_string(z.units) + " units" : std::string(", not in place")) << ")</text>\n"
          << "<text x=\"" << num(left + 2) << "\" y=\"" << SVG_PLOT_BOTTOM + 18 << "\">0</text>\n"
          << "<text x=\"" << num(right - 2) << "\" y=\"" << SVG_PLOT_BOTTOM + 18 << "\" text-anchor=\"end\">"
          << end_label << "</text>\n";
        if (z.in_place) write_zone_ticks(o, l, k, left, right, end, end_label.size(), step);
    }
    o << "<text x=\"" << (SVG_PLOT_LEFT + SVG_PLOT_RIGHT) / 2 << "\" y=\"" << SVG_PLOT_BOTTOM + 34
      << "\" text-anchor=\"middle\">address in the zone's target</text>\n";
}

// The dominant forward shift of each zone, where the moved content starts,
// named as the text names it.
void write_shifts(std::ostringstream& o, const ExplainReport& r, const Layout& l) {
    // Runs after write_columns so that the dashed line lies over the bars. The index k is the same
    // zone index that the columns carry.
    for (std::size_t k = 0; k < r.zones.size(); ++k) {
        const ZoneExplain& z = r.zones[k];
        if (!z.shift) continue;
        const double x = address_x(l, k, z.shift->target_address);
        if (x < 0) continue;
        // Right of the middle, at 625, the label is set to the left of its line, so that the long
        // text does not run off the picture.
        const bool flip = x > (SVG_PLOT_LEFT + SVG_PLOT_RIGHT) / 2.0;
        // The label sits above the columns, where no bar hides it.
        o << "<line x1=\"" << num(x) << "\" y1=\"" << SVG_PLOT_TOP - 14 << "\" x2=\"" << num(x) << "\" y2=\""
          << SVG_PLOT_BOTTOM << "\" stroke=\"#000000\" stroke-dasharray=\"4 3\"/>\n"
          << "<text x=\"" << num(flip ? x - 4 : x + 4) << "\" y=\"" << SVG_PLOT_TOP - 4 << "\""
          << (flip ? " text-anchor=\"end\"" : "") << ">forward shift of " << z.shift->distance
          << " bytes: source address " << explain_address(z.shift->source_address) << ", target address "
          << explain_address(z.shift->target_address) << " (" << z.shift->bytes << " unreachable bytes, "
          << escaped(explain_percent(z.shift->bytes, z.unreachable)) << ")</text>\n";
    }
}

}  // namespace

std::string explain_svg(const ExplainReport& r) {
    const Layout l = lay_out(r);
    const std::vector<std::string> caption = explain_caption(r, l);
    // The 56 pixels leave room for the tick labels and the axis title. Four caption lines make the
    // height 516 + 4 * 16 + 10 = 590.
    const int caption_top = SVG_PLOT_BOTTOM + 56;
    const int height = caption_top + kLineHeight * static_cast<int>(caption.size()) + 10;
    std::ostringstream o;
    write_head(o, r, height);
    write_legend(o, r);
    write_axes(o, l);
    write_columns(o, l);
    write_zones(o, r, l);
    write_shifts(o, r, l);
    for (std::size_t i = 0; i < caption.size(); ++i)
        o << "<text x=\"" << SVG_PLOT_LEFT << "\" y=\"" << caption_top + kLineHeight * static_cast<int>(i) << "\">"
          << escaped(caption[i]) << "</text>\n";
    o << "</svg>\n";
    return o.str();
}

// Any other operation, "lists" among them, gets the grey.
const char* svg_op_colour(const std::string& op) {
    if (op == "patch") return "#0072b2";
    if (op == "add") return "#e69f00";
    if (op == "del") return "#d55e00";
    return "#999999";
}

std::string package_svg(const std::string& summary, std::int64_t package, const std::vector<SvgOperation>& ops) {
    std::int64_t longest = 0;
    // Bars are scaled to the largest share and not to the package, so the largest one fills the
    // room. The operations are drawn in the order given; nothing here sorts them.
    for (const SvgOperation& f : ops) longest = std::max(longest, f.share);
    std::vector<std::string> caption = wrapped(
        "One bar per operation of the package, largest first, as long as its share of the package's " +
        std::to_string(package) + " bytes (shared out by what each member compresses to alone with xz).");
    for (const SvgOperation& f : ops)
        for (const std::string& a : f.advice)
            for (const std::string& s : wrapped(f.path + ": " + a)) caption.push_back(s);
    // Ten operations end at 60 + 180 = 240, and the caption starts at 270.
    const int rows_bottom = SVG_ROW_TOP + SVG_ROW_HEIGHT * static_cast<int>(ops.size());
    const int caption_top = rows_bottom + 30;
    const int height = caption_top + kLineHeight * static_cast<int>(caption.size()) + 10;
    // 1200 - 320 - 420 = 460 pixels for the longest bar.
    const double room = SVG_WIDTH - 320 - SVG_BAR_LEFT;  // the figures follow the bar

    std::ostringstream o;
    o << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << SVG_WIDTH << "\" height=\"" << height
      << "\" viewBox=\"0 0 " << SVG_WIDTH << " " << height << "\" font-family=\"sans-serif\" font-size=\"12\">\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n"
      << "<text x=\"20\" y=\"20\" font-size=\"14\">" << escaped(summary) << "</text>\n";
    double lx = 20;
    for (const char* op : {"patch", "add", "del", "lists"}) {
        o << "<rect x=\"" << num(lx) << "\" y=\"30\" width=\"12\" height=\"12\" fill=\"" << svg_op_colour(op) << "\"/>"
          << "<text x=\"" << num(lx + 16) << "\" y=\"40\">" << op << "</text>\n";
        lx += 80;
    }
    o << "<g shape-rendering=\"crispEdges\">\n";
    for (std::size_t i = 0; i < ops.size(); ++i) {
        const SvgOperation& f = ops[i];
        const int y = SVG_ROW_TOP + SVG_ROW_HEIGHT * static_cast<int>(i);
        // With a longest share of 1000, a share of 250 is 115 pixels long. If no operation has a
        // share, all bars are 0 long.
        const double w = longest > 0 ? room * static_cast<double>(f.share) / static_cast<double>(longest) : 0.0;
        std::string label = f.op + " " + f.path;
        // Keeps 28 characters from the front and 29 from the back, 60 with the dots, so the
        // operation and the file name both survive. Escaping comes afterwards, so no entity is cut
        // in two.
        if (label.size() > 60) label = label.substr(0, 28) + "..." + label.substr(label.size() - 29);
        o << "<text x=\"" << SVG_BAR_LEFT - 6 << "\" y=\"" << y + 13 << "\" text-anchor=\"end\">" << escaped(label)
          << "</text>\n";
        // An operation without a share gets no bar, but its figures are still written.
        if (w > 0)
            o << "<rect x=\"" << SVG_BAR_LEFT << "\" y=\"" << y + 2 << "\" width=\"" << num(w) << "\" height=\""
              << SVG_ROW_HEIGHT - 4 << "\" fill=\"" << svg_op_colour(f.op) << "\"/>\n";
        o << "<text x=\"" << num(SVG_BAR_LEFT + w + 6) << "\" y=\"" << y + 13 << "\">" << f.share << " in the package ("
          << num(package > 0 ? 100.0 * static_cast<double>(f.share) / static_cast<double>(package) : 0.0)
          << " %), " << f.bytes << " bytes</text>\n";
    }
    o << "</g>\n";
    for (std::size_t i = 0; i < caption.size(); ++i)
        o << "<text x=\"20\" y=\"" << caption_top + kLineHeight * static_cast<int>(i) << "\">" << escaped(caption[i])
          << "</text>\n";
    o << "</svg>\n";
    return o.str();
}

void write_svg(const std::string& text, const std::string& path) {
    // The view points into text's own bytes and makes no copy.
    file_io::write_output_file(path, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), "--svg FILE");
}

// The picture is complete before writing starts, so an exception while drawing leaves path
// untouched.
void write_explain_svg(const ExplainReport& r, const std::string& path) { write_svg(explain_svg(r), path); }

}  // namespace diffzop::verify
