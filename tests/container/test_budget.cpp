#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/crc32.hpp"
#include "container/budget.hpp"
#include "container/container.hpp"
#include "container/container_reader.hpp"
#include "format/image_pair_reader.hpp"
#include "tests/support/error_kind.hpp"
#include "tests/support/plan.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/e2e.hpp"
#include "tests/support/fwgen.hpp"

using namespace diffzop;
using diffzop::testing::Stdout;
using diffzop::testing::random_bytes;

namespace {

constexpr std::int64_t BUF = 4096;
constexpr std::int64_t BLOCK = 4096;
constexpr std::int64_t OVERHEAD = BUF + 2 * BLOCK + 64;

struct Pair {
    Bytes src;
    Bytes dst;
};

// The plan of an image pair whose part A is the first attr1 bytes, and a fresh build of it.
PatchPlan g_plan;
ImageBuild g_build;
Bytes g_attach;
void run_state(std::uint32_t ability, const Pair& p, std::uint32_t attr1, std::uint32_t test_param = 0,
               DiffIgnore ig = {32, 2, 0}) {
    g_attach = Bytes(p.dst.begin() + std::min<std::size_t>(attr1, p.dst.size()), p.dst.end());
    g_plan = diffzop::testing::image_plan({.ability = ability,
                                           .ignore = ig,
                                           .attr1 = attr1,
                                           .len_src = static_cast<std::int64_t>(p.src.size()),
                                           .len_dst = static_cast<std::int64_t>(p.dst.size()),
                                           .test_param = test_param,
                                           .attach = g_attach});
    g_build = start_build(g_plan, 0, {});
}

struct Outcome {
    MakeDiffRes res;
    std::string out;  // standard output (and the console log lines)
};

Outcome run(const Pair& p, std::int64_t max_flash, std::int64_t block = BLOCK) {
    Stdout cap1;
    g_plan.max_flash_dst = max_flash;
    g_plan.block_size = block;
    MakeDiffRes r = get_diffzop_patch(g_plan, {p.src, p.dst}, g_build);
    return {std::move(r), cap1.text()};
}

Bytes make(ByteView src, ByteView dst, std::uint32_t ability) {
    Stdout cap2;
    Bytes c = diffzop_patch_make(g_plan, {src, dst}, g_build, {ability});
    cap2.text();
    return c;
}

std::int64_t rounded(std::size_t n) { return round_up(static_cast<std::int64_t>(n), BLOCK); }

bool built_anything(const std::string& out) { return out.find("raw patch size") != std::string::npos; }

// Compressed random bytes hardly shrink, so container lengths follow the
// slice lengths and every budget below can be aimed exactly.
Pair random_pair(std::size_t n, std::uint64_t seed) { return {random_bytes(n, seed), random_bytes(n, seed + 1)}; }

}  // namespace

TEST(Budget, Table) {
    const DiffIgnore ig{32, 2, 0};
    struct Case {
        std::int64_t src, dst, max_flash;
        std::uint32_t ability;
        std::int64_t max_data, max_patch;
    } cases[] = {
        {300000, 310000, 1048576, 0, 311296, 724928},
        {300000, 310000, 1048576, ABIL_CRC_SIZE, 331776, 704448},
        {310000, 300000, 1048576, ABIL_CRC_FLASH, 311296, 724928},  // only CRC_SIZE counts check bytes
        {8192, 4096, 8192, 0, 8192, -12352},
        {0, 0, 0, 0, 0, -12352},
    };
    for (const auto& k : cases) {
        const PatchBudget b = patch_budget(k.src, k.dst, k.max_flash, 4096, 4096, k.ability, ig);
        EXPECT_EQ(b.max_data, k.max_data) << k.src << " " << k.dst;
        EXPECT_EQ(b.max_patch, k.max_patch) << k.src << " " << k.dst;
    }
    EXPECT_RAISES(patch_budget(1, 1, 1, 1, 0, 0, ig), ErrKind::division_by_zero);
    EXPECT_RAISES(patch_budget(1, 1, 1, 1, 4096, ABIL_CRC_SIZE, DiffIgnore{}), ErrKind::division_by_zero);
}

