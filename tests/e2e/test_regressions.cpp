// Image pairs that an earlier release built correctly and a later main
// refused: each must build, and both the new patch and the earlier one must
// rebuild the target as the device applies them.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/e2e.hpp"

using namespace diffzop;
using namespace diffzop::testing;

namespace {

// Trailing newlines are skipped before the cut, so "a\nOK\n\n" gives end 3 and start 1 and returns
// the two characters "OK". Text that is empty or holds only newlines returns an empty string, and
// text without an inner newline is returned from its start.
std::string last_line(const std::string& text) {
    auto end = text.find_last_not_of('\n');
    if (end == std::string::npos) return {};
    auto start = text.rfind('\n', end);
    return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

}  // namespace

TEST(Regressions, EveryEarlierPairBuildsAndBothPatchesVerify) {
    const fs::path fixtures = fs::path(DIFFZOP_SOURCE_DIR) / "tests/fixtures/regressions";
    int pairs = 0;
    for (const auto& entry : fs::directory_iterator(fixtures)) {
        if (!entry.is_directory()) continue;
        const std::string name = entry.path().filename().string();
        SCOPED_TRACE(name);
        ++pairs;
        TempDir work{"diffzop-regression"};
        // The pair is copied into a folder of its own, so the run writes patch.bin there and the
        // fixtures stay as they were.
        for (const char* f : {"src.bin", "dst.bin", "patch_earlier.bin"})
            fs::copy_file(entry.path() / f, work / f);
        RunOptions o;
        o.cwd = work.path();
        RunResult r = run_program(DIFFZOP_BIN, {"src.bin", "dst.bin", "patch.bin", "0"}, o);
        ASSERT_EQ(r.exit_status, 0) << r.err;
        const LogFiles logs = read_logs(r.home);
        EXPECT_NE(last_line(logs.info).find("task_id:0, res:OK,"), std::string::npos) << logs.error;
        EXPECT_EQ(logs.error, "");
        ASSERT_GT(fs::file_size(work / "patch.bin"), 0u);
        for (const char* patch : {"patch.bin", "patch_earlier.bin"}) {
            SCOPED_TRACE(patch);
            RunResult v = run_program(DIFFZOP_VERIFY_BIN, {"src.bin", "dst.bin", patch}, o);
            EXPECT_EQ(v.exit_status, 0) << v.out << v.err;
            EXPECT_EQ(last_line(v.out), "OK") << v.out;
        }
    }
    // Without this count an empty fixture folder would pass, since the loop would check nothing.
    // Adding or removing a pair means changing the number.
    EXPECT_EQ(pairs, 6);
}
