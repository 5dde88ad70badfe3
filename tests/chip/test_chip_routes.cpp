#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <regex>
#include <system_error>

#include "base/process.hpp"
#include "format/image_pair_reader.hpp"
#include "chip/cn_patch.hpp"
#include "chip/nbiot.hpp"
#include "chip/scratch.hpp"
#include "engine/streams.hpp"
#include "tests/support/e2e.hpp"
#include "tests/support/error_kind.hpp"
#include "tests/support/fwgen.hpp"
#include "tests/support/images.hpp"

using namespace diffzop;
using diffzop::testing::read_file_text;
using diffzop::testing::TempDir;
using diffzop::testing::TrailerFields;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

// xy_image stores these big-endian, so the bytes lie in the image in the order of the hex digits.
constexpr std::uint32_t HEAD = 0x48454144, PASS = 0x50415353, SOFT = 0x736F6674;

// Generated firmware with the eleven bytes that check_info looks for. n has to be at least 63,
// because the last of them goes to offset 62.
Bytes cn_image(std::size_t n, std::uint64_t seed) {
    Bytes b = diffzop::testing::make_firmware(n, seed);
    const std::pair<std::size_t, char> pattern[] = {{0, 'B'},  {2, 'P'},  {4, '_'},  {6, 'R'},
                                                    {8, '1'},  {52, 'U'}, {54, 'I'}, {56, 'X'},
                                                    {58, '8'}, {60, '9'}, {62, '1'}};
    for (auto [off, c] : pattern) b[off] = static_cast<std::uint8_t>(c);
    return b;
}

// The place of the SOFT word depends on the head word: offset 12 after HEAD, 44 after PASS. With
// soft on, a HEAD image therefore needs 16 bytes and a PASS image 48. With soft off the generated
// bytes stay there.
Bytes xy_image(std::uint32_t head, std::size_t n, std::uint64_t seed, bool soft = true) {
    Bytes b = diffzop::testing::make_firmware(n, seed);
    store_be32(b, 0, head);
    if (soft) store_be32(b, head == HEAD ? 12 : 44, SOFT);
    return b;
}

// A tail other than 0 puts that many bytes behind the trailer, so that the trailer no longer ends
// the image.
Bytes with_trailer(const Bytes& body, std::uint32_t magic, std::uint32_t attr0 = 0, std::uint32_t tail = 0) {
    TrailerFields t;
    t.magic = magic;
    t.attr0 = attr0;
    return diffzop::testing::image({body, {}, t, tail});
}


// The same result as the script's cat: the old image first, the new one behind it.
Bytes joined(const Bytes& a, const Bytes& b) {
    Bytes r = a;
    append(r, b);
    return r;
}

// The script tools leave the two images they got, joined; the stand-ins leave
// a BSDIFF40 stream, proved by applying it.
const char* kScriptTool = R"SH(#!/bin/sh
printf '%s\t%s\t%s\t%s\n' "$(pwd)" "$1" "$2" "$3" >> "$DIFFZOP_STANDIN_LOG"
case "$DIFFZOP_STANDIN_MODE" in
  nopatch) exit 0 ;;
  empty) : > "$3"; exit 0 ;;
esac
cat "$1" "$2" > "$3"
exit 7
)SH";

// script is the shell tool above, written into a program folder of the test's own; standin takes
// the programs that lie beside DIFFZOP_BIN.
enum class Tools { script, standin };

class ChipRoute : public ::testing::TestWithParam<Tools> {
protected:
    // Has to be declared before scratch and tool_log, whose initialisers use it. Members are
    // destroyed in reverse order, so the folder goes after them.
    TempDir tmp{"diffzop-chip"};
    // Only a path at this point: the fixture does not create the folder, so a route has to.
    fs::path scratch = tmp / "scratch";
    fs::path tool_log = tmp / "tool.log";
    fs::path prog;
    fs::path cwd_before = fs::current_path();

