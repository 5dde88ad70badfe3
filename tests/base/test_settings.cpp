/*
 * Checks that Settings is a copy of the environment taken at one moment, and how it reads whole
 * numbers. The first test changes the variables after the read; the second fills a Settings by
 * hand through set and runs a table of texts through whole_number.
 */
#include "base/settings.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "base/errors.hpp"

using namespace diffzop;

TEST(Settings, AreTheEnvironmentAsItWasWhenRead) {
    ::setenv("DIFFZOP_SCRATCH_DIR", "/before", 1);
    ::unsetenv("DIFFZOP_TASK_HOST");
    const Settings s = Settings::from_environment();
    ::setenv("DIFFZOP_SCRATCH_DIR", "/after", 1);
    ::setenv("DIFFZOP_TASK_HOST", "later", 1);
    EXPECT_EQ(s.text("DIFFZOP_SCRATCH_DIR"), "/before");
    EXPECT_EQ(s.text("DIFFZOP_TASK_HOST"), std::nullopt);
    // A new read does find the variable, so the nullopt above is due to the earlier copy.
    EXPECT_EQ(Settings::from_environment().text("DIFFZOP_TASK_HOST"), "later");
    ::unsetenv("DIFFZOP_SCRATCH_DIR");
    ::unsetenv("DIFFZOP_TASK_HOST");
}

TEST(Settings, WholeNumbersAreDigitsFromOneToTheMaximum) {
    Settings s;
    EXPECT_EQ(s.whole_number("DIFFZOP_MAX_IMAGE_BYTES"), std::nullopt);
    s.set("DIFFZOP_MAX_IMAGE_BYTES", "");
    // An empty text counts as not set; it is no error.
    EXPECT_EQ(s.whole_number("DIFFZOP_MAX_IMAGE_BYTES"), std::nullopt);
    struct Case {
        const char* text;
        std::uint64_t max, want;  // want 0: refused
    };
    // The last text is 2^64, one more than 64 bits can hold, and must be refused like 1000 against
    // a maximum of 999.
    for (const Case& c : {Case{"1", 9, 1}, Case{"999", 999, 999}, Case{"18446744073709551615", UINT64_MAX, UINT64_MAX},
                          Case{"0", 9, 0}, Case{"-3", 9, 0}, Case{"1.5", 9, 0}, Case{" 5", 9, 0}, Case{"0x10", 99, 0},
                          Case{"1000", 999, 0}, Case{"18446744073709551616", UINT64_MAX, 0}}) {
        const std::string text = c.text;
        const std::uint64_t max = c.max;
        s.set("DIFFZOP_MAX_IMAGE_BYTES", text);
        if (c.want != 0) {
            EXPECT_EQ(s.whole_number("DIFFZOP_MAX_IMAGE_BYTES", max), c.want) << text;
            continue;
        }
        try {
            s.whole_number("DIFFZOP_MAX_IMAGE_BYTES", max);
            ADD_FAILURE() << text << " was taken";
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), "DIFFZOP_MAX_IMAGE_BYTES must be a whole number from 1 to " +
                                                 std::to_string(max) + ", not \"" + text + "\"");
        }
    }
    // Setting nullopt takes the entry out again.
    s.set("DIFFZOP_MAX_IMAGE_BYTES", std::nullopt);
    EXPECT_EQ(s.text("DIFFZOP_MAX_IMAGE_BYTES"), std::nullopt);
}
