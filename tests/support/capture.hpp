// Captures standard output while alive, also when an exception leaves the scope.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace diffzop::testing {

class Stdout {
public:
    Stdout() { ::testing::internal::CaptureStdout(); }
    ~Stdout() {
        if (!done_) ::testing::internal::GetCapturedStdout();
    }
    Stdout(const Stdout&) = delete;
    Stdout& operator=(const Stdout&) = delete;
    std::string text() {
        done_ = true;
        return ::testing::internal::GetCapturedStdout();
    }

private:
    bool done_ = false;
};

}  // namespace diffzop::testing