    void SetUp() override {
        setenv("DIFFZOP_SCRATCH_DIR", scratch.c_str(), 1);
        setenv("DIFFZOP_STANDIN_LOG", tool_log.c_str(), 1);
        // A mode set in the surrounding environment would otherwise change what the tool leaves.
        unsetenv("DIFFZOP_STANDIN_MODE");
        if (GetParam() == Tools::standin) {
            prog = fs::path(DIFFZOP_BIN).parent_path();
        } else {
            prog = tmp / "prog";
            // One script serves both routes, since it uses only its three arguments: old image,
            // new image, patch.
            for (auto rel : {"dev_proc/cn_patch/fota.sh", "dev_proc/nbiot/XY1100/PyDownload/Diff"}) {
                fs::create_directories((prog / rel).parent_path());
                diffzop::testing::write_file(prog / rel, std::string_view(kScriptTool));
                // A newly written file is not executable and could not be started as a tool.
                fs::permissions(prog / rel, fs::perms::owner_all);
            }
        }
        set_program_folder(prog.string());
    }
    void TearDown() override {
        // The tool gets its folder through the spawn; ours never moves.
        EXPECT_EQ(fs::current_path(), cwd_before);
        set_program_folder("");
        unsetenv("DIFFZOP_SCRATCH_DIR");
        unsetenv("DIFFZOP_STANDIN_LOG");
        unsetenv("DIFFZOP_STANDIN_MODE");
    }

    void expect_patch_of(const std::optional<Bytes>& patch, const Bytes& old_img, const Bytes& new_img) {
        // Ends this helper on a missing patch, before it is dereferenced below.
        ASSERT_TRUE(patch);
        if (GetParam() == Tools::script) {
            EXPECT_EQ(*patch, joined(old_img, new_img));
        } else {
            EXPECT_EQ(engine::patch(old_img, *patch), new_img);
        }
    }

    // One line per tool run: working folder and the three paths, each run's
    // own folder (run-XXXXXX, made by mkdtemp) written as run-*.
    std::vector<std::string> tool_runs() {
        std::vector<std::string> lines;
        // The log is made by the first tool run, so no file means no run, and callers see an empty
        // list.
        if (!fs::exists(tool_log)) return lines;
        std::string text = read_file_text(tool_log);
        std::size_t pos = 0;
        while (pos < text.size()) {
            std::size_t end = text.find('\n', pos);
            lines.push_back(std::regex_replace(text.substr(pos, end - pos), std::regex("/run-[A-Za-z0-9]{6}/"), "/run-*/"));
            // After a last line without a line break, end is npos: substr has clipped the length
            // to the text, and pos jumps to the end to stop the loop.
            pos = end == std::string::npos ? text.size() : end + 1;
        }
        return lines;
    }

    // The files lie in a folder of the route's name inside the run's own folder.
    std::string expected_run(const char* tool_dir, const char* folder, const char* a, const char* b, const char* c) {
        fs::path s = scratch / folder / "run-*" / folder;
        // The first field is the tool's working folder, which has to be the folder of the tool
        // itself.
        return (prog / tool_dir).string() + "\t" + (s / a).string() + "\t" + (s / b).string() + "\t" +
               (s / c).string();
    }
    std::string cn_run() {
        return expected_run("dev_proc/cn_patch", "cn_patch", "cn_old.bin", "cn_new.bin", "cn_patch.bin");
    }
    std::string nb_run() {
        return expected_run("dev_proc/nbiot/XY1100/PyDownload", "nbiot", "nb_old.mimgx", "nb_new.mimgx",
                            "nb_patch.bin");
    }

    // What a route's folder holds besides its lock: no run leaves anything.
    std::vector<std::string> left_in(const char* folder) {
        std::vector<std::string> names;
        std::error_code ec;
        // With ec given, a folder that does not exist yields an empty range instead of an
        // exception, so a route that never ran counts as having left nothing.
        for (const auto& e : fs::directory_iterator(scratch / folder, ec))
            if (e.path().filename() != SCRATCH_LOCK_NAME) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    bool cn_scratch_empty() { return left_in("cn_patch").empty(); }
};

// The routes as the image route calls them, with the pair's magics as read at
// its trailer positions.
std::optional<Bytes> cn_patch_of(ByteView src, ByteView dst, std::uint32_t ms, std::uint32_t md) {
    // The settings are read anew on each call, so a scratch root set with setenv just before is
    // the one used.
    return make_cn_patch(read_chip_pair(src, dst, ms, md), scratch_root(Settings::from_environment()));
}
// Both magics are 0 even when the images carry trailers, so here the trailers have to be found in
// the image bytes themselves.
std::optional<Bytes> nb_patch_of(ByteView src, ByteView dst) { return make_nb_patch(read_chip_pair(src, dst, 0, 0), scratch_root(Settings::from_environment())); }

// Runs the route with stdout captured, because the log lines are part of what is checked. out is
// replaced on each call, not added to.
std::optional<Bytes> cn_captured(const Bytes& src, const Bytes& dst, std::uint32_t ms, std::uint32_t md,
                                 std::string& out) {
    ::testing::internal::CaptureStdout();
    auto r = cn_patch_of(src, dst, ms, md);
    out = ::testing::internal::GetCapturedStdout();
    return r;
}

std::optional<Bytes> nb_captured(const Bytes& src, const Bytes& dst, std::string& out) {
    ::testing::internal::CaptureStdout();
    auto r = nb_patch_of(src, dst);
    out = ::testing::internal::GetCapturedStdout();
    return r;
}

// The console shows every log record as "<time>,  <LEVEL>,  <text>".
std::string logged(const char* level, const std::string& text) { return std::string(",  ") + level + ",  " + text + "\n"; }

}  // namespace

