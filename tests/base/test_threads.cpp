/*
 * Checks how the worker count is derived from DIFFZOP_THREADS or, without a usable value, from the
 * number of cores. A helper sets the variable around each case and restores it afterwards, since
 * the environment is shared by the whole process.
 */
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

// Runs fn with DIFFZOP_THREADS set to value (nullptr: unset), then restores it.
template <class Fn>
void with_setting(const char* value, Fn fn) {
    // Kept as a copy, because changing the variable may invalidate the pointer from getenv.
    std::optional<std::string> old;
    if (const char* o = std::getenv("DIFFZOP_THREADS")) old = o;
    if (value) {
        setenv("DIFFZOP_THREADS", value, 1);
    } else {
        unsetenv("DIFFZOP_THREADS");
    }
    // fn has to return normally: the restore below does not run if it throws.
    fn();
    if (old) {
        setenv("DIFFZOP_THREADS", old->c_str(), 1);
    } else {
        unsetenv("DIFFZOP_THREADS");
    }
}

}  // namespace

TEST(ConfiguredThreads, SettingOrCoresAtMostEight) {
    // hardware_concurrency() may return 0 when the count is unknown, hence the lower bound of 1.
    // Sixteen cores give 8, but the cap does not apply to an explicit setting: "16" gives 16.
    const unsigned cores = std::min(8u, std::max(1u, std::thread::hardware_concurrency()));
    const struct {
        const char* value;
        unsigned want;
    } cases[] = {{nullptr, cores}, {"", cores}, {"1", 1}, {"3", 3}, {"16", 16}, {"0256", 256}};
    for (const auto& c : cases) {
        with_setting(c.value, [&] { EXPECT_EQ(configured_threads(), c.want) << (c.value ? c.value : "(unset)"); });
    }
}

TEST(ConfiguredThreads, AnythingButACountIsAnErrorNamingTheSetting) {
    // 0 and 257 lie just outside the accepted range of 1 to 256. The last text does not fit in 64
    // bits and must be refused, not wrapped.
    for (const char* bad : {"0", "257", "-2", "+4", " 4", "4 ", "4x", "0x8", "eight", "99999999999999999999999"}) {
        with_setting(bad, [&] {
            try {
                configured_threads();
                ADD_FAILURE() << "accepted \"" << bad << "\"";
            } catch (const GeometryError& e) {
                EXPECT_NE(std::string(e.what()).find("DIFFZOP_THREADS"), std::string::npos) << e.what();
                EXPECT_NE(std::string(e.what()).find(bad), std::string::npos) << e.what();
            }
        });
    }
}
