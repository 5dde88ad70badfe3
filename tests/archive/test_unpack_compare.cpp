// Configuration syntax, archive kinds, safe unpacking and the tree comparison.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "archive/compare.hpp"
#include "archive/fota_auto.hpp"
#include "archive/ota_cfg.hpp"
#include "archive/unpack.hpp"
#include "base/crc32.hpp"
#include "tests/support/archive_fixture.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/error_kind.hpp"

namespace diffzop {
namespace {

using namespace diffzop::testing;

TEST(OtaCfgSyntax, LinesFieldsCommentsAndRepeats) {
    OrderedMap m = parse_files_map(
        "# comment\n\nflash_size 1000\nbuf_size\t\t64 \r\n  zone   x\nflash_size 2000\n#x y z\nlast key");
    std::vector<std::pair<std::string, std::string>> want = {
        {"flash_size", "2000"}, {"buf_size", "64"}, {"zone", "x"}, {"last", "key"}};
    EXPECT_EQ(m.entries(), want);
    EXPECT_TRUE(parse_files_map("").empty());

    struct Case {
        const char* text;
        const char* message;
    };
    for (const Case& c : {Case{"one\n", "malformed line: \"one\""}, Case{"   \n", "malformed line: \"   \""},
                          Case{"a b\r\n\r\n", "malformed line: \"\r\""}, Case{"  # a b\n", "malformed line: \"  # a b\""},
                          Case{"a b c\n", "malformed line: \"a b c\""}}) {
        try {
            parse_files_map(c.text);
            ADD_FAILURE() << "no error for " << c.text;
        } catch (const FormatError& e) {
            EXPECT_EQ(e.kind(), ErrKind::malformed_line);
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    // Read back, an operation line whose path holds a blank is malformed.
    EXPECT_RAISES(parse_ota_file_map("add    a b\n"), ErrKind::malformed_line);
    OtaFileMap ops = parse_ota_file_map("patch  x\nadd    y\npatch  x\n");
    EXPECT_EQ(ops.keys, (std::vector<std::string>{"patch", "add", "patch"}));
    EXPECT_EQ(ops.values, (std::vector<std::string>{"x", "y", "x"}));
}

TEST(HumanBytes, Table) {
    struct Case {
        std::int64_t n;
        const char* text;
    };
    // Kilobytes round up, so 1025 gives 2 KB. 1047552 is exactly 1023 * 1024; one byte more would
    // round to 1024 KB and is shown as 1.00 MB instead. Megabytes are the largest unit, hence
    // 3072.00 MB for 3 * 2^30.
    for (const Case& c : {Case{0, "0 B"}, Case{1023, "1023 B"}, Case{1024, "1 KB"}, Case{1025, "2 KB"},
                          Case{1047552, "1023 KB"}, Case{1047553, "1.00 MB"}, Case{1572864, "1.50 MB"},
                          Case{3221225472, "3072.00 MB"}})
        EXPECT_EQ(human_bytes(c.n), c.text) << c.n;
}

TEST(SizeSummary, LinesAndPercentage) {
    // Megabytes round to two decimals and kilobytes round up: 1900000 / 1048576 is 1.812, and
    // 150000 / 1024 is 146.5, shown as 147 KB. The percentage is 150000 / 2000000. The full stop
    // stands on the src line alone.
    auto lines = size_summary(1900000, 2000000, 150000);
    EXPECT_EQ(lines, (std::vector<std::string>{"src: 1.81 MB, 1900000B.", "dst: 1.91 MB, 2000000B",
                                               "patch: 147 KB, 150000B, (7.50% of dst)"}));
}

TEST(FileMap, ZoneMappingsAndBackslashes) {
    // The position of "zone" matters: buf_size stands before it and is no mapping. Each later
    // entry gives the name to write first and the archive's folder second.
    OrderedMap cfg = parse_files_map("buf_size 9\nzone 1\nrootfs vexafs\nblock_size 512\n");
    auto zones = zone_mappings(cfg);
    // An entry after "zone" is a mapping even when it also sets a tool parameter.
    EXPECT_EQ(zones, (std::vector<std::pair<std::string, std::string>>{{"rootfs", "vexafs"}, {"block_size", "512"}}));
    EXPECT_EQ(tool_params(cfg).block_size, "512");
    // This configuration sets no flash_size, so the built-in default appears, as text like the
    // other parameters.
    EXPECT_EQ(tool_params(cfg).flash_size, "119000");
    EXPECT_EQ(file_map_line("patch  vexafs/bin/app", zones), "patch  /rootfs/bin/app");
    EXPECT_EQ(file_map_line("patch  vexafs/bin/app", {}), "patch  /vexafs/bin/app");
    EXPECT_EQ(file_map_line("add    vexafs\\etc\\x.conf", {}), "add    /vexafs/etc/x.conf");
    // Only the leading partition folder is mapped, by the first mapping that fits it.
    EXPECT_EQ(file_map_line("patch  vexafs/bin/vexafsd", zones), "patch  /rootfs/bin/vexafsd");
    // The first mapping does not fit, because lib is not the leading folder. The second turns x9
    // into b, and the result is not mapped again; otherwise the third would make it /c/lib/lib.
    EXPECT_EQ(file_map_line("patch  x9/lib/lib", {{"L", "lib"}, {"b", "x9"}, {"c", "b"}}), "patch  /b/lib/lib");
    // The folder name must match whole, so vexafsx is left alone. The next line shows that a path
    // with nothing below the folder is not mapped either.
    EXPECT_EQ(file_map_line("add    vexafsx/a", zones), "add    /vexafsx/a");
    EXPECT_EQ(file_map_line("add    vexafs", zones), "add    /vexafs");
    EXPECT_EQ(file_map_line("add    vexafs\\etc\\a", zones), "add    /rootfs/etc/a");
    // A mapped folder may span several levels and end in a slash; the output still has a single
    // slash before x.
    EXPECT_EQ(file_map_line("add    sys/opt/x", {{"data", "sys/opt/"}}), "add    /data/x");
}

TEST(ArchiveKinds, LeadingBytes) {
    struct Case {
        std::string head;
        ArchiveKind kind;
        bool cannot_guess;
    };
    // The lengths are given because the xz signature ends in a zero byte, which would otherwise
    // end the string. Its literal is split after \xFD since the 7 would be read as another hex
    // digit.
    std::vector<Case> cases = {
        {std::string("PK\x03\x04", 4) + "rest", ArchiveKind::zip, false},
        {std::string("PK\x05\x06", 4), ArchiveKind::zip, false},
        {std::string("PK\x07\x08", 4), ArchiveKind::zip, false},
        {std::string("\xFD" "7zXZ\0", 6) + "x", ArchiveKind::xz, false},
        {std::string("PK\x01\x02", 4), ArchiveKind::none, true},
        {std::string("\x1F\x8B\x08\x00", 4), ArchiveKind::none, false},
        {"plain firmware bytes", ArchiveKind::none, true},
    };
    TempDir d;
    for (const auto& c : cases) {
        write_file(d / "f", c.head);
        Stdout out;
        EXPECT_EQ(is_zip_or_xz_file((d / "f").string()), c.kind) << c.head;
        // The message is not tied to the kind: gzip bytes give none without it, while PK 01 02
        // gives none and prints it.
        EXPECT_EQ(out.text().find("Cannot guess file type!") != std::string::npos, c.cannot_guess) << c.head;
    }
}

// Adds the archive kind as a parameter to the fixture that the TEST_F tests below use, so each
// TEST_P body runs for zip and for xz.
class Unpack : public InWorkFolder, public ::testing::WithParamInterface<ArchiveKind> {};

TEST_P(Unpack, HostileMembersLandInsideOrAreSkipped) {
    fs::create_directories("outside");
    std::string name = "a" + ext_of(GetParam());
    std::vector<Member> members = {{"/abs", "absolute"},
                                   {"./d/./e", "dotted"},
                                   {"out", "", 'l', "../outside"},
                                   {"out/evil", "through the link"},
                                   {"vexafs/lib/libc.so.6", "system"},
                                   {"vexafs/lib/libvexa_hal.so/inner", "a folder entry"},
                                   {"vexafs/lib/libkeep.so", "kept"}};
    const bool tar = GetParam() == ArchiveKind::xz;
    if (tar) {  // zip stores neither devices nor hard links
        members.push_back({"dev", "", 'c'});
        members.push_back({"hl", "", 'h', "../outside/y"});
    }
    write_archive(name, GetParam(), members);
    Stdout out;
    un_file(name, "tree", archive_limits(Settings::from_environment()));
    std::string text = out.text();
    EXPECT_EQ(read_file_text("tree/abs"), "absolute");
    EXPECT_EQ(read_file_text("tree/d/e"), "dotted");
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status("tree/out")));
    EXPECT_EQ(read_file_text("tree/out/evil"), "through the link");
    EXPECT_TRUE(fs::is_empty("outside"));
    EXPECT_NE(text.find("archive member skipped, symbolic link: out"), std::string::npos) << text;
    if (tar) {
        EXPECT_FALSE(fs::exists("tree/dev"));
        EXPECT_FALSE(fs::exists("tree/hl"));
        EXPECT_NE(text.find("archive member skipped, character device: dev"), std::string::npos) << text;
        EXPECT_NE(text.find("archive member skipped, hard link: hl"), std::string::npos) << text;
    }
    // The fixed libraries go, files or folders; others stay.
    auto files = list_tree_files("tree");
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"abs", "d/e", "out/evil", "vexafs/lib/libkeep.so"}));
}