TEST(Budget, ContainerFitsAtEqualityAndNotOneByteOver) {
    const Pair p = random_pair(12000, 21);
    for (std::uint32_t bits : {std::uint32_t{ABIL_CRC_FLASH}, std::uint32_t{ABIL_CRC_SIZE}}) {
        SCOPED_TRACE(bits);
        const std::uint32_t A = ABIL_COMPRESS_ONLY | bits;
        run_state(A, p, 0);
        const Bytes c = make(p.src, p.dst, A);
        const DiffIgnore ig = g_plan.ignore;
        const std::int64_t max_data = patch_budget(12000, 12000, 0, BUF, BLOCK, A, ig).max_data;
        const std::int64_t at_equality = rounded(c.size()) + max_data + OVERHEAD;

        Outcome r = run(p, at_equality);
        EXPECT_EQ(r.res.diff_code, ErrCode::OK);
        ASSERT_TRUE(r.res.str_io);
        EXPECT_EQ(*r.res.str_io, c);

        // One byte less: with check bytes there is no diff-file fallback.
        r = run(p, at_equality - 1);
        EXPECT_EQ(r.res.diff_code, ErrCode::PATCH_LEN_OVER_ERR);
        EXPECT_FALSE(r.res.str_io);
        EXPECT_EQ(r.out.find("raw diff size"), std::string::npos);
    }
}

TEST(Budget, NegativeMaxPatchFitsNothing) {
    const Pair p = random_pair(3000, 22);
    run_state(ABIL_COMPRESS_ONLY | ABIL_CRC_FLASH, p, 0);
    const Outcome r = run(p, 1000);
    EXPECT_EQ(r.res.diff_code, ErrCode::PATCH_LEN_OVER_ERR);
    EXPECT_FALSE(r.res.str_io);
}

TEST(Budget, ZeroDivisorsAnswerInvalParamBeforeBuilding) {
    const Pair p = random_pair(3000, 23);
    const std::uint32_t A = ABIL_COMPRESS_ONLY | ABIL_AB1;
    run_state(A, p, 1000);
    Outcome r = run(p, 1 << 20, 0);
    EXPECT_EQ(r.res.diff_code, ErrCode::INVAL_PARAM_ERR);
    EXPECT_FALSE(built_anything(r.out));
    EXPECT_EQ(g_build.dst_ability, A);  // left as it was

    run_state(ABIL_COMPRESS_ONLY | ABIL_CRC_SIZE, p, 0, 0, DiffIgnore{0, 2, 0});
    r = run(p, 1 << 20);
    EXPECT_EQ(r.res.diff_code, ErrCode::INVAL_PARAM_ERR);
    EXPECT_FALSE(built_anything(r.out));
}

TEST(Budget, AbTargetWholeImageFitsWithoutAttachData) {
    const Pair p = random_pair(20000, 24);
    const std::uint32_t A = ABIL_COMPRESS_ONLY | ABIL_AB1 | ABIL_AB2 | ABIL_EXTEND_HEAD;
    run_state(A, p, 8000);
    const Outcome r = run(p, 1 << 22);
    ASSERT_EQ(r.res.diff_code, ErrCode::OK);
    const Bytes& c = *r.res.str_io;
    EXPECT_EQ(load_le32(c, 4), bin_type_compress);
    EXPECT_EQ(c.size(), 64 + std::size_t{load_le32(c, 32)});  // nothing after the payload
    // The A/B bits stay cleared for the next zone.
    EXPECT_EQ(g_build.dst_ability, A & ~(ABIL_AB1 | ABIL_AB2));
}

// Part A 16000 of 40000 bytes; the whole image never fits here, and the
// first form is aimed at the whole-image budget.
struct AbCase {
    std::uint32_t ab_bits;
    std::int64_t above_whole;  // whole-image budget minus the first form's rounded length
    ErrCode code;
    std::uint32_t bin_type;  // of the result
};

