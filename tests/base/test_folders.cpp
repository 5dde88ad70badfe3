// The locked-folder and temporary-folder helpers.
#include "base/errors.hpp"
#include "base/folders.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/e2e.hpp"

namespace fs = std::filesystem;
using diffzop::LockedFolder;
using diffzop::TempFolder;
using diffzop::testing::TempDir;

namespace {

// The two TempFolder objects live in an inner block, so what their destructors remove can be
// checked after it ends.
TEST(TempFolder, FreshPrivateFolderGoesWithItsContentButNotThroughLinks) {
    TempDir dir{"diffzop-folders"};
    const std::string keep = (dir / "keep").string();
    std::ofstream(keep) << "outside";
    std::string made;
    {
        // Both objects take the same template, so only what replaces the X's can make the two
        // paths differ.
        TempFolder a((dir / "t-XXXXXX").string(), "a test folder");
        TempFolder b((dir / "t-XXXXXX").string(), "a test folder");
        made = a.path();
        EXPECT_NE(a.path(), b.path());
        struct stat st {};
        ASSERT_EQ(::stat(a.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        fs::create_directories(a.file("sub/deeper"));
        std::ofstream(a.file("sub/deeper/f")) << "x";
        // Both links lead out of the folder, one to keep and one to the directory that holds it. A
        // removal that followed either would delete keep.
        fs::create_symlink(keep, a.file("link"));
        fs::create_directory_symlink(dir.path(), a.file("dirlink"));
    }
    EXPECT_FALSE(fs::exists(made));
    EXPECT_TRUE(fs::exists(keep));
    try {
        // The parent folder does not exist, so the folder cannot be made. The message has to begin
        // with the description passed here.
        TempFolder bad((dir / "missing/t-XXXXXX").string(), "a test folder in missing");
        ADD_FAILURE() << "no error";
    } catch (const diffzop::Error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("cannot create a test folder in missing", 0), 0u) << e.what();
    }
}

TEST(LockedFolder, SecondHolderWaitsForTheFirst) {
    TempDir dir{"diffzop-folders"};
    const std::string lock = (dir / ".lock").string();
    // Held by pointer so that the lock can be given up in the middle of the test.
    auto first = std::make_unique<LockedFolder>(lock, "the test folder");
    std::atomic<bool> got{false};
    std::thread second([&] {
        LockedFolder l(lock, "the test folder");
        got = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(got);
    // Must come before the join: the second thread can only finish once this holder is gone.
    first.reset();
    second.join();
    EXPECT_TRUE(got);
    // The lock file is never taken through a link.
    fs::create_symlink(dir / "elsewhere", dir / ".linked");
    EXPECT_THROW(LockedFolder((dir / ".linked").string(), "the test folder"), std::exception);
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

}  // namespace
