#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "base/errors.hpp"
#include "base/threads.hpp"

using namespace diffzop;

namespace {

// The count of a program whose settings hold DIFFZOP_THREADS = value
// (nullptr: unset).
ThreadCount count_of(const char* value) {
    Settings settings;
    if (value) settings.set("DIFFZOP_THREADS", value);
    return ThreadCount(settings);
}

}  // namespace

TEST(ConfiguredThreads, TheSettingOrTheIdleCoresAtMostEight) {
    const struct {
        const char* value;
        unsigned want;  // 0: the default, which follows the machine's load
    } cases[] = {{nullptr, 0}, {"", 0}, {"1", 1}, {"3", 3}, {"16", 16}, {"0256", 256}};
    for (const auto& c : cases) {
        const unsigned n = count_of(c.value).now();
        if (c.want) {
            EXPECT_EQ(n, c.want) << c.value;
        } else {
            EXPECT_GE(n, 1u);
            EXPECT_LE(n, std::min(MAX_DEFAULT_THREADS, std::max(1u, std::thread::hardware_concurrency())));
        }
    }
}

// A busy machine gives the default fewer threads, down to one; the affinity
// mask and the cap bound it from above.
TEST(ConfiguredThreads, DefaultCountLeavesTheBusyCoresAlone) {
    const struct {
        unsigned allowed, online, others, want;
    } cases[] = {
        {15, 15, 0, 8},    // idle: the cap
        {4, 15, 0, 4},     // an affinity mask of four CPUs
        {1, 15, 0, 1},     // of one
        {15, 15, 10, 5},   // ten other tasks running
        {15, 15, 14, 1},   // fifteen runs at once on fifteen cores
        {15, 15, 40, 1},   // more tasks than cores
        {2, 15, 14, 1},
        {0, 0, 0, 1},      // nothing known: still one
    };
    for (const auto& c : cases) {
        EXPECT_EQ(default_thread_count(c.allowed, c.online, c.others), c.want)
            << c.allowed << " allowed, " << c.online << " online, " << c.others << " others";
    }
}

TEST(ConfiguredThreads, AnythingButACountIsAnErrorNamingTheSetting) {
    for (const char* bad : {"0", "257", "-2", "+4", " 4", "4 ", "4x", "0x8", "eight", "99999999999999999999999"}) {
        const ThreadCount count = count_of(bad);  // taken as it is: checked where it is used
        try {
            count.now();
            ADD_FAILURE() << "accepted \"" << bad << "\"";
        } catch (const GeometryError& e) {
            EXPECT_NE(std::string(e.what()).find("DIFFZOP_THREADS"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(bad), std::string::npos) << e.what();
        }
    }
}
