// The routes log through the process logger; keep its files out of the real
// home folder.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/e2e.hpp"

namespace {
struct TempHome : ::testing::Environment {
    diffzop::testing::TempDir home{"diffzop-home"};
    void SetUp() override { setenv("HOME", home.path().c_str(), 1); }
};
[[maybe_unused]] const auto* const kTempHome = ::testing::AddGlobalTestEnvironment(new TempHome);
}  // namespace
