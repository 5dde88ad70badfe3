// diffzop-verify on update packages that diffzop's archive route makes: a
// real package passes, and each kind of damage to it is named.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "archive/ota_cfg.hpp"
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

// Both default trees use this text, so ota_cfg itself does not change. The rootfs line names the
// folder vexafs, whose files appear under /rootfs in file_map: vexafs/bin/app becomes
// /rootfs/bin/app.
const std::string kCfg = "flash_size 262144\nbuf_size 4096\npart_num 0\nblock_size 4096\nzone 1\nrootfs vexafs\n";

// Set against target_tree, each entry plays one role: app is patched, old.conf is deleted, same
// needs no operation, and the changed libc.so.6 is reported as not carried.
Tree source_tree() {
    return {{"ota_cfg", kCfg},
            {"vexafs/bin/app", text_of(make_firmware(30000, 3))},
            {"vexafs/etc/old.conf", "old"},
            {"vexafs/etc/same", "same"},
            {"vexafs/lib/libc.so.6", "base library, old"}};
}

// Here win.ini is the only new path and so the one add. The tests below count on exactly three
// operations, so another difference between the trees changes their expected figures.
Tree target_tree() {
    return {{"ota_cfg", kCfg},
            {"vexafs/bin/app", text_of(edit_firmware(make_firmware(30000, 3), 4))},
            {"vexafs/etc/same", "same"},
            {"vexafs/new/win.ini", "[x]"},
            {"vexafs/lib/libc.so.6", "base library, new"}};
}

// Names and sizes of everything below a folder.
std::map<std::string, std::uintmax_t> listing(const fs::path& dir) {
    // Folders are entered with size 0, so an empty folder left behind shows as well. Two listings
    // differ when an entry is added, removed or resized.
    std::map<std::string, std::uintmax_t> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        out[fs::relative(e.path(), dir).string()] = e.is_regular_file() ? e.file_size() : 0;
    return out;
}

// A working folder where diffzop has turned two archives into update_incr.tar.xz.
class Package : public ::testing::Test {
protected:
    testing::TempDir dir{"diffzop-verify-package"};
    // make_members gives both names the ending of the archive kind in use; tests pass these fields
    // instead of fixed names.
    std::string src = "src.tar.xz", dst = "dst.tar.xz";

    // Serves tests that need only names and contents. Links and file modes do not fit in a Tree,
    // so those tests give make_members their own lists.
    void make(ArchiveKind kind, const Tree& s = source_tree(), const Tree& d = target_tree()) {
        make_members(kind, members_of(s), members_of(d));
    }
    void make_members(ArchiveKind kind, const std::vector<Member>& s, const std::vector<Member>& d) {
        src = "src" + ext_of(kind);
        dst = "dst" + ext_of(kind);
        write_archive(dir / src, kind, s);
        write_archive(dir / dst, kind, d);
        testing::RunOptions opt;
        opt.cwd = dir.path();
        // The scratch folder lies inside the test's own folder and goes away with it.
        opt.env = {"DIFFZOP_SCRATCH_DIR=" + (dir / "scratch").string()};
        // The run gets out.patch as its output name, but for archives the result looked for is
        // update_incr.tar.xz in the working folder.
        auto r = testing::run_program(DIFFZOP_BIN, {src, dst, "out.patch", "0"}, opt);
        ASSERT_EQ(r.exit_status, 0) << r.err;
        ASSERT_TRUE(fs::exists(dir / "update_incr.tar.xz")) << r.out;
    }

    // The members the route packed, by their names in update_incr.
    Tree packed() const {
        Tree t;
        // Reads the folder update_incr that the route leaves beside the archive, not the archive
        // itself. The keys are bare file names such as app_patch or win.ini, the form repack takes
        // back.
        for (const auto& e : fs::directory_iterator(dir / "update_incr"))
            t[e.path().filename().string()] = testing::read_file_text(e.path());
        return t;
    }

