// diff_raw and diff_raw_double as the image route runs them: geometry from
// the run state and the trailer, progress posted and logged, remainders stored.
#include <gtest/gtest.h>

#include <string>
#include <typeinfo>
#include <vector>

#include "base/errors.hpp"
#include "builder/trailer.hpp"
#include "driver/globalvar.hpp"
#include "driver/run_keys.hpp"
#include "driver/task_client.hpp"
#include "engine/apply.hpp"
#include "engine/diff_raw.hpp"
#include "tests/support/fwgen.hpp"

namespace diffzop::engine {
namespace {

// What a trailer and the run state give diff_raw.
struct Trailer {
    std::int64_t B, blk;
    DiffIgnore ignore;
    std::uint32_t ability;
    std::int64_t S = 0;
    UnitGeometry unit() const { return unit_geometry(B, blk, ignore, ability, S); }
};

void load_state(const Trailer& t) {
    globalvar::_init();
    globalvar::set_value(run_key::diff_ignore, t.ignore);
    globalvar::set_value(run_key::dst_ability, static_cast<std::int64_t>(t.ability));
    globalvar::set_value(run_key::dst_ability_attr3, t.S);
}

const std::uint32_t kBoth = ABIL_CRC_FLASH | ABIL_APP_OFFSET;

TEST(UnitGeometryOfATrailer, TakesOnlyTheTwoCuttingBits) {
    const UnitGeometry g = unit_geometry(4096, 1024, DiffIgnore{32, 2, 7}, 0xFFFFFFFFu & ~ABIL_APP_OFFSET, 69632);
    EXPECT_EQ(g.buf_size, 4096);
    EXPECT_EQ(g.block_size, 1024);
    EXPECT_EQ(g.ignore.offest, 32);
    EXPECT_EQ(g.ignore.ignore_num, 2);
    EXPECT_TRUE(g.crc_flash);
    EXPECT_FALSE(g.app_offset);
    EXPECT_EQ(g.app_start, 69632);
    const UnitGeometry h = unit_geometry(4096, 1024, {}, ABIL_APP_OFFSET | ABIL_EXTEND_HEAD, 0);
    EXPECT_FALSE(h.crc_flash);
    EXPECT_TRUE(h.app_offset);
}

TEST(DiffRaw, GeometryThatCannotCutIsAGeometryErrorWithTheWholeAbilityWord) {
    struct Case {
        const char* name;
        Trailer t;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"buf_size 0", {0, 4096, {0, 0, 0}, ABIL_EXTEND_HEAD},
         "write units cannot be cut: buf_size 0 is not positive (buf_size 0, block_size 4096, offest 0, "
         "ignore_num 0, ability 0x800, app start 0)"},
        {"unit of no bytes", {2, 4096, {1, 2, 0}, ABIL_CRC_FLASH | ABIL_SPEED_UPDATE},
         "write units cannot be cut: write unit 2 would hold 0 bytes (buf_size 2, block_size 4096, offest 1, "
         "ignore_num 2, ability 0x220, app start 0)"},
        {"block_size 0 with app offset", {4096, 0, {32, 2, 0}, kBoth, 100},
         "write units cannot be cut: block_size 0 is not positive (buf_size 4096, block_size 0, offest 32, "
         "ignore_num 2, ability 0x120, app start 100)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        load_state(c.t);
        DiffProgress p;
        Bytes src(100, 1), dst(100, 2);
        try {
            (void)diff_raw(src, dst, 0, 0, c.t.B, c.t.blk, p);
            ADD_FAILURE() << "no error";
        } catch (const GeometryError& e) {
            // The image route answers this kind with INVAL_PARAM_ERR.
            EXPECT_TRUE(typeid(e) == typeid(UnitGeometryError)) << typeid(e).name();
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(DiffRaw, BodyIsTheBodyOfTheTrailersGeometry) {
    const Trailer t{512, 1024, {32, 2, 0}, kBoth | ABIL_EXTEND_HEAD, 1000};
    load_state(t);
    auto [src, dst] = testing::make_pair(6000, 9);
    DiffProgress p;
    EXPECT_EQ(diff_raw(src, dst, 0, 0, t.B, t.blk, p), diff_units(src, dst, t.unit()));
}

TEST(DiffRaw, StoresRemaindersCountsUnitsAndAppliesInPlace) {
    const Trailer t{4096, 4096, {32, 2, 0}, kBoth, 69632};
    load_state(t);
    auto [src, dst] = testing::make_pair(20000, 7);
    dst.resize(20000, 0xFF);
    DiffProgress p;
    const std::int64_t before = format_diff_progress;
    Bytes body = diff_raw(src, dst, 0, 0, t.B, t.blk, p);
    EXPECT_EQ(format_diff_progress - before, 6);
    EXPECT_DOUBLE_EQ(p.progress, 1.0);
    EXPECT_EQ(globalvar::get_int(run_key::start_addr_remain), 3616);
    EXPECT_EQ(globalvar::get_int(run_key::start_addr_remain_crc), 3840);
    EXPECT_EQ(apply_only_diff_inplace(src, body, t.unit()), dst);
}

TEST(DiffRaw, LogsTheRemaindersThenEveryUnitInOrder) {
    const Trailer t{4096, 4096, {32, 2, 0}, kBoth, 69632};
    load_state(t);
    auto [src, dst] = testing::make_pair(20000, 8);
    dst.resize(20000, 0xFF);
    DiffProgress p;
    ::testing::internal::CaptureStdout();
    (void)diff_raw(src, dst, 0, 0, t.B, t.blk, p);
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
    load_state(Trailer{4096, 4096, {32, 2, 0}, ABIL_APP_OFFSET, 69632});
    DiffProgress p;
    const std::int64_t before = format_diff_progress;
    Bytes src = testing::make_firmware(5000, 3);
    Bytes body = diff_raw(src, Bytes{}, 0, 0, 4096, 4096, p);
    Bytes want = to_bytes("DIFFZOP0");
    want.resize(32, 0);
    EXPECT_EQ(body, want);
    EXPECT_EQ(format_diff_progress, before);
    EXPECT_EQ(p.progress, -1);  // the poster was never given the record
    EXPECT_EQ(globalvar::get_int(run_key::start_addr_remain), 3616);
    EXPECT_EQ(globalvar::get_int(run_key::start_addr_remain_crc), 3840);
}

TEST(DiffRaw, LongerTargetAsksForModeOneOnceAndGoesOn) {
    const Trailer t{4096, 4096, {0, 0, 0}, 0};
    load_state(t);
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
    EXPECT_EQ(apply_only_diff_inplace(src, body, t.unit()), dst);
}

TEST(DiffRaw, MissingRunStateKeyIsAnError) {
    globalvar::_init();
    globalvar::set_value(run_key::dst_ability, std::int64_t{0});
    globalvar::set_value(run_key::dst_ability_attr3, std::int64_t{0});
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