TEST_P(ChipRoute, CnWithoutTrailersHandsOverWholeImages) {
    // The lengths differ so that a swap of source and target would show in the log lines.
    Bytes src = cn_image(3000, 1), dst = cn_image(3100, 2);
    std::string out;
    auto patch = cn_captured(src, dst, 0, 0, out);
    expect_patch_of(patch, src, dst);
    EXPECT_THAT(out, HasSubstr("magic magic_src:0, magic_dst:0.\nmagic len(src_data):3000, len(dst_data):3100.\n"));
    EXPECT_THAT(out, HasSubstr("len src_data:3000\nlen dst_data:3100\n"));
    EXPECT_EQ(tool_runs(), std::vector<std::string>{cn_run()});
    EXPECT_TRUE(cn_scratch_empty());
}

TEST_P(ChipRoute, CnWithTrailersHandsOverImagesWithoutThem) {
    Bytes sbody = cn_image(2000, 3), dbody = cn_image(2100, 4);
    Bytes src = with_trailer(sbody, MAGIC_VEXB), dst = with_trailer(dbody, MAGIC_VEXB);
    std::string out;
    auto patch = cn_captured(src, dst, MAGIC_VEXB, MAGIC_VEXB, out);
    expect_patch_of(patch, sbody, dbody);
    // The number is MAGIC_VEXB in decimal, as passed in for both images.
    EXPECT_THAT(out, HasSubstr("magic magic_src:1986361442, magic_dst:1986361442.\n"));
    // These length lines appear in the test above, where there are no trailers; their absence
    // shows that the other branch ran.
    EXPECT_THAT(out, ::testing::Not(HasSubstr("len src_data")));
    EXPECT_TRUE(cn_scratch_empty());
}

TEST_P(ChipRoute, CnSourceWithDataBehindItsTrailerGoesWhole) {
    Bytes src = with_trailer(cn_image(2000, 5), MAGIC_VEXB, 0, 100);
    Bytes dbody = cn_image(2050, 6);
    Bytes dst = with_trailer(dbody, MAGIC_VEXB);
    std::string out;
    auto patch = cn_captured(src, dst, MAGIC_VEXB, MAGIC_VEXB, out);
    // Only the source goes whole. The target's trailer does end its image, so the target is still
    // cut down to its body.
    expect_patch_of(patch, src, dbody);
    // The full size: body, trailer and the 100 bytes behind it. The log gives it twice, for the
    // image as read and for the data handed over.
    const std::string n = std::to_string(src.size());
    EXPECT_THAT(out, HasSubstr("magic len(src_data):" + n + ", len(file_data):" + n + ".\n"));
}

