// diffzop-verify --explain --svg: the figures of --explain as one picture,
// a column per write unit along the target's addresses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "verify/explain.hpp"

namespace diffzop::verify {

inline constexpr int SVG_WIDTH = 1200;
inline constexpr int SVG_PLOT_LEFT = 70;
inline constexpr int SVG_PLOT_RIGHT = SVG_WIDTH - 20;
inline constexpr int SVG_PLOT_TOP = 100;
inline constexpr int SVG_PLOT_BOTTOM = 460;
// A literal part of a column is never drawn lower than this, so a few bytes
// of it still show.
inline constexpr double SVG_MIN_LITERAL_PX = 2.0;

// The parts a column is stacked from, bottom first, and their colours, from a
// palette that stays apart for colour-blind readers.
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

// An address along the axis as its ticks write it: "0", "512 B", "64 KiB",
// "1.25 MiB".
std::string svg_size_label(std::int64_t bytes);
// The distance between ticks along the axis for this many bytes of address in
// all: a power of two that gives about ten ticks.
std::int64_t svg_tick_step(std::int64_t total);

// One operation of an update package as the package picture shows it.
struct SvgOperation {
    std::string op;    // patch, add, del, or lists for the two lists
    std::string path;
    std::int64_t bytes = 0;  // the member's size
    std::int64_t share = 0;  // of the package's size
    std::vector<std::string> advice;  // one per zone of a patch that has one
};
inline constexpr int SVG_ROW_TOP = 60;
inline constexpr int SVG_ROW_HEIGHT = 18;
inline constexpr int SVG_BAR_LEFT = 420;
const char* svg_op_colour(const std::string& op);

// One bar per operation in the given order (largest first), as long as its
// share of the package, labelled with its path.
std::string package_svg(const std::string& summary, std::int64_t package, const std::vector<SvgOperation>& ops);

// Writes text beside path and renames it over path.
void write_svg(const std::string& text, const std::string& path);

// Writes the picture beside path and renames it over path, so only a whole
// file ever has the name.
void write_explain_svg(const ExplainReport& r, const std::string& path);

}  // namespace diffzop::verify