    // Writes a changed set of members as a new package and returns its name for verify. The
    // route's own package stays as it was, while a second call with the same name replaces the
    // first result.
    std::string repack(const Tree& members, const std::string& name = "repacked.tar.xz") const {
        std::vector<Member> m = {{"update_incr/", "", 'd'}};
        // A bare name goes under update_incr/, and a name with a slash is taken as it stands. That
        // is how a test can place a member such as other/x outside the folder.
        for (const auto& [n, data] : members) m.emplace_back(n.find('/') == std::string::npos ? "update_incr/" + n : n, data);
        write_archive(dir / name, ArchiveKind::xz, m);
        return name;
    }

    testing::RunResult verify(const std::string& s, const std::string& d, const std::string& p,
                              std::vector<std::string> env = {}) const {
        // The arguments are names relative to the test's folder, which run_verify makes the
        // working folder.
        return run_verify({s, d, p}, std::move(env));
    }
    testing::RunResult run_verify(const std::vector<std::string>& args, std::vector<std::string> env = {}) const {
        testing::RunOptions opt;
        opt.cwd = dir.path();
        opt.env = std::move(env);
        return testing::run_program(DIFFZOP_VERIFY_BIN, args, opt);
    }
};

// The same fixture with the archive kind as its parameter, for the test that has to hold for zip
// and tar.xz alike.
class PackageOfKind : public Package, public ::testing::WithParamInterface<ArchiveKind> {};

TEST_P(PackageOfKind, RouteOutputVerifiesWithoutTouchingTheWorkFolders) {
    make(GetParam());
    // Taken after the package is made, so that only what the check itself does can show as a
    // difference.
    const auto before = listing(dir.path());
    // A folder of its own, outside the listed one: work files put there by the check cannot
    // disturb the listing, and whatever it leaves behind can be seen.
    testing::TempDir tmp("diffzop-verify-tmp");
    auto r = verify(src, dst, "update_incr.tar.xz", {"TMPDIR=" + tmp.path().string()});
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("patch  vexafs/bin/app: OK, form SING, source 30000 bytes, target 30254 bytes"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("add    vexafs/new/win.ini: OK, 3 bytes"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("del    vexafs/etc/old.conf: OK, absent from the target tree"), std::string::npos) << r.out;
    // Three operations but four members: the patch, the added file and the two lists. A deletion
    // has no member of its own.
    EXPECT_NE(r.out.find("package: 3 operations (1 patched, 1 added, 1 deleted), 4 members"), std::string::npos);
    EXPECT_TRUE(r.out.ends_with("\nOK\n")) << r.out;
    EXPECT_EQ(listing(dir.path()), before);
    // The check must clear away everything it unpacked.
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// The lambda names the two runs zip and xz in the test's name in place of bare indices.
INSTANTIATE_TEST_SUITE_P(Kinds, PackageOfKind, ::testing::Values(ArchiveKind::zip, ArchiveKind::xz),
                         [](const auto& i) { return i.param == ArchiveKind::zip ? "zip" : "xz"; });

// Write buffer and erase block of different sizes, both ways round: the
// check stamps each file with the values the trailer tool got, in their places.
TEST_F(Package, BufferAndBlockSizesKeepTheirPlaces) {
    // Unequal sizes are what make the test work: if the two values changed places, equal ones
    // would hide it. Running both orders also shows that neither has to be the larger.
    for (const char* sizes : {"buf_size 4096\nblock_size 1024\n", "buf_size 1024\nblock_size 4096\n"}) {
        SCOPED_TRACE(sizes);
        const std::string cfg = std::string("flash_size 262144\n") + sizes + "part_num 0\nzone 1\nrootfs vexafs\n";
        Tree s = source_tree(), d = target_tree();
        // Both trees get the same text, so the configuration is no difference between the
        // archives.
        s["ota_cfg"] = d["ota_cfg"] = cfg;
        make(ArchiveKind::zip, s, d);
        auto r = verify(src, dst, "update_incr.tar.xz");
        EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("patch  vexafs/bin/app: OK, form SING"), std::string::npos) << r.out;
        // Removed so that the next round's check in make_members can only find a package which
        // that round made.
        fs::remove(dir / "update_incr.tar.xz");
    }
}

// Each patch of a package is held to the flash that the target's ota_cfg gives,
// as an image patch is: the same package against a smaller flash is refused.
TEST_F(Package, EachPatchIsHeldToTheFlashOfItsOtaCfg) {
    make(ArchiveKind::xz);
    // The package passes first with the full flash size, so the refusal below can come only from
    // the smaller one.
    auto fits = verify(src, dst, "update_incr.tar.xz");
    ASSERT_EQ(fits.exit_status, 0) << fits.out << fits.err;
    Tree d = target_tree();
    // Only flash_size differs from kCfg. At 40000 it is still more than either app, 30000 and
    // 30254 bytes, so neither file is too large for it by itself.
    d["ota_cfg"] = "flash_size 40000\nbuf_size 4096\npart_num 0\nblock_size 4096\nzone 1\nrootfs vexafs\n";
    // Only the target archive is rewritten; the package is the one that has just passed.
    write_archive(dir / dst, ArchiveKind::xz, members_of(d));
    auto r = verify(src, dst, "update_incr.tar.xz");
    // A package that fails the check gives status 1. Inputs that cannot be used, or that are the
    // wrong base, give 2 in the tests below.
    EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("FAILED: zone:0, form:SING, does not fit the flash"), std::string::npos) << r.out;
}

