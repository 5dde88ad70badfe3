// diffzop-verify --explain --svg: the figures of --explain as one picture,
// a column per write unit along the target's addresses.
#pragma once

#include <cstdint>
#include <string>

#include "verify/explain.hpp"

namespace diffzop::verify {

inline constexpr int SVG_WIDTH = 1200;
inline constexpr int SVG_PLOT_LEFT = 70;
inline constexpr int SVG_PLOT_RIGHT = SVG_WIDTH - 20;
inline constexpr int SVG_PLOT_TOP = 70;
inline constexpr int SVG_PLOT_BOTTOM = 430;

// The parts a column is stacked from, bottom first, and their colours.
enum class SvgPart { control, diff, earlier, unreachable, fresh, other };
const char* svg_colour(SvgPart p);

// The whole picture as SVG text.
std::string explain_svg(const ExplainReport& r);

// Where the column holding one unit of one zone lies across the picture.
struct SvgSpan {
    double left = 0;
    double right = 0;
    double top = 0;  // of the column's stack
};
SvgSpan svg_unit_span(const ExplainReport& r, std::size_t zone, std::int64_t unit);

// Writes the picture beside path and renames it over path, so only a whole
// file ever has the name.
void write_explain_svg(const ExplainReport& r, const std::string& path);

}  // namespace diffzop::verify