TEST_P(ChipRoute, CnTargetWithDataBehindItsTrailerGetsNoPatch) {
    // Stale images of an earlier run that failed before its clean-up must not be used.
    fs::create_directories(scratch / "cn_patch");
    diffzop::testing::write_file(scratch / "cn_patch" / "cn_old.bin", std::string_view("stale"));
    diffzop::testing::write_file(scratch / "cn_patch" / "cn_new.bin", std::string_view("stale"));
    Bytes src = with_trailer(cn_image(2000, 7), MAGIC_VEXB);
    Bytes dst = with_trailer(cn_image(2000, 8), MAGIC_VEXB, 0, 64);
    std::string out;
    // Data behind the trailer is accepted in the source but not in the target: the route gives up
    // before any tool is started.
    EXPECT_FALSE(cn_captured(src, dst, MAGIC_VEXB, MAGIC_VEXB, out));
    EXPECT_THAT(out, HasSubstr("err\n"));
    EXPECT_TRUE(tool_runs().empty());
    // Files the run did not make are neither used nor deleted.
    EXPECT_EQ(left_in("cn_patch"), (std::vector<std::string>{"cn_new.bin", "cn_old.bin"}));
}

TEST_P(ChipRoute, ToolSwitchesEmptyAndMissingPatch) {
    Bytes src = cn_image(1000, 9), dst = cn_image(1000, 10);
    setenv("DIFFZOP_STANDIN_MODE", "empty", 1);
    auto empty = cn_patch_of(src, dst, 0, 0);
    // An empty patch file is still a patch. The optional holds an empty value, unlike the nopatch
    // case below, where it holds none.
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    // A patch file left over from an earlier run is not this run's patch.
    fs::create_directories(scratch / "cn_patch");
    diffzop::testing::write_file(scratch / "cn_patch" / "cn_patch.bin", std::string_view("old patch"));
    setenv("DIFFZOP_STANDIN_MODE", "nopatch", 1);
    // The old cn_patch.bin lies in the route's folder, while this run looks only in its own, so it
    // finds nothing and leaves the old file alone.
    EXPECT_FALSE(cn_patch_of(src, dst, 0, 0));
    EXPECT_EQ(left_in("cn_patch"), std::vector<std::string>{"cn_patch.bin"});

    Bytes xs = xy_image(HEAD, 900, 11), xd = xy_image(PASS, 900, 12);
    fs::create_directories(scratch / "nbiot");
    diffzop::testing::write_file(scratch / "nbiot" / "nb_patch.bin", std::string_view("old patch"));
    std::string out;
    EXPECT_FALSE(nb_captured(xs, xd, out));
    EXPECT_THAT(out, HasSubstr(logged("ERROR", "not get patch file")));
    // After a failure too the run's folder goes, images and all.
    EXPECT_EQ(left_in("nbiot"), std::vector<std::string>{"nb_patch.bin"});

    setenv("DIFFZOP_STANDIN_MODE", "empty", 1);
    auto nb_empty = nb_patch_of(xs, xd);
    ASSERT_TRUE(nb_empty);
    EXPECT_TRUE(nb_empty->empty());
    // Two cn runs and two nbiot runs: the tool was started each time, also when it left no patch.
    EXPECT_EQ(tool_runs().size(), 4u);
}

TEST_P(ChipRoute, NbiotCutsVexcTrailers) {
    Bytes sbody = xy_image(HEAD, 1500, 13), dbody = xy_image(PASS, 1600, 14);
    std::string out;
    auto patch = nb_captured(with_trailer(sbody, MAGIC_VEXC, 1), with_trailer(dbody, MAGIC_VEXC, 1), out);
    expect_patch_of(patch, sbody, dbody);
    // at moves forward to each line found, so the next one has to come behind it. A missing line
    // leaves at where it was, and the rest are still checked.
    std::size_t at = 0;
    for (const char* line : {"==> src has vx head", "==> dst has vx head", "==> chip is XY1100", "do xy1100 patch"}) {
        std::size_t found = out.find(logged("INFO", line), at);
        EXPECT_NE(found, std::string::npos) << line << " in order in:\n" << out;
        if (found != std::string::npos) at = found;
    }
    // Both trailers name the chip, so the marks are not tested again.
    EXPECT_THAT(out, ::testing::Not(HasSubstr("FireWare for XY1100")));
    EXPECT_EQ(tool_runs(), std::vector<std::string>{nb_run()});
    EXPECT_TRUE(left_in("nbiot").empty());
}

