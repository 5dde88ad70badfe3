// Unit cutting, run state, progress and the bodies of diff_raw and diff_raw_double.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/errors.hpp"
#include "builder/trailer.hpp"
#include "driver/globalvar.hpp"
#include "driver/task_client.hpp"
#include "engine/apply.hpp"
#include "engine/diff_raw.hpp"
#include "tests/support/fwgen.hpp"

namespace diffzop::engine {
namespace {

UnitGeometry geometry(std::int64_t B, std::int64_t blk, std::int64_t o, std::int64_t i, std::uint32_t ability,
                      std::int64_t S = 0) {
    UnitGeometry g;
    g.buf_size = B;
    g.block_size = blk;
    g.ignore.offest = o;
    g.ignore.ignore_num = i;
    g.ability = ability;
    g.app_start = S;
    return g;
}

void load_state(const UnitGeometry& g) {
    globalvar::_init();
    globalvar::set_value("diff_ignore", g.ignore);
    globalvar::set_value("dst_ability", static_cast<std::int64_t>(g.ability));
    globalvar::set_value("dst_ability_attr3", g.app_start);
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
    const std::uint32_t both = ABIL_CRC_FLASH | ABIL_APP_OFFSET;
    const std::vector<PlanCase> cases = {
        {"plain", 10500, geometry(4096, 4096, 0, 0, 0), 0, 0, 3,
         {{4096, 0, 4096, 10500, 1}, {4096, 4096, 4096, 6404, 2}, {2308, 8192, 4096, 2308, 3}}},
        {"check bytes", 20000, geometry(4096, 4096, 32, 2, ABIL_CRC_FLASH), 0, 0, 6,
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
        {"empty target", 0, geometry(4096, 4096, 0, 0, 0), {}, 0},
        {"exactly n units", 3 * 512, geometry(512, 4096, 0, 0, 0), {512, 512, 512}, 3},
        {"shorter than one unit", 100, geometry(512, 4096, 0, 0, 0), {100}, 1},
        // App offset alone cuts the remainder but leaves it out of the count.
        {"app offset alone", 1500, geometry(512, 1024, 32, 2, ABIL_APP_OFFSET, 1000), {936, 512, 52}, 3},
        // A target shorter than the first limit gets no remainder unit.
        {"app offset, short target", 300, geometry(512, 1024, 32, 2, ABIL_APP_OFFSET, 1000), {300}, 1},
        // A block-aligned start: no remainder, A one block further on.
        {"aligned start", 1000, geometry(512, 1088, 32, 2, ABIL_APP_OFFSET | ABIL_CRC_FLASH, 1024),
         {482, 482, 36}, 3},
        // The remainder would reach past the target's end; it stops there, and
        // the count that would be 0 or less becomes the one unit cut.
        {"remainder past the end", 1000, geometry(512, 65536, 32, 2, ABIL_APP_OFFSET | ABIL_CRC_FLASH, 1000),
         {1000}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cut_units(c.lnew, c.g), c.units);
        UnitPlan plan = plan_units(c.lnew, c.g);
        EXPECT_EQ(plan.all_count, c.all_count);
        for (std::size_t k = 0; k < plan.passes.size(); ++k) {
            double progress = static_cast<double>(k + 1) / static_cast<double>(plan.all_count);
            if (!(c.g.ability & ABIL_APP_OFFSET) || (c.g.ability & ABIL_CRC_FLASH)) {
                EXPECT_LE(progress, 1.0);
            }
        }
    }
    // With both bits and a start far inside its block, the formula's count is negative.
    UnitPlan far = plan_units(1000, geometry(512, 65536, 32, 2, ABIL_APP_OFFSET | ABIL_CRC_FLASH, 1000));
    EXPECT_GT(far.start_addr_remain, 50000);
}

TEST(PlanUnits, GeometryThatCannotCutIsAnError) {
    const std::uint32_t both = ABIL_CRC_FLASH | ABIL_APP_OFFSET;
    struct Case {
        const char* name;
        UnitGeometry g;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"buf_size 0", geometry(0, 4096, 0, 0, 0), "buf_size 0"},
        {"negative buf_size", geometry(-4, 4096, 0, 0, 0), "buf_size -4"},
        {"offest 0 with check bytes", geometry(4096, 4096, 0, 2, ABIL_CRC_FLASH), "offest 0"},
        {"offest 0 with app offset", geometry(4096, 4096, 0, 2, ABIL_APP_OFFSET, 100), "offest 0"},
        {"block_size 0 with app offset", geometry(4096, 0, 32, 2, both, 100), "block_size 0"},
        // o = 1, i = 2: the second stretch of two flash bytes holds no data byte.
        {"unit of no bytes", geometry(2, 4096, 1, 2, ABIL_CRC_FLASH), "would hold 0 bytes"},
        {"unit of negative size", geometry(2, 4096, 1, 5, ABIL_CRC_FLASH), "would hold -3 bytes"},
        {"ignore_num that overflows", geometry(4096, 4096, 32, std::int64_t{1} << 62, ABIL_CRC_FLASH),
         "ignore_num 4611686018427387904 is out of range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            (void)plan_units(100, c.g);
            ADD_FAILURE() << "no error";
        } catch (const GeometryError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
        load_state(c.g);
        DiffProgress p;
        Bytes src(100, 1), dst(100, 2);
        EXPECT_THROW(diff_raw(src, dst, 0, 0, c.g.buf_size, c.g.block_size, p), GeometryError);
    }
    // block_size is only divided by with the app offset.
    EXPECT_EQ(cut_units(100, geometry(64, 0, 0, 0, 0)).size(), 2u);
}

TEST(DiffRaw, StoresRemaindersCountsUnitsAndAppliesInPlace) {
    const UnitGeometry g = geometry(4096, 4096, 32, 2, ABIL_CRC_FLASH | ABIL_APP_OFFSET, 69632);
    load_state(g);
    auto [src, dst] = testing::make_pair(20000, 7);
    dst.resize(20000, 0xFF);
    DiffProgress p;
    const std::int64_t before = format_diff_progress;
    Bytes body = diff_raw(src, dst, 0, 0, g.buf_size, g.block_size, p);
    EXPECT_EQ(format_diff_progress - before, 6);
    EXPECT_DOUBLE_EQ(p.progress, 1.0);
    EXPECT_EQ(globalvar::get_int("start_addr_remain"), 3616);
    EXPECT_EQ(globalvar::get_int("start_addr_remain_crc"), 3840);
    EXPECT_EQ(apply_only_diff_inplace(src, body, g), dst);
}

TEST(DiffRaw, LogsTheRemaindersThenEveryUnitInOrder) {
    const UnitGeometry g = geometry(4096, 4096, 32, 2, ABIL_CRC_FLASH | ABIL_APP_OFFSET, 69632);
    load_state(g);
    auto [src, dst] = testing::make_pair(20000, 8);
    dst.resize(20000, 0xFF);
    DiffProgress p;
    ::testing::internal::CaptureStdout();
    (void)diff_raw(src, dst, 0, 0, g.buf_size, g.block_size, p);
    const std::string out = ::testing::internal::GetCapturedStdout();
    std::vector<std::string> got;
    std::size_t at = 0;
    while (at < out.size()) {
        std::size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(at, end - at);
        for (const char* mark : {"start_addr_remain:", "mode=0*"})
            if (auto k = line.find(mark); k != std::string::npos) got.push_back(line.substr(k));
        at = end + 1;
    }
    const std::vector<std::string> want = {
        "start_addr_remain:3616, start_addr_remain_crc:3840, offest:32, ignore_num:2",
        "mode=0***********wrunit:3616, wrcnt:0 buf_size:3854, lcnt:20000, count:0",
        "mode=0***********wrunit:3854, wrcnt:3616 buf_size:3854, lcnt:16384, count:1",
        "mode=0***********wrunit:3856, wrcnt:7470 buf_size:3856, lcnt:12530, count:2",
        "mode=0***********wrunit:3854, wrcnt:11326 buf_size:3854, lcnt:8674, count:3",
        "mode=0***********wrunit:3856, wrcnt:15180 buf_size:3856, lcnt:4820, count:4",
        "mode=0***********wrunit:964, wrcnt:19036 buf_size:3854, lcnt:964, count:5",
    };
    EXPECT_EQ(got, want);
}

TEST(DiffRaw, EmptyTargetWritesTheBareHeadAndStillStoresRemainders) {
    const UnitGeometry g = geometry(4096, 4096, 32, 2, ABIL_APP_OFFSET, 69632);
    load_state(g);
    DiffProgress p;
    const std::int64_t before = format_diff_progress;
    Bytes src = testing::make_firmware(5000, 3);
    Bytes body = diff_raw(src, Bytes{}, 0, 0, 4096, 4096, p);
    Bytes want = to_bytes("DIFFZOP0");
    want.resize(32, 0);
    EXPECT_EQ(body, want);
    EXPECT_EQ(format_diff_progress, before);
    EXPECT_EQ(p.progress, -1);  // the poster was never given the record
    EXPECT_EQ(globalvar::get_int("start_addr_remain"), 3616);
    EXPECT_EQ(globalvar::get_int("start_addr_remain_crc"), 3840);
}

TEST(DiffRaw, LongerTargetAsksForModeOneOnceAndGoesOn) {
    const UnitGeometry g = geometry(4096, 4096, 0, 0, 0);
    load_state(g);
    Bytes src = testing::make_firmware(10000, 11);
    Bytes dst = testing::edit_firmware(src, 12);
    dst.resize(10500, 0x5A);
    DiffProgress p;
    ::testing::internal::CaptureStdout();
    Bytes body = diff_raw(src, dst, 0, 0, 4096, 4096, p);
    std::string out = ::testing::internal::GetCapturedStdout();
    const std::string line = "please use mode 1\n";
    auto at = out.find(line);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(out.find(line, at + 1), std::string::npos);
    EXPECT_EQ(apply_only_diff_inplace(src, body, g), dst);
}

TEST(DiffRaw, MissingRunStateKeyIsAnError) {
    globalvar::_init();
    globalvar::set_value("dst_ability", std::int64_t{0});
    globalvar::set_value("dst_ability_attr3", std::int64_t{0});
    DiffProgress p;
    Bytes b(10, 0);
    try {
        (void)diff_raw(b, b, 0, 0, 4096, 4096, p);
        ADD_FAILURE() << "no error";
    } catch (const std::logic_error& e) {
        EXPECT_NE(std::string(e.what()).find("diff_ignore"), std::string::npos);
    }
}

TEST(DiffRawDouble, OnePartOfOneEndingAtNinetyPercentWithTheCounterUnchanged) {
    globalvar::_init();
    auto [src, dst] = testing::make_pair(30000, 21);
    DiffProgress p;
    p.all_part_num = 3;
    p.part_num = 2;
    p.task_id = 1;
    const std::int64_t before = format_diff_progress;
    ::testing::internal::CaptureStdout();
    Bytes body = diff_raw_double(src, dst, p);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Both lines carry the percentage that the poster answered.
    for (const char* line : {"task_id:1, all_part_num:1, part_num:1, progress:0.3, total_progress:-1.0, prr:30\n",
                             "task_id:1, all_part_num:1, part_num:1, progress:0.9, total_progress:-1.0, prr:90\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line;
    EXPECT_LT(out.find("progress:0.3"), out.find("progress:0.9"));
    EXPECT_EQ(format_diff_progress, before);
    EXPECT_EQ(p.all_part_num, 1);
    EXPECT_EQ(p.part_num, 1);
    EXPECT_DOUBLE_EQ(p.progress, 0.9);
    EXPECT_EQ(apply_plain_body(src, body), dst);
}

}  // namespace
}  // namespace diffzop::engine