TEST_P(Unpack, LimitsStopTheUnpacking) {
    std::string name = "big" + ext_of(GetParam());
    write_archive(name, GetParam(), {{"a", std::string(3000, 'a')}, {"b", "b"}, {"c", "c"}});
    {
        ::setenv("DIFFZOP_ARCHIVE_MAX_BYTES", "2000", 1);
        Stdout out;
        EXPECT_RAISES(un_file(name, "t1", archive_limits(Settings::from_environment())), ErrKind::archive_limit);
        ::unsetenv("DIFFZOP_ARCHIVE_MAX_BYTES");
    }
    {
        ::setenv("DIFFZOP_ARCHIVE_MAX_MEMBERS", "2", 1);
        Stdout out;
        EXPECT_RAISES(un_file(name, "t2", archive_limits(Settings::from_environment())), ErrKind::archive_limit);
        ::unsetenv("DIFFZOP_ARCHIVE_MAX_MEMBERS");
    }
    Stdout out;
    un_file(name, "t3", archive_limits(Settings::from_environment()));
    EXPECT_EQ(fs::file_size("t3/a"), 3000u);
}

// The generated names end in zip or xz, so a failure shows which kind broke.
INSTANTIATE_TEST_SUITE_P(Kinds, Unpack, ::testing::Values(ArchiveKind::zip, ArchiveKind::xz),
                         [](const auto& i) { return std::string(i.param == ArchiveKind::zip ? "zip" : "xz"); });

