// Archives built by the tests with libarchive, and a working folder of its
// own for each route test.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/unpack.hpp"
#include "base/process.hpp"
#include "driver/globalvar.hpp"
#include "tests/support/e2e.hpp"

namespace diffzop::testing {

struct Member {
    std::string name;
    std::string data;
    char type = 'f';   // 'f' file, 'd' folder, 'l' symbolic link, 'h' hard link, 'c' character device
    std::string link;  // target of 'l' and 'h'
    unsigned perm = 0644;
    Member(std::string n, std::string d, char t = 'f', std::string l = {}, unsigned p = 0644)
        : name(std::move(n)), data(std::move(d)), type(t), link(std::move(l)), perm(p) {}
};

inline void write_archive(const fs::path& path, ArchiveKind kind, const std::vector<Member>& members) {
    archive* a = archive_write_new();
    if (kind == ArchiveKind::zip) {
        archive_write_set_format_zip(a);
    } else {
        archive_write_set_format_pax_restricted(a);
        archive_write_add_filter_xz(a);
    }
    if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) throw std::runtime_error("cannot write archive");
    for (const auto& m : members) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, m.name.c_str());
        archive_entry_set_perm(e, m.perm);
        switch (m.type) {
            case 'd': archive_entry_set_filetype(e, AE_IFDIR); break;
            case 'l':
                archive_entry_set_filetype(e, AE_IFLNK);
                archive_entry_set_symlink(e, m.link.c_str());
                break;
            case 'h':
                archive_entry_set_filetype(e, AE_IFREG);
                archive_entry_set_hardlink(e, m.link.c_str());
                break;
            case 'c':
                archive_entry_set_filetype(e, AE_IFCHR);
                archive_entry_set_rdev(e, 0x0101);
                break;
            default:
                archive_entry_set_filetype(e, AE_IFREG);
                archive_entry_set_size(e, static_cast<la_int64_t>(m.data.size()));
        }
        if (archive_write_header(a, e) < ARCHIVE_WARN)
            throw std::runtime_error(std::string("cannot add ") + m.name + ": " + archive_error_string(a));
        if (m.type == 'f' && !m.data.empty()) archive_write_data(a, m.data.data(), m.data.size());
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
}

// A tree as relative path -> content, written as plain file members.
using Tree = std::map<std::string, std::string>;
inline std::vector<Member> members_of(const Tree& t) {
    std::vector<Member> out;
    for (const auto& [name, data] : t) out.emplace_back(name, data);
    return out;
}

inline std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

inline std::string ext_of(ArchiveKind k) { return k == ArchiveKind::zip ? ".zip" : ".tar.xz"; }

// Each test runs in a fresh working folder, with the built trailer tool found
// beside the built diffzop.
class InWorkFolder : public ::testing::Test {
protected:
    TempDir dir{"diffzop-archive"};
    fs::path old_cwd;
    void SetUp() override {
        old_cwd = fs::current_path();
        fs::current_path(dir.path());
        globalvar::_init();
        set_program_folder(fs::path(DIFFZOP_BIN).parent_path().string());
    }
    void TearDown() override {
        fs::current_path(old_cwd);
        set_program_folder("");
    }
};

}  // namespace diffzop::testing
