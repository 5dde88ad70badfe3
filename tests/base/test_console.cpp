#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

#include "base/console.hpp"
#include "base/log.hpp"

using namespace diffzop;

namespace {

LogClock fixed_clock() {
    std::tm tm{};
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 1;
    tm.tm_hour = 9;
    tm.tm_min = 15;
    tm.tm_sec = 2;
    tm.tm_isdst = -1;
    const auto t = std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(47);
    return [t] { return t; };
}

void write_some(Logger& log) {
    console::out() << "line before, still buffered\n";
    log.info("record {}", 1);
    console::out() << "line after" << std::endl;
    log.warning("record {}", 2);
}

const char* const kWritten =
    "line before, still buffered\n"
    "2024-03-01 09:15:02:047,  INFO,  record 1\n"
    "line after\n"
    "2024-03-01 09:15:02:047,  WARNING,  record 2\n";

}  // namespace

// Records and lines share one writer: a line left in the buffer still comes
// out before the record logged after it, on standard output and in a capture.
TEST(Console, RecordsAndLinesKeepTheOrderTheyWereWrittenIn) {
    Logger log(LogOptions{{}, fixed_clock(), true});
    ::testing::internal::CaptureStdout();
    write_some(log);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), kWritten);

    ::testing::internal::CaptureStdout();
    std::string captured, inner;
    {
        console::Capture capture;
        write_some(log);
        {
            console::Capture nested;
            console::out() << "nested\n";
            inner = nested.text();
        }
        console::out() << "outer again\n";
        console::flush();
        captured = capture.text();
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(captured, std::string(kWritten) + "outer again\n");
    EXPECT_EQ(inner, "nested\n");
}