TEST_F(InWorkFolder, UnreadableZipAndTreeWalk) {
    write_file("bad.zip", std::string("PK\x03\x04", 4) + std::string(200, 'z'));
    {
        Stdout out;
        EXPECT_RAISES(un_file("bad.zip", "tree", archive_limits(Settings::from_environment())), ErrKind::archive_damaged);
        EXPECT_NE(out.text().find("This is not zip\n"), std::string::npos);
    }
    EXPECT_FALSE(fs::exists("tree"));
    // The walk: own files first, ota_cfg left out at any depth, links neither listed nor followed.
    fs::create_directories("tree/sub/deeper");
    write_file("tree/top", "1");
    write_file("tree/ota_cfg", "k v\n");
    write_file("tree/sub/ota_cfg", "k v\n");
    write_file("tree/sub/deeper/f", "2");
    fs::create_directory_symlink("/etc", "tree/sub/etc");
    fs::create_symlink("/etc/passwd", "tree/passwd");
    EXPECT_EQ(list_tree_files("tree"), (std::vector<std::string>{"top", "sub/deeper/f"}));
}

TEST_F(InWorkFolder, ZipsWithLongCommentsAndDamageInMemory) {
    write_archive("a.zip", ArchiveKind::zip, {{"d/one", "1"}, {"two", noise(3000, 7)}});
    const std::string zip = read_file_text("a.zip");
    auto bytes = [](const std::string& t) { return Bytes(t.begin(), t.end()); };
    // The seekable reader looks at the last 16 KiB only; longer comments are read too.
    for (std::size_t n : {100u, 16384u, 20000u, 65535u}) {
        SCOPED_TRACE(n);
        const std::string z = with_zip_comment(zip, n);
        const std::string folder = "mem" + std::to_string(n);
        extract_archive(bytes(z), ArchiveKind::zip, folder, archive_limits(Settings::from_environment()));
        EXPECT_EQ(read_file_text(folder + "/two"), noise(3000, 7));
        write_file("c.zip", z);
        Stdout out;
        un_file("c.zip", "file" + std::to_string(n), archive_limits(Settings::from_environment()));
        EXPECT_EQ(read_file_text("file" + std::to_string(n) + "/d/one"), "1");
    }
    // A comment cut short leaves no end record to be found.
    const std::string cut = with_zip_comment(zip, 20000).substr(0, zip.size() + 19000);
    auto why = [&](const std::string& data, const char* folder) -> std::string {
        try {
            extract_archive(bytes(data), ArchiveKind::zip, folder, archive_limits(Settings::from_environment()));
        } catch (const FormatError& e) {
            EXPECT_TRUE(e.is(ErrKind::archive_damaged)) << e.kind_name();
            return e.what();
        }
        return "(extracted)";
    };
    const std::string cut_why = why(cut, "cut");
    EXPECT_NE(cut_why.find("the zip's central directory cannot be read"), std::string::npos) << cut_why;

    // A stored member whose bytes changed: the member's CRC-32 refuses it, also for diffzop-verify.
    write_archive("s.zip", ArchiveKind::zip, {{"d/one", "1"}, {"two", noise(3000, 7)}}, true);
    std::string stored = read_file_text("s.zip");
    stored[stored.find(noise(3000, 7).substr(0, 32)) + 100] ^= 0x01;
    const std::string crc_why = why(stored, "crc");
    EXPECT_NE(crc_why.find("archive member two cannot be read whole: ZIP bad CRC"), std::string::npos) << crc_why;
    EXPECT_RAISES(list_archive(bytes(stored), ArchiveKind::zip, archive_limits(Settings::from_environment())),
                  ErrKind::archive_damaged);
}