TEST_F(Package, EachDamageIsNamed) {
    make(ArchiveKind::xz);
    const Tree good = packed();
    // app_patch, win.ini, ota_file_map and file_map, the names the damage functions work on.
    ASSERT_EQ(good.size(), 4u);
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas below capture nothing; each
        // changes the copy of the members it is handed.
        void (*damage)(Tree&);
        int status;
        const char* problem;
    };
    // The unchanged case comes first to show that repacking alone does no harm. Then each damage
    // leaves its own trace: a flipped bit keeps the length and breaks the checksum, a missing byte
    // breaks the length, and "[y]" against "[x]" first differs at offset 1, counted from 0.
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
             // The member and its line go from both lists together, so the package agrees with
             // itself. Only a comparison with the target tree can find the missing add.
             t.erase("win.ini");
             t["ota_file_map"] = "patch  vexafs/bin/app\ndel    vexafs/etc/old.conf\n";
             t["file_map"] = "patch  /rootfs/bin/app\ndel    /rootfs/etc/old.conf\n";
         },
         1, "FAILED: vexafs/new/win.ini: only in the target tree, but the package does not add it"},
        {"path leaving the tree", [](Tree& t) { t["ota_file_map"] += "del    vexafs/../../x\n"; }, 1,
         "vexafs/../../x: the path leaves the tree"},
        {"malformed ota_file_map", [](Tree& t) { t["ota_file_map"] += "add\n"; }, 1,
         "FAILED: ota_file_map: malformed line 4 \"add\""},
        // A del of a file the target keeps, a source file nothing deletes.
        {"del of a file the target holds",
         [](Tree& t) {
             // The file is the same in both trees. Both lists get the line, so that file_map does
             // not fail first.
             t["ota_file_map"] += "del    vexafs/etc/same\n";
             t["file_map"] += "del    /rootfs/etc/same\n";
         },
         1, "FAILED: vexafs/etc/same: still in the target tree"},
        {"del dropped",
         [](Tree& t) {
             // Leaves old.conf out of both lists, so nothing in the package mentions a file that
             // the target no longer has.
             t["ota_file_map"] = "patch  vexafs/bin/app\nadd    vexafs/new/win.ini\n";
             t["file_map"] = "patch  /rootfs/bin/app\nadd    /rootfs/new/win.ini\n";
         },
         1, "FAILED: vexafs/etc/old.conf: only in the source tree, but the package does not delete it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so that no damage carries over to the next.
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
    // Another firmware of the same 30000 bytes, so the size alone cannot give the wrong base away.
    other["vexafs/bin/app"] = text_of(make_firmware(30000, 9));
    write_archive(dir / "other.zip", ArchiveKind::zip, members_of(other));
    auto r = verify("other.zip", dst, "update_incr.tar.xz");
    // Status 2, not 1: the package may be sound, but it was not made for this source.
    EXPECT_EQ(r.exit_status, 2) << r.out << r.err;
    EXPECT_NE(r.out.find("\nvexafs/bin/app: wrong base image: zone:0, form:SING, the patch is for a source of "),
              std::string::npos)
        << r.out;
}