TEST_P(ChipRoute, NbiotWithoutTrailersHandsOverWholeImages) {
    // A "vexa" trailer is no NB-IoT trailer: the image goes whole.
    Bytes src = xy_image(PASS, 1500, 15), dst = with_trailer(xy_image(HEAD, 1400, 16), MAGIC_VEXA, 1);
    std::string out;
    expect_patch_of(nb_captured(src, dst, out), src, dst);
    EXPECT_THAT(out, HasSubstr(logged("INFO", "==> src has NO vx head")));
    EXPECT_THAT(out, HasSubstr(logged("INFO", "==> dst has NO vx head")));
    EXPECT_THAT(out, HasSubstr(logged("INFO", "FireWare for XY1100, nbiot")));
    EXPECT_THAT(out, HasSubstr(logged("INFO", "==> chip is XY1100")));

    // Images shorter than a trailer hold none; they too go whole.
    const Bytes short_src = xy_image(HEAD, 40, 19), short_dst = xy_image(HEAD, 63, 20);
    expect_patch_of(nb_captured(short_src, short_dst, out), short_src, short_dst);
    EXPECT_THAT(out, HasSubstr(logged("INFO", "==> dst has NO vx head")));
}

TEST_P(ChipRoute, NbiotRefusesAPairThatIsNoXy1100) {
    // Plain firmware carries neither head word, so the pair is turned away before a tool is
    // started.
    Bytes src = diffzop::testing::make_firmware(800, 17), dst = diffzop::testing::make_firmware(800, 18);
    EXPECT_FALSE(nb_patch_of(src, dst));
    EXPECT_TRUE(tool_runs().empty());
}

// Links at the scratch file names of the fixed folders (to a file of someone
// else, or dangling) are never written through, whatever the tool does.
TEST_P(ChipRoute, LinksAtTheScratchNamesAreNeverFollowed) {
    const fs::path victims = tmp / "victims";
    fs::create_directories(victims);
    const std::pair<const char*, std::vector<const char*>> routes[] = {
        {"cn_patch", {"cn_old.bin", "cn_new.bin", "cn_patch.bin"}},
        {"nbiot", {"nb_old.mimgx", "nb_new.mimgx", "nb_patch.bin"}}};
    for (const auto& [folder, names] : routes) {
        fs::create_directories(scratch / folder);
        for (const char* name : names) {
            // Each name gets two links: one to an existing file, whose text would change if it
            // were written through, and one to a .made file that does not exist and would appear.
            diffzop::testing::write_file(victims / name, std::string_view("not yours"));
            fs::create_symlink(victims / name, scratch / folder / name);
            fs::create_symlink(victims / (std::string(name) + ".made"), scratch / folder / (std::string(name) + ".x"));
        }
    }
    Bytes cs = cn_image(1200, 1), cd = cn_image(1300, 2), xs = xy_image(HEAD, 900, 3), xd = xy_image(PASS, 950, 4);
    std::string out;
    // The first mode lets the tool leave its patch; with the second it leaves none, so both the
    // good and the failing way through the routes meet the links.
    for (const char* mode : {"", "nopatch"}) {
        SCOPED_TRACE(mode);
        setenv("DIFFZOP_STANDIN_MODE", mode, 1);
        auto cn = cn_captured(cs, cd, 0, 0, out);
        auto nb = nb_captured(xs, xd, out);
        if (*mode == '\0') {
            expect_patch_of(cn, cs, cd);
            expect_patch_of(nb, xs, xd);
        } else {
            EXPECT_FALSE(cn);
            EXPECT_FALSE(nb);
        }
    }
    for (const auto& [folder, names] : routes) {
        for (const char* name : names) {
            EXPECT_EQ(read_file_text(victims / name), "not yours") << name;
            // The links themselves have to stay too, since a run clears away only what it made.
            EXPECT_TRUE(fs::is_symlink(scratch / folder / name)) << name;
        }
    }
    // Three files for each of the two routes; a .made file created through a dangling link would
    // raise the count.
    EXPECT_EQ(std::distance(fs::directory_iterator(victims), fs::directory_iterator()), 6) << "nothing made through a link";
    // Each of the two modes runs the cn route and then the nbiot route, and no run is skipped
    // because of the links.
    EXPECT_EQ(tool_runs(), (std::vector<std::string>{cn_run(), nb_run(), cn_run(), nb_run()}));
}

// The lambda gives readable endings to the test names, Script and Standin, in place of index
// numbers.
INSTANTIATE_TEST_SUITE_P(Tools, ChipRoute, ::testing::Values(Tools::script, Tools::standin),
                         [](const auto& info) { return info.param == Tools::script ? "Script" : "Standin"; });

