// diffzop-verify --explain on patches that diffzop made: a forward shift is
// found with its distance, address, per-unit loss and advice; changes in place
// and fresh code lose nothing to the write order; the figures add up; --json
// carries the same numbers.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "image/image_pair.hpp"
#include "check/patch_check.hpp"
#include "container/xz.hpp"
#include "format/image_pair_reader.hpp"
#include "tests/support/e2e.hpp"
#include "tests/support/fwgen.hpp"
#include "tests/support/images.hpp"
#include "verify/explain.hpp"

namespace diffzop {
namespace {

using testing::TrailerFields;
namespace fs = std::filesystem;

constexpr std::size_t kSize = 64 * 1024;
constexpr std::int64_t kUnit = 4096;
constexpr std::int64_t kShiftAt = 10000;
constexpr std::int64_t kShift = 300;

struct Case {
    Bytes src, dst;  // whole images
    Bytes patch;
    testing::TempDir dir{"diffzop-explain"};
};

// Writes the images, has diffzop make the patch and keeps all three in dir.
void make_patch(Case& c) {
    testing::write_file(c.dir / "src.bin", c.src);
    testing::write_file(c.dir / "dst.bin", c.dst);
    testing::RunOptions opt;
    opt.cwd = c.dir.path();
    opt.env = {"DIFFZOP_SCRATCH_DIR=" + (c.dir / "scratch").string()};
    const testing::RunResult r = testing::run_program(DIFFZOP_BIN, {"src.bin", "dst.bin", "patch.bin", "0"}, opt);
    ASSERT_TRUE(fs::exists(c.dir / "patch.bin")) << r.out << r.err;
    c.patch = testing::read_file_bytes(c.dir / "patch.bin");
}

verify::ExplainReport explain(const Case& c) {
    const PatchPlan plan = plan_image_pair(c.src, c.dst, locate_pair(c.src, c.dst));
    const PatchReport rep = check_patch(plan, c.patch);
    EXPECT_TRUE(rep.ok()) << problem_text(*rep.problem);
    return verify::explain_patch(plan, c.patch, rep);
}

// The source with kShift new bytes inserted at kShiftAt, cut to the same length.
Bytes shifted(const Bytes& body) {
    Bytes out(body.begin(), body.begin() + kShiftAt);
    append(out, testing::random_bytes(kShift, 77));
    out.insert(out.end(), body.begin() + kShiftAt, body.end() - kShift);
    return out;
}

void expect_figures_add_up(const verify::ZoneExplain& z) {
    SCOPED_TRACE("zone " + std::to_string(z.zone));
    ASSERT_TRUE(z.in_place);
    EXPECT_EQ(z.head.bytes + z.control.bytes + z.diff.bytes + z.literal.bytes, z.body_len);
    EXPECT_EQ(z.control.bytes, 24 * z.triples);
    EXPECT_LE(z.diff_nonzero, z.diff.bytes);
    EXPECT_EQ(z.head.share + z.control.share + z.diff.share + z.literal.share, z.compressed);
    EXPECT_EQ(z.unreachable + z.in_target + z.fresh, z.literal.bytes);
    std::int64_t top = 0;
    for (const verify::UnitLoss& u : z.top_units) {
        EXPECT_LE(u.unreachable, u.literal);
        top += u.unreachable;
    }
    EXPECT_LE(top, z.unreachable);
}

TEST(Explain, ForwardShiftIsFoundWithItsAddressLossPerUnitAndAdvice) {
    Case c;
    const Bytes body = testing::random_bytes(kSize, 5);
    c.src = testing::image(body, TrailerFields{});
    c.dst = testing::image(shifted(body), TrailerFields{});
    make_patch(c);
    const verify::ExplainReport r = explain(c);
    ASSERT_EQ(r.zones.size(), 1u);
    const verify::ZoneExplain& z = r.zones[0];
    expect_figures_add_up(z);

    ASSERT_TRUE(z.shift.has_value());
    EXPECT_EQ(z.shift->distance, kShift);
    EXPECT_NEAR(static_cast<double>(z.shift->source_address), kShiftAt, 4);
    EXPECT_NEAR(static_cast<double>(z.shift->target_address), kShiftAt + kShift, 4);
    // Every unit that starts behind the moved content loses its first kShift
    // bytes, which the source held just below the write position.
    const std::int64_t first_losing = kShiftAt / kUnit + 1;
    const std::int64_t losing = static_cast<std::int64_t>(kSize) / kUnit - first_losing;
    EXPECT_NEAR(static_cast<double>(z.unreachable), static_cast<double>(losing * kShift), 16.0 * losing);
    EXPECT_EQ(z.top_units.size(), verify::EXPLAIN_TOP_UNITS);
    for (const verify::UnitLoss& u : z.top_units) {
        EXPECT_GE(u.unit, first_losing);
        EXPECT_EQ(u.offset, u.unit * kUnit);
        EXPECT_NEAR(static_cast<double>(u.unreachable), kShift, 16);
    }
    // The inserted bytes themselves are new.
    EXPECT_NEAR(static_cast<double>(z.fresh), kShift, 16);
    // One shift holds nearly all the unreachable bytes: the advice names it,
    // where it lies in source and target, and what slack would recover.
    ASSERT_FALSE(z.shifts.empty());
    EXPECT_EQ(z.shifts.front().distance, z.shift->distance);
    ASSERT_TRUE(z.advice.has_value());
    const std::string place = "(source address " + verify::explain_address(z.shift->source_address) +
                              ", target address " + verify::explain_address(z.shift->target_address) + ")";
    EXPECT_NE(z.advice->find("the content moved forward by about 300 bytes " + place), std::string::npos) << *z.advice;
    EXPECT_NE(z.advice->find("leaving 300 bytes of slack"), std::string::npos);
    EXPECT_EQ(z.advice_recovers, z.shift->bytes);
    EXPECT_NE(z.advice->find(verify::explain_percent(z.shift->bytes, z.unreachable) + " of the " +
                             std::to_string(z.unreachable) + " unreachable bytes"),
              std::string::npos)
        << *z.advice;

    // The program says the same in words.
    const testing::RunResult run = testing::run_program(
        DIFFZOP_VERIFY_BIN,
        {"--explain", (c.dir / "src.bin").string(), (c.dir / "dst.bin").string(), (c.dir / "patch.bin").string()});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_NE(run.out.find("\nOK\ntarget alone with xz (the device's stream settings): "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\nzone 0: SING,"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("  forward shift: 300 bytes, "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("  advice: the content moved forward by about 300 bytes"), std::string::npos) << run.out;
}

// Edits that keep every address, and content that moves towards lower
// addresses, lose nothing to the write order. Fresh code behind such a move
// travels as literal bytes and is new; a repeat of it inside its own unit is
// found in the target written before it.
TEST(Explain, InPlaceChangesAndFreshCodeLoseNothingToTheWriteOrder) {
    struct Row {
        const char* name;
        Bytes (*edit)(const Bytes&);
        std::int64_t want_new;  // -1: not counted
        std::int64_t want_earlier;
    };
    const Row rows[] = {
        {"scattered edits", [](const Bytes& b) { return testing::light_edit(b, 9); }, -1, -1},
        {"fresh code",
         [](const Bytes& b) {
             // 3000 bytes of fresh code at 20600, all inside the unit at
             // 20480, whose first 400 bytes come twice; then 100 bytes gone.
             const Bytes r1 = testing::random_bytes(400, 321), r2 = testing::random_bytes(2200, 322);
             // Cut down from a copy: GCC 12 at -O3 reports a false bounds error
             // for a vector built from an iterator range and then appended to.
             Bytes out = b;
             out.resize(20600);
             append(out, r1);
             append(out, r1);
             append(out, r2);
             out.insert(out.end(), b.begin() + 23700, b.end());
             out.resize(b.size(), 0xFF);
             return out;
         },
         2600, 400},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Case c;
        const Bytes body = testing::make_firmware(kSize, 11);
        c.src = testing::image(body, TrailerFields{});
        c.dst = testing::image(row.edit(body), TrailerFields{});
        make_patch(c);
        const verify::ExplainReport r = explain(c);
        ASSERT_EQ(r.zones.size(), 1u);
        const verify::ZoneExplain& z = r.zones[0];
        expect_figures_add_up(z);
        EXPECT_EQ(z.unreachable, 0);
        EXPECT_TRUE(z.top_units.empty());
        EXPECT_FALSE(z.shift.has_value());
        EXPECT_FALSE(z.advice.has_value());
        if (row.want_new >= 0) {
            EXPECT_NEAR(static_cast<double>(z.fresh), row.want_new, 32);
        }
        if (row.want_earlier >= 0) {
            EXPECT_NEAR(static_cast<double>(z.in_target), row.want_earlier, 32);
        }
    }
}

// Each zone of a multi-zone patch is read from its own container: the shift
// shows in the second zone only.
TEST(Explain, MultiZoneExplainsEachZoneFromItsOwnContainer) {
    const Bytes a = testing::random_bytes(20000, 31);
    const Bytes b = testing::random_bytes(32768, 32);
    TrailerFields t;
    t.part_num = 1;
    Case c;
    c.src = testing::image(testing::zone_body(4096, {a, b}, 1), t);
    Bytes b2(b.begin(), b.begin() + kShiftAt);
    append(b2, testing::random_bytes(kShift, 33));
    b2.insert(b2.end(), b.begin() + kShiftAt, b.end() - kShift);
    c.dst = testing::image(testing::zone_body(4096, {testing::light_edit(a, 34), b2}, 2), t);
    make_patch(c);
    const verify::ExplainReport r = explain(c);
    ASSERT_EQ(r.zones.size(), 2u);
    for (const verify::ZoneExplain& z : r.zones) expect_figures_add_up(z);
    EXPECT_EQ(r.zones[0].unreachable, 0);
    ASSERT_TRUE(r.zones[1].shift.has_value());
    EXPECT_EQ(r.zones[1].shift->distance, kShift);
    EXPECT_TRUE(r.zones[1].advice.has_value());
}

// Part A of an A/B patch is explained as an in-place body of its own length;
// bodies that are no in-place difference show their sizes alone.
TEST(Explain, OtherFormsAreReadAsTheyAre) {
    struct Row {
        const char* name;
        std::uint32_t ability;
        bool trailer;
        bool in_place;
    };
    const Row rows[] = {
        {"A/B", ABIL_AB1, true, true},
        {"compress-only", ABIL_COMPRESS_ONLY, true, false},
        {"double zone", 0, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto [a, b] = testing::make_pair(16000, 50);
        a.resize(16000);
        b.resize(16000);
        TrailerFields t;
        t.ability = row.ability;
        if (row.ability & ABIL_AB1) {
            // Part B changes as a whole, so only part A's container fits.
            append(a, testing::random_bytes(12000, 51));
            append(b, testing::random_bytes(12000, 52));
            t.attr1 = 16000;
            t.max_flash = 32768 + 4096 + 2 * 4096 + 64 + 8192;
        }
        Case c;
        c.src = row.trailer ? testing::image(a, t) : a;
        c.dst = row.trailer ? testing::image(b, t) : b;
        make_patch(c);
        const verify::ExplainReport r = explain(c);
        ASSERT_EQ(r.zones.size(), 1u);
        const verify::ZoneExplain& z = r.zones[0];
        EXPECT_EQ(z.in_place, row.in_place) << z.form;
        EXPECT_GT(z.compressed, 0);
        if (row.in_place) {
            expect_figures_add_up(z);
            EXPECT_EQ(z.units, 4);  // 16000 bytes of part A in 4096-byte units
        }
        std::ostringstream text;
        verify::print_explain_text(r, text);
        EXPECT_EQ(text.str().find("not an in-place difference") != std::string::npos, !row.in_place) << text.str();
    }
}

// Four insertions move the content by four distances, none of which holds
// most of the unreachable bytes: the advice says no single change of layout
// recovers most, names the three largest shifts with their shares and what
// slack for all three would recover at most.
TEST(Explain, AdviceSaysWhenNoSingleShiftHoldsMost) {
    Case c;
    const Bytes body = testing::random_bytes(kSize, 6);
    Bytes out;
    std::size_t from = 0;
    for (const std::size_t at : {6000u, 20000u, 34000u, 48000u}) {
        out.insert(out.end(), body.begin() + static_cast<std::ptrdiff_t>(from), body.begin() + static_cast<std::ptrdiff_t>(at));
        append(out, testing::random_bytes(150, 60 + at));
        from = at;
    }
    out.insert(out.end(), body.begin() + static_cast<std::ptrdiff_t>(from), body.end());
    out.resize(body.size());
    c.src = testing::image(body, TrailerFields{});
    c.dst = testing::image(out, TrailerFields{});
    make_patch(c);
    const verify::ZoneExplain z = explain(c).zones.at(0);
    expect_figures_add_up(z);
    ASSERT_EQ(z.shifts.size(), verify::EXPLAIN_TOP_SHIFTS);
    std::int64_t named = 0;
    for (std::size_t i = 0; i < z.shifts.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(z.shifts[i].distance % 150, 0);
        if (i > 0) {
            EXPECT_LE(z.shifts[i].bytes, z.shifts[i - 1].bytes);
        }
        named += z.shifts[i].bytes;
    }
    EXPECT_EQ(z.shifts.front().distance, 600);
    EXPECT_LT(z.shifts.front().bytes * 2, z.unreachable);
    ASSERT_TRUE(z.advice.has_value());
    EXPECT_EQ(z.advice->rfind("no single change of layout would recover most of the " + std::to_string(z.unreachable) +
                                  " unreachable bytes",
                              0),
              0u)
        << *z.advice;
    for (const verify::ForwardShift& f : z.shifts)
        EXPECT_NE(z.advice->find(std::to_string(f.distance) + " bytes from source address " +
                                 verify::explain_address(f.source_address) + ", target address " +
                                 verify::explain_address(f.target_address) + " (" +
                                 verify::explain_percent(f.bytes, z.unreachable) + ")"),
                  std::string::npos)
            << *z.advice;
    EXPECT_EQ(z.advice_recovers, named);
    EXPECT_NE(z.advice->find("slack for all three would let the patch copy " + verify::explain_percent(named, z.unreachable) +
                             " of them at most"),
              std::string::npos)
        << *z.advice;
}

// The target compressed alone with the device's stream settings is told, and a
// patch larger than it is marked: a random target gains nothing from its source.
TEST(Explain, TargetAloneWithXzIsToldAndALargerPatchMarked) {
    struct Row {
        const char* name;
        bool random_target;
    };
    for (const Row row : {Row{"shifted", false}, Row{"random target", true}}) {
        SCOPED_TRACE(row.name);
        Case c;
        const Bytes body = testing::random_bytes(kSize, 5);
        c.src = testing::image(body, TrailerFields{});
        c.dst = testing::image(row.random_target ? testing::random_bytes(kSize, 8) : shifted(body), TrailerFields{});
        make_patch(c);
        const verify::ExplainReport r = explain(c);
        const PatchPlan plan = plan_image_pair(c.src, c.dst, locate_pair(c.src, c.dst));
        Bytes alone;
        xz_compress_append(alone, plan.zones.at(0).dst, 1);
        EXPECT_EQ(r.target_xz, static_cast<std::int64_t>(alone.size()));
        EXPECT_EQ(r.patch_len, static_cast<std::int64_t>(c.patch.size()));
        EXPECT_EQ(r.larger(), row.random_target);
        std::ostringstream text;
        verify::print_explain_text(r, text);
        EXPECT_EQ(text.str().find(": the patch is larger\n") != std::string::npos, row.random_target) << text.str();
        std::ostringstream json;
        verify::print_explain_json(r, json);
        EXPECT_NE(json.str().find(", \"targetXzBytes\": " + std::to_string(r.target_xz) +
                                  ", \"patchLarger\": " + (row.random_target ? "true" : "false")),
                  std::string::npos)
            << json.str();
    }
}

// --json is one object that a JSON reader takes, with the library's numbers;
// the verdict lines go to standard error so standard output stays JSON.
TEST(Explain, JsonParsesAndCarriesTheSameNumbers) {
    Case c;
    const Bytes body = testing::random_bytes(kSize, 5);
    c.src = testing::image(body, TrailerFields{});
    c.dst = testing::image(shifted(body), TrailerFields{});
    make_patch(c);
    const verify::ZoneExplain z = explain(c).zones.at(0);

    const testing::RunResult run = testing::run_program(
        DIFFZOP_VERIFY_BIN, {"--explain", "--json", (c.dir / "src.bin").string(), (c.dir / "dst.bin").string(),
                             (c.dir / "patch.bin").string()});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_NE(run.err.find("OK\n"), std::string::npos);
    // Python's reader flattens the object into "path=value" lines.
    testing::RunOptions opt;
    opt.stdin_data = run.out;
    const testing::RunResult py = testing::run_program(
        "/usr/bin/python3",
        {"-c",
         "import json,sys\n"
         "def walk(p,v):\n"
         "  if isinstance(v,dict):\n"
         "    [walk(p+'.'+k,x) for k,x in v.items()]\n"
         "  elif isinstance(v,list):\n"
         "    [walk(p+'.'+str(i),x) for i,x in enumerate(v)]\n"
         "  else: print(p[1:]+'='+str(v))\n"
         "walk('',json.load(sys.stdin))\n"},
        opt);
    ASSERT_EQ(py.exit_status, 0) << py.err << run.out;
    std::map<std::string, std::string> got;
    std::istringstream lines(py.out);
    for (std::string line; std::getline(lines, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) got[line.substr(0, eq)] = line.substr(eq + 1);
    }
    auto n = [](std::int64_t v) { return std::to_string(v); };
    const std::map<std::string, std::string> want = {
        {"zones.0.compressedBytes", n(z.compressed)},
        {"zones.0.bodyBytes", n(z.body_len)},
        {"zones.0.units", n(z.units)},
        {"zones.0.parts.control.bytes", n(z.control.bytes)},
        {"zones.0.parts.control.triples", n(z.triples)},
        {"zones.0.parts.diff.bytes", n(z.diff.bytes)},
        {"zones.0.parts.diff.nonZero", n(z.diff_nonzero)},
        {"zones.0.parts.diff.share", n(z.diff.share)},
        {"zones.0.parts.literal.bytes", n(z.literal.bytes)},
        {"zones.0.parts.literal.share", n(z.literal.share)},
        {"zones.0.literal.unreachable", n(z.unreachable)},
        {"zones.0.literal.earlier", n(z.in_target)},
        {"zones.0.literal.new", n(z.fresh)},
        {"zones.0.topUnits.0.unreachable", n(z.top_units.at(0).unreachable)},
        {"zones.0.shift.distance", n(z.shift->distance)},
        {"zones.0.shift.sourceAddress", n(z.shift->source_address)},
        {"zones.0.shifts.0.targetAddress", n(z.shift->target_address)},
        {"zones.0.advice", *z.advice},
        {"zones.0.adviceRecovers", n(z.advice_recovers)},
    };
    for (const auto& [key, value] : want) EXPECT_EQ(got[key], value) << key;

    // Without --explain, --json answers the plain check.
    const testing::RunResult plain = testing::run_program(
        DIFFZOP_VERIFY_BIN,
        {"--json", (c.dir / "src.bin").string(), (c.dir / "dst.bin").string(), (c.dir / "patch.bin").string()});
    EXPECT_EQ(plain.exit_status, 0) << plain.err;
    EXPECT_EQ(plain.out.rfind("{\"verdict\": \"OK\"", 0), 0u) << plain.out;
}

}  // namespace
}  // namespace diffzop