TEST_F(Package, UnusableInputs) {
    make(ArchiveKind::zip);
    // The same target tree as a tar.xz archive while the source is a zip, so the archive kinds are
    // the only thing that clashes.
    write_archive(dir / "dst.tar.xz", ArchiveKind::xz, members_of(target_tree()));
    Tree no_cfg = target_tree();
    no_cfg.erase("ota_cfg");
    write_archive(dir / "nocfg.zip", ArchiveKind::zip, members_of(no_cfg));
    // Starts with the signature of a zip file, so that it is taken for one and the failure comes
    // from unpacking it.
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
        // These errors go to standard error; the findings about a package are looked for on
        // standard output.
        EXPECT_NE(r.err.find("diffzop-verify: error: " + c.error), std::string::npos) << r.err;
    }
}

// The route writes each path once, the patch and add lines before the del
// lines; any other list is refused with the line that breaks it.
TEST_F(Package, OrderAndRepetitionOfOperations) {
    make(ArchiveKind::xz);
    // The members stay as the route packed them in every case below; only the two lists are
    // replaced.
    const Tree good = packed();
    // The accepted case puts the add before the patch: their order between themselves is free, and
    // only the del lines have to come last. The case of a path below another expects status 2, the
    // other refusals 1.
    const struct {
        const char* name;
        std::string ops;
        int status;
        const char* problem;
    } cases[] = {
        {"add before patch, then del", "add    vexafs/new/win.ini\npatch  vexafs/bin/app\ndel    vexafs/etc/old.conf\n", 0,
         "\nOK\n"},
        {"patch listed twice", "add    vexafs/new/win.ini\npatch  vexafs/bin/app\n"
                               "patch  vexafs/bin/app\ndel    vexafs/etc/old.conf\n",
         1,
         "FAILED: vexafs/bin/app: ota_file_map line 3 lists the path again (first on line 2 as patch); the route lists "
         "each path once\n"},
        {"two paths that the file map makes one",
         "patch  vexafs/bin/app\nadd    vexafs/new/win.ini\ndel    vexafs/etc/old.conf\ndel    vexafs\\etc\\old.conf\n", 1,
         "FAILED: vexafs\\etc\\old.conf: ota_file_map line 4 names /rootfs/etc/old.conf, as line 3 (del "
         "vexafs/etc/old.conf) does; the route names each path once\n"},
        {"a path below another (a del of no source file, too)",
         "patch  vexafs/bin/app\nadd    vexafs/new/win.ini\ndel    vexafs/etc/old.conf\ndel    vexafs/new\n", 2,
         "FAILED: ota_file_map line 2 names /rootfs/new/win.ini, below /rootfs/new of line 4; a path cannot be a file "
         "and a folder in one package\n"},
        {"add of a file before its patch",
         "add    vexafs/bin/app\npatch  vexafs/bin/app\nadd    vexafs/new/win.ini\ndel    vexafs/etc/old.conf\n", 1,
         "FAILED: vexafs/bin/app: ota_file_map line 2 lists the path again (first on line 1 as add)"},
        {"del repeated",
         "patch  vexafs/bin/app\nadd    vexafs/new/win.ini\ndel    vexafs/etc/old.conf\ndel    vexafs/etc/old.conf\n", 1,
         "FAILED: vexafs/etc/old.conf: ota_file_map line 4 lists the path again (first on line 3 as del)"},
        {"add after the del lines", "patch  vexafs/bin/app\ndel    vexafs/etc/old.conf\nadd    vexafs/new/win.ini\n", 1,
         "FAILED: ota_file_map line 3: \"add    vexafs/new/win.ini\" comes after the del line 2; the route writes the "
         "patch and add lines first, then the del lines\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tree t = good;
        t["ota_file_map"] = c.ops;
        // file_map follows the list, so that only the order is at fault.
        std::string map;
        for (std::string line : split_lines(c.ops)) {
            // The operation and its padding fill the first 7 characters, and the next 6 are the
            // folder name vexafs. So "del    vexafs/etc/old.conf" becomes "del
            // /rootfs/etc/old.conf". A path outside that folder would be cut wrongly here, so the
            // cases keep to it.
            line.replace(7, 6, "/rootfs");
            // The file map writes a backslash as a slash. That is how vexafs\etc\old.conf and
            // vexafs/etc/old.conf come to name the same path.
            std::replace(line.begin(), line.end(), '\\', '/');
            map += line + "\n";
        }
        t["file_map"] = map;
        auto r = verify(src, dst, repack(t));
        EXPECT_EQ(r.exit_status, c.status) << r.out << r.err;
        EXPECT_NE(r.out.find(c.problem), std::string::npos) << r.out << r.err;
    }
}

// The check takes exactly the lines the route writes, in both lists: any
// other blank, line end or field is refused.
TEST_F(Package, ListsHoldExactlyTheRoutesLines) {
    make(ArchiveKind::xz);
    const Tree good = packed();
    // Both lists are written out here, so that the cases can change one place in a known text.
    const std::string ops = "patch  vexafs/bin/app\nadd    vexafs/new/win.ini\ndel    vexafs/etc/old.conf\n";
    const std::string map = "patch  /rootfs/bin/app\nadd    /rootfs/new/win.ini\ndel    /rootfs/etc/old.conf\n";
    {
        // Shows first that the unedited lists pass; each refusal below is then due to its own
        // edit.
        Tree t = good;
        t["ota_file_map"] = ops;
        t["file_map"] = map;
        auto r = verify(src, dst, repack(t));
        ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    }
    // Replaces the first match in a copy, so ops and map stay as they are. The text to replace
    // must occur, or replace throws for a position past the end.
    auto edit = [](std::string text, const std::string& from, const std::string& to) {
        return text.replace(text.find(from), from.size(), to);
    };
    // A blank fails differently by its place. Seven characters belong to the operation, so an
    // extra blank after them counts as part of the path, while one in front shifts the operation
    // and makes the line malformed. Control characters come back escaped in the messages, so a
    // carriage return reads as \r.
    const struct {
        const char* list;
        std::string text;
        const char* problem;
    } cases[] = {
        {"ota_file_map", edit(ops, "app\n", "app\t\n"),
         "ota_file_map: line 1 \"patch  vexafs/bin/app\\t\": the path holds a blank or a control character"},
        {"ota_file_map", edit(ops, "app\n", "app  \n"), "the path holds a blank"},
        {"ota_file_map", edit(ops, "app\n", "app\r\n"), "line 1 \"patch  vexafs/bin/app\\r\": the path holds"},
        {"ota_file_map", edit(ops, "patch  ", "patch \t"), "malformed line 1 \"patch \\tvexafs/bin/app\""},
        {"ota_file_map", edit(ops, "add    ", "add     "), "line 2 \"add     vexafs/new/win.ini\": the path holds"},
        {"ota_file_map", edit(ops, "add    ", " add   "), "malformed line 2 \" add   vexafs/new/win.ini\""},
        {"ota_file_map", ops + "\n", "malformed line 4 \"\""},
        {"ota_file_map", "\n" + ops, "malformed line 1 \"\""},
        {"ota_file_map", ops.substr(0, ops.size() - 1), "ota_file_map: its last line has no line end"},
        {"file_map", edit(map, "app\n", "app \n"), "file_map line 1 is \"patch  /rootfs/bin/app \", expected"},
        {"file_map", edit(map, "app\n", "app\r\n"), "file_map line 1 is \"patch  /rootfs/bin/app\\r\", expected"},
        {"file_map", map + "\n", "file_map line 4 is \"\", expected none"},
        {"file_map", "\n" + map, "file_map line 1 is \"\", expected \"patch  /rootfs/bin/app\""},
        {"file_map", map.substr(0, map.size() - 1), "file_map: its last line has no line end"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list + (": " + c.text));
        Tree t = good;
        t["ota_file_map"] = ops;
        t["file_map"] = map;
        // Overwrites one of the two good lists set just above; the other stays right.
        t[c.list] = c.text;
        auto r = verify(src, dst, repack(t));
        EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
        EXPECT_NE(r.out.find(c.problem), std::string::npos) << r.out << r.err;
    }
}

// The check says what the archives hold that the package cannot carry, and
// passes the package all the same.
TEST_F(Package, SaysWhatThePackageCannotCarry) {
    // Member lists instead of trees, since links and file modes have to be given.
    std::vector<Member> s = members_of(source_tree());
    std::vector<Member> d = members_of(target_tree());
    // The link exists on both sides with a different target, which makes it one changed link.
    s.emplace_back("vexafs/lib/libz.so", "", 'l', "libz.so.1");
    d.emplace_back("vexafs/lib/libz.so", "", 'l', "libz.so.2");
    // Its mode 0755 differs from the 0644 an added file is expected to have, so the file counts as
    // a mode change.
    d.emplace_back("vexafs/bin/tool", "#!/bin/sh\n", 'f', std::string(), 0755);
    make_members(ArchiveKind::zip, s, d);
    auto r = verify(src, dst, "update_incr.tar.xz");
    // Warnings leave the status at 0; what is not carried is reported, not refused.
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    // The library line needs no setup of its own, since libc.so.6 already differs between the two
    // default trees. The last text holds the totals and the final OK, so the summary must stand
    // right before the verdict.
    for (const char* line : {"\nwarning: links changed, added or removed, not carried: 1 (1 changed), e.g. "
                             "vexafs/lib/libz.so\n",
                             "\nwarning: mode changes, not carried: 1 (1 added with a mode other than 0644), e.g. "
                             "vexafs/bin/tool new 0755\n",
                             "\nwarning: base-system libraries changed, not carried: libc.so.6\n",
                             "\nnot carried by the package: links changed, added or removed: 1; mode changes: 1; "
                             "base-system libraries changed: 1\nOK\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
}

// --explain on a package: its operations by their bytes in the package, the
// patch with the in-place figures of its stamped pair; --json the same.
TEST_F(Package, ExplainListsOperationsBySizeWithTheirInPlaceFigures) {
    // The new app is the old one with 300 fresh bytes at 10000: a forward shift.
    const Bytes fw = make_firmware(30000, 3);
    Bytes fw2(fw.begin(), fw.begin() + 10000);
    append(fw2, testing::random_bytes(300, 77));
    // 10000 bytes, 300 fresh ones and 19700 of the old make 30000 again, the old tail of 300 bytes
    // being dropped. Everything from offset 10000 on sits 300 bytes later than in the source.
    fw2.insert(fw2.end(), fw.begin() + 10000, fw.end() - 300);
    Tree s = source_tree(), d = target_tree();
    s["vexafs/bin/app"] = text_of(fw);
    d["vexafs/bin/app"] = text_of(fw2);
    make(ArchiveKind::xz, s, d);
    auto r = run_verify({"--explain", src, dst, "update_incr.tar.xz"});
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    // Places in the output stand for the order of the lines: the operation that takes more of the
    // package must be found earlier.
    const auto at = [&](const std::string& text) { return r.out.find(text); };
    const auto patch = at("\n  patch  vexafs/bin/app: "), add = at("\n  add    vexafs/new/win.ini: 3 bytes (win.ini)"),
               del = at("\n  del    vexafs/etc/old.conf: 0 bytes, in the package 0 (0.00 %)\n"),
               lists = at("\n  lists  ota_file_map, file_map: ");
    // Checked before the comparisons, because a text that is not found gives the largest possible
    // position.
    ASSERT_NE(patch, std::string::npos) << r.out;
    // The breakdown follows the verdict, so --explain adds to the check and does not replace it.
    EXPECT_GT(patch, at("OK\noperations by size")) << r.out;
    // The lists outweigh the three-byte file once compressed.
    EXPECT_LT(patch, lists) << r.out;
    EXPECT_LT(lists, add) << r.out;
    EXPECT_LT(add, del) << r.out;
    EXPECT_NE(at("forward shift: 300 bytes, "), std::string::npos) << r.out;
    EXPECT_NE(at("advice: the content moved forward by about 300 bytes"), std::string::npos) << r.out;
    EXPECT_NE(at(", target file alone with xz "), std::string::npos) << r.out;

    // --svg draws one bar per operation in the same order, labelled with its
    // path, the advice below; the text stays as it was.
    auto pic = run_verify({"--explain", "--svg", "ops.svg", src, dst, "update_incr.tar.xz"});
    ASSERT_EQ(pic.exit_status, 0) << pic.out << pic.err;
    // The picture goes to its file, and standard output stays exactly as it was without --svg.
    EXPECT_EQ(pic.out, r.out);
    const Bytes svg_bytes = testing::read_file_bytes(dir / "ops.svg");
    const std::string svg(svg_bytes.begin(), svg_bytes.end());
    const auto in_svg = [&](const std::string& text) { return svg.find(text); };
    // The bar labels have a single blank after the operation, unlike the padded lines of the text.
    const auto bar_patch = in_svg(">patch vexafs/bin/app</text>"), bar_lists = in_svg(">lists ota_file_map, file_map</text>"),
               bar_add = in_svg(">add vexafs/new/win.ini</text>"), bar_del = in_svg(">del vexafs/etc/old.conf</text>");
    ASSERT_NE(bar_patch, std::string::npos) << svg;
    EXPECT_LT(bar_patch, bar_lists) << svg;
    EXPECT_LT(bar_lists, bar_add) << svg;
    EXPECT_LT(bar_add, bar_del) << svg;
    EXPECT_NE(in_svg("vexafs/bin/app: zone 0 advice: the content moved forward by about 300 bytes"), std::string::npos)
        << svg;
    // The closing tag with its line end is 7 characters, so finding it at size - 7 shows that the
    // file ends there and was written to its end.
    EXPECT_EQ(svg.rfind("</svg>\n"), svg.size() - 7);

    auto j = run_verify({"--explain", "--json", src, dst, "update_incr.tar.xz"});
    ASSERT_EQ(j.exit_status, 0) << j.out << j.err;
    // With --json the check's own text moves to standard error, which leaves standard output as
    // pure JSON for the parser below.
    EXPECT_NE(j.err.find("\nOK\n"), std::string::npos) << j.err;
    testing::RunOptions opt;
    // The script reads the JSON from its standard input, so no file has to be written for it.
    opt.stdin_data = j.out;
    // The shares add up to the package; the patch's zone carries the shift.
    const auto py = testing::run_program(
        "/usr/bin/python3",
        {"-c",
         "import json,sys\n"
         "o=json.load(sys.stdin)\n"
         "ops=o['operations']\n"
         "print(sum(x['inPackage'] for x in ops)+o['lists']['inPackage']==o['packageBytes'])\n"
         "print([x['op'] for x in ops])\n"
         "p=[x for x in ops if x['op']=='patch'][0]\n"
         "print(p['path'], p['member'], p['zones'][0]['shift']['distance'], p['zones'][0]['literal']['unreachable']>0)\n"
         "print(o['notCarried'][0]['what'], o['notCarried'][0]['paths'])\n"},
        opt);
    ASSERT_EQ(py.exit_status, 0) << py.err << j.out;
    // The list files stand apart from the operations, so the script adds their share before
    // comparing with the package size, and the comparison is exact. The distance of 300 is the
    // number of bytes inserted above.
    EXPECT_EQ(py.out, "True\n['patch', 'add', 'del']\nvexafs/bin/app app_patch 300 True\n"
                      "base-system libraries changed ['libc.so.6']\n")
        << j.out;
}

}  // namespace
}  // namespace diffzop
