// diffzop-verify --explain --svg: the picture, rendered by rsvg-convert, shows
// each part's colour in the columns of the units that carry that part and no
// literal colour where a unit carries none; many units share columns; the
// file is written only where it may be.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "check/patch_check.hpp"
#include "image/image_pair.hpp"
#include "tests/support/e2e.hpp"
#include "tests/support/fwgen.hpp"
#include "tests/support/images.hpp"
#include "verify/explain.hpp"
#include "verify/explain_svg.hpp"

namespace diffzop {
namespace {

namespace fs = std::filesystem;
using testing::TrailerFields;
using verify::SvgPart;

// The firmware body is 65536 bytes, 16 units of 4096, before its trailer is added. make_pair cuts
// the body at 10000 and 41000 and the height test edits units 5 and 6, so a smaller size has to
// move those places too.
constexpr std::size_t kSize = 64 * 1024;

// An RGB picture decoded from an 8-bit, non-interlaced PNG.
struct Picture {
    std::uint32_t width = 0, height = 0;
    // Three bytes per pixel, row after row from the top, with alpha already dropped.
    Bytes rgb;
    // Gives the pixel as 0xRRGGBB, the form colour_of gives, so the two compare directly. With a
    // width of 100, pixel (10, 2) starts at byte (2 * 100 + 10) * 3 = 630. The caller keeps x and
    // y inside the picture.
    std::uint32_t at(std::uint32_t x, std::uint32_t y) const {
        const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
        return static_cast<std::uint32_t>(rgb[i]) << 16 | static_cast<std::uint32_t>(rgb[i + 1]) << 8 | rgb[i + 2];
    }
};

// PNG stores its integers with the high byte first: 00 00 01 2C is 300. The casts come before the
// shifts because a byte of 0x80 or more, shifted by 24 as an int, would run into the sign bit.
// Four bytes must be readable at the offset.
std::uint32_t be32(const Bytes& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
           static_cast<std::uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

// Picks whichever of left (a), above (b) and upper left (c) lies nearest to a + b - c.
int paeth(int a, int b, int c) {
    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    // Ties go to a, then b, then c, the order the PNG format fixes; another order would decode
    // some bytes wrongly. For a=10, b=20, c=15 the estimate is 15, the distances are 5, 5 and 0,
    // and c wins.
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// The chunks read, the IDAT data inflated and every row unfiltered.
Picture decode_png(const Bytes& png) {
    Picture pic;
    // The size test comes first so that the letters can be read. The signature takes 8 bytes,
    // which is why the chunks start there.
    if (png.size() < 8 || png[1] != 'P' || png[2] != 'N' || png[3] != 'G') throw std::runtime_error("not a PNG");
    Bytes idat;
    // Stays -1 when no IHDR is met, so such a file fails the colour check after the loop.
    int colour = -1;
    // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC, so even an empty one
    // takes 12 bytes. The condition keeps the length and type reads inside the file.
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const std::uint32_t len = be32(png, at);
        const std::string type(png.begin() + static_cast<std::ptrdiff_t>(at + 4), png.begin() + static_cast<std::ptrdiff_t>(at + 8));
        if (at + 12 + len > png.size()) throw std::runtime_error("chunk past the end");
        if (type == "IHDR") {
            pic.width = be32(png, at + 8);
            pic.height = be32(png, at + 12);
            // The header data starts at at + 8, which puts the bit depth at at + 16, the colour
            // type at at + 17 and the interlace method at at + 20. An interlaced picture comes in
            // several passes that the row loop could not follow, and the size limit bounds the
            // buffers allocated from these figures.
            if (png[at + 16] != 8 || png[at + 20] != 0 || pic.width > 10000 || pic.height > 10000)
                throw std::runtime_error("only 8-bit non-interlaced PNGs are read");
            colour = png[at + 17];
        } else if (type == "IDAT") {
            // The IDAT chunks together hold one zlib stream that may be cut anywhere, so they are
            // joined before anything is inflated.
            idat.insert(idat.end(), png.begin() + static_cast<std::ptrdiff_t>(at + 8),
                        png.begin() + static_cast<std::ptrdiff_t>(at + 8 + len));
        }
        at += 12 + len;
    }
    if (colour != 2 && colour != 6) throw std::runtime_error("only RGB and RGBA PNGs are read");
    // The stride is a row's pixel bytes without its filter byte: 100 RGBA pixels make 400 bytes,
    // and 401 in the inflated data.
    const std::size_t bpp = colour == 6 ? 4 : 3, stride = pic.width * bpp;
    Bytes raw(pic.height * (stride + 1));
    // uncompress reads this as the room available and writes back the length produced. Data too
    // long for the buffer makes the call fail; data too short is caught by comparing the lengths.
    uLongf raw_len = raw.size();
    if (uncompress(raw.data(), &raw_len, idat.data(), idat.size()) != Z_OK || raw_len != raw.size())
        throw std::runtime_error("IDAT does not inflate to the picture");
    // The filters take the row above the first one as all zeros, so prev starts that way.
    Bytes prev(stride, 0), row(stride);
    pic.rgb.reserve(static_cast<std::size_t>(pic.width) * pic.height * 3);
    for (std::size_t y = 0; y < pic.height; ++y) {
        const std::uint8_t filter = raw[y * (stride + 1)];
        for (std::size_t i = 0; i < stride; ++i) {
            const int x = raw[y * (stride + 1) + 1 + i];
            // The neighbours are whole pixels apart, so a and c lie bpp bytes back, in the same
            // channel. They come from unfiltered rows, row being filled from the left as the loop
            // goes; left of the first pixel they count as 0.
            const int a = i >= bpp ? row[i - bpp] : 0, b = prev[i], c = i >= bpp ? prev[i - bpp] : 0;
            // Filters 0 to 4 are none, left, above, the mean of both, and Paeth. The mean is taken
            // in int, so 255 and 255 do not wrap before the halving.
            const int pred = filter == 0 ? 0 : filter == 1 ? a : filter == 2 ? b : filter == 3 ? (a + b) / 2 : paeth(a, b, c);
            // Any number above 4 has fallen through to the Paeth branch by now, so it is refused
            // before its result is stored.
            if (filter > 4) throw std::runtime_error("unknown row filter");
            // PNG adds modulo 256: 200 with a prediction of 100 gives 300, stored as 44.
            row[i] = static_cast<std::uint8_t>(x + pred);
        }
        // Only the first three bytes of each pixel are kept. Alpha is not blended, so a
        // see-through pixel would give its stored colour.
        for (std::size_t px = 0; px < pic.width; ++px) append(pic.rgb, ByteView(row).subspan(px * bpp, 3));
        prev = row;
    }
    return pic;
}

// Walks PATH in order and returns the first executable match, or an empty string, on which the
// rendering test skips itself. Without a PATH only /usr/bin is searched.
std::string rsvg_convert() {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const fs::path p = fs::path(dir) / "rsvg-convert";
        if (::access(p.c_str(), X_OK) == 0) return p.string();
    }
    return "";
}

// Skips the first character of the colour text and reads the rest in base 16, so a text like
// "#ff8000" gives 0xff8000.
std::uint32_t colour_of(SvgPart p) { return static_cast<std::uint32_t>(std::stoul(verify::svg_colour(p) + 1, nullptr, 16)); }

// The colours down the middle of a unit's column.
std::set<std::uint32_t> column_colours(const Picture& pic, const verify::ExplainReport& r, std::int64_t unit) {
    // Looks at zone 0 only. The span is in drawing units but is used as a pixel index, which holds
    // because the test first checks that the picture was rendered at its own width and height.
    const verify::SvgSpan s = verify::svg_unit_span(r, 0, unit);
    // The middle keeps clear of the column's edges, where the renderer may blend it with its
    // neighbour.
    const auto x = static_cast<std::uint32_t>((s.left + s.right) / 2);
    std::set<std::uint32_t> seen;
    // Only rows inside the plot are read, so colours drawn above or below it do not count as part
    // of a column.
    for (std::uint32_t y = verify::SVG_PLOT_TOP; y < verify::SVG_PLOT_BOTTOM; ++y) seen.insert(pic.at(x, y));
    return seen;
}

struct Pair {
    // Every file of a test lives in this folder, the scratch folder of diffzop included.
    testing::TempDir dir{"diffzop-explain-svg"};
    // The contents of the three files as first written, kept so that a test can later tell whether
    // a run changed them.
    Bytes src, dst, patch;
    fs::path file(const char* name) const { return dir / name; }
};

// Content moved forward (unreachable), fresh code inserted twice (new, then
// earlier in the target) in a unit of its own.
void make_pair(Pair& p) {
    const Bytes body = testing::make_firmware(kSize, 23);
    const Bytes moved = testing::random_bytes(300, 41), fresh = testing::random_bytes(500, 42);
    Bytes out = body;
    // Bytes 0 to 9999 stay in place and 300 new ones follow, so body bytes 10000 to 40999 land 300
    // later, at 10300 to 41299.
    out.resize(10000);
    append(out, moved);
    out.insert(out.end(), body.begin() + 10000, body.begin() + 41000);
    // The two copies take bytes 41300 to 42299. Both lie in unit 10, which spans 40960 to 45055,
    // so that one unit carries fresh bytes and a repeat of them.
    append(out, fresh);
    append(out, fresh);
    out.insert(out.end(), body.begin() + 41000, body.end());
    // The insertions added 1300 bytes; cutting as many off the end gives both images the same body
    // size.
    out.resize(body.size());
    // The trailers go on after the edit, so each one is made for the body it follows.
    p.src = testing::image(body, TrailerFields{});
    p.dst = testing::image(out, TrailerFields{});
    testing::write_file(p.file("src.bin"), p.src);
    testing::write_file(p.file("dst.bin"), p.dst);
    testing::RunOptions opt;
    // The program runs inside the temporary folder, so the bare file names below resolve there.
    opt.cwd = p.dir.path();
    opt.env = {"DIFFZOP_SCRATCH_DIR=" + p.file("scratch").string()};
    const testing::RunResult r = testing::run_program(DIFFZOP_BIN, {"src.bin", "dst.bin", "patch.bin", "0"}, opt);
    // gtest's ASSERT macros work only in functions returning void, which is why the pair is filled
    // in through a reference instead of being returned.
    ASSERT_TRUE(fs::exists(p.file("patch.bin"))) << r.out << r.err;
    p.patch = testing::read_file_bytes(p.file("patch.bin"));
}

testing::RunResult verify_svg(const Pair& p, const std::string& svg, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--explain"};
    args.insert(args.end(), extra.begin(), extra.end());
    // The extra options go in front of --svg, so that the picture's name directly follows its
    // option. The paths are full ones because this run sets no working folder.
    for (const std::string& a : {std::string("--svg"), svg, p.file("src.bin").string(), p.file("dst.bin").string(),
                                p.file("patch.bin").string()})
        args.push_back(a);
    return testing::run_program(DIFFZOP_VERIFY_BIN, args);
}

TEST(ExplainSvg, EachPartsColourShowsInTheColumnsOfTheUnitsThatCarryIt) {
    const std::string rsvg = rsvg_convert();
    // Tested before the pair is made, so a machine without the renderer does no work for nothing.
    if (rsvg.empty()) GTEST_SKIP() << "rsvg-convert is not installed (tools/setup.sh installs librsvg2-bin)";
    Pair p;
    make_pair(p);
    const PatchPlan plan = plan_image_pair(p.src, p.dst, locate_pair(p.src, p.dst));
    const PatchReport rep = check_patch(plan, p.patch);
    // The explanation is built from this report, so a patch that fails the check stops the test
    // here.
    ASSERT_TRUE(rep.ok()) << problem_text(*rep.problem);
    const verify::ExplainReport r = verify::explain_patch(plan, p.patch, rep, true);
    ASSERT_EQ(r.zones.size(), 1u);
    const verify::ZoneExplain& z = r.zones[0];
    // These conditions make sure the pair really produced a shift, a repeat inside the target and
    // fresh bytes; without them the colour checks would have nothing to look for.
    ASSERT_TRUE(z.shift.has_value());
    ASSERT_GT(z.in_target, 0);
    ASSERT_GT(z.fresh, 0);

    // The program writes the picture the library draws, beside the same text.
    const std::string svg = p.file("pic.svg").string();
    const testing::RunResult run = verify_svg(p, svg);
    ASSERT_EQ(run.exit_status, 0) << run.err;
    const testing::RunResult plain = testing::run_program(
        DIFFZOP_VERIFY_BIN, {"--explain", p.file("src.bin").string(), p.file("dst.bin").string(), p.file("patch.bin").string()});
    // Asking for a picture must leave standard output byte for byte as it is without one.
    EXPECT_EQ(run.out, plain.out);
    const Bytes text = testing::read_file_bytes(svg);
    const std::string drawn(text.begin(), text.end());
    // The file equals what the library draws from r, so the spans worked out from r below hold for
    // the rendered file too.
    EXPECT_EQ(drawn, verify::explain_svg(r));
    // The marker names the shift's place as the text does; the title tells
    // the target alone with xz.
    EXPECT_NE(drawn.find("forward shift of " + std::to_string(z.shift->distance) + " bytes: source address " +
                         verify::explain_address(z.shift->source_address) + ", target address " +
                         verify::explain_address(z.shift->target_address)),
              std::string::npos);
    // The angle bracket and closing tag pin the line to a text element of its own, not a piece of
    // a longer one.
    EXPECT_NE(drawn.find(">" + verify::target_xz_line(r) + "</text>"), std::string::npos);
    EXPECT_NE(drawn.find("zone 0 advice: the content moved forward"), std::string::npos);

    const testing::RunResult conv = testing::run_program(rsvg, {svg, "-o", p.file("pic.png").string()});
    ASSERT_EQ(conv.exit_status, 0) << conv.err;
    const Picture pic = decode_png(testing::read_file_bytes(p.file("pic.png")));
    // The first height in the file is taken as that of the whole picture. The text searched for is
    // 8 characters long, so the number starts at h_at + 8, and stoul stops at the closing quote.
    const std::size_t h_at = drawn.find("height=\"");
    ASSERT_NE(h_at, std::string::npos);
    EXPECT_EQ(pic.width, static_cast<std::uint32_t>(verify::SVG_WIDTH));
    EXPECT_EQ(pic.height, static_cast<std::uint32_t>(std::stoul(drawn.substr(h_at + 8))));

    // For each part, the unit carrying most of it shows its colour.
    struct Want {
        SvgPart part;
        // A pointer to a member lets one loop read a different figure of the unit for each part,
        // as u.*w.bytes.
        std::int64_t verify::UnitLoss::*bytes;
    };
    const Want wants[] = {{SvgPart::control, &verify::UnitLoss::control},
                          {SvgPart::diff, &verify::UnitLoss::diff},
                          {SvgPart::earlier, &verify::UnitLoss::earlier},
                          {SvgPart::unreachable, &verify::UnitLoss::unreachable},
                          {SvgPart::fresh, &verify::UnitLoss::fresh}};
    for (const Want& w : wants) {
        const verify::UnitLoss* most = &z.unit_list.front();
        // The strict comparison keeps the earliest unit among equals.
        for (const verify::UnitLoss& u : z.unit_list) most = u.*w.bytes > most->*w.bytes ? &u : most;
        SCOPED_TRACE("part " + std::to_string(static_cast<int>(w.part)) + ", unit " + std::to_string(most->unit));
        // Guards the choice above: if no unit had bytes of this part, most would still be the
        // first unit and its colour would mean nothing.
        ASSERT_GT(most->*w.bytes, 0);
        // The match is exact, so the part has to cover a whole pixel at the column's middle; a
        // pixel blended with another colour does not count.
        EXPECT_EQ(column_colours(pic, r, most->unit).count(colour_of(w.part)), 1u);
    }
    // A literal part of a few bytes still shows: every unit with any bytes of
    // a kind shows its colour.
    for (const verify::UnitLoss& u : z.unit_list) {
        SCOPED_TRACE("unit " + std::to_string(u.unit));
        const std::set<std::uint32_t> seen = column_colours(pic, r, u.unit);
        // Only earlier and fresh bytes are held to this in every unit. Unreachable bytes are
        // checked through their largest unit above.
        if (u.earlier > 0) {
            EXPECT_EQ(seen.count(colour_of(SvgPart::earlier)), 1u) << u.earlier << " bytes";
        }
        if (u.fresh > 0) {
            EXPECT_EQ(seen.count(colour_of(SvgPart::fresh)), 1u) << u.fresh << " bytes";
        }
    }
    // A unit with no literal bytes shows none of their colours.
    for (const verify::UnitLoss& u : z.unit_list) {
        // Units with any literal bytes are left to the checks above. For the rest, finding no
        // literal colour also shows that neither the background nor the control and diff parts use
        // one.
        if (u.unreachable + u.earlier + u.fresh > 0) continue;
        SCOPED_TRACE("unit " + std::to_string(u.unit));
        const std::set<std::uint32_t> seen = column_colours(pic, r, u.unit);
        for (const SvgPart part : {SvgPart::earlier, SvgPart::unreachable, SvgPart::fresh})
            EXPECT_EQ(seen.count(colour_of(part)), 0u);
    }
}

// A column is as high as what its unit's parts compress to: units the edit
// left alone stay low, units with a random byte in 16 changed stand high, though both
// carry their bytes as diff bytes; a zone's columns add up to its compressed size.
TEST(ExplainSvg, ColumnHeightsAreMeasuredPerUnit) {
    Pair p;
    const Bytes body = testing::make_firmware(kSize, 24);
    Bytes out = body;
    const Bytes noise = testing::random_bytes(kSize, 25);
    // Changes bytes 20480 to 28671 at every 16th place, 256 bytes in each of units 5 and 6. The |
    // 1 keeps the mask from being zero, so each chosen byte really changes: noise 0x40 gives the
    // mask 0x41.
    for (std::size_t i = 5 * 4096; i < 7 * 4096; i += 16) out[i] = static_cast<std::uint8_t>(out[i] ^ (noise[i] | 1));
    p.src = testing::image(body, TrailerFields{});
    p.dst = testing::image(out, TrailerFields{});
    testing::write_file(p.file("src.bin"), p.src);
    testing::write_file(p.file("dst.bin"), p.dst);
    testing::RunOptions opt;
    opt.cwd = p.dir.path();
    opt.env = {"DIFFZOP_SCRATCH_DIR=" + p.file("scratch").string()};
    testing::run_program(DIFFZOP_BIN, {"src.bin", "dst.bin", "patch.bin", "0"}, opt);
    p.patch = testing::read_file_bytes(p.file("patch.bin"));
    const PatchPlan plan = plan_image_pair(p.src, p.dst, locate_pair(p.src, p.dst));
    const PatchReport rep = check_patch(plan, p.patch);
    ASSERT_TRUE(rep.ok()) << problem_text(*rep.problem);
    const verify::ExplainReport r = verify::explain_patch(plan, p.patch, rep, true);
    const verify::ZoneExplain& z = r.zones.at(0);
    ASSERT_TRUE(z.in_place);
    double sum = 0;
    for (const verify::UnitLoss& u : z.unit_list) sum += u.cost.total();
    // The units' costs are fractions added up in floating point, so the sum is compared within a
    // millionth of the compressed size.
    EXPECT_NEAR(sum, static_cast<double>(z.compressed), 1e-6 * static_cast<double>(z.compressed));
    const verify::UnitLoss& calm = z.unit_list.at(1);
    const verify::UnitLoss& busy = z.unit_list.at(5);
    // Both units carry nearly all their bytes as diff bytes, so a difference in height can only
    // come from how well those bytes compress, not from how many there are.
    ASSERT_EQ(calm.diff, 4096);
    ASSERT_GE(busy.diff, 4000);
    EXPECT_GT(busy.cost.total(), 5 * calm.cost.total());
    const double plot = verify::SVG_PLOT_BOTTOM - verify::SVG_PLOT_TOP;
    // Vertical positions grow downwards, so a tall column has a small top. The busy unit must pass
    // half the plot's height and the calm one must stay within the lowest fifth.
    EXPECT_LT(verify::svg_unit_span(r, 0, 5).top, verify::SVG_PLOT_BOTTOM - plot / 2);
    EXPECT_GT(verify::svg_unit_span(r, 0, 1).top, verify::SVG_PLOT_BOTTOM - plot / 5);
    EXPECT_NE(verify::explain_svg(r).find("Its height is measured"), std::string::npos);
}

// Addresses along the axis in KiB and MiB, about ten ticks whatever the size.
TEST(ExplainSvg, AxisTicksInKibAndMib) {
    struct Row {
        std::int64_t bytes;
        const char* label;
    };
    // The last row shows the rounding: 1664784 / 1048576 is 1.58766, given with three decimals,
    // while 1.5 and 1.25 carry no trailing zeros.
    for (const Row& row : {Row{0, "0"}, Row{512, "512 B"}, Row{8192, "8 KiB"}, Row{1536, "1.5 KiB"},
                           Row{1048576, "1 MiB"}, Row{1310720, "1.25 MiB"}, Row{1664784, "1.588 MiB"}})
        EXPECT_EQ(verify::svg_size_label(row.bytes), row.label) << row.bytes;
    for (const std::int64_t total : {std::int64_t{100}, std::int64_t{65536}, std::int64_t{1664784}, std::int64_t{1} << 40}) {
        const std::int64_t step = verify::svg_tick_step(total);
        // Zero for a power of two. A step of 0 would pass here too, but fails the next line.
        EXPECT_EQ(step & (step - 1), 0) << total;
        // Ten steps must reach the end and, for steps above 16, five must not. For 65536 the step
        // is 8192: ten make 81920, five only 40960, while 4096 would fall short with 40960 in ten.
        EXPECT_GE(step * 10, total);
        if (step > 16) {
            EXPECT_LT(step * 5, total) << total;
        }
    }
    // A report built by hand, without running any program: 16 units of 4096 bytes make an axis of
    // 64 KiB with a tick every 8 KiB.
    verify::ExplainReport r;
    verify::ZoneExplain z;
    z.in_place = true;
    z.form = "SING";
    z.units = 16;
    z.compressed = 100;
    for (std::int64_t u = 0; u < 16; ++u) {
        verify::UnitLoss l;
        l.unit = u;
        l.offset = u * 4096;
        l.length = 4096;
        // 16 times 6.25 is 100, so the columns add up to the zone's compressed size, as they do in
        // a real report.
        l.cost.diff = 6.25;
        z.unit_list.push_back(l);
    }
    r.zones.push_back(z);
    const std::string svg = verify::explain_svg(r);
    // The brackets make each label match as a whole; otherwise "8 KiB" would also be found inside
    // "48 KiB".
    for (const char* tick : {">8 KiB<", ">16 KiB<", ">32 KiB<", ">56 KiB<", ">64 KiB<"})
        EXPECT_NE(svg.find(tick), std::string::npos) << tick;
}

// 10,000 units, in one zone or several, fit the 1200-pixel picture:
// neighbouring units of a zone share a column and the caption says so.
TEST(ExplainSvg, ManyUnitsShareColumnsAndTheCaptionSaysSo) {
    struct Row {
        std::vector<std::int64_t> zones;  // units of each
    };
    const Row rows[] = {{{1}}, {{1000}}, {{10000}}, {{1111, 1111, 1111}}, {{3333, 3333, 3334}},
                        {std::vector<std::int64_t>(1000, 1)}, {std::vector<std::int64_t>(600, 2)}};
    // The rows go from a single unit to 10,000, and include many tiny zones, where units can be
    // added up only within their own zone.
    for (const Row& row : rows) {
        verify::ExplainReport r;
        r.summary = "form MULT";
        std::int64_t total = 0;
        for (const std::int64_t n : row.zones) {
            verify::ZoneExplain z;
            z.zone = static_cast<int>(r.zones.size());
            z.form = "SING";
            z.in_place = true;
            z.units = n;
            z.compressed = 1000;
            z.diff = {n * 4096, 900, 1000};
            for (std::int64_t u = 0; u < n; ++u)
                z.unit_list.push_back(verify::UnitLoss{u, u * 4096, 4096, 0, 0, 0, 4096, 0, 0, verify::UnitCost{0, 1, 0, 0, 0}});
            r.zones.push_back(z);
            total += n;
        }
        SCOPED_TRACE(total);
        const std::string svg = verify::explain_svg(r);
        // Sharing starts once there are more units than pixels across the plot, counted over all
        // zones together.
        const bool shared = total > verify::SVG_PLOT_RIGHT - verify::SVG_PLOT_LEFT;
        EXPECT_EQ(svg.find("neighbouring units of a zone are added up") != std::string::npos, shared);
        const std::size_t last_zone = r.zones.size() - 1;
        // The span of a unit that shares a column is that of the shared column, so the first and
        // last units still mark both ends of the plot.
        const verify::SvgSpan first = verify::svg_unit_span(r, 0, 0),
                              last = verify::svg_unit_span(r, last_zone, row.zones.back() - 1);
        EXPECT_DOUBLE_EQ(first.left, verify::SVG_PLOT_LEFT);
        // Compared with a tolerance, unlike the left edge, since the position is reached by
        // fractional widths.
        EXPECT_NEAR(last.right, verify::SVG_PLOT_RIGHT, 1e-6);
        // Every column keeps at least one pixel, and zones follow each other.
        EXPECT_GE(first.right - first.left, 1.0);
        if (row.zones.size() > 1) {
            // The last unit of zone 0 must end where zone 1 begins, with neither a gap nor an
            // overlap.
            const verify::SvgSpan end0 = verify::svg_unit_span(r, 0, row.zones[0] - 1), start1 = verify::svg_unit_span(r, 1, 0);
            EXPECT_NEAR(start1.left, end0.right, 1e-6);
        }
        // Each zone's label gives its real number of units, even when fewer columns are drawn for
        // them.
        for (std::size_t k = 0; k < r.zones.size(); ++k)
            EXPECT_NE(svg.find(">zone " + std::to_string(k) + " (SING, " + std::to_string(row.zones[k]) + " units)<"),
                      std::string::npos);
    }
}

// The picture never replaces an input, by its name or another name of it; it
// goes with --explain only.
TEST(ExplainSvg, RefusesToWriteOverAnInputAndBadUsage) {
    Pair p;
    make_pair(p);
    // A symbolic link to the patch and a hard link to the target: comparing names alone would
    // reveal neither as an input.
    fs::create_symlink(p.file("patch.bin"), p.file("link.svg"));
    ASSERT_EQ(::link(p.file("dst.bin").c_str(), p.file("hard.svg").c_str()), 0);
    for (const char* name : {"src.bin", "patch.bin", "link.svg", "hard.svg"}) {
        SCOPED_TRACE(name);
        const testing::RunResult r = verify_svg(p, p.file(name).string());
        EXPECT_EQ(r.exit_status, 2);
        EXPECT_NE(r.err.find("never overwritten: name a new file for the picture"), std::string::npos) << r.err;
    }
    // The files must still hold the bytes make_pair kept in memory, and the link must still be a
    // link, not a file written in its place.
    EXPECT_EQ(testing::read_file_bytes(p.file("src.bin")), p.src);
    EXPECT_EQ(testing::read_file_bytes(p.file("dst.bin")), p.dst);
    EXPECT_EQ(testing::read_file_bytes(p.file("patch.bin")), p.patch);
    EXPECT_TRUE(fs::is_symlink(p.file("link.svg")));

    const testing::RunResult lone = testing::run_program(
        DIFFZOP_VERIFY_BIN, {"--svg", p.file("x.svg").string(), p.file("src.bin").string(), p.file("dst.bin").string(),
                             p.file("patch.bin").string()});
    EXPECT_EQ(lone.exit_status, 2);
    EXPECT_NE(lone.err.find("--svg goes with --explain"), std::string::npos) << lone.err;
    const testing::RunResult bare = testing::run_program(DIFFZOP_VERIFY_BIN, {"--explain", "--svg"});
    EXPECT_EQ(bare.exit_status, 2);
    EXPECT_NE(bare.err.find("--svg takes the FILE"), std::string::npos) << bare.err;
    // The refusal of the run without --explain must come before the picture is created.
    EXPECT_FALSE(fs::exists(p.file("x.svg")));

    // --json still puts the figures on standard output and the picture in its file.
    const testing::RunResult json = verify_svg(p, p.file("j.svg").string(), {"--json"});
    EXPECT_EQ(json.exit_status, 0) << json.err;
    // Searching backwards from position 0 matches only at the very start, so nothing may be
    // printed before the JSON.
    EXPECT_EQ(json.out.rfind("{\"summary\": ", 0), 0u) << json.out;
    EXPECT_TRUE(fs::exists(p.file("j.svg")));
}

}  // namespace
}  // namespace diffzop
