// The image route in process: routing on the magics, the trailer checks, the
// plan it reads for the builders, and multi-zone images.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/errors.hpp"
#include "image/image_pair.hpp"
#include "format/image_pair_reader.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/error_kind.hpp"
#include "tests/support/fwgen.hpp"
#include "tests/support/images.hpp"
#include "tests/support/patch_proof.hpp"

namespace diffzop {
namespace {

using testing::ImageParts;
using testing::TrailerFields;

class ImagePair : public ::testing::Test {};

TEST_F(ImagePair, OneSidedMagicIsRefused) {
    auto [a, b] = testing::make_pair(6000, 11);
    TrailerFields t;
    TrailerFields other = t;
    other.magic = MAGIC_VEXB;
    for (bool src_vexa : {true, false}) {
        Bytes src = testing::image(a, src_vexa ? t : other);
        Bytes dst = testing::image(b, src_vexa ? other : t);
        MakeDiffRes r = do_bsdiffzop(0, src, dst, 0, {});
        EXPECT_EQ(r.diff_code, ErrCode::MAGIC_ERR);
        EXPECT_FALSE(r.str_io.has_value());
        EXPECT_THROW(plan_image_pair(src, dst, locate_pair(src, dst)), FormatError);
    }
}

TEST_F(ImagePair, Attr2MismatchStopsBeforeAnyBuild) {
    auto [a, b] = testing::make_pair(6000, 12);
    TrailerFields s, d;
    s.attr2 = 0x00200002;
    d.attr2 = 0x00200001;
    d.attr1 = 1000;
    testing::Stdout cap;
    MakeDiffRes r = do_bsdiffzop(0, testing::image(a, s), testing::image(b, d), 0, {});
    EXPECT_EQ(r.diff_code, ErrCode::INVAL_PARAM_ERR);
    EXPECT_FALSE(r.str_io.has_value());
    EXPECT_EQ(cap.text().find("raw patch size"), std::string::npos);
}

TEST_F(ImagePair, PlanHoldsTrailerWordsForTheBuilders) {
    auto [a, b] = testing::make_pair(8000, 13);
    ImageParts sp{a, testing::random_bytes(300, 1), {}, 40};
    ImageParts dp{b, testing::random_bytes(200, 2), {}, 4};
    sp.trailer.ability = 0x0800;
    sp.trailer.attr1 = 5000;
    sp.trailer.attr2 = 0xFF20FF02;
    dp.trailer.ability = 0x0800 | ABIL_TEST_MODE;
    dp.trailer.up_bin_crc = 0x01020300;
    dp.trailer.attr1 = 7000;
    dp.trailer.attr2 = 0xFF20FF02;
    dp.trailer.attr3 = 0x08004000;
    Bytes src = testing::image(sp), dst = testing::image(dp);
    MakeDiffRes r = do_bsdiffzop(0, src, dst, 0, {});
    ASSERT_EQ(r.diff_code, ErrCode::PATCH_LEN_OVER_ERR) << "the test preset (mode 2) builds nothing";
    PatchPlan plan = plan_image_pair(src, dst, locate_pair(src, dst));
    EXPECT_EQ(plan.len_src, static_cast<std::int64_t>(a.size() + 300));
    EXPECT_EQ(plan.len_dst, static_cast<std::int64_t>(b.size() + 200));
    EXPECT_EQ(plan.src_ability, 0x0800u);
    EXPECT_EQ(plan.test_param, 0x01020300u);
    EXPECT_EQ(plan.src_attr1, 5000u);
    EXPECT_EQ(plan.dst_attr1, 7000u);
    EXPECT_EQ(plan.dst_attr3, 0x08004000u);
    EXPECT_EQ(Bytes(plan.dst_attach.begin(), plan.dst_attach.end()), Bytes(b.begin() + 7000, b.end()));
    EXPECT_EQ(plan.ignore.offest, 32);
    EXPECT_EQ(plan.ignore.ignore_num, 2);

    // Without the test bit the parameter is 0, whatever the word holds.
    dp.trailer.ability = 0;
    sp.trailer.ability = 0;
    src = testing::image(sp);
    dst = testing::image(dp);
    r = do_bsdiffzop(0, src, dst, 0, {});
    ASSERT_EQ(r.diff_code, ErrCode::OK);
    EXPECT_EQ(plan_image_pair(src, dst, locate_pair(src, dst)).test_param, 0u);
    EXPECT_PATCH_REBUILDS(a, b, *r.str_io);
}

TEST_F(ImagePair, ImagesWithoutTrailersTakeTheDoubleZoneRoute) {
    // Neither file has "vexa" where a trailer would be; sizes need not match.
    Bytes a = testing::make_firmware(9000, 21);
    Bytes b = testing::edit_firmware(a, 22);
    b.resize(b.size() + 777, 0x5A);
    MakeDiffRes r = do_bsdiffzop(0, a, b, 0, {});
    ASSERT_EQ(r.diff_code, ErrCode::OK);
    EXPECT_PATCH_REBUILDS(a, b, *r.str_io);
}

struct Zoned {
    Bytes src, dst;
    std::vector<Bytes> src_zones, dst_zones;
};

Zoned zoned(std::size_t zones, std::uint32_t block_size = 2048, std::uint64_t seed = 30) {
    Zoned z;
    for (std::size_t k = 0; k < zones; ++k) {
        auto [a, b] = testing::make_pair(3000 + 1500 * k, seed + k);
        z.src_zones.push_back(a);
        z.dst_zones.push_back(b);
    }
    TrailerFields t;
    t.part_num = 1;
    t.block_size = block_size;
    t.buf_size = 1024;
    z.src = testing::image(testing::zone_body(block_size, z.src_zones, seed), t);
    z.dst = testing::image(testing::zone_body(block_size, z.dst_zones, seed + 100), t);
    return z;
}

// Progress leaves only through the run's callback: every write unit of every
// zone counted, each zone reported as its share of the whole.
TEST_F(ImagePair, ProgressOfEveryZoneReachesTheRunsCallback) {
    Zoned z = zoned(3);
    ImageRun run;
    std::int64_t units = 0;
    std::vector<std::pair<std::int64_t, std::int64_t>> parts;  // (part_num, all_part_num) per report
    run.report = [&](const DiffProgress& p, bool unit_done) {
        if (unit_done) ++units;
        parts.emplace_back(p.part_num, p.all_part_num);
        EXPECT_EQ(p.task_id, 42);
        return 0;
    };
    testing::Stdout out;
    MakeDiffRes r = do_bsdiffzop(0, z.src, z.dst, 42, run);
    const std::string text = out.text();
    ASSERT_EQ(r.diff_code, ErrCode::OK);
    std::int64_t unit_lines = 0;
    for (std::size_t at = text.find("mode=0***"); at != std::string::npos; at = text.find("mode=0***", at + 1))
        ++unit_lines;
    EXPECT_GE(units, 3);
    EXPECT_EQ(units, unit_lines);
    ASSERT_FALSE(parts.empty());
    EXPECT_EQ(parts.front(), (std::pair<std::int64_t, std::int64_t>{1, 3}));
    EXPECT_EQ(parts.back(), (std::pair<std::int64_t, std::int64_t>{3, 3}));
}

TEST_F(ImagePair, MultiZoneOutputIsTheTargetHeadWithPatchLengthsThenThePatches) {
    for (std::size_t zones : {2u, 3u}) {
        SCOPED_TRACE(zones);
        Zoned z = zoned(zones);
        MakeDiffRes r = do_bsdiffzop(0, z.src, z.dst, 0, {});
        ASSERT_EQ(r.diff_code, ErrCode::OK);
        const Bytes& out = *r.str_io;
        const std::size_t head_len = 2048 + 260;
        ASSERT_GT(out.size(), head_len);
        auto sizes = testing::zone_sizes(out, static_cast<std::uint32_t>(zones));
        // Outside the size fields the head is the target's, byte for byte.
        Bytes head(out.begin(), out.begin() + head_len);
        Bytes want(z.dst.begin(), z.dst.begin() + head_len);
        for (std::size_t k = 0; k < zones; ++k) store_le32(head, 168 + 208 * k, load_le32(want, 168 + 208 * k));
        EXPECT_EQ(head, want);
        testing::Device dev;
        dev.block_size = 2048;
        std::size_t pos = head_len;
        for (std::size_t k = 0; k < zones; ++k) {
            ASSERT_LE(pos + sizes[k], out.size());
            EXPECT_PATCH_REBUILDS(z.src_zones[k], z.dst_zones[k], ByteView(out).subspan(pos, sizes[k]), dev);
            pos += sizes[k];
        }
        EXPECT_EQ(pos, out.size());
    }
}

TEST_F(ImagePair, ZoneCountErrors) {
    struct Case {
        std::uint32_t src_count, dst_count;
    } cases[] = {{0, 0}, {11, 11}, {2, 3}, {3, 2}};
    Zoned z = zoned(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.src_count) + "/" + std::to_string(c.dst_count));
        Bytes src = z.src, dst = z.dst;
        store_le32(src, 96, c.src_count);
        store_le32(dst, 96, c.dst_count);
        MakeDiffRes r = do_bsdiffzop(0, src, dst, 0, {});
        EXPECT_EQ(r.diff_code, ErrCode::ZONE_NUM_ERR);
        EXPECT_FALSE(r.str_io.has_value());
    }
}