TEST_F(InWorkFolder, ComparisonOrdersAndChangeTest) {
    fs::create_directories("update_incr");
    // Both trees get a folder d, so changed files are compared at the top and one level down.
    for (const char* t : {"src_path", "dst_path"}) fs::create_directories(std::string(t) + "/d");
    write_file("src_path/same", "same");
    write_file("dst_path/same", "same");
    write_file("src_path/d/changed", "old");
    write_file("dst_path/d/changed", "new!");
    write_file("src_path/emptied", "was full");
    write_file("dst_path/emptied", "");
    write_file("src_path/filled", "");
    write_file("dst_path/filled", "now full");
    write_file("src_path/gone", "g");
    fs::create_directories("dst_path/only/here");
    write_file("dst_path/only/here/new", "n");
    write_file("dst_path/d/ota_cfg", "k v\n");
    {
        Stdout out;
        get_file_cfg_list();
    }
    std::string map = read_file_text("update_incr/ota_file_map");
    EXPECT_NE(map.find("patch  d/changed\n"), std::string::npos);
    EXPECT_NE(map.find("add    only/here/new\n"), std::string::npos);
    // Deletions come last; "del", four blanks, "gone" and the newline make 12 characters.
    EXPECT_EQ(map.substr(map.size() - 12), "del    gone\n");
    // Three lines: one patch, one add, one del. The pair with equal bytes, the two pairs with an
    // empty side and ota_cfg add nothing.
    EXPECT_EQ(std::count(map.begin(), map.end(), '\n'), 3) << map;
    EXPECT_EQ(read_file_text("update_incr/files_info_src_path").find("only"), std::string::npos);

    // Equal bytes count as the same, equal length and CRC-32 do not; an empty side never differs.
    EXPECT_FALSE(files_differ("dst_path/same", "src_path/same"));
    const std::string text = "a file of some length", twin = crc_twin(text);
    write_file("src_path/twin", text);
    write_file("dst_path/twin", twin);
    auto view = [](const std::string& t) { return ByteView(reinterpret_cast<const std::uint8_t*>(t.data()), t.size()); };
    // Confirms the premise first: if the checksums differed, the next check would pass without
    // showing that the bytes themselves are compared.
    ASSERT_EQ(crc32(view(text)), crc32(view(twin)));
    EXPECT_TRUE(files_differ("dst_path/twin", "src_path/twin"));
    fs::remove("src_path/twin");
    fs::remove("dst_path/twin");
    EXPECT_FALSE(files_differ("dst_path/filled", "src_path/filled"));
    // A file that cannot be read is an error and does not count as a difference.
    EXPECT_THROW(files_differ("dst_path/missing", "src_path/same"), std::exception);

    // Identical trees leave no operation list at all.
    fs::remove_all("dst_path");
    fs::copy("src_path", "dst_path", fs::copy_options::recursive);
    {
        Stdout out;
        get_file_cfg_list();
    }
    // The list from the first comparison was still in update_incr, so the second run has to remove
    // it and not merely write none.
    EXPECT_FALSE(fs::exists("update_incr/ota_file_map"));
}

