// Unit cutting and the windowed difference on buffers: the plan of each
// geometry, its faults, and the per-unit progress callback.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/errors.hpp"
#include "engine/apply.hpp"
#include "engine/units.hpp"
#include "tests/support/fwgen.hpp"

namespace diffzop::engine {
namespace {

// A count of exactly n threads, as DIFFZOP_THREADS=n gives it.
ThreadCount threads(unsigned n) {
    Settings settings;
    settings.set("DIFFZOP_THREADS", std::to_string(n));
    return ThreadCount(settings);
}

enum Cut : unsigned { plain = 0, crc = 1, app = 2, both = 3 };

UnitGeometry geometry(std::int64_t B, std::int64_t blk, std::int64_t o, std::int64_t i, unsigned cut,
                      std::int64_t S = 0) {
    UnitGeometry g;
    g.buf_size = B;
    g.block_size = blk;
    g.ignore.offest = o;
    g.ignore.ignore_num = i;
    g.crc_flash = (cut & crc) != 0;
    g.app_offset = (cut & app) != 0;
    g.app_start = S;
    return g;
}

struct PlanCase {
    const char* name;
    std::int64_t lnew;
    UnitGeometry g;
    std::int64_t R, R_crc, all_count;
    // wrunit, wrcnt, limit, lcnt, count: what each pass logs
    std::vector<std::vector<std::int64_t>> passes;
};

TEST(PlanUnits, WorkedExamples) {
        const std::vector<PlanCase> cases = {
        {"plain", 10500, geometry(4096, 4096, 0, 0, plain), 0, 0, 3,
         {{4096, 0, 4096, 10500, 1}, {4096, 4096, 4096, 6404, 2}, {2308, 8192, 4096, 2308, 3}}},
        {"check bytes", 20000, geometry(4096, 4096, 32, 2, crc), 0, 0, 6,
         {{3856, 0, 3856, 20000, 1},
          {3856, 3856, 3856, 16144, 2},
          {3854, 7712, 3854, 12288, 3},
          {3856, 11566, 3856, 8434, 4},
          {3854, 15422, 3854, 4578, 5},
          {724, 19276, 3856, 724, 6}}},
        {"check bytes and app offset", 20000, geometry(4096, 4096, 32, 2, both, 69632), 3616, 3840, 6,
         {{3616, 0, 3854, 20000, 0},
          {3854, 3616, 3854, 16384, 1},
          {3856, 7470, 3856, 12530, 2},
          {3854, 11326, 3854, 8674, 3},
          {3856, 15180, 3856, 4820, 4},
          {964, 19036, 3854, 964, 5}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UnitPlan plan = plan_units(c.lnew, c.g);
        EXPECT_EQ(plan.start_addr_remain, c.R);
        EXPECT_EQ(plan.start_addr_remain_crc, c.R_crc);
        EXPECT_EQ(plan.all_count, c.all_count);
        std::vector<std::vector<std::int64_t>> got;
        for (const auto& p : plan.passes) got.push_back({p.wrunit, p.wrcnt, p.limit, p.lcnt, p.count});
        EXPECT_EQ(got, c.passes);
    }
}

TEST(PlanUnits, CuttingEdges) {
    struct Case {
        const char* name;
        std::int64_t lnew;
        UnitGeometry g;
        std::vector<std::int64_t> units;
        std::int64_t all_count;
    };
    const std::vector<Case> cases = {
        {"empty target", 0, geometry(4096, 4096, 0, 0, plain), {}, 0},
        {"exactly n units", 3 * 512, geometry(512, 4096, 0, 0, plain), {512, 512, 512}, 3},
        {"shorter than one unit", 100, geometry(512, 4096, 0, 0, plain), {100}, 1},
        // App offset alone cuts the remainder but leaves it out of the count.
        {"app offset alone", 1500, geometry(512, 1024, 32, 2, app, 1000), {936, 512, 52}, 3},
        // A target shorter than the first limit gets no remainder unit.
        {"app offset, short target", 300, geometry(512, 1024, 32, 2, app, 1000), {300}, 1},
        // A block-aligned start: no remainder, A one block further on.
        {"aligned start", 1000, geometry(512, 1088, 32, 2, both, 1024),
         {482, 482, 36}, 3},
        // The remainder would reach past the target's end; it stops there, and
        // the count that would be 0 or less becomes the one unit cut.
        {"remainder past the end", 1000, geometry(512, 65536, 32, 2, both, 1000),
         {1000}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cut_units(c.lnew, c.g), c.units);
        UnitPlan plan = plan_units(c.lnew, c.g);
        EXPECT_EQ(plan.all_count, c.all_count);
        for (std::size_t k = 0; k < plan.passes.size(); ++k) {
            double progress = static_cast<double>(k + 1) / static_cast<double>(plan.all_count);
            if (!c.g.app_offset || c.g.crc_flash) {
                EXPECT_LE(progress, 1.0);
            }
        }
    }
    // With both bits and a start far inside its block, the formula's count is negative.
    UnitPlan far = plan_units(1000, geometry(512, 65536, 32, 2, both, 1000));
    EXPECT_GT(far.start_addr_remain, 50000);
}

TEST(PlanUnits, GeometryThatCannotCutNamesTheFault) {
    struct Case {
        const char* name;
        UnitGeometry g;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"buf_size 0", geometry(0, 4096, 0, 0, plain), "buf_size 0"},
        {"negative buf_size", geometry(-4, 4096, 0, 0, plain), "buf_size -4"},
        {"offest 0 with check bytes", geometry(4096, 4096, 0, 2, crc), "offest 0"},
        {"offest 0 with app offset", geometry(4096, 4096, 0, 2, app, 100), "offest 0"},
        {"block_size 0 with app offset", geometry(4096, 0, 32, 2, both, 100), "block_size 0"},
        // o = 1, i = 2: the second stretch of two flash bytes holds no data byte.
        {"unit of no bytes", geometry(2, 4096, 1, 2, crc), "would hold 0 bytes"},
        {"unit of negative size", geometry(2, 4096, 1, 5, crc), "would hold -3 bytes"},
        {"ignore_num that overflows", geometry(4096, 4096, 32, std::int64_t{1} << 62, crc),
         "ignore_num 4611686018427387904 is out of range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            (void)plan_units(100, c.g);
            ADD_FAILURE() << "no error";
        } catch (const GeometryError& e) {
            EXPECT_EQ(e.kind(), ErrKind::unit_geometry);
            EXPECT_NE(e.reason().find(c.says), std::string::npos) << e.reason();
            EXPECT_NE(std::string(e.what()).find(e.reason()), std::string::npos) << e.what();
        }
        EXPECT_THROW((void)diff_units(Bytes(100, 1), Bytes(100, 2), c.g), GeometryError);
    }
    // block_size is only divided by with the app offset.
    EXPECT_EQ(cut_units(100, geometry(64, 0, 0, 0, plain)).size(), 2u);
}

TEST(DiffUnits, ProgressOncePerUnitInOrderOnTheCallingThread) {
    const UnitGeometry g = geometry(4096, 4096, 32, 2, both, 69632);
    auto [src, dst] = testing::make_pair(20000, 7);
    dst.resize(20000, 0xFF);
    const UnitPlan plan = plan_units(20000, g);
    ASSERT_EQ(plan.passes.size(), 6u);
    struct Call {
        std::int64_t wrcnt, number, all_count;
        std::thread::id thread;
    };
    std::vector<Call> calls;
    const Bytes body = diff_units(
        src, dst, g,
        [&](const UnitPass& p, std::int64_t number, std::int64_t all) {
            calls.push_back({p.wrcnt, number, all, std::this_thread::get_id()});
        },
        threads(4));
    ASSERT_EQ(calls.size(), plan.passes.size());
    for (std::size_t k = 0; k < calls.size(); ++k) {
        EXPECT_EQ(calls[k].wrcnt, plan.passes[k].wrcnt);
        EXPECT_EQ(calls[k].number, static_cast<std::int64_t>(k) + 1);
        EXPECT_EQ(calls[k].all_count, plan.all_count);
        EXPECT_EQ(calls[k].thread, std::this_thread::get_id());
    }
    EXPECT_EQ(apply_only_diff_inplace(src, body, g), dst);
    // The body never depends on the callback or the threads.
    EXPECT_EQ(diff_units(src, dst, g), body);
}

// Tiny units are handed to the workers in runs, across the ring of results
// more than once: the body is still the one of a single thread, unit by unit.
TEST(DiffUnits, TinyUnitsOnManyThreadsGiveTheSingleThreadBody) {
    auto [src, dst] = testing::make_pair(30000, 11);
    for (const std::int64_t b : {1, 3}) {
        SCOPED_TRACE(b);
        const UnitGeometry g = geometry(b, 4096, 0, 0, plain);
        const Bytes one = diff_units(src, dst, g, {}, threads(1));
        std::int64_t calls = 0;
        const Bytes many = diff_units(
            src, dst, g, [&](const UnitPass&, std::int64_t number, std::int64_t) { EXPECT_EQ(number, ++calls); },
            threads(6));
        EXPECT_EQ(calls, static_cast<std::int64_t>(plan_units(static_cast<std::int64_t>(dst.size()), g).passes.size()));
        EXPECT_EQ(many, one);
        EXPECT_EQ(apply_only_diff_inplace(src, many, g), dst);
    }
}

// The index is built on as many threads as there are; what it finds must not
// depend on how many, for whole units and for units cut by check bytes.
TEST(DiffUnits, BodyIsTheSameOnAnyThreadCount) {
    auto [src, dst] = testing::make_pair(300000, 5);
    // Units past 64 KiB take their ranks in more than one span.
    for (const UnitGeometry& g : {geometry(4096, 4096, 0, 0, plain), geometry(4096, 4096, 32, 2, both, 69632),
                                  geometry(160000, 4096, 0, 0, plain)}) {
        const Bytes one = diff_units(src, dst, g, {}, threads(1));
        for (unsigned t : {2u, 3u, 8u}) EXPECT_EQ(diff_units(src, dst, g, {}, threads(t)), one) << t << " threads";
        EXPECT_EQ(apply_only_diff_inplace(src, one, g), dst);
    }
}

TEST(DiffUnits, PlanThatDoesNotCoverTheTargetIsAnError) {
    const UnitGeometry g = geometry(512, 4096, 0, 0, plain);
    const Bytes src(2000, 1), dst(2000, 2);
    UnitPlan shorter = plan_units(1500, g);
    UnitPlan gap = plan_units(2000, g);
    gap.passes[1].wrcnt += 1;
    UnitPlan empty_unit = plan_units(2000, g);
    empty_unit.passes.insert(empty_unit.passes.begin() + 1, UnitPass{0, 512, 512, 1488, 2});
    UnitPlan past_end = plan_units(2000, g);
    past_end.passes.back().wrunit += 1;
    for (const auto& [name, plan] : {std::pair{"shorter", shorter}, std::pair{"gap", gap},
                                     std::pair{"empty unit", empty_unit}, std::pair{"past the end", past_end}}) {
        SCOPED_TRACE(name);
        int calls = 0;
        EXPECT_THROW((void)diff_units(src, dst, plan, [&](const UnitPass&, std::int64_t, std::int64_t) { ++calls; }),
                     GeometryError);
        EXPECT_EQ(calls, 0);
    }
}

}  // namespace
}  // namespace diffzop::engine
