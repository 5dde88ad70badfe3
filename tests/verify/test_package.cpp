// diffzop-verify on update packages that diffzop's archive route makes: a
// real package passes, and each kind of damage to it is named.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/archive_fixture.hpp"
#include "tests/support/e2e.hpp"
#include "tests/support/fwgen.hpp"

namespace diffzop {
namespace {

using testing::edit_firmware;
using testing::ext_of;
using testing::make_firmware;
using testing::Member;
using testing::members_of;
using testing::text_of;
using testing::Tree;
using testing::write_archive;
namespace fs = std::filesystem;

const std::string kCfg = "flash_size 262144\nbuf_size 4096\npart_num 0\nblock_size 4096\nzone 1\nrootfs vexafs\n";

Tree source_tree() {
    return {{"ota_cfg", kCfg},
            {"vexafs/bin/app", text_of(make_firmware(30000, 3))},
            {"vexafs/etc/old.conf", "old"},
            {"vexafs/etc/same", "same"},
            {"vexafs/lib/libc.so.6", "base library, old"}};
}

Tree target_tree() {
    return {{"ota_cfg", kCfg},
            {"vexafs/bin/app", text_of(edit_firmware(make_firmware(30000, 3), 4))},
            {"vexafs/etc/same", "same"},
            {"vexafs/new/win.ini", "[x]"},
            {"vexafs/lib/libc.so.6", "base library, new"}};
}

// Names and sizes of everything below a folder.
std::map<std::string, std::uintmax_t> listing(const fs::path& dir) {
    std::map<std::string, std::uintmax_t> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        out[fs::relative(e.path(), dir).string()] = e.is_regular_file() ? e.file_size() : 0;
    return out;
}

// A working folder where diffzop has turned two archives into update_incr.tar.xz.
class Package : public ::testing::Test {
protected:
    testing::TempDir dir{"diffzop-verify-package"};
    std::string src = "src.tar.xz", dst = "dst.tar.xz";

    void make(ArchiveKind kind, const Tree& s = source_tree(), const Tree& d = target_tree()) {
        src = "src" + ext_of(kind);
        dst = "dst" + ext_of(kind);
        write_archive(dir / src, kind, members_of(s));
        write_archive(dir / dst, kind, members_of(d));
        testing::RunOptions opt;
        opt.cwd = dir.path();
        opt.env = {"DIFFZOP_SCRATCH_DIR=" + (dir / "scratch").string()};
        auto r = testing::run_program(DIFFZOP_BIN, {src, dst, "out.patch", "0"}, opt);
        ASSERT_EQ(r.exit_status, 0) << r.err;
        ASSERT_TRUE(fs::exists(dir / "update_incr.tar.xz")) << r.out;
    }

    // The members the route packed, by their names in update_incr.
    Tree packed() const {
        Tree t;
        for (const auto& e : fs::directory_iterator(dir / "update_incr"))
            t[e.path().filename().string()] = testing::read_file_text(e.path());
        return t;
    }

    std::string repack(const Tree& members, const std::string& name = "repacked.tar.xz") const {
        std::vector<Member> m = {{"update_incr/", "", 'd'}};
        for (const auto& [n, data] : members) m.emplace_back(n.find('/') == std::string::npos ? "update_incr/" + n : n, data);
        write_archive(dir / name, ArchiveKind::xz, m);
        return name;
    }