TEST(ChipRouteTools, MissingToolGivesNoPatch) {
    TempDir tmp{"diffzop-chip"};
    setenv("DIFFZOP_SCRATCH_DIR", (tmp / "scratch").c_str(), 1);
    // This folder is never created, so neither route finds a tool to start. That has to end as no
    // patch and not as an exception.
    set_program_folder((tmp / "empty").string());
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(cn_patch_of(cn_image(500, 1), cn_image(500, 2), 0, 0));
    EXPECT_FALSE(nb_patch_of(xy_image(HEAD, 500, 3), xy_image(HEAD, 500, 4)));
    ::testing::internal::GetCapturedStdout();
    set_program_folder("");
    unsetenv("DIFFZOP_SCRATCH_DIR");
}

TEST(ChipRouteTools, UnusableScratchRootRaises) {
    TempDir tmp{"diffzop-chip"};
    diffzop::testing::write_file(tmp / "file", std::string_view("x"));
    // The path leads through a plain file, so no folder can be made there. Unlike a missing tool,
    // this raises an error of kind os.
    setenv("DIFFZOP_SCRATCH_DIR", (tmp / "file" / "below").c_str(), 1);
    ::testing::internal::CaptureStdout();
    EXPECT_RAISES(cn_patch_of(cn_image(500, 1), cn_image(500, 2), 0, 0), ErrKind::os);
    EXPECT_RAISES(nb_patch_of(xy_image(HEAD, 500, 3), xy_image(HEAD, 500, 4)), ErrKind::os);
    ::testing::internal::GetCapturedStdout();
    unsetenv("DIFFZOP_SCRATCH_DIR");
}

TEST(ScratchFolderTest, RootSettingAndDefault) {
    unsetenv("DIFFZOP_SCRATCH_DIR");
    EXPECT_EQ(scratch_root(Settings::from_environment()), "/home/docker/logs/diff/dev_proc");
    // An empty setting counts as not set and gives the default root.
    setenv("DIFFZOP_SCRATCH_DIR", "", 1);
    EXPECT_EQ(scratch_root(Settings::from_environment()), "/home/docker/logs/diff/dev_proc");
    // The closing slash is dropped, so paths built from the root have one form.
    setenv("DIFFZOP_SCRATCH_DIR", "/tmp/x/", 1);
    EXPECT_EQ(scratch_root(Settings::from_environment()), "/tmp/x");
    // A relative setting is made absolute against the current folder. The tool runs in a folder of
    // its own, where a relative path would lead somewhere else.
    setenv("DIFFZOP_SCRATCH_DIR", "rel/dir", 1);
    EXPECT_EQ(scratch_root(Settings::from_environment()), (fs::current_path() / "rel/dir").string());
    unsetenv("DIFFZOP_SCRATCH_DIR");
}

