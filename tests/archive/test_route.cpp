// The archive route from two archives to update_incr.tar.xz, in a working
// folder of its own; every patch in a package is applied back.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include "archive/compare.hpp"
#include "archive/fota_auto.hpp"
#include "archive/ota_cfg.hpp"
#include "base/console.hpp"
#include "tests/support/archive_fixture.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/error_kind.hpp"
#include "tests/support/fwgen.hpp"
#include "tests/support/patch_proof.hpp"

namespace diffzop {
namespace {

using namespace diffzop::testing;

// Runs the archive route end to end on trees built in memory and judges it by the code it returns,
// the console text and the files it leaves in the working folder. Route packs a source and a
// target tree as archives of the parameter's kind, routes them with the console captured and keeps
// that text in out for the checks. Runs within one test share the folder, and several checks rely
// on it, such as an old package that a failed run must remove. These settings have no zone, so a
// test that needs a partition appends the zone lines itself.
const std::string kCfg = "flash_size 262144\nbuf_size 4096\npart_num 0\nblock_size 4096\n";

// The newline that ends the text adds no empty last entry: "a\nb\n" gives two lines. Callers that
// sort up to end() - 1 need a text of at least one line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// The parameter sets the kind of both archives, so a pair of mixed kinds cannot be made here;
// RouteChoice covers that case.
class Route : public InWorkFolder, public ::testing::WithParamInterface<ArchiveKind> {
protected:
    std::string out;  // what the last run wrote to the console
    std::string src_name() const { return "src" + ext_of(GetParam()); }
    std::string dst_name() const { return "dst" + ext_of(GetParam()); }
    ErrCode run(const Tree& src, const Tree& dst) {
        write_archive(src_name(), GetParam(), members_of(src));
        write_archive(dst_name(), GetParam(), members_of(dst));
        return run_files(src_name(), dst_name());
    }
    // Kept apart from run so that a test can damage an archive after it was written and then route
    // it.
    ErrCode run_files(const std::string& s, const std::string& d) {
        console::Capture capture;
        std::optional<MakeDiffRes> res = archive_route(s, d);
        // Set after the route returns: when archive_route throws, out still holds the text of the
        // run before.
        out = capture.text();
        EXPECT_TRUE(res.has_value());
        // An empty result means that the route did not take the pair. The expectation above has
        // already failed the test then, and this return keeps the lines below from reading an
        // absent value.
        if (!res) return ErrCode::UNKNOWN_ERR;
        // The result of this route is a file in the folder, so the record must come back without
        // str_io, on failure as well as on success.
        EXPECT_FALSE(res->str_io.has_value());
        return res->diff_code;
    }
    bool has(const std::string& text) const { return out.find(text) != std::string::npos; }
};

TEST_P(Route, PatchAddDelIntoAPackage) {
    Bytes fw = make_firmware(30000, 3);
    Bytes fw2 = edit_firmware(fw, 4);
    // The app is edited between the trees and gives a patch, and old.conf is missing from the
    // target and gives a del. The deeper ota_cfg changes from "a b" to "a c", yet the lists
    // expected below do not name it.
    Tree src = {{"ota_cfg", kCfg},
                {"vexafs/bin/app", text_of(fw)},
                {"vexafs/etc/old.conf", "old"},
                {"vexafs/var/empty_then_full", ""},
                {"vexafs/var/same", "same"},
                {"vexafs/deep/ota_cfg", "a b\n"}};
    // The zone lines stand in the target's ota_cfg alone, and they are what turns vexafs/... into
    // /rootfs/... in file_map. The backslash name shows three treatments: ota_file_map keeps it,
    // file_map turns it into "/", and the package stores the file under its last part, win.ini.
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
    // The order of the add and patch lines is left open, so they are sorted. The last line stays
    // where it is, which makes the comparison also prove that the del comes after the others.
    std::sort(ops.begin(), ops.end() - 1);
    EXPECT_EQ(ops, (std::vector<std::string>{"add    vexafs/new/sub\\win.ini", "patch  vexafs/bin/app",
                                             "del    vexafs/etc/old.conf"}));
    auto map = lines_of(read_file_text("update_incr/file_map"));
    std::sort(map.begin(), map.end() - 1);
    EXPECT_EQ(map, (std::vector<std::string>{"add    /rootfs/new/sub/win.ini", "patch  /rootfs/bin/app",
                                             "del    /rootfs/etc/old.conf"}));
    EXPECT_PATCH_REBUILDS(fw, fw2, read_file_bytes("update_incr/app_patch"));
    EXPECT_EQ(read_file_text("update_incr/win.ini"), "[x]");
    // The stamped copies belong in a work folder of their own, so neither unpacked tree may have
    // gained one.
    EXPECT_FALSE(fs::exists("src_path/vexafs/bin/app_patch_head"));
    EXPECT_FALSE(fs::exists("dst_path/vexafs/bin/app_patch_head"));
    EXPECT_FALSE(fs::exists("update_incr/files_info_dst_path"));

    // Standard tar and xz read the package.
    auto tar = testing::run_program("/usr/bin/tar", {"-tJf", "update_incr.tar.xz"});
    ASSERT_EQ(tar.exit_status, 0) << tar.err;
    auto names = lines_of(tar.out);
    std::sort(names.begin(), names.end());
    // The list is exact, so stale_patch from the earlier pair would show up here. Both changed
    // files lie flat in the folder, without the directories they had in the tree.
    EXPECT_EQ(names, (std::vector<std::string>{"update_incr/", "update_incr/app_patch", "update_incr/file_map",
                                               "update_incr/ota_file_map", "update_incr/win.ini"}));
    EXPECT_TRUE(has("update_incr/app_patch\n"));
    EXPECT_TRUE(has(">>>>>>patch_file[1]: patch_file_path:update_incr/app_patch."));
    EXPECT_TRUE(has(std::string(62, '.') + "\n"));
    // One add, one patch and one del make the 3; the single patch of the next test gives 1.
    EXPECT_TRUE(has("key_=  len(k_list)=3\n"));
    // This size ratio is printed for a package that was made; other tests take its absence as a
    // sign that the route stopped earlier.
    EXPECT_NE(out.find("% of dst)"), std::string::npos);
}

// The operation list as the console shows it, line by line and in its place:
// after the trailer tool's settings, before the first operation's lines.
TEST_P(Route, OperationListOnTheConsole) {
    Bytes fw = make_firmware(20000, 7);
    ASSERT_EQ(run({{"ota_cfg", kCfg}, {"app", text_of(fw)}}, {{"ota_cfg", kCfg}, {"app", text_of(light_edit(fw, 8))}}),
              ErrCode::OK);
    // Replaces the date, time and milliseconds of each log record with "T", so that the records
    // can be compared as fixed text together with the plain lines around them.
    const std::string seen = std::regex_replace(out, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3})"), "T");
    EXPECT_TRUE(has(".>>>>>>patch>>>>>>line_dst:app.\n" + std::string(62, '.') +
                    "\npatch  app\nkey_=  len(k_list)=1\nkey_= patch, value_location=app\n"
                    "warning: patch.\n  \nwarning: value_location=app, value_location=app.\n"))
        << out;
    // The log records fall between the lines where they were logged.
    EXPECT_NE(seen.find("  \nwarning: patch.\nT,  INFO,  not carried by the package: nothing\nwarning: patch.\n"
                        "warning: head_file. app_patch_head.\nT,  INFO,  src_extend_len:0, dst_extend_len:0\n"),
              std::string::npos)
        << out;
}

// OK does not promise a package: equal trees succeed without one, while a target without usable
// settings also makes none but is a failure. Callers need the file check as well as the code.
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

// The failures come in two forms: a malformed setting is raised as an exception, and the others
// come back as an error code with a line on the console.
TEST_P(Route, FailuresMakeNoPackage) {
    Bytes fw = make_firmware(20000, 5);
    Bytes fw2 = light_edit(fw, 6);
    // A malformed setting stops the route with its error.
    EXPECT_RAISES(run({{"a", "1"}}, {{"a", "2"}, {"ota_cfg", "flash_size\n"}}), ErrKind::malformed_line);

    // Two files that would share one name in the flat package.
    EXPECT_EQ(run({{"ota_cfg", kCfg}, {"x/app", text_of(fw)}},
                  {{"ota_cfg", kCfg}, {"x/app", text_of(fw2)}, {"y/app_patch", "clash"}}),
              ErrCode::UNSUPPORT_ERR);
    // The changed x/app needs the package name app_patch for its patch, and the added y/app_patch
    // would be stored under that same last part.
    EXPECT_TRUE(has("x/app and y/app_patch both give app_patch")) << out;
    // The added file would take the name of the package's own file_map.
    EXPECT_EQ(run({{"ota_cfg", kCfg}}, {{"ota_cfg", kCfg}, {"a/file_map", "1"}}), ErrCode::UNSUPPORT_ERR);
    // A patch file name must fit the package's file system too.
    const std::string long_name(250, 'p');
    // The name alone has 250 bytes and unpacks without trouble, but "_patch" adds 6, and 256 is
    // one more than a file name may have.
    EXPECT_EQ(run({{"ota_cfg", kCfg}, {long_name, text_of(fw)}}, {{"ota_cfg", kCfg}, {long_name, text_of(fw2)}}),
              ErrCode::UNSUPPORT_ERR);
    EXPECT_TRUE(has("package name too long: " + long_name + "_patch of " + long_name + " has 256 bytes")) << out;
    EXPECT_FALSE(fs::exists(PACKAGE_NAME));

    // A flash budget too small for the image: the image route's own code.
    std::string tiny = "flash_size 100\nbuf_size 4096\npart_num 0\nblock_size 4096\n";
    ErrCode c = run({{"ota_cfg", tiny}, {"app", text_of(fw)}}, {{"ota_cfg", tiny}, {"app", text_of(fw2)}});
    // The number of the code is left to the image route; what counts is that it is not OK and that
    // the console line gives the same number.
    EXPECT_NE(c, ErrCode::OK);
    EXPECT_TRUE(has("make patch err...res:" + std::to_string(errcode_num(c)))) << out;
    // The patch file must exist with no bytes in it: file_size throws on a missing file, so a
    // route that stopped before creating it would fail here too.
    EXPECT_EQ(fs::file_size("update_incr/app_patch"), 0u);
    EXPECT_FALSE(fs::exists("update_incr/file_map"));
    EXPECT_FALSE(fs::exists(PACKAGE_NAME));

    // A trailer tool in the working folder comes first; one that writes nothing fails the route.
    write_file("format_up_bin", "#!/bin/sh\nexit 0\n");
    // Without the execute bit the script could not be started, and the test would not reach the
    // case of a tool that runs but writes nothing.
    fs::permissions("format_up_bin", fs::perms::owner_all);
    EXPECT_EQ(run({{"ota_cfg", kCfg}, {"app", text_of(fw)}}, {{"ota_cfg", kCfg}, {"app", text_of(fw2)}}),
              ErrCode::UNSUPPORT_ERR);
    // The arguments are the input file, the output path and then the four settings in the order of
    // kCfg: 262144, 4096, 0, 4096. The work folder ends in six characters that differ from run to
    // run, hence the pattern.
    EXPECT_TRUE(std::regex_search(out, std::regex((dir.path() / "format_up_bin").string() +
                                                  R"( src_path/app \.diffzop-work\.\w{6}/src_path/0_patch_head 262144 4096 0 4096\n)")))
        << out;
    // The script exits with 0, so the exit status does not decide success; the missing output file
    // does.
    EXPECT_TRUE(has("the trailer tool left no output")) << out;
}

// Files that the route leaves behind in the trees or beside them.
std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(".")) {
        std::string n = e.path().filename().string();
        // rfind with position 0 tests for a prefix, which finds a work folder whatever its random
        // ending.
        if (n == SRC_PATH || n == DST_PATH || n.rfind(".diffzop-work", 0) == 0) out.push_back(n);
    }
    // A directory iterator has no set order, so the names are sorted to compare them with a fixed
    // list.
    std::sort(out.begin(), out.end());
    return out;
}