    testing::RunResult verify(const std::string& s, const std::string& d, const std::string& p,
                              std::vector<std::string> env = {}) const {
        testing::RunOptions opt;
        opt.cwd = dir.path();
        opt.env = std::move(env);
        return testing::run_program(DIFFZOP_VERIFY_BIN, {s, d, p}, opt);
    }
};

class PackageOfKind : public Package, public ::testing::WithParamInterface<ArchiveKind> {};

TEST_P(PackageOfKind, RouteOutputVerifiesWithoutTouchingTheWorkFolders) {
    make(GetParam());
    const auto before = listing(dir.path());
    testing::TempDir tmp("diffzop-verify-tmp");
    auto r = verify(src, dst, "update_incr.tar.xz", {"TMPDIR=" + tmp.path().string()});
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("patch  vexafs/bin/app: OK, form SING, source 30000 bytes, target 30254 bytes"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("add    vexafs/new/win.ini: OK, 3 bytes"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("del    vexafs/etc/old.conf: OK, absent from the target tree"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("package: 3 operations (1 patched, 1 added, 1 deleted), 4 members"), std::string::npos);
    EXPECT_TRUE(r.out.ends_with("\nOK\n")) << r.out;
    EXPECT_EQ(listing(dir.path()), before);
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

INSTANTIATE_TEST_SUITE_P(Kinds, PackageOfKind, ::testing::Values(ArchiveKind::zip, ArchiveKind::xz),
                         [](const auto& i) { return i.param == ArchiveKind::zip ? "zip" : "xz"; });

TEST_F(Package, EachDamageIsNamed) {
    make(ArchiveKind::xz);
    const Tree good = packed();
    ASSERT_EQ(good.size(), 4u);
    struct Case {
        const char* name;
        void (*damage)(Tree&);
        int status;
        const char* problem;
    };
    const Case cases[] = {
        {"repacked unchanged", [](Tree&) {}, 0, "\nOK\n"},
        {"patch body byte", [](Tree& t) { t["app_patch"][t["app_patch"].size() / 2] ^= 0x20; }, 1,
         "FAILED: vexafs/bin/app: zone:0, form:container, container payload_crc "},
        {"patch cut short", [](Tree& t) { t["app_patch"].resize(t["app_patch"].size() - 1); }, 1,
         "FAILED: vexafs/bin/app: zone:0, form:container, container payload_len "},
        {"added file missing", [](Tree& t) { t.erase("win.ini"); }, 1,
         "FAILED: vexafs/new/win.ini: member update_incr/win.ini is missing from the package"},
        {"added file changed", [](Tree& t) { t["win.ini"] = "[y]"; }, 1,
         "FAILED: vexafs/new/win.ini: the package copy differs from the target file, first differing offset 1"},
        {"patch missing", [](Tree& t) { t.erase("app_patch"); }, 1,
         "FAILED: vexafs/bin/app: member update_incr/app_patch is missing from the package"},
        {"no ota_file_map", [](Tree& t) { t.erase("ota_file_map"); }, 1,
         "FAILED: member update_incr/ota_file_map is missing from the package"},
        {"stray member", [](Tree& t) { t["stray"] = "?"; }, 1, "FAILED: unexplained member update_incr/stray\n"},
        {"member outside update_incr", [](Tree& t) { t["other/x"] = "?"; }, 1, "FAILED: unexplained member other/x\n"},
        {"file_map off", [](Tree& t) { t["file_map"] = "patch  /vexafs/bin/app\n"; }, 1, "FAILED: file_map line 1 is "},
        {"line for the add dropped",
         [](Tree& t) {
             t.erase("win.ini");
             t["ota_file_map"] = "patch  vexafs/bin/app\ndel    vexafs/etc/old.conf\n";
             t["file_map"] = "patch  /rootfs/bin/app\ndel    /rootfs/etc/old.conf\n";
         },
         1, "FAILED: vexafs/new/win.ini: only in the target tree, but the package does not add it"},
        {"path leaving the tree", [](Tree& t) { t["ota_file_map"] += "del    vexafs/../../x\n"; }, 1,
         "vexafs/../../x: the path leaves the tree"},
        {"malformed ota_file_map", [](Tree& t) { t["ota_file_map"] += "add\n"; }, 1,
         "FAILED: ota_file_map: malformed line: \"add\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tree t = good;
        c.damage(t);
        auto r = verify(src, dst, repack(t));
        EXPECT_EQ(r.exit_status, c.status) << r.out << r.err;
        EXPECT_NE(r.out.find(c.problem), std::string::npos) << r.out << r.err;
    }
}

TEST_F(Package, WrongSourceArchiveIsAWrongBase) {
    make(ArchiveKind::zip);
    Tree other = source_tree();
    other["vexafs/bin/app"] = text_of(make_firmware(30000, 9));
    write_archive(dir / "other.zip", ArchiveKind::zip, members_of(other));
    auto r = verify("other.zip", dst, "update_incr.tar.xz");
    EXPECT_EQ(r.exit_status, 2) << r.out << r.err;
    EXPECT_NE(r.out.find("\nvexafs/bin/app: wrong base image: zone:0, form:SING, the patch is for a source of "),
              std::string::npos)
        << r.out;
}

TEST_F(Package, UnusableInputs) {
    make(ArchiveKind::zip);
    write_archive(dir / "dst.tar.xz", ArchiveKind::xz, members_of(target_tree()));
    Tree no_cfg = target_tree();
    no_cfg.erase("ota_cfg");
    write_archive(dir / "nocfg.zip", ArchiveKind::zip, members_of(no_cfg));
    testing::write_file(dir / "broken.zip", std::string("PK\x03\x04 not really"));
    const struct {
        std::string s, d, p, error;
    } cases[] = {
        {src, "dst.tar.xz", "update_incr.tar.xz", "SRC is a zip archive and DST a tar.xz archive"},
        {src, dst, dst, "PATCH is no update package"},
        {src, "nocfg.zip", "update_incr.tar.xz", "DST holds no ota_cfg"},
        {"broken.zip", dst, "update_incr.tar.xz", "cannot unpack SRC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto r = verify(c.s, c.d, c.p);
        EXPECT_EQ(r.exit_status, 2) << r.out << r.err;
        EXPECT_NE(r.err.find("diffzop-verify: error: " + c.error), std::string::npos) << r.err;
    }
}

}  // namespace
}  // namespace diffzop
