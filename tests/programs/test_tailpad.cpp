/*
 * Runs the tailpad program as a child process on files in a temporary folder and checks its exit
 * status, its exact output and the file afterwards. The size cases pin down when 32 zero bytes are
 * appended; the other tests cover arguments and paths that must leave everything untouched.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "tests/support/e2e.hpp"

using namespace diffzop::testing;

namespace {
RunResult tailpad(const std::vector<std::string>& args) { return run_program(TAILPAD_BIN, args); }
}  // namespace

TEST(Tailpad, PadsOnlyAtAndJustBeforeBlockBoundaries) {
    struct Case {
        std::size_t size, after;
    };
    // 4064 lies 32 bytes below the boundary and stays. 4065 lies 31 below and grows to 4097, 4096
    // itself grows to 4128, and 4097 is already past it and stays.
    const Case cases[] = {{0, 32},      {4064, 4064}, {4065, 4097}, {4095, 4127},
                          {4096, 4128}, {4097, 4097}, {8192, 8224}};
    TempDir dir;
    for (auto c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size));
        auto path = dir / ("app" + std::to_string(c.size) + ".bin");
        diffzop::Bytes data(c.size, 0xA5);
        write_file(path, data);

        auto r = tailpad({path.string()});
        EXPECT_EQ(r.exit_status, 0);
        auto now = read_file_bytes(path);
        // This must stop the test on a mismatch, because the checks below step c.size bytes into
        // the new content.
        ASSERT_EQ(now.size(), c.after);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), now.begin()));
        EXPECT_TRUE(std::all_of(now.begin() + static_cast<long>(c.size), now.end(), [](auto b) { return b == 0; }));
        if (c.after != c.size) {
            EXPECT_EQ(r.out, "to do extern ,size " + std::to_string(c.size) + "\r\nnew size " +
                                 std::to_string(c.after) + "\r\n");
        } else {
            EXPECT_EQ(r.out, "");
        }

        // A second run never pads again.
        auto again = tailpad({path.string()});
        // Padding carries the size past the boundary, as 4065 + 32 = 4097 does, so the new size no
        // longer qualifies.
        EXPECT_EQ(again.exit_status, 0);
        EXPECT_EQ(again.out, "");
        EXPECT_EQ(read_file_bytes(path).size(), c.after);
    }
}

TEST(Tailpad, WrongArgumentCountPrintsUsageAndFails) {
    TempDir dir;
    auto path = dir / "app.bin";
    write_file(path, diffzop::Bytes(4096, 1));
    for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{path.string(), path.string()}}) {
        auto r = tailpad(args);
        EXPECT_EQ(r.exit_status, 255);
        EXPECT_EQ(r.out, "Usage: tailpad  app.bin \n");
    }
    // 4096 is a size that a proper call would pad to 4128, so an unchanged size shows that the
    // file was left alone.
    EXPECT_EQ(read_file_bytes(path).size(), 4096u);
}

// "--version" alone answers the version; a file of that name is ./--version.
TEST(Tailpad, VersionIsTheOneOption) {
    auto v = tailpad({"--version"});
    EXPECT_EQ(v.exit_status, 0);
    EXPECT_EQ(v.out, std::string("tailpad ") + DIFFZOP_VERSION + "\n");
    TempDir dir;
    write_file(dir / "--version", diffzop::Bytes(4096, 1));
    RunOptions o;
    o.cwd = dir.path();
    auto padded = run_program(TAILPAD_BIN, {"./--version"}, o);
    EXPECT_EQ(padded.exit_status, 0);
    EXPECT_EQ(padded.out, "to do extern ,size 4096\r\nnew size 4128\r\n");
    EXPECT_EQ(read_file_bytes(dir / "--version").size(), 4128u);
    // Beside an image it is one argument too many, as before.
    EXPECT_EQ(tailpad({"--version", (dir / "--version").string()}).out, "Usage: tailpad  app.bin \n");
}

TEST(Tailpad, UnopenableFileIsReported) {
    TempDir dir;
    auto missing = (dir / "missing.bin").string();
    auto r = tailpad({missing});
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_EQ(r.out, "Can't open file " + missing + ".\n");
    // The failed open must not create the file.
    EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST(Tailpad, AnythingButARegularFileIsRefusedWithoutWaiting) {
    TempDir dir;
    auto fifo = dir / "pipe.bin";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto folder = dir.mkdir("folder.bin");
    for (const std::string& path : {fifo.string(), std::string("/dev/null"), folder.string()}) {
        SCOPED_TRACE(path);
        RunOptions o;
        // Opening a pipe that has no writer can block forever; the limit turns such a hang into a
        // failed check.
        o.timeout = std::chrono::seconds(5);
        auto r = run_program(TAILPAD_BIN, {path}, o);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_status, 255);
        EXPECT_EQ(r.out, "Can't open file " + path + ".\n");
    }
    EXPECT_TRUE(std::filesystem::is_empty(folder));
}