TEST_F(ImagePair, FailingSecondZoneDeliversNothing) {
    Zoned z = zoned(2);
    // A budget that holds the first zone's patch but not the second's: the
    // second target zone is random, so its patch is about as long as it is.
    z.dst_zones[1] = testing::random_bytes(30000, 5);
    TrailerFields t;
    t.part_num = 1;
    t.block_size = 2048;
    t.buf_size = 1024;
    t.max_flash = 46000;
    z.src = testing::image(testing::zone_body(2048, z.src_zones), t);
    z.dst = testing::image(testing::zone_body(2048, z.dst_zones), t);
    MakeDiffRes r = do_bsdiffzop(0, z.src, z.dst, 0, {});
    EXPECT_EQ(r.diff_code, ErrCode::PATCH_LEN_OVER_ERR);
    EXPECT_FALSE(r.str_io.has_value());
}

// A broken zone table is refused with a line that names what is missing;
// nothing is read outside the bodies (the sanitizer build checks that).
TEST_F(ImagePair, ZoneTableOutsideTheBodyIsRefused) {
    TrailerFields t;
    t.part_num = 1;
    t.block_size = 2048;
    struct Case {
        const char* name;
        Bytes src_body, dst_body;
        std::uint32_t block_size;
        const char* message;
    };
    Zoned z = zoned(2);
    Bytes src_body(z.src.begin(), z.src.end() - 64), dst_body(z.dst.begin(), z.dst.end() - 64);
    Bytes long_zone = dst_body;
    store_le32(long_zone, 168 + 208, 1u << 30);
    Bytes ten = dst_body;
    store_le32(ten, 96, 10);
    Bytes ten_src = src_body;
    store_le32(ten_src, 96, 10);
    std::vector<Case> cases = {
        {"body too short for its zone count", Bytes(src_body.begin(), src_body.begin() + 98), dst_body, 2048,
         "zone count"},
        {"zone data past the body", src_body, long_zone, 2048, "zone 1"},
        {"entries outside a small head region", ten_src, ten, 1024, "zone 9 entry"},
        {"target shorter than its head region", src_body, Bytes(dst_body.begin(), dst_body.begin() + 1000), 2048,
         "head region"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        t.block_size = c.block_size;
        testing::Stdout out;
        MakeDiffRes r = do_bsdiffzop(0, testing::image(c.src_body, t), testing::image(c.dst_body, t), 0, {});
        const std::string text = out.text();
        EXPECT_EQ(r.diff_code, ErrCode::INVAL_PARAM_ERR);
        EXPECT_FALSE(r.str_io.has_value());
        const auto line = text.find("image input err...res:1, ");
        ASSERT_NE(line, std::string::npos) << text;
        EXPECT_NE(text.find(c.message, line), std::string::npos) << text;
    }
}

// The pair is read once and each caller words its own first obstacle: the
// route refuses the zone table before it logs the trailers, the plan names
// the attr2 words first.
TEST_F(ImagePair, EachCallerNamesItsOwnFirstObstacle) {
    Zoned z = zoned(2);
    Bytes src_body(z.src.begin(), z.src.end() - 64), dst_body(z.dst.begin(), z.dst.end() - 64);
    store_le32(dst_body, 168 + 208, 1u << 30);  // zone 1 runs past the body
    TrailerFields s, d;
    s.part_num = d.part_num = 1;
    s.block_size = d.block_size = 2048;
    s.attr2 = 0x00200002;
    d.attr2 = 0x00200001;
    const Bytes src = testing::image(src_body, s), dst = testing::image(dst_body, d);
    testing::Stdout out;
    MakeDiffRes r = do_bsdiffzop(0, src, dst, 0, {});
    const std::string text = out.text();
    EXPECT_EQ(r.diff_code, ErrCode::INVAL_PARAM_ERR);
    EXPECT_NE(text.find("image input err...res:1, target zone 1"), std::string::npos) << text;
    EXPECT_EQ(text.find("dst_ability_attr0"), std::string::npos) << text;
    try {
        (void)plan_image_pair(src, dst, locate_pair(src, dst));
        ADD_FAILURE() << "no refusal";
    } catch (const FormatError& e) {
        EXPECT_NE(std::string(e.what()).find("attr2 2097154 differs"), std::string::npos) << e.what();
    }
}

// Trailer words that no image tool writes: each ends in the result code or
// the error of its row, never in a crash or a read outside the files.
TEST_F(ImagePair, HostileTrailersEndInTheirCodeOrError) {
    auto [a, b] = testing::make_pair(5000, 140);
    struct Case {
        const char* name;
        void (*edit)(TrailerFields&);
        // A result code's name, or an error kind and a piece of its message.
        std::string_view outcome;
    } cases[] = {
        {"block_size 0", [](TrailerFields& t) { t.block_size = 0; }, "INVAL_PARAM_ERR"},
        {"buf_size 0", [](TrailerFields& t) { t.buf_size = 0; }, "INVAL_PARAM_ERR"},
        {"max_flash 0", [](TrailerFields& t) { t.max_flash = 0; }, "PATCH_LEN_OVER_ERR"},
        {"huge block_size", [](TrailerFields& t) { t.block_size = 0xFFFFFFFF; }, "PATCH_LEN_OVER_ERR"},
        {"multi-zone with block_size 0",
         [](TrailerFields& t) {
             t.part_num = 1;
             t.block_size = 0;
         },
         "ZONE_NUM_ERR"},
        {"multi-zone with huge block_size",
         [](TrailerFields& t) {
             t.part_num = 7;
             t.block_size = 0xFFFFFFF0;
         },
         "ZONE_NUM_ERR"},
        // The attach data start is clamped to the body: no attach data.
        {"attr1 past the body", [](TrailerFields& t) { t.attr1 = 0xFFFFFFFF; }, "OK"},
        {"check bytes without a group size",
         [](TrailerFields& t) {
             t.ability = 0x0040;
             t.attr2 = 0x00000002;
         },
         "INVAL_PARAM_ERR"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrailerFields t;
        c.edit(t);
        std::string got;
        try {
            MakeDiffRes r = do_bsdiffzop(0, testing::image(a, t), testing::image(b, t), 0, {});
            got = std::string(errcode_name(r.diff_code));
            EXPECT_EQ(r.str_io.has_value(), r.diff_code == ErrCode::OK) << "a patch comes with OK only";
        } catch (const FormatError& e) {
            got = std::string("FormatError: ") + e.what();
        } catch (const GeometryError& e) {
            got = std::string("GeometryError: ") + e.what();
        }
        const auto colon = c.outcome.find(": ");
        if (colon == std::string_view::npos) {
            EXPECT_EQ(got, c.outcome);
        } else {
            EXPECT_EQ(got.substr(0, colon + 2), c.outcome.substr(0, colon + 2)) << got;
            EXPECT_NE(got.find(c.outcome.substr(colon + 2)), std::string::npos) << got;
        }
    }
}

// One-byte write units give an in-place body of a triple per target byte,
// many times both images: the run's own check must still take the patch.
TEST_F(ImagePair, OneByteWriteUnitsGiveAPatchThatPassesItsCheck) {
    auto [a, b] = testing::make_pair(80000, 21);
    TrailerFields t;
    t.max_flash = 0x1000000;
    t.buf_size = 1;
    MakeDiffRes r = do_bsdiffzop(0, testing::image({a, {}, t}), testing::image({b, {}, t}), 0, {});
    ASSERT_EQ(r.diff_code, ErrCode::OK);
    EXPECT_PATCH_REBUILDS(a, b, *r.str_io);
}

// The archive route builds many images in one process: an A/B patch without
// extend header must not end in the tail header an earlier image left behind.
TEST_F(ImagePair, TailHeaderOfAnEarlierImageIsNotAppended) {
    auto [a, b] = testing::make_pair(20000, 23);
    TrailerFields t;
    t.ability = ABIL_AB1 | ABIL_EXTEND_HEAD | ABIL_COMPRESS_ONLY | ABIL_TEST_MODE;
    t.up_bin_crc = 0x01000000;  // ab_mode 1: straight to the A/B route
    t.attr1 = 8000;
    MakeDiffRes first = do_bsdiffzop(0, testing::image(a, t), testing::image(b, t), 0, {});
    ASSERT_EQ(first.diff_code, ErrCode::OK);
    // Part A's container, part B, the tail header.
    ASSERT_EQ(first.str_io->size(), 64 + load_le32(*first.str_io, 32) + (b.size() - 8000) + 64);

    // Abilities that differ outside the A/B bits: no extend header, so no tail header.
    TrailerFields s = t;
    s.ability |= ABIL_MATTER;
    MakeDiffRes second = do_bsdiffzop(0, testing::image(a, s), testing::image(b, t), 0, {});
    ASSERT_EQ(second.diff_code, ErrCode::OK);
    const Bytes& p = *second.str_io;
    const std::size_t part_b = b.size() - 8000;
    EXPECT_EQ(p.size(), 64 + load_le32(p, 32) + part_b);
    EXPECT_TRUE(std::equal(p.end() - static_cast<std::ptrdiff_t>(part_b), p.end(), b.begin() + 8000));
}

TEST_F(ImagePair, SizeLimitComesFromTheRunsSettingsNotTheEnvironment) {
    auto [a, b] = testing::make_pair(6000, 11);
    const Bytes src = testing::image(a, TrailerFields{});
    const Bytes dst = testing::image(b, TrailerFields{});
    ::setenv("DIFFZOP_MAX_IMAGE_BYTES", "1000", 1);
    ImageRun run;
    run.settings = Settings{};
    EXPECT_EQ(do_bsdiffzop(0, src, dst, 0, run).diff_code, ErrCode::OK);
    ::unsetenv("DIFFZOP_MAX_IMAGE_BYTES");
    run.settings.set("DIFFZOP_MAX_IMAGE_BYTES", std::to_string(src.size() - 1));
    EXPECT_EQ(do_bsdiffzop(0, src, dst, 0, run).diff_code, ErrCode::INVAL_PARAM_ERR);
    run.settings.set("DIFFZOP_MAX_IMAGE_BYTES", "many");
    EXPECT_RAISES(do_bsdiffzop(0, src, dst, 0, run), ErrKind::bad_value);
}

}  // namespace
}  // namespace diffzop

