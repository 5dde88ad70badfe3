// The real firmware pairs live beside the repository, not in it; a checkout
// without them skips the tests that read them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace diffzop::testing {
inline std::string corpus_dir() { return DIFFZOP_CORPUS_DIR; }
inline bool corpus_available() { return std::filesystem::is_directory(corpus_dir()); }
}  // namespace diffzop::testing

#define DIFFZOP_SKIP_WITHOUT_CORPUS()                                   \
    if (!::diffzop::testing::corpus_available())                       \
    GTEST_SKIP() << "no firmware corpus at " << ::diffzop::testing::corpus_dir()
