#include "base/file_io.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <set>
#include <filesystem>
#include <system_error>

#include "base/errors.hpp"
#include "base/interrupt.hpp"
#include "tests/support/e2e.hpp"
#include "tests/support/error_kind.hpp"

using namespace diffzop;
namespace fs = std::filesystem;
using diffzop::testing::TempDir;

namespace {

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Masks off the file type and keeps the permission bits with setuid, setgid and sticky. If stat
// fails, the expectation is recorded and the zeroed struct yields mode 0.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// Nothing but the named entries: no temporary left beside them.
void expect_entries(const fs::path& dir, std::set<std::string> names) {
    // Directory order is unspecified, so the names are compared as a set. Both a missing entry and
    // an extra one fail the check.
    std::set<std::string> found;
    for (const auto& e : fs::directory_iterator(dir)) found.insert(e.path().filename().string());
    EXPECT_EQ(found, names);
}

// Restores the umask a test changed.
struct Umask {
    mode_t old;
    // umask() sets the new mask and returns the previous one in a single call. The mask belongs to
    // the whole process, so the destructor must put it back even when an assertion leaves the test
    // early.
    explicit Umask(mode_t m) : old(::umask(m)) {}
    ~Umask() { ::umask(old); }
};

}  // namespace

TEST(FileIo, WriteThenReadGivesTheBytesAndModesFollowTheFile) {
    TempDir tmp{"diffzop-fileio"};
    // A fixed mask makes the expected modes independent of the caller's environment: 0666 less 022
    // is 0644.
    Umask mask(022);
    const std::string fresh = (tmp / "fresh.bin").string();
    Bytes big(300000);
    // The multiplier 7 is odd, so 256 consecutive bytes are all different before the pattern
    // repeats. A block lost or shifted by anything but a multiple of 256 bytes then shows in the
    // comparison.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
    file_io::write_file(fresh, big);
    EXPECT_EQ(file_io::read_file(fresh), big);
    EXPECT_EQ(mode_of(fresh), 0644u);  // 0666 less the umask, as any new file
    // A capped read stops one byte past its limit, also on a device without end.
    EXPECT_EQ(file_io::read_file(fresh, 70000), Bytes(big.begin(), big.begin() + 70001));
    // With the limit equal to the size there is no further byte to return. A caller can therefore
    // tell a file that just fits from one that is too long by comparing the result's size with the
    // limit.
    EXPECT_EQ(file_io::read_file(fresh, big.size()), big);
    EXPECT_EQ(file_io::read_file("/dev/zero", 70000), Bytes(70001, 0));

    const std::string own = (tmp / "own.bin").string();
    // The mask 022 removes nothing from 0640, so the requested mode arrives unchanged. The empty
    // content must still create the file.
    file_io::write_file(own, {}, 0640);
    EXPECT_TRUE(file_io::read_file(own).empty());
    EXPECT_EQ(mode_of(own), 0640u);

    // A replaced file keeps its mode, and a shorter content leaves no tail.
    fs::permissions(fresh, fs::perms::owner_read | fs::perms::owner_write);
    // Mode 0600 differs from the 0644 a new file would get under this umask, so the later check
    // proves that the mode was carried over.
    file_io::write_file(fresh, bytes_of("short"));
    EXPECT_EQ(file_io::read_file(fresh), bytes_of("short"));
    EXPECT_EQ(mode_of(fresh), 0600u);
    expect_entries(tmp.path(), {"fresh.bin", "own.bin"});
}

TEST(FileIo, AFailedWriteLeavesTheOldFileAndNoTemporary) {
    TempDir tmp{"diffzop-fileio"};
    const std::string path = (tmp / "PATCH").string();
    file_io::write_file(path, bytes_of("old patch"));

    // A file size limit makes the write fail half way (EFBIG instead of SIGXFSZ).
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit small = old_limit;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    try {
        file_io::write_file(path, Bytes(10000, 0xAB));
        ADD_FAILURE() << "a write past the size limit succeeded";
    } catch (const Error& e) {
        EXPECT_EQ(e.code().value(), EFBIG);
        EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(file_io::read_file(path), bytes_of("old patch"));
    expect_entries(tmp.path(), {"PATCH"});

    // An interrupt stops the write before the old file is touched.
    request_interrupt(SIGTERM);
    EXPECT_THROW(file_io::write_file(path, bytes_of("new")), Interrupted);
    EXPECT_THROW(file_io::read_file(path), Interrupted);
    request_interrupt(0);
    EXPECT_EQ(file_io::read_file(path), bytes_of("old patch"));
    expect_entries(tmp.path(), {"PATCH"});
}

TEST(FileIo, ErrorsNameThePath) {
    TempDir tmp{"diffzop-fileio"};
    const std::string missing = (tmp / "missing.bin").string();
    const std::string no_folder = (tmp / "no-folder" / "out.bin").string();
    const std::string folder = tmp.mkdir("a folder").string();
    struct Case {
        std::function<void()> call;
        std::string path;
        int code;
    } cases[] = {
        {[&] { file_io::read_file(missing); }, missing, ENOENT},
        {[&] { file_io::write_file(no_folder, bytes_of("x")); }, no_folder, ENOENT},
        {[&] { file_io::write_file(folder, bytes_of("x")); }, folder, EISDIR},
        {[&] { file_io::read_file(folder); }, folder, EISDIR},
    };
    for (const auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << "no error for " << c.path;
        } catch (const Error& e) {
            EXPECT_EQ(e.code().value(), c.code) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.path), std::string::npos) << e.what();
        }
    }
    EXPECT_TRUE(fs::is_directory(folder));
    expect_entries(tmp.path(), {"a folder"});
}

