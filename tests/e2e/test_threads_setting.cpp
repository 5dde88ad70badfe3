// DIFFZOP_THREADS through the built program: the thread count changes how the
// work is spread, never what the run says nor a byte of the patch.
#include <gtest/gtest.h>
#include <sched.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "container/container_reader.hpp"
#include "container/xz.hpp"
#include "tests/support/e2e.hpp"
#include "tests/support/fwgen.hpp"
#include "tests/support/images.hpp"
#include "tests/support/patch_proof.hpp"

namespace diffzop {
namespace {

struct ProgramRun {
    testing::RunResult run;
    testing::LogFiles logs;
    Bytes patch;
};

// threads empty: the setting unset, so the program picks its own count.
ProgramRun run_with_threads(const Bytes& src, const Bytes& dst, const std::string& threads) {
    testing::TempDir dir("diffzop-threads");
    testing::write_file(dir / "src.bin", src);
    testing::write_file(dir / "dst.bin", dst);
    testing::RunOptions opt;
    opt.cwd = dir.path();
    opt.env = {"DIFFZOP_SCRATCH_DIR=" + (dir / "scratch").string()};
    if (threads.empty()) {
        opt.unset_env = {"DIFFZOP_THREADS"};
    } else {
        opt.env.push_back("DIFFZOP_THREADS=" + threads);
    }
    opt.timeout = std::chrono::milliseconds(120000);
    ProgramRun r;
    r.run = testing::run_program(DIFFZOP_BIN, {"src.bin", "dst.bin", "out.patch", "0"}, opt);
    r.logs = testing::read_logs(r.run.home);
    if (std::filesystem::exists(dir / "out.patch")) r.patch = testing::read_file_bytes(dir / "out.patch");
    return r;
}

// Records without their time stamps, object addresses and temporary folders,
// which differ from run to run.
std::string untimed(const std::string& log) {
    static const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d[:.,]\d+)");
    static const std::regex address("0x[0-9a-f]+");
    static const std::regex folder("diffzop-threads-[A-Za-z0-9]+");
    std::string out = std::regex_replace(log, stamp, "T");
    out = std::regex_replace(out, folder, "diffzop-threads");
    return std::regex_replace(out, address, "0x");
}

// The first line where two texts part, for a short failure message.
std::string first_difference(const std::string& a, const std::string& b) {
    std::istringstream sa(a), sb(b);
    std::string la, lb;
    for (int n = 1;; ++n) {
        const bool ga = static_cast<bool>(std::getline(sa, la));
        const bool gb = static_cast<bool>(std::getline(sb, lb));
        if (!ga && !gb) return "";
        if (!ga || !gb || la != lb) return "line " + std::to_string(n) + ": \"" + la + "\" against \"" + lb + "\"";
    }
}

// Runs fn with this process (and so the programs it starts) bound to its
// first allowed CPU, then puts the old mask back.
template <class Fn>
void on_one_cpu(Fn fn) {
    cpu_set_t old;
    ASSERT_EQ(sched_getaffinity(0, sizeof old, &old), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &old)) {
            CPU_SET(c, &one);
            break;
        }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    fn();
    sched_setaffinity(0, sizeof old, &old);
}

#define EXPECT_SAME_TEXT(a, b) EXPECT_EQ(first_difference(untimed(a), untimed(b)), "")

}  // namespace

TEST(ThreadsSetting, EveryThreadCountGivesTheSameRunAndTheSamePatch) {
    // A body of some MiB that packs poorly, so both the units and the
    // compression split.
    auto [a, b] = testing::make_pair(1u << 20, 71);
    append(b, testing::random_bytes(5u << 19, 73));
    testing::TrailerFields t;
    t.max_flash = 64u << 20;
    const Bytes src = testing::image(a, t);
    const Bytes dst = testing::image(b, t);

    const ProgramRun one = run_with_threads(src, dst, "1");
    EXPECT_EQ(one.run.exit_status, 0) << one.run.err << one.logs.error;
    EXPECT_PATCH_REBUILDS(a, b, one.patch);
    const ContainerView c = read_container(one.patch);
    EXPECT_GT(xz_segment_count(container_body(c, body_limit(c))), 1u) << "the body is too small to be cut";
    // "" leaves the setting unset; the last run has one CPU to run on.
    const char* const settings[] = {"2", "8", "", ""};
    for (std::size_t k = 0; k < std::size(settings); ++k) {
        const char* threads = settings[k];
        const bool one_cpu = k + 1 == std::size(settings);
        SCOPED_TRACE(std::string(*threads ? threads : "unset") + (one_cpu ? " on one CPU" : ""));
        ProgramRun r;
        if (one_cpu) {
            on_one_cpu([&] { r = run_with_threads(src, dst, threads); });
        } else {
            r = run_with_threads(src, dst, threads);
        }
        EXPECT_EQ(r.run.exit_status, 0) << r.run.err << r.logs.error;
        EXPECT_TRUE(r.patch == one.patch) << r.patch.size() << " bytes against " << one.patch.size();
        EXPECT_SAME_TEXT(one.run.out, r.run.out);
        EXPECT_SAME_TEXT(one.logs.info, r.logs.info);
        EXPECT_SAME_TEXT(one.logs.warn, r.logs.warn);
        EXPECT_SAME_TEXT(one.logs.error, r.logs.error);
    }
}

TEST(ThreadsSetting, AnInvalidCountFailsTheRunNamingTheSetting) {
    auto [a, b] = testing::make_pair(20000, 72);
    const Bytes src = testing::image(a, {});
    const Bytes dst = testing::image(b, {});
    const ProgramRun r = run_with_threads(src, dst, "lots");
    EXPECT_TRUE(r.patch.empty());
    EXPECT_NE(r.logs.error.find("DIFFZOP_THREADS"), std::string::npos) << r.logs.error;
}

}  // namespace diffzop