// Flips one bit of the byte that lies skip bytes into the first place where inside occurs, leaving
// the length as it was. A text that is not found throws, since an undamaged archive would
// otherwise pass for a damaged one. The sum of the position and skip must stay within bytes.
std::string flip_byte_of(std::string bytes, const std::string& inside, std::size_t skip = 0) {
    auto at = bytes.find(inside);
    if (at == std::string::npos) throw std::runtime_error("no " + inside + " in the archive");
    bytes[at + skip] = static_cast<char>(bytes[at + skip] ^ 0x20);
    return bytes;
}

TEST_P(Route, DamagedArchivesFailAndLeaveNothing) {
    const ArchiveKind kind = GetParam();
    Bytes fw = make_firmware(30000, 11);
    Bytes fw2 = light_edit(fw, 12);
    const Tree src = {{"ota_cfg", kCfg},
                      {"vexafs/bin/app", text_of(fw)},
                      {"vexafs/lib/libbig.so", noise(60000, 1)},
                      {"vexafs/lib/libz.so", noise(30000, 3)}};
    // The app and libbig.so differ from the source while libz.so stays equal, so the undamaged
    // pair makes a package.
    Tree dst = src;
    dst["vexafs/bin/app"] = text_of(fw2);
    dst["vexafs/lib/libbig.so"] = noise(60000, 2);
    const std::string whole_dst = "whole" + ext_of(kind);
    write_archive(whole_dst, kind, members_of(dst));
    const std::string whole = read_file_text(whole_dst);

    struct Case {
        const char* what;
        bool on_source;
        std::function<std::string()> bytes;  // the damaged archive
        std::string names;                   // what the error line must say
    };
    // Writes the archive without compression, so that member names and contents stand in it as
    // plain bytes that flip_byte_of can find.
    auto plain = [&](const Tree& t) {
        write_archive("plain", kind, members_of(t), true);
        return read_file_text("plain");
    };
    std::vector<Case> cases = {
        {"cut in half", false, [&] { return whole.substr(0, whole.size() / 2); }, ""},
        {"cut in half, source", true, [&] { return whole.substr(0, whole.size() / 2); }, "source archive"},
        {"one bit flipped", false,
         [&] {
             std::string b = whole;
             b[b.size() / 2] = static_cast<char>(b[b.size() / 2] ^ 0x08);
             return b;
         },
         ""},
    };
    if (kind == ArchiveKind::zip) {
        // The search text is the first 64 bytes of the contents of libbig.so, and byte 30 of them
        // is changed. The zip's records stay whole and agree, so only the checksum over the
        // contents can tell.
        cases.push_back({"member with a wrong CRC-32", false,
                         [&] { return flip_byte_of(plain(dst), noise(60000, 2).substr(0, 64), 30); },
                         "archive member vexafs/lib/libbig.so cannot be read whole: ZIP bad CRC"});
        // The end record closes a zip, so the cut removes it along with part of the directory,
        // while the members' data at the front remains.
        cases.push_back({"no central directory", false, [&] { return whole.substr(0, whole.size() - 200); },
                         "the zip's central directory cannot be read"});
    } else {
        cases.push_back({"tar header checksum", false,
                         [&] {
                             // Offset 11 is the "l" of libz.so, which becomes "L" in the tar
                             // header, so the header's checksum no longer fits. The tar is
                             // compressed after the change, which keeps the xz stream valid and
                             // leaves the damage to the tar reader. The error names libbig.so, the
                             // last member read before it.
                             write_xz("x", flip_byte_of(plain(dst), "vexafs/lib/libz.so", 11));
                             return read_file_text("x");
                         },
                         "the archive is damaged after member vexafs/lib/libbig.so"});
        // The first 12 bytes are the complete xz stream header: 6 of magic, 2 of flags and 4 of
        // CRC-32. What follows is noise where the first block should begin.
        cases.push_back({"no xz stream after the magic", false,
                         [&] { return whole.substr(0, 12) + noise(5000, 4); }, "the xz-compressed tar cannot be read"});
        // The tar inside is complete, so this is noticed only by a reader that goes on to the end
        // of the file after the last member.
        cases.push_back({"bytes after the xz stream", false, [&] { return whole + "junk after the stream"; },
                         "the archive is damaged after its last member: xz: the compressed data is corrupt"});
        cases.push_back({"last block check", false,
                         [&] {
                             // The stream's index and footer (last 12 + at least 12 bytes) follow
                             // the block check; this flips a byte of the check itself.
                             std::string b = whole;
                             // An xz index opens with a zero byte and then the number of blocks,
                             // here 1, so the search for 00 01 runs backwards from the 12-byte
                             // footer. The byte before it is the last of the block check. The
                             // length given to the string is needed because a literal would end at
                             // its zero byte.
                             std::size_t index_at = b.rfind(std::string("\0", 1) + '\x01', b.size() - 12);
                             b[index_at - 1] = static_cast<char>(b[index_at - 1] ^ 0x01);
                             return b;
                         },
                         ""});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A package of an earlier run in this folder.
        ASSERT_EQ(run(src, dst), ErrCode::OK) << out;
        ASSERT_TRUE(fs::exists(PACKAGE_NAME));
        const std::string bad = c.on_source ? src_name() : dst_name();
        // The good run above has rewritten both archives, so the damage of the case before is gone
        // and just this one counts.
        write_file(bad, c.bytes());
        EXPECT_EQ(run_files(src_name(), dst_name()), ErrCode::INVAL_PARAM_ERR) << out;
        EXPECT_TRUE(has(std::string("cannot unpack the ") + (c.on_source ? "source" : "target") + " archive " + bad +
                        ": "))
            << out;
        EXPECT_TRUE(has(c.names)) << out;
        EXPECT_FALSE(fs::exists(PACKAGE_NAME));
        // The good run left its src_path and dst_path behind, so the failed run must also clear
        // trees that it did not unpack itself.
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
        EXPECT_FALSE(has("% of dst)"));
    }
}