TEST(Budget, AbForms) {
    const Pair p = random_pair(40000, 25);
    constexpr std::uint32_t attr1 = 16000;
    const AbCase cases[] = {
        {ABIL_AB1, 1, ErrCode::OK, bin_type_ab_3},
        {ABIL_AB1, 0, ErrCode::PATCH_LEN_OVER_ERR, 0},  // equality with the whole-image budget is refused
        {ABIL_AB1 | ABIL_AB2, 1, ErrCode::OK, bin_type_ab_3},
        {ABIL_AB1 | ABIL_AB2, 0, ErrCode::OK, bin_type_ab_4},  // rebuilt in the second form
        {ABIL_AB2, 0, ErrCode::OK, bin_type_ab_4},
    };
    const ByteView src_a = ByteView(p.src).first(attr1);
    const ByteView dst_a = ByteView(p.dst).first(attr1);
    const Bytes attach(p.dst.begin() + attr1, p.dst.end());
    for (const auto& k : cases) {
        SCOPED_TRACE(::testing::Message() << k.ab_bits << " " << k.above_whole);
        const std::uint32_t A = ABIL_COMPRESS_ONLY | ABIL_EXTEND_HEAD | k.ab_bits;
        run_state(A, p, attr1);
        const std::uint32_t first_ability = (A & ~ABIL_AB2) | ABIL_AB1;
        const Bytes first = make(src_a, dst_a, first_ability);
        const std::int64_t max_len_all = rounded(p.dst.size());
        const std::int64_t max_flash = rounded(first.size()) + k.above_whole + max_len_all + OVERHEAD;

        run_state(A, p, attr1);
        const Outcome r = run(p, max_flash);
        EXPECT_EQ(r.res.diff_code, k.code);
        EXPECT_EQ(g_build.dst_ability, A);  // restored by the A/B route
        if (k.code != ErrCode::OK) {
            EXPECT_FALSE(r.res.str_io);
            continue;
        }
        ASSERT_TRUE(r.res.str_io);
        const Bytes& out = *r.res.str_io;
        // Container of part A, then part B, then the tail header.
        const std::uint32_t form_ability = k.bin_type == bin_type_ab_3 ? first_ability : (A & ~ABIL_AB1);
        Bytes expect = make(src_a, dst_a, form_ability);
        append(expect, attach);
        append(expect, g_build.tail_header.value());
        EXPECT_EQ(out, expect);
        EXPECT_EQ(load_le32(out, 4), k.bin_type);
        EXPECT_EQ(load_le32(out, 52), attr1);
        // The payload ends before part B and the tail header.
        EXPECT_EQ(load_le32(out, 32), out.size() - 64 - attach.size() - 64);

        const ContainerView v = read_container(out);
        const TrailingParts t = split_trailing(v.trailing);
        ASSERT_TRUE(t.tail);
        EXPECT_EQ(Bytes(t.attach.begin(), t.attach.end()), attach);
        ASSERT_TRUE(v.extend);
        EXPECT_EQ(v.extend->part_b_crc, crc32(attach));
        Bytes rebuilt = apply_container(src_a, out, engine::UnitGeometry{});
        append(rebuilt, t.attach);
        EXPECT_EQ(rebuilt, p.dst);
    }
}

TEST(Budget, TestPresets) {
    const Pair p = random_pair(30000, 26);
    const std::int64_t roomy = 1 << 22;
    const std::uint32_t ab = ABIL_AB1 | ABIL_AB2;
    const std::uint32_t base = ABIL_COMPRESS_ONLY | ABIL_TEST_MODE;

    // step without mode
    run_state(base, p, 0, 0x00000100);
    Outcome r = run(p, roomy);
    EXPECT_EQ(r.res.diff_code, ErrCode::INVAL_PARAM_ERR);
    EXPECT_FALSE(built_anything(r.out));

    // mode 1 skips the whole image; without A/B bits nothing is left
    run_state(base, p, 0, 0x00010000);
    r = run(p, roomy);
    EXPECT_EQ(r.res.diff_code, ErrCode::PATCH_LEN_OVER_ERR);
    EXPECT_FALSE(built_anything(r.out));

    // ... and on an A/B target the A/B route refuses a mode as well
    run_state(base | ab, p, 10000, 0x00010000);
    r = run(p, roomy);
    EXPECT_EQ(r.res.diff_code, ErrCode::PATCH_LEN_OVER_ERR);
    EXPECT_FALSE(built_anything(r.out));

    // ab_mode 1: the whole image would fit, but the A/B route runs as usual
    run_state(base | ABIL_AB1, p, 10000, 0x01000000);
    r = run(p, roomy);
    ASSERT_EQ(r.res.diff_code, ErrCode::OK);
    EXPECT_EQ(load_le32(*r.res.str_io, 4), bin_type_ab_3);
    EXPECT_EQ(r.res.str_io->size(), 64 + std::size_t{load_le32(*r.res.str_io, 32)} + 20000);

    // ab_mode 2 with both A/B bits: the second form, built again after the first
    run_state(base | ab, p, 10000, 0x02000000);
    r = run(p, roomy);
    ASSERT_EQ(r.res.diff_code, ErrCode::OK);
    EXPECT_EQ(load_le32(*r.res.str_io, 4), bin_type_ab_4);
    std::size_t builds = 0;
    for (std::size_t at = 0; (at = r.out.find("use compress mode", at)) != std::string::npos; ++at) ++builds;
    EXPECT_EQ(builds, 2u) << r.out;
}

