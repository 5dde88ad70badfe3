// The chip routes through the built program: the tools are found beside the
// running diffzop, relative names keep meaning the caller's folder, and two
// runs of one route at once each get their own patch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "engine/streams.hpp"
#include "tests/support/e2e.hpp"
#include "tests/support/fwgen.hpp"

using namespace diffzop;
using namespace diffzop::testing;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

// First 64 bytes carry the cn letters; the rest is firmware-like.
Bytes cn_image(const Bytes& base) {
    Bytes b = base;
    const std::pair<std::size_t, char> pattern[] = {{0, 'B'},  {2, 'P'},  {4, '_'},  {6, 'R'},
                                                    {8, '1'},  {52, 'U'}, {54, 'I'}, {56, 'X'},
                                                    {58, '8'}, {60, '9'}, {62, '1'}};
    for (auto [off, c] : pattern) b[off] = static_cast<std::uint8_t>(c);
    return b;
}

Bytes xy1100_image(const Bytes& base) {
    Bytes b = base;
    store_be32(b, 0, 0x48454144);   // "HEAD"
    store_be32(b, 12, 0x736F6674);  // "soft"
    return b;
}

struct Pair {
    Bytes src, dst;
};
Pair make_chip_pair(Bytes (*mark)(const Bytes&), std::uint64_t seed) {
    auto [a, b] = make_pair(24 * 1024, seed);
    return {mark(a), mark(b)};
}

class ChipRoutesE2E : public ::testing::Test {
protected:
    TempDir tmp{"diffzop-chip-e2e"};
    fs::path scratch = tmp / "scratch";

    RunResult run(const fs::path& work, const Pair& p, const std::vector<std::string>& env = {}) {
        fs::create_directories(work);
        write_file(work / "src_1.0.0.bin", p.src);
        write_file(work / "dst_1.0.1.bin", p.dst);
        RunOptions o;
        o.cwd = work;
        o.env = env;
        o.env.push_back("DIFFZOP_SCRATCH_DIR=" + scratch.string());
        // Relative names: they must still mean the run's own folder after the tool ran.
        return run_program(DIFFZOP_BIN, {"src_1.0.0.bin", "dst_1.0.1.bin", "out.patch", "0"}, o);
    }
};

}  // namespace

TEST_F(ChipRoutesE2E, CnPairIsPatchedByTheToolBesideTheProgram) {
    Pair p = make_chip_pair(cn_image, 21);
    RunResult r = run(tmp / "work", p);
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("magic ret:0."));
    EXPECT_THAT(r.out, HasSubstr("len src_data:" + std::to_string(p.src.size())));
    Bytes patch = read_file_bytes(tmp / "work" / "out.patch");
    EXPECT_EQ(engine::patch(p.src, patch), p.dst);
    EXPECT_FALSE(fs::exists(scratch / "cn_patch" / "cn_old.bin"));
    EXPECT_FALSE(fs::exists(scratch / "cn_patch" / "cn_patch.bin"));
}

TEST_F(ChipRoutesE2E, Xy1100PairAndAToolThatLeavesNoPatch) {
    Pair p = make_chip_pair(xy1100_image, 22);
    RunResult ok = run(tmp / "ok", p);
    ASSERT_EQ(ok.exit_status, 0) << ok.out << ok.err;
    EXPECT_EQ(engine::patch(p.src, read_file_bytes(tmp / "ok" / "out.patch")), p.dst);
    LogFiles logs = read_logs(ok.home);
    // The marks are tested by the route choice and again by the route, which
    // has no trailers naming the chip.
    EXPECT_EQ(count_lines_with(logs.info, "FireWare for XY1100, nbiot"), 2);
    for (const char* line : {"==> src has NO vx head", "==> dst has NO vx head", "==> chip is XY1100",
                             "do xy1100 patch"}) {
        EXPECT_EQ(count_lines_with(logs.info, line), 1) << line;
    }

    RunResult none = run(tmp / "none", p, {"DIFFZOP_STANDIN_MODE=nopatch"});
    ASSERT_EQ(none.exit_status, 0) << none.out << none.err;
    EXPECT_EQ(read_file_bytes(tmp / "none" / "out.patch").size(), 0u);
    EXPECT_EQ(count_lines_with(read_logs(none.home).error, "not get patch file"), 1);
    // The run's own scratch folder is gone, images and all; the lock stays.
    EXPECT_EQ(std::distance(fs::directory_iterator(scratch / "nbiot"), fs::directory_iterator()), 1);
}

TEST_F(ChipRoutesE2E, TwoRunsOfOneRouteAtOnceEachGetTheirOwnPatch) {
    std::vector<Pair> pairs;
    for (std::uint64_t s = 0; s < 4; ++s) pairs.push_back(make_chip_pair(cn_image, 30 + s));
    std::vector<std::future<RunResult>> runs;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        runs.push_back(std::async(std::launch::async, [&, i] {
            return run(tmp / ("work" + std::to_string(i)), pairs[i]);
        }));
    }
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        RunResult r = runs[i].get();
        ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
        Bytes patch = read_file_bytes(tmp / ("work" + std::to_string(i)) / "out.patch");
        EXPECT_EQ(engine::patch(pairs[i].src, patch), pairs[i].dst) << "run " << i;
    }
}

// A link at a route's lock file is refused, never followed: a dangling one
// would create its target elsewhere.
TEST_F(ChipRoutesE2E, ALinkAtTheScratchLockIsRefusedNotFollowed) {
    fs::create_directories(scratch / "cn_patch");
    fs::create_directories(tmp / "elsewhere");
    fs::create_symlink(tmp / "elsewhere" / "made.lock", scratch / "cn_patch" / ".diffzop.lock");
    Pair p = make_chip_pair(cn_image, 23);
    RunResult r = run(tmp / "work", p);
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_FALSE(fs::exists(tmp / "elsewhere" / "made.lock"));
    LogFiles logs = read_logs(r.home);
    EXPECT_THAT(logs.error, HasSubstr("cannot open the lock file " + (scratch / "cn_patch" / ".diffzop.lock").string() +
                                      ": it is a symbolic link, which is never followed"));
    EXPECT_THAT(logs.info, HasSubstr("task_id:0, res:UNKNOWN_ERR,"));
    EXPECT_EQ(read_file_bytes(tmp / "work" / "out.patch").size(), 0u);
}
