// The archive route from two archives to update_incr.tar.xz, in a working
// folder of its own; every patch in a package is applied back.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "archive/compare.hpp"
#include "archive/fota_auto.hpp"
#include "archive/ota_cfg.hpp"
#include "tests/support/archive_fixture.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/fwgen.hpp"
#include "tests/support/patch_proof.hpp"

namespace diffzop {
namespace {

using namespace diffzop::testing;

const std::string kCfg = "flash_size 262144\nbuf_size 4096\npart_num 0\nblock_size 4096\n";

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

class Route : public InWorkFolder, public ::testing::WithParamInterface<ArchiveKind> {
protected:
    std::string out;  // standard output of the last run
    std::string src_name() const { return "src" + ext_of(GetParam()); }
    std::string dst_name() const { return "dst" + ext_of(GetParam()); }
    ErrCode run(const Tree& src, const Tree& dst) {
        write_archive(src_name(), GetParam(), members_of(src));
        write_archive(dst_name(), GetParam(), members_of(dst));
        return run_files(src_name(), dst_name());
    }
    ErrCode run_files(const std::string& s, const std::string& d) {
        ErrCode code = ErrCode::UNKNOWN_ERR;
        Stdout capture;
        bool taken = make_fota_auto(s, d, &code);
        out = capture.text();
        EXPECT_TRUE(taken);
        return code;
    }
    bool has(const std::string& text) const { return out.find(text) != std::string::npos; }
};

TEST_P(Route, PatchAddDelIntoAPackage) {
    Bytes fw = make_firmware(30000, 3);
    Bytes fw2 = edit_firmware(fw, 4);
    Tree src = {{"ota_cfg", kCfg},
                {"vexafs/bin/app", text_of(fw)},
                {"vexafs/etc/old.conf", "old"},
                {"vexafs/var/empty_then_full", ""},
                {"vexafs/var/same", "same"},
                {"vexafs/deep/ota_cfg", "a b\n"}};
    Tree dst = {{"ota_cfg", kCfg + "zone 1\nrootfs vexafs\n"},
                {"vexafs/bin/app", text_of(fw2)},
                {"vexafs/var/empty_then_full", "full now"},
                {"vexafs/var/same", "same"},
                {"vexafs/deep/ota_cfg", "a c\n"},
                {"vexafs/new/sub\\win.ini", "[x]"}};
    // Leftovers of an earlier pair must not reach this package.
    fs::create_directories("update_incr");
    write_file("update_incr/stale_patch", "old run");
    fs::create_directories("src_path/vexafs");
    write_file("src_path/vexafs/stale", "old run");
    ASSERT_EQ(run(src, dst), ErrCode::OK) << out;

    auto ops = lines_of(read_file_text("update_incr/ota_file_map"));
    std::sort(ops.begin(), ops.end() - 1);
    EXPECT_EQ(ops, (std::vector<std::string>{"add    vexafs/new/sub\\win.ini", "patch  vexafs/bin/app",
                                             "del    vexafs/etc/old.conf"}));
    auto map = lines_of(read_file_text("update_incr/file_map"));
    std::sort(map.begin(), map.end() - 1);
    EXPECT_EQ(map, (std::vector<std::string>{"add    /rootfs/new/sub/win.ini", "patch  /rootfs/bin/app",
                                             "del    /rootfs/etc/old.conf"}));
    EXPECT_PATCH_REBUILDS(fw, fw2, read_file_bytes("update_incr/app_patch"));
    EXPECT_EQ(read_file_text("update_incr/win.ini"), "[x]");
    EXPECT_FALSE(fs::exists("src_path/vexafs/bin/app_patch_head"));
    EXPECT_FALSE(fs::exists("dst_path/vexafs/bin/app_patch_head"));
    EXPECT_FALSE(fs::exists("update_incr/files_info_dst_path"));

    // Standard tar and xz read the package.
    auto tar = testing::run_program("/usr/bin/tar", {"-tJf", "update_incr.tar.xz"});
    ASSERT_EQ(tar.exit_status, 0) << tar.err;
    auto names = lines_of(tar.out);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"update_incr/", "update_incr/app_patch", "update_incr/file_map",
                                               "update_incr/ota_file_map", "update_incr/win.ini"}));
    EXPECT_TRUE(has("update_incr/app_patch\n"));
    EXPECT_TRUE(has(">>>>>>patch_file[1]: patch_file_path:update_incr/app_patch."));
    EXPECT_TRUE(has(std::string(62, '.') + "\n"));
    EXPECT_TRUE(has("key_=  len(k_list)=3\n"));
    EXPECT_NE(out.find("% of dst)"), std::string::npos);
}