TEST(Budget, DiffFileOnlyAtExactEquality) {
    // A small edit of random data: the whole-image compress-only container is
    // large, the diff file small.
    const Bytes src = random_bytes(24000, 27);
    Bytes dst = src;
    for (std::size_t i = 100; i < dst.size(); i += 3000) dst[i] ^= 0x5A;
    const Pair p{src, dst};
    run_state(ABIL_COMPRESS_ONLY, p, 0);
    Stdout cap3;
    const Bytes diff_file = diffzop_diff_make(src, dst);
    cap3.text();
    const std::int64_t max_data = rounded(dst.size());
    const std::int64_t at_equality = static_cast<std::int64_t>(diff_file.size()) + max_data + OVERHEAD;
    ASSERT_LT(rounded(diff_file.size()), rounded(dst.size()));

    Outcome r = run(p, at_equality);
    ASSERT_EQ(r.res.diff_code, ErrCode::OK);
    EXPECT_EQ(*r.res.str_io, diff_file);
    EXPECT_EQ((*r.res.str_io)[48], 20);

    // The diff file one byte shorter than the budget is not taken.
    run_state(ABIL_COMPRESS_ONLY, p, 0);
    r = run(p, at_equality + 1);
    EXPECT_EQ(r.res.diff_code, ErrCode::PATCH_LEN_OVER_ERR);
    EXPECT_NE(r.out.find("raw diff size"), std::string::npos);
    // ... nor with check bytes, where none is even built.
    run_state(ABIL_COMPRESS_ONLY | ABIL_CRC_FLASH, p, 0);
    r = run(p, at_equality);
    EXPECT_EQ(r.res.diff_code, ErrCode::PATCH_LEN_OVER_ERR);
    EXPECT_EQ(r.out.find("raw diff size"), std::string::npos);
}

