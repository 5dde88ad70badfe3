// diff_raw and diff_raw_double as the image route runs them: geometry from
// the plan and the trailer, progress reported and logged.
#include <gtest/gtest.h>

#include <string>
#include <typeinfo>
#include <vector>

#include "base/errors.hpp"
#include "format/image_pair_reader.hpp"
#include "engine/apply.hpp"
#include "engine/diff_raw.hpp"
#include "tests/support/fwgen.hpp"

namespace diffzop::engine {
namespace {

// What a trailer and the build give diff_raw.
struct Trailer {
    // The tests fill this by position, so the order of the fields matters. The last one may be
    // left out and is then 0.
    std::int64_t B, blk;
    DiffIgnore ignore;
    std::uint32_t ability;
    std::int64_t S = 0;
    // The geometry that diff_raw should arrive at from the same values; apply_only_diff_inplace
    // needs it to cut the body's units alike.
    UnitGeometry unit() const { return unit_geometry(B, blk, ignore, ability, S); }
};

// Stands in for the run flow's poster: counts the units and answers the
// percentage the poster would.
struct Reports {
    std::int64_t units = 0;
    int calls = 0;
    // The callback keeps a pointer to this object, which must outlive the run and must not be
    // moved during it.
    ProgressFn fn() {
        return [this](const DiffProgress& p, bool unit_done) {
            if (unit_done) ++units;
            ++calls;
            const double a = static_cast<double>(p.all_part_num);
            // Earlier parts count as done, and the cast drops the fraction. With 2 parts, part_num
            // 2 and progress 0.5, this gives (0.25 + 0.5) * 100 = 75.
            return static_cast<int>((p.progress / a + (static_cast<double>(p.part_num) - 1) / a) * 100.0);
        };
    }
};

Bytes run_diff_raw(const Trailer& t, ByteView src, ByteView dst, DiffProgress& p, const ProgressFn& report = {}) {
    return diff_raw(src, dst, 0, 0, t.B, t.blk, t.ignore, t.ability, t.S, p, report);
}

const std::uint32_t kBoth = ABIL_CRC_FLASH | ABIL_APP_OFFSET;

TEST(UnitGeometryOfATrailer, TakesOnlyTheTwoCuttingBits) {
    // Sets every bit except the app offset, so a mask that is too wide would turn app_offset on
    // and fail below.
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
        DiffProgress p;
        Bytes src(100, 1), dst(100, 2);
        try {
            (void)run_diff_raw(c.t, src, dst, p);
            ADD_FAILURE() << "no error";
        } catch (const GeometryError& e) {
            // The image route answers this kind with INVAL_PARAM_ERR.
            EXPECT_EQ(e.kind(), ErrKind::unit_geometry);
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(DiffRaw, BodyIsTheBodyOfTheTrailersGeometry) {
    // ABIL_EXTEND_HEAD is set although the geometry ignores it. The body must come out the same as
    // from diff_units, which is not told of it.
    const Trailer t{512, 1024, {32, 2, 0}, kBoth | ABIL_EXTEND_HEAD, 1000};
    auto [src, dst] = testing::make_pair(6000, 9);
    DiffProgress p;
    EXPECT_EQ(run_diff_raw(t, src, dst, p), diff_units(src, dst, t.unit()));
}

TEST(DiffRaw, CountsUnitsAndAppliesInPlace) {
    const Trailer t{4096, 4096, {32, 2, 0}, kBoth, 69632};
    auto [src, dst] = testing::make_pair(20000, 7);
    // Pins the target to 20000 bytes whatever the edit did to its length, as the unit count below
    // depends on it.
    dst.resize(20000, 0xFF);
    DiffProgress p;
    Reports r;
    Bytes body = run_diff_raw(t, src, dst, p, r.fn());
    // One more than 20000 / 4096 rounded up, because the first unit is short and check bytes take
    // room in the others.
    EXPECT_EQ(r.units, 6);
    // Equal to the number of units, so there was no report besides those for finished units.
    EXPECT_EQ(r.calls, 6);
    EXPECT_DOUBLE_EQ(p.progress, 1.0);
    EXPECT_EQ(apply_only_diff_inplace(src, body, t.unit()), dst);
}

TEST(DiffRaw, LogsTheRemaindersThenEveryUnitInOrder) {
    const Trailer t{4096, 4096, {32, 2, 0}, kBoth, 69632};
    auto [src, dst] = testing::make_pair(20000, 8);
    dst.resize(20000, 0xFF);
    DiffProgress p;
    ::testing::internal::CaptureStdout();
    (void)run_diff_raw(t, src, dst, p);
    const std::string out = ::testing::internal::GetCapturedStdout();
    std::vector<std::string> got;
    std::size_t at = 0;
    while (at < out.size()) {
        std::size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(at, end - at);
        // Cuts off whatever the logger puts before the mark and drops lines without one, so other
        // log output does not matter.
        for (const char* mark : {"start_addr_remain:", "mode=0*"})
            if (auto k = line.find(mark); k != std::string::npos) got.push_back(line.substr(k));
        at = end + 1;
    }
    // wrcnt is the sum of the units before, and lcnt is 20000 less that: 3616, then 3616 + 3854 =
    // 7470. A full unit is 4096 less 2 for each pair of check bytes in it, so 121 pairs give 3854
    // and 120 give 3856. The last unit would hold 3854 but has just 964 bytes left.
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

TEST(DiffRaw, EmptyTargetWritesTheBareHead) {
    const Trailer t{4096, 4096, {32, 2, 0}, ABIL_APP_OFFSET, 69632};
    DiffProgress p;
    Reports r;
    Bytes src = testing::make_firmware(5000, 3);
    Bytes body = run_diff_raw(t, src, Bytes{}, p, r.fn());
    // Eight bytes of magic and three lengths of zero make up the 32-byte head.
    Bytes want = to_bytes("DIFFZOP0");
    want.resize(32, 0);
    EXPECT_EQ(body, want);
    // With no unit to finish there is nothing to report, not even a closing 100 percent.
    EXPECT_EQ(r.calls, 0);
    EXPECT_EQ(p.progress, -1);  // the poster was never given the record
}

TEST(DiffRaw, LongerTargetAsksForModeOneOnceAndGoesOn) {
    const Trailer t{4096, 4096, {0, 0, 0}, 0};
    Bytes src = testing::make_firmware(10000, 11);
    Bytes dst = testing::edit_firmware(src, 12);
    // 500 bytes longer than the source, which is what brings up the message.
    dst.resize(10500, 0x5A);
    DiffProgress p;
    ::testing::internal::CaptureStdout();
    Bytes body = run_diff_raw(t, src, dst, p);
    std::string out = ::testing::internal::GetCapturedStdout();
    const std::string line = "please use mode 1\n";
    auto at = out.find(line);
    ASSERT_NE(at, std::string::npos);
    // A second hit would mean that the hint is printed per unit rather than per run.
    EXPECT_EQ(out.find(line, at + 1), std::string::npos);
    // The message is advice, not a failure: the body is still complete and rebuilds the longer
    // target.
    EXPECT_EQ(apply_only_diff_inplace(src, body, t.unit()), dst);
}

TEST(DiffRawDouble, OnePartOfOneEndingAtNinetyPercentWithTheCounterUnchanged) {
    auto [src, dst] = testing::make_pair(30000, 21);
    DiffProgress p;
    // Starts from part 2 of 3 to show that the run overwrites both numbers with 1, while task_id
    // stays as it was given.
    p.all_part_num = 3;
    p.part_num = 2;
    p.task_id = 1;
    Reports r;
    ::testing::internal::CaptureStdout();
    Bytes body = diff_raw_double(src, dst, p, r.fn());
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Both lines carry the percentage that the poster answered.
    for (const char* line : {"task_id:1, all_part_num:1, part_num:1, progress:0.3, total_progress:-1.0, prr:30\n",
                             "task_id:1, all_part_num:1, part_num:1, progress:0.9, total_progress:-1.0, prr:90\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line;
    // Each text must be in the log for this to mean anything, which the loop above has checked.
    EXPECT_LT(out.find("progress:0.3"), out.find("progress:0.9"));
    // Both reports come without unit_done, so a caller that counts units sees none from this
    // route.
    EXPECT_EQ(r.units, 0);
    EXPECT_EQ(r.calls, 2);
    EXPECT_EQ(p.all_part_num, 1);
    EXPECT_EQ(p.part_num, 1);
    EXPECT_DOUBLE_EQ(p.progress, 0.9);
    // The result is a plain body, so it is applied without a geometry.
    EXPECT_EQ(apply_plain_body(src, body), dst);
}

}  // namespace
}  // namespace diffzop::engine
