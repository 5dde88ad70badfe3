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

// plain: zip members stored uncompressed, or a tar without xz, so that a
// test can damage chosen bytes (see write_xz for compressing such a tar).
inline void write_archive(const fs::path& path, ArchiveKind kind, const std::vector<Member>& members,
                          bool plain = false) {
    archive* a = archive_write_new();
    if (kind == ArchiveKind::zip) {
        archive_write_set_format_zip(a);
        if (plain) archive_write_set_options(a, "zip:compression=store");
    } else {
        archive_write_set_format_pax_restricted(a);
        if (!plain) archive_write_add_filter_xz(a);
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

// The bytes as one xz stream.
inline void write_xz(const fs::path& path, const std::string& data) {
    archive* a = archive_write_new();
    archive_write_set_format_raw(a);
    archive_write_add_filter_xz(a);
    if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) throw std::runtime_error("cannot write xz");
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, "raw");
    archive_entry_set_filetype(e, AE_IFREG);
    archive_write_header(a, e);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
    archive_write_close(a);
    archive_write_free(a);
}

// n bytes that do not compress, the same for the same seed.
inline std::string noise(std::size_t n, std::uint32_t seed) {
    std::string out(n, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x >> 24);
    }
    return out;
}

// Other bytes of the same length and the same CRC-32 (the text needs at
// least 5 bytes): the generator polynomial added in the middle.
inline std::string crc_twin(std::string text) {
    static const unsigned char poly[5] = {0x41, 0x06, 0x71, 0xDB, 0x01};
    if (text.size() < 5) throw std::invalid_argument("crc_twin needs 5 bytes");
    const std::size_t at = (text.size() - 5) / 2;
    for (std::size_t i = 0; i < 5; ++i) text[at + i] = static_cast<char>(text[at + i] ^ poly[i]);
    return text;
}

// A zip written by write_archive (end record last) given an archive comment
// of n bytes.
inline std::string with_zip_comment(std::string zip, std::size_t n) {
    if (zip.size() < 22 || zip.compare(zip.size() - 22, 4, "PK\x05\x06", 4) != 0)
        throw std::runtime_error("no end record at the end of the zip");
    zip[zip.size() - 2] = static_cast<char>(n & 0xFF);
    zip[zip.size() - 1] = static_cast<char>(n >> 8);
    for (std::size_t i = 0; i < n; ++i) zip += static_cast<char>('a' + i % 26);
    return zip;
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
        set_program_folder(fs::path(DIFFZOP_BIN).parent_path().string());
    }
    void TearDown() override {
        fs::current_path(old_cwd);
        set_program_folder("");
    }
};

}  // namespace diffzop::testing