TEST_P(Route, NamesTheListsCannotCarryAreRefused) {
    const Tree base = {{"ota_cfg", kCfg}, {"vexafs/etc/a", "1"}};
    struct Case {
        std::string name;
        std::string shown;  // as the error line names it
    };
    const std::string long_part(256, 'n');
    // The lists hold one operation per line with spaces between its fields. The first name would
    // add a del line of its own, and a space or control character would blur where a path ends.
    // The ".." names climb through parent folders, and the last has a part of 256 bytes. The error
    // line shows control characters escaped, so that it stays one line.
    const std::vector<Case> cases = {
        {"vexafs/bin/lampd\ndel    vexafs/etc/hostname", "vexafs/bin/lampd\\ndel    vexafs/etc/hostname"},
        {"vexafs/etc/two words", "vexafs/etc/two words"},
        {"vexafs/etc/cr\r", "vexafs/etc/cr\\r"},
        {"vexafs/etc/tab\tx", "vexafs/etc/tab\\tx"},
        {"vexafs/etc/bell\x07", "vexafs/etc/bell\\x07"},
        {"vexafs/etc/del\x7f", "vexafs/etc/del\\x7F"},
        {"vexafs/../../etc/shadow", "vexafs/../../etc/shadow"},
        {"../x", "../x"},
        {"vexafs/" + long_part + "/f", "vexafs/" + long_part + "/f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        Tree dst = base;
        dst[c.name] = "x";
        EXPECT_EQ(run(base, dst), ErrCode::UNSUPPORT_ERR) << out;
        EXPECT_TRUE(has("cannot unpack the target archive " + dst_name() + ": archive member " + c.shown +
                        " is refused: "))
            << out;
        EXPECT_FALSE(fs::exists(PACKAGE_NAME));
        EXPECT_FALSE(has("No need to upgrade"));
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }
    // A part of 255 bytes and a leading "/" are fine.
    Tree dst = base;
    dst["/vexafs/" + std::string(255, 'n')] = "x";
    ASSERT_EQ(run(base, dst), ErrCode::OK) << out;
    // The leading "/" is not doubled, and without a zone the path keeps its vexafs folder.
    EXPECT_NE(read_file_text("update_incr/file_map").find("add    /vexafs/" + std::string(255, 'n') + "\n"),
              std::string::npos);
}

TEST_P(Route, LimitsFailTheRouteAndLeaveNoTrees) {
    // The file of 40000 bytes passes the limit of 30000, and the four members pass the limit of 3.
    // Both sides are equal, so without a limit the run would end in OK.
    const Tree src = {{"ota_cfg", kCfg}, {"a", noise(40000, 5)}, {"b", "b"}, {"c", "c"}};
    for (const char* setting : {"DIFFZOP_ARCHIVE_MAX_BYTES=30000", "DIFFZOP_ARCHIVE_MAX_MEMBERS=3"}) {
        SCOPED_TRACE(setting);
        std::string kv = setting;
        auto eq = kv.find('=');
        ::setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
        // The variable is set around this one call and removed before the checks, so that the next
        // setting is tested alone.
        ErrCode c = run(src, src);
        ::unsetenv(kv.substr(0, eq).c_str());
        EXPECT_EQ(c, ErrCode::INVAL_PARAM_ERR) << out;
        // The source is unpacked first, so it is the archive that meets the limit.
        EXPECT_TRUE(has("cannot unpack the source archive")) << out;
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }
}

TEST_P(Route, StampedCopiesStayOutOfTheTrees) {
    Bytes fw = make_firmware(30000, 21), fw2 = light_edit(fw, 22);
    Bytes real = make_firmware(20000, 23), real2 = light_edit(real, 24);
    // Real files named like the stamped copies of the patched file.
    const Tree src = {{"ota_cfg", kCfg}, {"vexafs/bin/app", text_of(fw)}, {"vexafs/bin/app_patch_head", text_of(real)}};
    // The added file named new_patch_head is what a stamped copy of new would be called; it must
    // reach the package as an ordinary file.
    const Tree dst = {{"ota_cfg", kCfg},
                      {"vexafs/bin/app", text_of(fw2)},
                      {"vexafs/bin/app_patch_head", text_of(real2)},
                      {"vexafs/bin/new_patch_head", "added"},
                      {"vexafs/bin/new", "n"}};
    ASSERT_EQ(run(src, dst), ErrCode::OK) << out;
    EXPECT_PATCH_REBUILDS(fw, fw2, read_file_bytes("update_incr/app_patch"));
    // A patch is named after the full file name, so app_patch_head gives app_patch_head_patch and
    // does not meet the app_patch of app.
    EXPECT_PATCH_REBUILDS(real, real2, read_file_bytes("update_incr/app_patch_head_patch"));
    EXPECT_EQ(read_file_text("update_incr/new_patch_head"), "added");
    // A stamped copy of app written beside it would have replaced this file, so its bytes must
    // still be the original ones.
    EXPECT_EQ(read_file_bytes("src_path/vexafs/bin/app_patch_head"), real);
    EXPECT_EQ(read_file_bytes("dst_path/vexafs/bin/app_patch_head"), real2);
    EXPECT_FALSE(fs::exists("dst_path/vexafs/bin/new_patch_head_patch_head"));
    // A successful route keeps both unpacked trees but removes its work folder.
    EXPECT_EQ(leftovers(), (std::vector<std::string>{DST_PATH, SRC_PATH}));
}

// The last argument gives the readable endings zip and xz to the test names in place of index
// numbers.
INSTANTIATE_TEST_SUITE_P(Kinds, Route, ::testing::Values(ArchiveKind::zip, ArchiveKind::xz),
                         [](const auto& i) { return std::string(i.param == ArchiveKind::zip ? "zip" : "xz"); });

// A zip comment can have up to 65535 bytes, which puts the start of the 22-byte end record as far
// as 65557 bytes from the end of the file. The target tests that limit and the source a length
// below it.
TEST_F(InWorkFolder, ZipsWithLongCommentsArePackaged) {
    Bytes fw = make_firmware(30000, 31), fw2 = light_edit(fw, 32);
    write_archive("s.zip", ArchiveKind::zip, members_of({{"ota_cfg", kCfg}, {"bin/app", text_of(fw)}}));
    write_archive("d.zip", ArchiveKind::zip, members_of({{"ota_cfg", kCfg}, {"bin/app", text_of(fw2)}}));
    write_file("s.zip", with_zip_comment(read_file_text("s.zip"), 40000));
    write_file("d.zip", with_zip_comment(read_file_text("d.zip"), 65535));
    Stdout capture;
    // A pair that the route does not take counts as UNKNOWN_ERR here, so it fails the comparison.
    EXPECT_EQ(archive_route("s.zip", "d.zip").value_or(MakeDiffRes{ErrCode::UNKNOWN_ERR, {}}).diff_code, ErrCode::OK)
        << capture.text();
    EXPECT_PATCH_REBUILDS(fw, fw2, read_file_bytes("update_incr/app_patch"));
}

// Separates two answers: an empty result when an input is no archive, which leaves the pair to
// another route, and an error code when both are archives but the pair is refused.
TEST_F(InWorkFolder, RouteChoice) {
    write_archive("a.zip", ArchiveKind::zip, {{"ota_cfg", kCfg}});
    write_archive("b.tar.xz", ArchiveKind::xz, {{"ota_cfg", kCfg}});
    write_file("image.bin", Bytes(200, 0x11));
    Stdout capture;
    auto code_of = [](const std::string& s, const std::string& d) {
        std::optional<MakeDiffRes> res = archive_route(s, d);
        EXPECT_TRUE(res.has_value()) << s << " " << d;
        return res ? res->diff_code : ErrCode::UNKNOWN_ERR;
    };
    EXPECT_FALSE(archive_route("image.bin", "b.tar.xz").has_value());
    EXPECT_FALSE(make_fota_auto("a.zip", "image.bin"));
    EXPECT_EQ(code_of("a.zip", "b.tar.xz"), ErrCode::UNSUPPORT_ERR);
    // The mixed pair is refused before anything is unpacked.
    EXPECT_FALSE(fs::exists("src_path"));
    // An input inside a work folder would be lost when the route empties it.
    fs::create_directories("src_path");
    fs::copy_file("a.zip", "src_path/a.zip");
    EXPECT_EQ(code_of("src_path/a.zip", "a.zip"), ErrCode::UNSUPPORT_ERR);
    EXPECT_TRUE(fs::exists("src_path/a.zip"));
    // Nor is the package of an earlier run an input the route may replace.
    fs::copy_file("b.tar.xz", PACKAGE_NAME);
    EXPECT_EQ(code_of("b.tar.xz", PACKAGE_NAME), ErrCode::UNSUPPORT_ERR);
    // A failed run elsewhere removes an old package, but here that file is an input and has to
    // survive the refusal.
    EXPECT_TRUE(fs::exists(PACKAGE_NAME));
    EXPECT_NE(capture.text().find("is the package update_incr.tar.xz, which the route replaces"), std::string::npos);
}

}  // namespace
}  // namespace diffzop