// The operation list the comparison answers is the one it writes, and the
// route's folders are the ones the value names, for the lists, the file map
// and the package alike.
TEST_F(InWorkFolder, OperationListInMemoryAndFoldersByValue) {
    RouteFolders f = RouteFolders::here();
    f.src_tree = "old";
    f.dst_tree = "new";
    f.package_folder = "pkg";
    f.package = "pkg.tar.xz";
    fs::create_directories("pkg");
    fs::create_directories("new/vexafs/bin");
    fs::create_directories("old/vexafs/bin");
    write_file("old/vexafs/bin/app", "old app");
    write_file("new/vexafs/bin/app", "new app!");
    write_file("new/added", "a");
    write_file("old/gone", "g");
    write_file("new/ota_cfg", "zone 1\nrootfs vexafs\n");
    std::vector<FileOp> ops;
    {
        Stdout out;
        ops = get_file_cfg_list(f);
    }
    std::string lines;
    for (const FileOp& op : ops) lines += op_line(op) + "\n";
    EXPECT_EQ(lines, "add    added\npatch  vexafs/bin/app\ndel    gone\n");
    EXPECT_EQ(read_file_text("pkg/ota_file_map"), lines);
    EXPECT_EQ(read_file_text("pkg/files_info_old"), "gone\nvexafs/bin/app\n");
    EXPECT_FALSE(fs::exists("update_incr"));
    {
        Stdout out;
        ASSERT_TRUE(do_fota_post(f, ops));
        EXPECT_FALSE(do_fota_post(f, {}));
    }
    EXPECT_EQ(read_file_text("pkg/file_map"), "add    /added\npatch  /rootfs/bin/app\ndel    /gone\n");
    ASSERT_TRUE(fs::is_regular_file("pkg.tar.xz"));
    EXPECT_FALSE(fs::exists(PACKAGE_NAME));
    std::vector<std::string> names;
    for (const MemberInfo& m : list_archive(read_file_bytes("pkg.tar.xz"), ArchiveKind::xz, archive_limits(Settings::from_environment())))
        names.push_back(m.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"pkg", "pkg/file_map", "pkg/files_info_new", "pkg/files_info_old",
                                               "pkg/ota_file_map"}));
}

}  // namespace
}  // namespace diffzop