TEST(FileIo, ALinkIsWrittenThroughAndStaysALink) {
    TempDir tmp{"diffzop-fileio"};
    const fs::path target = tmp / "real.bin";
    const fs::path link = tmp / "link.bin";
    file_io::write_file(target.string(), bytes_of("before"));
    fs::create_symlink(target, link);
    // A link is reported as not replaceable: putting a new file at its name would destroy the link
    // and leave the target with the old bytes.
    EXPECT_FALSE(file_io::replaceable(link.string()));
    file_io::write_file(link.string(), bytes_of("after"));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(file_io::read_file(target.string()), bytes_of("after"));

    // A second name of one file sees the new bytes too.
    const fs::path hard = tmp / "hard.bin";
    fs::create_hard_link(target, hard);
    // Both names stand for one inode. Renaming a new file over the first name would leave the
    // second with the old content, so this write has to go into the existing file.
    file_io::write_file(target.string(), bytes_of("both"));
    EXPECT_EQ(file_io::read_file(hard.string()), bytes_of("both"));

    // A device is written as it is, never replaced by a file.
    file_io::write_file("/dev/null", bytes_of("gone"));
    struct stat st {};
    ASSERT_EQ(::stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST(FileIo, ReplaceFileNeverWritesThroughALinkOrASecondName) {
    TempDir tmp{"diffzop-fileio"};
    const fs::path victim = tmp / "victim.bin";
    const fs::path link = tmp / "download.bin";
    file_io::write_file(victim.string(), bytes_of("someone's file"));
    fs::create_symlink(victim, link);
    file_io::replace_file(link.string(), bytes_of("firmware"));
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(file_io::read_file(link.string()), bytes_of("firmware"));
    EXPECT_EQ(file_io::read_file(victim.string()), bytes_of("someone's file"));

    const fs::path hard = tmp / "hard.bin";
    fs::create_hard_link(victim, hard);
    file_io::replace_file(hard.string(), bytes_of("firmware"));
    EXPECT_EQ(file_io::read_file(victim.string()), bytes_of("someone's file"));
    expect_entries(tmp.path(), {"victim.bin", "download.bin", "hard.bin"});

    // A folder at the name is no file to replace.
    fs::create_directory(tmp / "dir");
    EXPECT_RAISES(file_io::replace_file((tmp / "dir").string(), bytes_of("x")), ErrKind::os);
    expect_entries(tmp.path(), {"victim.bin", "download.bin", "hard.bin", "dir"});
}

TEST(FileIo, FdClosesOnceAndMovesOwnership) {
    file_io::Fd a = file_io::open_fd("/dev/null", O_RDONLY);
    const int raw = a.get();
    ASSERT_GE(raw, 0);
    // Without the close-on-exec flag the descriptor would stay open in programs started later.
    EXPECT_NE(::fcntl(raw, F_GETFD) & FD_CLOEXEC, 0);
    // The move hands over the same descriptor number and leaves the source empty, so its
    // destructor cannot close the number a second time.
    file_io::Fd b = std::move(a);
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), raw);
    b.reset();
    // fcntl fails on a closed descriptor. Nothing may be opened between the reset and this check,
    // since the kernel would hand out the freed number again.
    EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
}

// Opens that could block or follow a link: a FIFO without a writer reads as
// empty at once; lock and log files are opened only as regular files of their
// own name.
TEST(FileIo, OpensNeverBlockOnAFifoNorFollowALink) {
    TempDir dir;
    const std::string fifo = (dir / "fifo").string(), file = (dir / "file").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    diffzop::testing::write_file(dir / "file", std::string_view("kept"));
    // The link points into a folder that does not exist. The check after the loop proves that
    // opening it created nothing there.
    fs::create_symlink(dir / "elsewhere" / "made", dir / "dangling");
    fs::create_symlink(dir / "file", dir / "to-file");
    EXPECT_TRUE(file_io::read_file(fifo).empty());

    struct Case {
        const char* name;
        std::string path;
        std::string said;  // empty: opens
    };
    const Case cases[] = {
        {"new file", (dir / "new.lock").string(), ""},
        {"existing file", file, ""},
        {"dangling link", (dir / "dangling").string(), "is a symbolic link, which is never followed"},
        {"link to a file", (dir / "to-file").string(), "is a symbolic link, which is never followed"},
        {"FIFO", fifo, "it is a FIFO, not a regular file"},
        {"folder", dir.path().string(), "Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            file_io::Fd fd = file_io::open_lock_file(c.path);
            // Reaching this line means the open succeeded, which is right just for the cases with
            // an empty text.
            EXPECT_EQ(c.said, "");
            // The returned descriptor must be in blocking mode, whatever flags the open itself
            // needed.
            EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
        } catch (const std::exception& e) {
            EXPECT_NE(c.said, "") << e.what();
            EXPECT_NE(std::string(e.what()).find("cannot open the lock file " + c.path), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.said), std::string::npos) << e.what();
        }
    }
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
    EXPECT_EQ(diffzop::testing::read_file_text(dir / "file"), "kept");
}