TEST_P(Route, NothingToPackage) {
    Tree same = {{"ota_cfg", kCfg}, {"a/b", "x"}};
    EXPECT_EQ(run(same, same), ErrCode::OK);
    EXPECT_TRUE(has("^^^^^^^^^^^^^^^^^^^^^^No need to upgrade^^^^^^^^^^^^^^^^^^^^^^\n"));
    EXPECT_FALSE(fs::exists("update_incr/ota_file_map"));
    EXPECT_FALSE(fs::exists("update_incr/file_map"));
    EXPECT_FALSE(fs::exists(PACKAGE_NAME));
    EXPECT_FALSE(has("% of dst)"));

    // No settings in the target: nothing is compared, and that is a failure.
    EXPECT_EQ(run({{"a", "1"}}, {{"a", "2"}, {"ota_cfg", "# only a comment\n"}}), ErrCode::UNSUPPORT_ERR);
    EXPECT_TRUE(has("warning: no or invalid ota_cfg file found!!!\n"));
    EXPECT_FALSE(fs::exists("update_incr/ota_file_map"));
    EXPECT_FALSE(fs::exists(PACKAGE_NAME));
}

TEST_P(Route, FailuresMakeNoPackage) {
    Bytes fw = make_firmware(20000, 5);
    Bytes fw2 = light_edit(fw, 6);
    // A malformed setting stops the route with its error.
    EXPECT_THROW(run({{"a", "1"}}, {{"a", "2"}, {"ota_cfg", "flash_size\n"}}), MalformedLine);

    // Two files that would share one name in the flat package.
    EXPECT_EQ(run({{"ota_cfg", kCfg}, {"x/app", text_of(fw)}},
                  {{"ota_cfg", kCfg}, {"x/app", text_of(fw2)}, {"y/app_patch", "clash"}}),
              ErrCode::UNSUPPORT_ERR);
    EXPECT_TRUE(has("x/app and y/app_patch both give app_patch")) << out;
    EXPECT_EQ(run({{"ota_cfg", kCfg}}, {{"ota_cfg", kCfg}, {"a/file_map", "1"}}), ErrCode::UNSUPPORT_ERR);
    EXPECT_FALSE(fs::exists(PACKAGE_NAME));

    // A flash budget too small for the image: the image route's own code.
    std::string tiny = "flash_size 100\nbuf_size 4096\npart_num 0\nblock_size 4096\n";
    ErrCode c = run({{"ota_cfg", tiny}, {"app", text_of(fw)}}, {{"ota_cfg", tiny}, {"app", text_of(fw2)}});
    EXPECT_NE(c, ErrCode::OK);
    EXPECT_TRUE(has("make patch err...res:" + std::to_string(errcode_num(c)))) << out;
    EXPECT_EQ(fs::file_size("update_incr/app_patch"), 0u);
    EXPECT_FALSE(fs::exists("update_incr/file_map"));
    EXPECT_FALSE(fs::exists(PACKAGE_NAME));

    // A trailer tool in the working folder comes first; one that writes nothing fails the route.
    write_file("format_up_bin", "#!/bin/sh\nexit 0\n");
    fs::permissions("format_up_bin", fs::perms::owner_all);
    EXPECT_EQ(run({{"ota_cfg", kCfg}, {"app", text_of(fw)}}, {{"ota_cfg", kCfg}, {"app", text_of(fw2)}}),
              ErrCode::UNSUPPORT_ERR);
    EXPECT_TRUE(has((dir.path() / "format_up_bin").string() + " src_path/app src_path/app_patch_head 262144 4096 0 4096\n"))
        << out;
    EXPECT_TRUE(has("the trailer tool left no output")) << out;
}

INSTANTIATE_TEST_SUITE_P(Kinds, Route, ::testing::Values(ArchiveKind::zip, ArchiveKind::xz),
                         [](const auto& i) { return std::string(i.param == ArchiveKind::zip ? "zip" : "xz"); });

TEST_F(InWorkFolder, RouteChoice) {
    write_archive("a.zip", ArchiveKind::zip, {{"ota_cfg", kCfg}});
    write_archive("b.tar.xz", ArchiveKind::xz, {{"ota_cfg", kCfg}});
    write_file("image.bin", Bytes(200, 0x11));
    ErrCode code = ErrCode::OK;
    Stdout capture;
    EXPECT_FALSE(make_fota_auto("image.bin", "b.tar.xz", &code));
    EXPECT_FALSE(make_fota_auto("a.zip", "image.bin"));
    EXPECT_TRUE(make_fota_auto("a.zip", "b.tar.xz", &code));
    EXPECT_EQ(code, ErrCode::UNSUPPORT_ERR);
    EXPECT_FALSE(fs::exists("src_path"));
    // An input inside a work folder would be lost when the route empties it.
    fs::create_directories("src_path");
    fs::copy_file("a.zip", "src_path/a.zip");
    EXPECT_TRUE(make_fota_auto("src_path/a.zip", "a.zip", &code));
    EXPECT_EQ(code, ErrCode::UNSUPPORT_ERR);
    EXPECT_TRUE(fs::exists("src_path/a.zip"));
    capture.text();
}

}  // namespace
}  // namespace diffzop
