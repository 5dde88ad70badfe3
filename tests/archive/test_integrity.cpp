// Archives that read differently depending on how they are read, and trees
// that the package cannot carry: no package from any of them.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <functional>
#include <optional>

#include "archive/compare.hpp"
#include "archive/fota_auto.hpp"
#include "archive/unpack.hpp"
#include "base/log.hpp"
#include "tests/support/archive_fixture.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/fwgen.hpp"

namespace diffzop {
namespace {

using namespace diffzop::testing;

const std::string kCfg = "flash_size 262144\nbuf_size 4096\npart_num 0\nblock_size 4096\nzone 1\nrootfs vexafs\n";

Tree base_tree() {
    return {{"ota_cfg", kCfg},
            {"vexafs/bin/app", text_of(make_firmware(12000, 5))},
            {"vexafs/etc/a.conf", "a"},
            {"vexafs/etc/b.conf", "b"}};
}

class Integrity : public InWorkFolder {
protected:
    std::string out;
    ErrCode route(const std::string& s, const std::string& d) {
        Stdout capture;
        std::optional<MakeDiffRes> res = archive_route(s, d);
        out = capture.text();
        EXPECT_TRUE(res.has_value());
        return res ? res->diff_code : ErrCode::UNKNOWN_ERR;
    }
    // The pair as archives of kind k, the target's bytes passed through damage.
    ErrCode run(ArchiveKind k, const std::vector<Member>& s, const std::vector<Member>& d,
                const std::function<std::string(std::string)>& damage = {}) {
        const std::string sn = "src" + ext_of(k), dn = "dst" + ext_of(k);
        write_archive(sn, k, s);
        write_archive(dn, k, d);
        if (damage) write_file(dn, damage(read_file_text(dn)));
        return route(sn, dn);
    }
    bool has(const std::string& text) const { return out.find(text) != std::string::npos; }
};

std::uint32_t le32_at(const std::string& b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
    return v;
}
std::size_t end_record(const std::string& zip) { return zip.rfind(std::string("PK\x05\x06", 4)); }
std::size_t central_start(const std::string& zip) { return le32_at(zip, end_record(zip) + 16); }

std::string flip(std::string b, std::size_t at, std::uint8_t mask) {
    b.at(at) = static_cast<char>(b.at(at) ^ mask);
    return b;
}

// Each of these reads as a good zip to a reader that trusts one record
// alone; a reader of the central directory took the first two as a tree of
// one file (the package deleting the others) or a member of another name.
TEST_F(Integrity, ZipRecordsThatDisagreeAreRefused) {
    const std::vector<Member> tree = members_of(base_tree());
    const struct {
        const char* what;
        std::function<std::string(std::string)> damage;
        const char* problem;
    } cases[] = {
        {"first central entry's comment length +256",
         [](std::string z) { return flip(z, central_start(z) + 33, 0x01); },
         "the zip's records disagree: central entry 1 runs past the end of the directory"},
        {"a local header's name", [](std::string z) { return flip(z, z.find("vexafs/bin/app"), 0x01); },
         "the local header of member vexafs/bin/app names wexafs/bin/app"},
        {"end record counts one entry more",
         [](std::string z) {
             const std::size_t e = end_record(z);
             return flip(flip(z, e + 8, 0x01), e + 10, 0x01);
         },
         "the zip's records disagree: central entry 5 of 5 is not where the one before ends"},
        {"a local header's method", [](std::string z) { return flip(z, z.find("PK\x03\x04", 1) + 8, 0x08); },
         "has another method"},
        {"a local header's CRC-32", [](std::string z) { return flip(z, z.find("PK\x03\x04", 1) + 14, 0x01); },
         "gives other sizes or another CRC-32"},
        {"a data descriptor's size", [](std::string z) { return flip(z, z.find("PK\x07\x08") + 8, 0x01); },
         "the data descriptor of member "},
        {"bytes after the end record", [](std::string z) { return z + "tail"; },
         "the zip has no end record whose comment reaches to the end of the file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(run(ArchiveKind::zip, tree, tree, c.damage), ErrCode::INVAL_PARAM_ERR) << out;
        EXPECT_TRUE(has("cannot unpack the target archive dst.zip: ")) << out;
        EXPECT_TRUE(has(c.problem)) << out;
        EXPECT_FALSE(fs::exists(PACKAGE_NAME));
    }
}

// A tar cut between members, inside an xz stream that ends whole (what a
// tar that died under its xz child leaves), lacks the files after the cut.
TEST_F(Integrity, TarWithoutItsEndBlocksIsCutShort) {
    Tree t = base_tree();
    write_archive("plain.tar", ArchiveKind::xz, members_of(t), true);
    const std::string tar = read_file_text("plain.tar");
    // Every member starts on a 512-byte block with its (pax) header.
    const std::size_t second = tar.find("vexafs/etc/a.conf") / 512 * 512;
    std::size_t end = tar.size();
    while (end >= 512 && tar.find_first_not_of('\0', end - 512) >= end) end -= 512;
    const struct {
        const char* what;
        std::string tar;
        bool whole;
    } cases[] = {
        {"cut before a member", tar.substr(0, second), false},
        {"cut after the last member", tar.substr(0, end), false},
        {"one zero block", tar.substr(0, end + 512), false},
        {"both zero blocks, no padding", tar.substr(0, end + 1024), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_archive("src.tar.xz", ArchiveKind::xz, members_of(t));
        write_xz("dst.tar.xz", c.tar);
        const ErrCode code = route("src.tar.xz", "dst.tar.xz");
        if (c.whole) {
            EXPECT_EQ(code, ErrCode::OK) << out;
            EXPECT_TRUE(has("No need to upgrade")) << out;
            continue;
        }
        EXPECT_EQ(code, ErrCode::INVAL_PARAM_ERR) << out;
        EXPECT_TRUE(has("the tar has no end-of-archive blocks")) << out;
        EXPECT_FALSE(fs::exists(PACKAGE_NAME));
    }
}

// The file map turns "\" into "/" and the zone's folder into its partition:
// two paths that meet there would overwrite or delete the other's file.
TEST_F(Integrity, PathsThatMeetInTheFileMapAreRefused) {
    const struct {
        const char* what;
        Tree src_extra, dst_extra;
        std::string problem;
    } cases[] = {
        {"backslash twin in the target", {}, {{"vexafs\\etc\\a.conf", "other"}},
         "of the target tree both become /rootfs/etc/a.conf in the file map, which can name one file only"},
        {"backslash name in the source only", {{"vexafs\\etc\\passwd", "root"}}, {{"vexafs/etc/passwd", "root"}},
         "vexafs\\etc\\passwd of the source tree and vexafs/etc/passwd of the target tree both become "
         "/rootfs/etc/passwd"},
        {"zone folder and partition name", {}, {{"rootfs/etc/a.conf", "x"}},
         "both become /rootfs/etc/a.conf in the file map"},
        {"file becomes a folder", {{"vexafs/etc/conf", "file"}}, {{"vexafs/etc/conf/main.cfg", "in a folder"}},
         "/rootfs/etc/conf is a file (vexafs/etc/conf of the source tree) and a folder (vexafs/etc/conf of the target "
         "tree); the package cannot turn a file into a folder or back"},
        {"folder becomes a file", {{"vexafs/etc/conf/main.cfg", "in a folder"}}, {{"vexafs/etc/conf", "file"}},
         "/rootfs/etc/conf is a file (vexafs/etc/conf of the target tree) and a folder (vexafs/etc/conf of the source "
         "tree)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Tree s = base_tree(), d = base_tree();
        s.insert(c.src_extra.begin(), c.src_extra.end());
        d.insert(c.dst_extra.begin(), c.dst_extra.end());
        EXPECT_EQ(run(ArchiveKind::xz, members_of(s), members_of(d)), ErrCode::UNSUPPORT_ERR) << out;
        EXPECT_TRUE(has(c.problem)) << out;
        EXPECT_TRUE(has("; no package is made")) << out;
        EXPECT_FALSE(fs::exists(PACKAGE_NAME));
    }
    // An empty folder that becomes a file is refused too.
    std::vector<Member> s = members_of(base_tree()), d = members_of(base_tree());
    s.emplace_back("vexafs/var/", "", 'd');
    d.emplace_back("vexafs/var", "now a file");
    EXPECT_EQ(run(ArchiveKind::zip, s, d), ErrCode::UNSUPPORT_ERR) << out;
    EXPECT_TRUE(has("/rootfs/var is a file (vexafs/var of the target tree) and a folder (vexafs/var of the source "
                    "tree)"))
        << out;

    // The zip reader itself turns "\\" into "/": two such names are one file.
    std::vector<Member> zd = members_of(base_tree());
    zd.emplace_back("vexafs\\etc\\a.conf", "other");
    EXPECT_EQ(run(ArchiveKind::zip, members_of(base_tree()), zd), ErrCode::UNSUPPORT_ERR) << out;
    EXPECT_TRUE(has("archive members vexafs/etc/a.conf and vexafs\\etc\\a.conf both unpack to vexafs/etc/a.conf, which "
                    "can hold one file only"))
        << out;

    // A file and a folder of one name in one archive: the tree would hold whichever came last.
    const struct {
        std::vector<Member> extra;
        const char* problem;
    } clashes[] = {
        {{{"vexafs/etc/a.conf/", "", 'd'}}, "archive member vexafs/etc/a.conf/ is a folder where the file member "
                                            "vexafs/etc/a.conf is"},
        {{{"vexafs/etc/a.conf/x", "below"}}, "archive member vexafs/etc/a.conf/x lies below the file member "
                                             "vexafs/etc/a.conf"},
        {{{"vexafs/var/log/x", "x"}, {"vexafs/var", "a file"}}, "archive member vexafs/var is a file where a folder "
                                                                "of that name is"},
    };
    for (const auto& c : clashes) {
        SCOPED_TRACE(c.problem);
        std::vector<Member> t = members_of(base_tree());
        t.insert(t.end(), c.extra.begin(), c.extra.end());
        EXPECT_EQ(run(ArchiveKind::xz, members_of(base_tree()), t), ErrCode::UNSUPPORT_ERR) << out;
        EXPECT_TRUE(has(c.problem)) << out;
    }

    // Backslash names on both sides are one file, mapped as before.
    Tree bs = base_tree(), bd = base_tree();
    bs["vexafs\\etc\\c.conf"] = "c";
    bd["vexafs\\etc\\c.conf"] = "c";
    bd["vexafs\\etc\\new.conf"] = "n";
    ASSERT_EQ(run(ArchiveKind::zip, members_of(bs), members_of(bd)), ErrCode::OK) << out;
    EXPECT_EQ(read_file_text("update_incr/file_map"), "add    /rootfs/etc/new.conf\n");
}

// Files far larger than a read are compared piece by piece, to the byte.
TEST_F(InWorkFolder, LargeFilesAreComparedInPieces) {
    const std::string big = noise(200000, 9);
    write_file("a", big);
    write_file("same", big);
    write_file("late", flip(big, 150001, 0x10));
    write_file("last", flip(big, big.size() - 1, 0x01));
    write_file("short", big.substr(0, 140000));
    EXPECT_EQ(first_difference("a", "same"), std::nullopt);
    EXPECT_EQ(first_difference("a", "late"), 150001u);
    EXPECT_EQ(first_difference("a", "last"), big.size() - 1);
    EXPECT_EQ(first_difference("a", "short"), 140000u);
    EXPECT_EQ(first_difference("short", "a"), 140000u);
    EXPECT_FALSE(files_differ("a", "same"));
    EXPECT_TRUE(files_differ("a", "last"));
}

// A package that cannot be written leaves no temporary file beside it.
TEST_F(InWorkFolder, FailedPackageWriteLeavesNoTemporary) {
    auto temporaries = [] {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator("."))
            if (e.path().filename().string().rfind(std::string(PACKAGE_NAME) + ".", 0) == 0)
                out.push_back(e.path().filename().string());
        return out;
    };
    fs::create_directories("update_incr");
    write_file("update_incr/ota_file_map", "add    big\n");
    write_file("update_incr/big", noise(300000, 4));
    {
        // The rename fails: a folder has the package's name.
        fs::create_directories(std::string(PACKAGE_NAME) + "/inside");
        Stdout quiet;
        EXPECT_THROW(pack_update_incr(), std::exception);
        EXPECT_TRUE(fs::is_directory(std::string(PACKAGE_NAME) + "/inside"));
        EXPECT_EQ(temporaries(), std::vector<std::string>{});
        fs::remove_all(PACKAGE_NAME);
    }
    {
        // The write fails half way: a file size limit below the package's size.
        auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit old{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
        rlimit low = old;
        low.rlim_cur = 100000;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
        Stdout quiet;
        EXPECT_THROW(pack_update_incr(), std::exception);
        ::setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, old_handler);
        EXPECT_FALSE(fs::exists(PACKAGE_NAME));
        EXPECT_EQ(temporaries(), std::vector<std::string>{});
    }
    Stdout quiet;
    pack_update_incr();
    EXPECT_TRUE(fs::is_regular_file(PACKAGE_NAME));
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

}  // namespace
}  // namespace diffzop
