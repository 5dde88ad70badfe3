// What a package leaves out, found from the archives' member lists: links,
// special files, modes, files emptied or filled, nested ota_cfg files and the
// base-system libraries; and the route's warning and summary lines for them.
#include <gtest/gtest.h>

#include "archive/carry.hpp"
#include "tests/support/archive_fixture.hpp"
#include "tests/support/fwgen.hpp"

namespace diffzop {
namespace {

using namespace diffzop::testing;

// Contents of the top ota_cfg. Even when a case changes it, as the first one does by adding a zone
// line, no not-carried line is expected for it.
const std::string kCfg = "flash_size 262144\nbuf_size 4096\npart_num 0\nblock_size 4096\n";

// Runs the listing and the comparison on two freshly written archives and returns the resulting
// lines, with the summary as the last element. The source is read by path and the target from
// bytes with the kind given, so both ways of reading a listing are exercised.
std::vector<std::string> lines_for(ArchiveKind kind, const std::vector<Member>& src, const std::vector<Member>& dst) {
    TempDir dir("diffzop-carry");
    write_archive(dir / ("s" + ext_of(kind)), kind, src);
    write_archive(dir / ("d" + ext_of(kind)), kind, dst);
    const ArchiveLimits limits;
    const CarryListing s = read_carry_listing_file((dir / ("s" + ext_of(kind))).string(), limits);
    const CarryListing d = read_carry_listing(read_file_bytes(dir / ("d" + ext_of(kind))), kind, limits);
    // The streamed message is evaluated only when the check fails, and then error holds a value to
    // dereference.
    EXPECT_FALSE(s.error) << *s.error;
    EXPECT_FALSE(d.error) << *d.error;
    std::vector<std::string> out;
    const auto kinds = not_carried(s, d);
    for (const auto& k : kinds) out.push_back(not_carried_line(k));
    out.push_back(not_carried_summary(kinds));
    return out;
}

using Lines = std::vector<std::string>;

// Compares tree pairs against their complete expected output, so a line too many fails as well as
// one missing. Several cases also hold an unchanged entry, such as etc/same or z/ota_cfg, that
// must not be counted.
TEST(NotCarried, EachKindIsCountedAndNamed) {
    const Member cfg("ota_cfg", kCfg);
    // A Member is given as name, contents, type letter, link target and mode. The letters used
    // here are f for a file, l for a symbolic link, h for a hard link and c for a device.
    struct Case {
        const char* name;
        std::vector<Member> src, dst;
        Lines want;
        bool xz_only = false;  // hard links and devices are tar members
    };
    // A link that became a file counts as changed, so lib/a.so and lib/f give the 2 changed. An
    // added file counts as a mode change unless it has 0644, which is why bin/tool is named and
    // etc/plain is not. libc.so.6 changes in contents and mode yet is reported just as a library,
    // and a file below librt.so.1 counts for librt.so.1. h2 counts because its target moved from a
    // to b although both hold the same data, h3 because the contents of c changed under an
    // unchanged target name.
    const Case cases[] = {
        {"same trees, changed files and the top ota_cfg", {cfg, {"a/x", "1"}, {"a/l", "", 'l', "x"}},
         {{"ota_cfg", kCfg + "zone 1\n"}, {"a/x", "2"}, {"a/l", "", 'l', "x"}, {"a/new", "n"}},
         {"not carried by the package: nothing"}},
        {"links changed, added, removed, and one turned into a file",
         {cfg, {"lib/a.so", "", 'l', "a.so.1"}, {"lib/gone.so", "", 'l', "g"}, {"lib/f", "", 'l', "t"}},
         {cfg, {"lib/a.so", "", 'l', "a.so.2"}, {"lib/new.so", "", 'l', "n"}, {"lib/f", "file now"}},
         {"links changed, added or removed, not carried: 4 (2 changed, 1 added, 1 removed), e.g. lib/a.so, lib/f, "
          "lib/gone.so, lib/new.so",
          "not carried by the package: links changed, added or removed: 4"}},
        {"more links than examples",
         {cfg},
         {cfg, {"l1", "", 'l', "x"}, {"l2", "", 'l', "x"}, {"l3", "", 'l', "x"}, {"l4", "", 'l', "x"},
          {"l5", "", 'l', "x"}, {"l6", "", 'l', "x"}},
         {"links changed, added or removed, not carried: 6 (6 added), e.g. l1, l2, l3, l4, l5, ...",
          "not carried by the package: links changed, added or removed: 6"}},
        {"modes changed and an added executable",
         {cfg, {"bin/app", "a", 'f', {}, 0755}, {"etc/key", "k", 'f', {}, 0644}, {"etc/same", "s", 'f', {}, 0600}},
         {cfg, {"bin/app", "a", 'f', {}, 0644}, {"etc/key", "k", 'f', {}, 0600}, {"etc/same", "s", 'f', {}, 0600},
          {"bin/tool", "t", 'f', {}, 0755}, {"etc/plain", "p"}},
         {"mode changes, not carried: 3 (2 changed, 1 added with a mode other than 0644), e.g. bin/app 0755 to 0644, "
          "bin/tool new 0755, etc/key 0644 to 0600",
          "not carried by the package: mode changes: 3"}},
        {"files emptied or filled", {cfg, {"a", ""}, {"b", "full"}, {"c", ""}}, {cfg, {"a", "full"}, {"b", ""}, {"c", ""}},
         {"files emptied or filled, not carried: 2 (1 emptied, 1 filled), e.g. a, b",
          "not carried by the package: files emptied or filled: 2"}},
        {"nested ota_cfg files", {cfg, {"x/ota_cfg", "a 1\n"}, {"y/ota_cfg", "b 1\n"}, {"z/ota_cfg", "same\n"}},
         {cfg, {"x/ota_cfg", "a 2\n"}, {"w/ota_cfg", "c 1\n"}, {"z/ota_cfg", "same\n"}},
         {"ota_cfg files below the top changed, added or removed, not carried: 3, e.g. w/ota_cfg, x/ota_cfg, y/ota_cfg",
          "not carried by the package: ota_cfg files below the top changed, added or removed: 3"}},
        {"base-system libraries, whatever they are, and nothing else counted for them",
         {cfg, {"vexafs/lib/libc.so.6", "old libc", 'f', {}, 0755}, {"vexafs/lib/libm.so.6", "", 'l', "libm-2.so"},
          {"vexafs/lib/libdl.so.2", "same"}, {"vexafs/lib/librt.so.1/inner", "old"}, {"vexafs/lib/libc.so.6.bak", "b"}},
         {cfg, {"vexafs/lib/libc.so.6", "new libc", 'f', {}, 0644}, {"vexafs/lib/libm.so.6", "", 'l', "libm-3.so"},
          {"vexafs/lib/libdl.so.2", "same"}, {"vexafs/lib/librt.so.1/inner", "new"},
          {"vexafs/lib/ld-linux-armhf.so.3", "added"}, {"vexafs/lib/libc.so.6.bak", "b"}},
         {"base-system libraries changed, not carried: libc.so.6, libm.so.6, librt.so.1, ld-linux-armhf.so.3",
          "not carried by the package: base-system libraries changed: 4"}},
        {"hard links, also to a file that changed, and devices",
         {cfg, {"a", "data"}, {"c", "old"}, {"h1", "", 'h', "a"}, {"h2", "", 'h', "a"}, {"h3", "", 'h', "c"},
          {"dev/tty", "", 'c'}},
         {cfg, {"a", "data"}, {"c", "new"}, {"h1", "", 'h', "a"}, {"b", "data"}, {"h2", "", 'h', "b"},
          {"h3", "", 'h', "c"}, {"dev/null", "", 'c'}, {"dev/tty", "", 'c'}},
         {"links changed, added or removed, not carried: 2 (2 changed), e.g. h2, h3",
          "devices, fifos and sockets changed, added or removed, not carried: 1, e.g. dev/null",
          "not carried by the package: links changed, added or removed: 2; devices, fifos and sockets changed, added "
          "or removed: 1"},
         true},
    };
    // Both archive kinds must give identical lines for the same trees.
    for (ArchiveKind kind : {ArchiveKind::zip, ArchiveKind::xz}) {
        for (const Case& c : cases) {
            if (c.xz_only && kind == ArchiveKind::zip) continue;
            SCOPED_TRACE(std::string(c.name) + ext_of(kind));
            EXPECT_EQ(lines_for(kind, c.src, c.dst), c.want);
        }
    }
}

// Two ways for a listing to fail: a file cut off right after its magic, and an archive over the
// member limit. Both are reported through error rather than by an exception.
TEST(NotCarried, AnUnreadableArchiveSaysSo) {
    TempDir dir("diffzop-carry");
    // The literal is split because the hex escape would otherwise swallow the 7 as another digit,
    // and the length 10 is given because the zero byte would end a plain C string early.
    write_file(dir / "cut.tar.xz", std::string("\xFD" "7zXZ\0 cut", 10));
    const CarryListing l = read_carry_listing_file((dir / "cut.tar.xz").string(), ArchiveLimits{});
    EXPECT_TRUE(l.error);
    ArchiveLimits few;
    few.max_members = 2;
    write_archive(dir / "many.tar.xz", ArchiveKind::xz, {{"a", "1"}, {"b", "2"}, {"c", "3"}});
    const CarryListing m = read_carry_listing_file((dir / "many.tar.xz").string(), few);
    ASSERT_TRUE(m.error);
    EXPECT_EQ(*m.error, "archive holds more than 2 members");
}

// The listing reads what the unpacking reads: a zip whose end record hides
// behind a long archive comment is listed whole.
TEST(NotCarried, AZipWithALongCommentIsListed) {
    TempDir dir("diffzop-carry");
    write_archive(dir / "c.zip", ArchiveKind::zip, {{"vexafs/a", "1"}, {"vexafs/b", "22"}});
    // The comment sits after the end record, so that record starts more than 40000 bytes before
    // the end of the file and a look at just the last few bytes misses it.
    write_file(dir / "c.zip", with_zip_comment(read_file_text(dir / "c.zip"), 40000));
    const CarryListing l = read_carry_listing_file((dir / "c.zip").string(), ArchiveLimits{});
    EXPECT_FALSE(l.error) << *l.error;
    EXPECT_EQ(l.members.size(), 2u);
}

// The route logs the lines and the summary and still packs exactly what it did.
TEST(NotCarried, TheRouteSaysWhatItLeavesOut) {
    TempDir dir("diffzop-carry-run");
    const Bytes fw = make_firmware(20000, 9);
    const Bytes fw2 = light_edit(fw, 10);
    // bin/app has mode 0755 on both sides and changes in contents alone, so it is patched without
    // a mode warning.
    write_archive(dir / "src.tar.xz", ArchiveKind::xz,
                  {{"ota_cfg", kCfg},
                   {"vexafs/bin/app", std::string(fw.begin(), fw.end()), 'f', {}, 0755},
                   {"vexafs/lib/libfoo.so", "", 'l', "libfoo.so.1"},
                   {"vexafs/lib/libc.so.6", "old"},
                   {"vexafs/var/log", ""}});
    // bin/tool has two outcomes: its contents are packed as an added file, while its 0755 is not
    // carried and gives the mode warning.
    write_archive(dir / "dst.tar.xz", ArchiveKind::xz,
                  {{"ota_cfg", kCfg},
                   {"vexafs/bin/app", std::string(fw2.begin(), fw2.end()), 'f', {}, 0755},
                   {"vexafs/bin/tool", "#!/bin/sh\n", 'f', {}, 0755},
                   {"vexafs/lib/libfoo.so", "", 'l', "libfoo.so.2"},
                   {"vexafs/lib/libc.so.6", "new"},
                   {"vexafs/var/log", "filled"}});
    // The archive names are relative and update_incr is read from dir below, so the program has to
    // run in that folder.
    RunOptions o;
    o.cwd = dir.path();
    auto r = testing::run_program(DIFFZOP_BIN, {"src.tar.xz", "dst.tar.xz", "patch.bin", "0"}, o);
    // Changes left out are warnings, not a failure: the run still exits with 0.
    ASSERT_EQ(r.exit_status, 0);
    const auto logs = read_logs(r.home);
    // The closing newline in the text pins the end of the line, so a further example after the
    // expected one would not match.
    for (const char* line :
         {"WARNING,  links changed, added or removed, not carried: 1 (1 changed), e.g. vexafs/lib/libfoo.so\n",
          "WARNING,  mode changes, not carried: 1 (1 added with a mode other than 0644), e.g. vexafs/bin/tool new 0755\n",
          "WARNING,  files emptied or filled, not carried: 1 (1 filled), e.g. vexafs/var/log\n",
          "WARNING,  base-system libraries changed, not carried: libc.so.6\n"})
        EXPECT_NE(logs.warn.find(line), std::string::npos) << line << logs.warn;
    EXPECT_NE(logs.info.find("INFO,  not carried by the package: links changed, added or removed: 1; mode changes: 1; "
                             "files emptied or filled: 1; base-system libraries changed: 1\n"),
              std::string::npos)
        << logs.info;
    EXPECT_NE(logs.info.find("res:OK"), std::string::npos);
    // The package is as before: the patch and the added file, nothing for the rest.
    const std::string ops = read_file_text(dir / "update_incr/ota_file_map");
    // The order of the two lines is left open. The file must have 22 + 23 = 45 bytes and hold both
    // lines, which leaves no room for a third.
    EXPECT_EQ(ops.size(), std::string("patch  vexafs/bin/app\nadd    vexafs/bin/tool\n").size()) << ops;
    EXPECT_NE(ops.find("patch  vexafs/bin/app\n"), std::string::npos) << ops;
    EXPECT_NE(ops.find("add    vexafs/bin/tool\n"), std::string::npos) << ops;
}

}  // namespace
}  // namespace diffzop