TEST(ScratchFolderTest, SecondRunWaitsForTheFirst) {
    TempDir tmp{"diffzop-chip"};
    setenv("DIFFZOP_SCRATCH_DIR", (tmp / "scratch").c_str(), 1);
    fs::path prog = tmp / "prog";
    fs::create_directories(prog / "dev_proc/cn_patch");
    // This tool copies its second argument to its third, so the patch to expect is simply the
    // target image.
    diffzop::testing::write_file(prog / "dev_proc/cn_patch/fota.sh", std::string_view("#!/bin/sh\ncp \"$2\" \"$3\"\n"));
    fs::permissions(prog / "dev_proc/cn_patch/fota.sh", fs::perms::owner_all);
    set_program_folder(prog.string());
    Bytes src = cn_image(700, 1), dst = cn_image(700, 2);
    {
        // Holding the route's folder stands in for a first run that is still at work; a pointer
        // lets the test end it at a chosen moment.
        auto first = std::make_unique<ScratchFolder>(scratch_root(Settings::from_environment()), "cn_patch");
        EXPECT_TRUE(fs::exists(tmp / "scratch/cn_patch" / SCRATCH_LOCK_NAME));
        auto second = std::async(std::launch::async, [&] { return cn_patch_of(src, dst, 0, 0); });
        // A timeout here means that the route is still waiting for the lock and has not returned a
        // patch.
        EXPECT_EQ(second.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
        // Another route's folder is not held.
        ScratchFolder other(scratch_root(Settings::from_environment()), "nbiot");
        // Has to come before get, which would otherwise wait for ever on a route that waits for
        // this lock.
        first.reset();
        auto patch = second.get();
        ASSERT_TRUE(patch);
        EXPECT_EQ(*patch, dst);
    }
    set_program_folder("");
    unsetenv("DIFFZOP_SCRATCH_DIR");
}

// A run's own folder: made by mkdtemp inside the route's folder, private, the
// route's name inside it; its files only ever new, never through a link; all
// of it gone with the object.
TEST(ScratchFolderTest, RunFolderMakesNewFilesOnlyAndGoesWithTheRun) {
    TempDir tmp{"diffzop-chip"};
    setenv("DIFFZOP_SCRATCH_DIR", (tmp / "scratch").c_str(), 1);
    diffzop::testing::write_file(tmp / "victim", std::string_view("not yours"));
    ScratchFolder route(scratch_root(Settings::from_environment()), "nbiot");
    fs::path run_dir;
    {
        const RunScratch run(route, "nbiot");
        // Works upwards from a file path: its parent is the inner folder with the route's name,
        // and the parent of that is the run's own folder.
        const fs::path files = fs::path(run.file("x")).parent_path();
        run_dir = files.parent_path();
        EXPECT_EQ(files.filename(), "nbiot");
        EXPECT_EQ(run_dir.parent_path(), fs::path(route.path()));
        EXPECT_EQ(run_dir.filename().string().rfind("run-", 0), 0u);
        // Compared with all permission bits, so it also fails if group or others have any access.
        EXPECT_EQ(fs::status(run_dir).permissions() & fs::perms::all, fs::perms::owner_all);
        // The second RunScratch is a temporary that lives alongside run, so both folders exist at
        // once and have to differ.
        EXPECT_NE(RunScratch(route, "nbiot").file("x"), run.file("x")) << "each run a folder of its own";

        run.write_new("nb_old.mimgx", Bytes{1, 2, 3});
        EXPECT_EQ(run.read_if_present("nb_old.mimgx"), (Bytes{1, 2, 3}));
        // A second write to the same name is refused, and the read below shows that the first
        // content was not touched.
        EXPECT_RAISES(run.write_new("nb_old.mimgx", Bytes{4}), ErrKind::os);
        EXPECT_EQ(run.read_if_present("nb_old.mimgx"), (Bytes{1, 2, 3}));
        // One link leads to an existing file and the next to a file that does not exist. Writing
        // is refused for both, so neither overwriting nor creating through a link is possible.
        fs::create_symlink(tmp / "victim", run.file("nb_new.mimgx"));
        fs::create_symlink(tmp / "made", run.file("nb_patch.bin"));
        EXPECT_RAISES(run.write_new("nb_new.mimgx", Bytes{5}), ErrKind::os);
        EXPECT_RAISES(run.write_new("nb_patch.bin", Bytes{6}), ErrKind::os);
        // A link is an error even when it leads nowhere, while a name that is not there at all
        // gives an empty optional.
        EXPECT_RAISES(run.read_if_present("nb_patch.bin"), ErrKind::os);
        EXPECT_FALSE(run.read_if_present("missing"));
        // Folders nested by a tool have to go with the run as well, not only the files the run
        // wrote.
        fs::create_directories(files / "left/by/tool");
    }
    EXPECT_FALSE(fs::exists(run_dir));
    EXPECT_EQ(read_file_text(tmp / "victim"), "not yours");
    EXPECT_FALSE(fs::exists(tmp / "made"));
    unsetenv("DIFFZOP_SCRATCH_DIR");
}

TEST(CnPattern, CheckInfoReadsElevenBytes) {
    Bytes head = cn_image(64, 1);
    // 0 means that the pattern is there, 1 that it is not.
    EXPECT_EQ(check_info(head), 0);
    // Bytes between the pattern's places are not examined.
    Bytes gaps = head;
    // The pattern uses even offsets only, so changing the odd ones must not matter; the loop below
    // clears the wide gap between offsets 8 and 52.
    for (std::size_t i = 1; i < 64; i += 2) gaps[i] ^= 0x5A;
    for (std::size_t i = 10; i < 52; ++i) gaps[i] = 0;
    EXPECT_EQ(check_info(gaps), 0);
    for (std::size_t off : {0, 2, 4, 6, 8, 52, 54, 56, 58, 60, 62}) {
        Bytes bad = head;
        // Changes a single bit, so each of the eleven places is shown to count by itself.
        bad[off] ^= 0x20;
        EXPECT_EQ(check_info(bad), 1) << off;
    }
    // Short heads do not match and are not read past their end.
    EXPECT_EQ(check_info(ByteView(head).first(63)), 0);
    EXPECT_EQ(check_info(ByteView(head).first(62)), 1);
    EXPECT_EQ(check_info({}), 1);
}

TEST(CnPattern, FindCnBinNeedsBothImages) {
    struct Case {
        Bytes src, dst;
        int want;
    };
    // One case matches in both images; the others spoil one side or both, among them a target of
    // ten bytes that starts with the right letter but is too short.
    const Case cases[] = {{cn_image(100, 1), cn_image(200, 2), 0},
                          {cn_image(100, 1), diffzop::testing::make_firmware(200, 2), 1},
                          {diffzop::testing::make_firmware(100, 1), cn_image(200, 2), 1},
                          {cn_image(100, 1), Bytes(10, 'B'), 1},
                          {{}, {}, 1}};
    for (const auto& c : cases) {
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(find_cn_bin(c.src, c.dst), c.want);
        EXPECT_EQ(::testing::internal::GetCapturedStdout().find("magic ret:" + std::to_string(c.want) + ".\n") !=
                      std::string::npos,
                  true);
    }
}

TEST(Xy1100Marks, HeadAndPassWords) {
    struct Case {
        const char* what;
        Bytes src, dst;
        bool heads;  // both head words there: the chip line is logged
        bool want;
    };
    // Ten bytes hold the head word, but its SOFT word would lie at 12 to 15, past the end.
    Bytes short_head(10, 0);
    store_be32(short_head, 0, HEAD);
    // After PASS the SOFT word takes bytes 44 to 47, so an image of 46 bytes ends in the middle of
    // it.
    Bytes short_pass(46, 0);
    store_be32(short_pass, 0, PASS);
    // Built as a HEAD image, so SOFT lies at 12; the head word is then replaced by PASS, which
    // calls for it at 44.
    Bytes pass_soft_at_12 = xy_image(HEAD, 100, 3);
    store_be32(pass_soft_at_12, 0, PASS);
    const Case cases[] = {
        {"HEAD HEAD", xy_image(HEAD, 100, 1), xy_image(HEAD, 100, 2), true, true},
        {"PASS PASS", xy_image(PASS, 100, 1), xy_image(PASS, 100, 2), true, true},
        {"HEAD PASS", xy_image(HEAD, 100, 1), xy_image(PASS, 100, 2), true, true},
        {"PASS HEAD", xy_image(PASS, 100, 1), xy_image(HEAD, 100, 2), true, true},
        {"HEAD without soft", xy_image(HEAD, 100, 1, false), xy_image(HEAD, 100, 2), true, false},
        {"PASS with soft at 12", xy_image(HEAD, 100, 1), pass_soft_at_12, true, false},
        {"no head word", diffzop::testing::make_firmware(100, 1), xy_image(HEAD, 100, 2), false, false},
        {"short HEAD", short_head, xy_image(HEAD, 100, 2), true, false},
        {"short PASS", xy_image(PASS, 100, 2), short_pass, true, false},
        {"three bytes", Bytes{'H', 'E', 'A'}, xy_image(HEAD, 100, 2), false, false},
        {"empty", {}, {}, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check_is_xy1100(c.src, c.dst), c.want) << c.what;
        ::testing::internal::CaptureStdout();
        // Has to agree with check_is_xy1100 in each case; the captured log shows how it got there.
        EXPECT_EQ(check_is_nbiot(c.src, c.dst), c.want) << c.what;
        std::string out = ::testing::internal::GetCapturedStdout();
        // The chip line depends on the head words alone. HEAD without soft therefore logs it
        // although the answer is false, and then the line checked next as well.
        EXPECT_EQ(out.find(logged("INFO", "FireWare for XY1100, nbiot")) != std::string::npos, c.heads) << c.what;
        EXPECT_EQ(out.find(logged("INFO", "Another NBIOT can define here")) != std::string::npos, !c.want) << c.what;
    }
}