// The log is the only trace of which fallback ran: each path of the budget
// loop (and the container builder behind it) must leave its lines, the mode
// in "create patch file fail..." above all. A count of 0 says the line must
// not appear.
TEST(Budget, EachPathLogsItsLines) {
    const Pair random = random_pair(12000, 31);
    Pair edited{random_bytes(24000, 27), {}};
    edited.dst = edited.src;
    for (std::size_t i = 100; i < edited.dst.size(); i += 3000) edited.dst[i] ^= 0x5A;
    Stdout cap;
    const std::int64_t diff_file_len = static_cast<std::int64_t>(diffzop_diff_make(edited.src, edited.dst).size());
    cap.text();
    const std::int64_t roomy = 1 << 22;
    // The whole-image container (12000 random bytes) cannot fit, nor any diff file of them.
    const std::int64_t small = rounded(12000) + OVERHEAD + 4096;
    const std::int64_t diff_fits = diff_file_len + rounded(24000) + OVERHEAD;

    struct Line {
        std::string text;
        int count;
    };
    struct Case {
        const char* name;
        const Pair* pair;
        std::uint32_t ability;
        std::uint32_t attr1, test_param;
        std::int64_t max_flash;
        ErrCode code;
        std::vector<Line> lines;
    };
    const std::uint32_t CO = ABIL_COMPRESS_ONLY, TM = ABIL_TEST_MODE;
    const Case cases[] = {
        {"whole image fits", &random, CO, 0, 0, roomy, ErrCode::OK,
         {{"***start patch file...mode:0, step:0, buf_size:4096, max_flash_dst:4194304, max_patch_step:", 1},
          {"create patch file succ...res:0, mode:0, step:0, buf_size:4096, max_flash_dst:4194304, patch len:", 1},
          {"creat diff file", 0},
          {"create patch file fail", 0}}},
        {"check bytes leave no diff file", &random, CO | ABIL_CRC_FLASH, 0, 0, small, ErrCode::PATCH_LEN_OVER_ERR,
         {{"patch len:", 1},
          {"creat diff file", 0},
          {"create patch file fail...res:5, mode:2, step:0, buf_size:4096, max_flash_dst:28736, max_patch:", 1}}},
        {"diff file longer than the budget", &random, CO, 0, 0, small, ErrCode::PATCH_LEN_OVER_ERR,
         {{"len(patch_data) > max_patch_step, creat diff file...diffzop_diff_make_len:", 1},
          {"create patch file fail...res:5, mode:2, step:0", 1}}},
        {"diff file shorter than the budget", &edited, CO, 0, 0, diff_fits + 1, ErrCode::PATCH_LEN_OVER_ERR,
         {{"creat diff file...diffzop_diff_make_len:" + std::to_string(diff_file_len), 1},
          {"create patch file fail...res:5, mode:1, step:0", 1}}},
        {"diff file at equality", &edited, CO, 0, 0, diff_fits, ErrCode::OK,
         {{"creat diff file", 1},
          {"create patch file succ...res:0, mode:0, step:0, buf_size:4096, max_flash_dst:" + std::to_string(diff_fits) +
               ", patch len:" + std::to_string(diff_file_len),
           1}}},
        {"step without a mode", &random, CO | TM, 0, 0x00000100, roomy, ErrCode::INVAL_PARAM_ERR,
         {{"test mode... mode:0, step:1,ab_mode:0", 1},
          {"mode == 0 and step == 1 err...", 1},
          {"create patch file", 0}}},
        {"mode 1 without A/B bits", &random, CO | TM, 0, 0x00010000, roomy, ErrCode::PATCH_LEN_OVER_ERR,
         {{"test mode... mode:1, step:0,ab_mode:0", 1},
          {"***start patch file", 0},
          {"create patch file fail...res:5, mode:1, step:0", 1}}},
        {"A/B target whose whole image fits", &random, CO | ABIL_AB1 | ABIL_AB2 | ABIL_EXTEND_HEAD, 5000, 0, roomy,
         ErrCode::OK,
         {{"add extend head...", 1},
          {"create patch file succ...res:0, mode:0", 1},
          {"AB patch create", 0}}},
        {"A/B preset skips the whole image", &random, CO | TM | ABIL_AB1 | ABIL_EXTEND_HEAD, 5000, 0x01000000, roomy,
         ErrCode::OK,
         {{"test mode... mode:0, step:0,ab_mode:1", 2},
          {"***start patch file", 0},
          {"AB patch create...dst_ability:" + std::to_string(CO | TM | ABIL_AB1 | ABIL_EXTEND_HEAD), 1},
          {"AB dst_ability:", 1},
          {"add extend head...", 1},
          {"create patch file succ", 0}}},
        {"A/B route refuses a mode", &random, CO | TM | ABIL_AB1 | ABIL_AB2, 5000, 0x00010000, roomy,
         ErrCode::PATCH_LEN_OVER_ERR,
         {{"create patch_AB file fail...res:1, mode:1, step:0", 1},
          {"create patch file fail...res:5, mode:1, step:0", 1}}},
        // Both the A/B route and the loop around it report the failure.
        {"part A too long", &random, CO | ABIL_AB1, 8000, 0, small, ErrCode::PATCH_LEN_OVER_ERR,
         {{"AB patch create", 1}, {"create patch file fail...res:5, mode:1, step:0", 2}}},
        {"part A too long with check bytes", &random, CO | ABIL_AB1 | ABIL_CRC_FLASH, 8000, 0, small,
         ErrCode::PATCH_LEN_OVER_ERR,
         {{"AB patch create", 1}, {"create patch file fail...res:5, mode:2, step:0", 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        run_state(c.ability, *c.pair, c.attr1, c.test_param);
        const Outcome r = run(*c.pair, c.max_flash);
        EXPECT_EQ(r.res.diff_code, c.code);
        for (const Line& l : c.lines) EXPECT_EQ(diffzop::testing::count_lines_with(r.out, l.text), l.count) << l.text << "\n" << r.out;
    }
}
