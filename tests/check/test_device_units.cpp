// The check's own reading of write units and check bytes: the cut at every
// unit boundary, the refusals, and a patch whose body was cut other than the
// device cuts it, which the check must refuse although it rebuilds under the
// builder's cut.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/crc32.hpp"
#include "check/device_units.hpp"
#include "check/patch_check.hpp"
#include "container/xz.hpp"
#include "engine/core.hpp"
#include "engine/units.hpp"
#include "format/patch_header.hpp"
#include "format/trailer.hpp"
#include "image/image_pair.hpp"
#include "tests/support/fwgen.hpp"
#include "tests/support/images.hpp"

namespace diffzop {
namespace {

using device_view::UnitRules;
using device_view::write_units;
using Units = std::vector<std::int64_t>;

UnitRules rules(std::int64_t B, std::int64_t blk, std::int64_t o, std::int64_t i, std::uint32_t ability,
                std::int64_t S = 0) {
    return device_view::unit_rules(B, blk, DiffIgnore{o, i, 0}, ability, S);
}

constexpr std::uint32_t CRC = ABIL_CRC_FLASH;
constexpr std::uint32_t APP = ABIL_APP_OFFSET;

TEST(DeviceUnits, CutsEveryBoundary) {
    // S = 69632 with o 32, i 2: S' 73984 lies 256 into its block, R_crc 3840,
    // R 3616; with check bytes u(1) from A = 77824 is 3854.
    struct Case {
        const char* name;
        std::int64_t lnew;
        UnitRules r;
        Units want;
    } cases[] = {
        {"plain, worked example", 10500, rules(4096, 4096, 0, 0, 0), {4096, 4096, 2308}},
        {"plain, one unit", 4096, rules(4096, 4096, 0, 0, 0), {4096}},
        {"plain, one unit - 1", 4095, rules(4096, 4096, 0, 0, 0), {4095}},
        {"plain, one unit + 1", 4097, rules(4096, 4096, 0, 0, 0), {4096, 1}},
        {"plain, two units", 8192, rules(4096, 4096, 0, 0, 0), {4096, 4096}},
        {"empty", 0, rules(4096, 4096, 32, 2, CRC | APP, 69632), {}},
        {"check bytes, worked example", 20000, rules(4096, 4096, 32, 2, CRC), {3856, 3856, 3854, 3856, 3854, 724}},
        {"check bytes, one unit", 3856, rules(4096, 4096, 32, 2, CRC), {3856}},
        {"check bytes, one unit - 1", 3855, rules(4096, 4096, 32, 2, CRC), {3855}},
        {"check bytes, one unit + 1", 3857, rules(4096, 4096, 32, 2, CRC), {3856, 1}},
        {"both, worked example", 20000, rules(4096, 4096, 32, 2, CRC | APP, 69632),
         {3616, 3854, 3856, 3854, 3856, 964}},
        {"both, one unit: remainder and rest", 3854, rules(4096, 4096, 32, 2, CRC | APP, 69632), {3616, 238}},
        {"both, one unit - 1: no remainder", 3853, rules(4096, 4096, 32, 2, CRC | APP, 69632), {3853}},
        {"both, one unit + 1", 3855, rules(4096, 4096, 32, 2, CRC | APP, 69632), {3616, 239}},
        {"offset, one unit: remainder and rest", 4096, rules(4096, 4096, 32, 2, APP, 69632), {3616, 480}},
        {"offset, one unit - 1: no remainder", 4095, rules(4096, 4096, 32, 2, APP, 69632), {4095}},
        {"offset, one unit + 1", 4097, rules(4096, 4096, 32, 2, APP, 69632), {3616, 481}},
        {"offset, remainder then whole units", 3616 + 8192, rules(4096, 4096, 32, 2, APP, 69632), {3616, 4096, 4096}},
        // Units of 1024 in blocks of 4096, S 256 with no check bytes: R = 3840.
        {"remainder equal to the target", 3840, rules(1024, 4096, 32, 0, APP, 256), {3840}},
        {"remainder + 1", 3841, rules(1024, 4096, 32, 0, APP, 256), {3840, 1}},
        {"target ends before the boundary", 2000, rules(1024, 4096, 32, 0, APP, 256), {2000}},
        {"remainder equal to the target, check bytes", 3616, rules(1024, 4096, 32, 2, CRC | APP, 69632), {3616}},
        {"block-aligned start: no remainder", 4096, rules(4096, 4096, 32, 0, APP, 4096), {4096}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(write_units(c.lnew, c.r), c.want);
    }
}

TEST(DeviceUnits, RefusesRulesThatCutNothing) {
    struct Case {
        const char* name;
        UnitRules r;
        const char* why;
    } cases[] = {
        {"buf_size 0", rules(0, 4096, 0, 0, 0), "buf_size 0"},
        {"check bytes with offest 0", rules(4096, 4096, 0, 2, CRC), "offest 0"},
        {"offset with offest 0", rules(4096, 4096, 0, 0, APP, 69632), "offest 0"},
        {"offset with block_size 0", rules(4096, 0, 32, 2, APP, 69632), "block_size 0"},
        {"a unit of no bytes", rules(2, 4096, 1, 7, CRC), "would hold"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            write_units(5000, c.r);
            ADD_FAILURE() << "cut";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrKind::unit_rules);
            EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
        }
    }
}

TEST(DeviceUnits, FlashFormHasTwoCheckBytesPerWholeGroup) {
    Bytes group(32);
    for (std::size_t k = 0; k < group.size(); ++k) group[k] = static_cast<std::uint8_t>(k);
    Bytes want = group;
    append(want, Bytes{0x25, 0x9D});  // CRC-16, polynomial 0x8005, start 0xFFFF, of bytes 0..31
    EXPECT_EQ(device_view::flash_form(group), want);
    // The builder's check bytes, computed apart, must be the same at every length.
    const Bytes data = testing::make_firmware(200, 5);
    for (std::size_t n : {0, 1, 31, 32, 33, 64, 65, 200}) {
        SCOPED_TRACE(n);
        const ByteView d = ByteView(data).first(n);
        Bytes buffer(d.begin(), d.end());
        buffer.insert(buffer.end(), d.begin(), d.begin() + static_cast<std::ptrdiff_t>(2 * (n / 32)));
        EXPECT_EQ(device_view::flash_form(d), core::bk_calc_crc(d, buffer));
    }
}

// A SING container around body, as the builder writes one without bitmap.
Bytes container(ByteView src, ByteView dst, ByteView body, std::uint32_t buf_size) {
    const Bytes xz = xz_compress(body);
    PatchHeader h;
    h.bin_type = bin_type_single;
    h.src_crc = crc32(src);
    h.dst_crc = crc32(dst);
    h.src_len = static_cast<std::uint32_t>(src.size());
    h.dst_len = static_cast<std::uint32_t>(dst.size());
    h.payload_len = static_cast<std::uint32_t>(xz.size());
    h.payload_crc = crc32(xz);
    h.buf_size = buf_size;
    h.ver_supp_min_diff_num = 2;
    const auto head = encode_patch_header(h);
    // One buffer of the whole size: GCC 12's -Warray-bounds misreads an append
    // to a vector made from the fixed-size header at -O3.
    Bytes out(head.size() + xz.size());
    std::copy(xz.begin(), xz.end(), std::copy(head.begin(), head.end(), out.begin()));
    return out;
}

TEST(DeviceUnits, CheckRefusesABodyCutOtherThanTheDeviceCuts) {
    // Targets of exactly one unit with an application offset: the device cuts
    // the remainder unit and the rest; a body cut as one whole unit rebuilds
    // only under that wrong cut.
    struct Case {
        const char* name;
        std::uint32_t ability;
        std::size_t len;
    } cases[] = {{"offset", APP, 4096}, {"offset and check bytes", APP | CRC, 3854}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TrailerFields t;
        t.ability = c.ability;
        t.attr2 = 0x00200002;
        t.attr3 = 69632;
        const Bytes src = testing::make_firmware(c.len, 11);
        Bytes dst = testing::light_edit(src, 12);
        dst[100] ^= 0x5A;  // a change in each unit
        dst[c.len - 7] ^= 0xA5;
        ASSERT_EQ(dst.size(), c.len);
        const Bytes src_file = testing::image(src, t), dst_file = testing::image(dst, t);
        const PatchPlan plan = plan_image_pair(src_file, dst_file, locate_pair(src_file, dst_file));
        const engine::UnitGeometry g =
            engine::unit_geometry(4096, 4096, DiffIgnore{32, 2, 0}, c.ability, 69632);
        engine::UnitPlan right = engine::plan_units(static_cast<std::int64_t>(c.len), g);
        ASSERT_EQ(right.passes.size(), 2u);
        engine::UnitPlan wrong = right;
        wrong.passes.resize(1);
        wrong.passes[0].wrunit = static_cast<std::int64_t>(c.len);

        const PatchReport good = check_patch(plan, container(src, dst, engine::diff_units(src, dst, right), 4096));
        EXPECT_TRUE(good.ok()) << problem_text(*good.problem);
        EXPECT_EQ(good.units(), 2);
        const PatchReport bad = check_patch(plan, container(src, dst, engine::diff_units(src, dst, wrong), 4096));
        ASSERT_FALSE(bad.ok());
        EXPECT_NE(problem_text(*bad.problem).find("body"), std::string::npos) << problem_text(*bad.problem);
    }
}

}  // namespace
}  // namespace diffzop
