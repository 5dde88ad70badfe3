// Rules of the patch check at their edges: which targets a diff file may
// serve, and nothing after the last zone of a multi-zone patch.
#include <gtest/gtest.h>

#include <string>

#include "check/patch_check.hpp"
#include "container/container.hpp"
#include "format/image_pair_reader.hpp"
#include "format/trailer.hpp"
#include "image/image_pair.hpp"
// Of the shared pairs only the multi-zone one serves here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include "tests/verify/verify_pairs.hpp"
#pragma GCC diagnostic pop

namespace diffzop {
namespace {

std::string checked(const Pair& p, ByteView patch) {
    const PatchPlan plan = plan_image_pair(p.src, p.dst, locate_pair(p.src, p.dst));
    const PatchReport r = check_patch(plan, patch);
    return r.ok() ? "OK" : problem_text(*r.problem);
}

// A diff file rebuilds any target, but a device that counts check bytes
// cannot take one.
TEST(VerifyRules, DiffFileOnlyForTargetsWithoutCheckBytes) {
    struct Case {
        const char* name;
        std::uint32_t ability;
        const char* want;
    } cases[] = {
        {"no check bytes", 0, "OK"},
        {"ABIL_CRC_SIZE", ABIL_CRC_SIZE,
         "zone:0, form:diff file, field mode is 20 (diff file), which the target's ability 64 does not allow"},
        {"ABIL_CRC_FLASH", ABIL_CRC_FLASH,
         "zone:0, form:diff file, field mode is 20 (diff file), which the target's ability 32 does not allow"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The check-byte geometry those bits need; it does not enter a diff file.
        TrailerFields t;
        t.ability = c.ability;
        t.attr2 = 0x00200002;
        auto [a, b] = testing::make_pair(20000, 41);
        const Pair p{testing::image(a, t), testing::image(b, t)};
        EXPECT_EQ(checked(p, diffzop_diff_make(a, b)), c.want);
    }
    // The verifier says the same to its user.
    TrailerFields t;
    t.ability = ABIL_CRC_SIZE;
    t.attr2 = 0x00200002;
    auto [a, b] = testing::make_pair(20000, 41);
    const Pair p{testing::image(a, t), testing::image(b, t)};
    const testing::RunResult r = run_verify(p, diffzop_diff_make(a, b));
    EXPECT_NE(r.exit_status, 0);
    EXPECT_NE(r.out.find("field mode is 20 (diff file), which the target's ability 64 does not allow"),
              std::string::npos)
        << r.out << r.err;
}

TEST(VerifyRules, BytesAfterTheLastZoneArePartOfNoZone) {
    const Pair p = zone_pair();
    const Made m = run_diffzop(p);
    ASSERT_TRUE(m.written && !m.patch.empty()) << m.logs.error;
    ASSERT_EQ(checked(p, m.patch), "OK");
    for (std::size_t extra : {1, 64}) {
        SCOPED_TRACE(extra);
        Bytes longer = m.patch;
        longer.resize(longer.size() + extra, 0);
        EXPECT_EQ(checked(p, longer),
                  "zone:1, form:multi-zone head, " + std::to_string(extra) + " bytes after the last zone's patch");
    }
    Bytes longer = m.patch;
    longer.push_back(0);
    const testing::RunResult r = run_verify(p, longer);
    EXPECT_NE(r.exit_status, 0);
    EXPECT_NE(r.out.find("1 bytes after the last zone's patch"), std::string::npos) << r.out << r.err;
}

}  // namespace
}  // namespace diffzop
