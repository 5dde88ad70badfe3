#include <bzlib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "base/errors.hpp"
#include "engine/core.hpp"
#include "engine/streams.hpp"
#include "tests/support/e2e.hpp"
#include "tests/support/error_kind.hpp"
#include "tests/support/fwgen.hpp"

namespace diffzop::engine {
namespace {

namespace fs = std::filesystem;
using core::Triple;

Bytes int64_bytes(std::int64_t v) {
    const auto c = core::encode_int64(v);
    return Bytes(c.begin(), c.end());
}

// Compresses at block size 9. An empty input still yields a complete, non-empty bzip2 stream,
// which the tests rely on for blocks with no content.
Bytes bz(ByteView in) {
    // The bzip2 manual's worst case is the input plus 1% plus 600 bytes. The call then overwrites
    // cap with the length actually used, hence the resize below.
    unsigned int cap = static_cast<unsigned int>(in.size() + in.size() / 100 + 600);
    Bytes out(cap);
    // An empty view may hold a null pointer, which bzip2 rejects as a parameter error even for
    // length 0, so it gets the address of this byte.
    char none = 0;
    EXPECT_EQ(BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &cap,
                                       in.empty() ? &none : const_cast<char*>(reinterpret_cast<const char*>(in.data())),
                                       static_cast<unsigned int>(in.size()), 9, 0, 0),
              BZ_OK);
    out.resize(cap);
    return out;
}

// A BSDIFF40 stream from raw parts, for streams no writer would make.
Bytes stream(std::int64_t len_dst, ByteView raw_ctrl, ByteView diff, ByteView extra) {
    const Bytes c = bz(raw_ctrl), d = bz(diff), e = bz(extra);
    Bytes s = to_bytes("BSDIFF40");
    // The three fields land at offsets 8, 16 and 24: compressed control length, compressed diff
    // length, target length. The extra block has no length field and simply runs to the end of the
    // stream.
    append(s, int64_bytes(static_cast<std::int64_t>(c.size())));
    append(s, int64_bytes(static_cast<std::int64_t>(d.size())));
    append(s, int64_bytes(len_dst));
    append(s, c);
    append(s, d);
    append(s, e);
    return s;
}

// Each triple takes 24 bytes, x then y then z, with no count or padding.
Bytes coded(const std::vector<Triple>& ts) {
    Bytes out;
    for (const Triple& t : ts) {
        append(out, int64_bytes(t.x));
        append(out, int64_bytes(t.y));
        append(out, int64_bytes(t.z));
    }
    return out;
}

TEST(PatchStream, WriteReadRoundTripAndHeaderOnly) {
    // The x values add up to the 8 diff bytes and the y values to the 6 extra bytes, which
    // together make the target length of 14.
    const std::vector<Triple> ctrl = {{3, 2, -1}, {0, 4, 7}, {5, 0, 0}};
    const Bytes d = {1, 2, 3, 0, 0, 0, 0, 9}, e = to_bytes("abcdef");
    Bytes fo = to_bytes("prefix");  // the writer appends to its output
    write_patch(fo, 14, ctrl, d, e);
    ASSERT_EQ(Bytes(fo.begin(), fo.begin() + 6), to_bytes("prefix"));
    // Drops the 6 prefix bytes so that the offsets below count from the magic.
    const ByteView s = ByteView(fo).subspan(6);
    EXPECT_EQ(Bytes(s.begin(), s.begin() + 8), to_bytes("BSDIFF40"));
    EXPECT_EQ(s[32], 'B');  // each block is a bzip2 stream
    EXPECT_EQ(s[35], '9');  // made at block size 9

    const PatchStream p = read_patch(s);
    EXPECT_EQ(p.len_dst, 14);
    EXPECT_EQ(p.ctrl, ctrl);
    EXPECT_EQ(p.diff, d);
    EXPECT_EQ(p.extra, e);

    // header_only decodes the control block but never touches the other two.
    Bytes cut(s.begin(), s.end());
    const PatchStreamHeader full = read_patch_header(cut);
    const std::size_t blocks = 32 + static_cast<std::size_t>(full.ctrl_len);
    // Zeroing in place keeps the total size, so the header's lengths still fit the stream and just
    // the contents of the diff and extra blocks are ruined.
    std::fill(cut.begin() + static_cast<std::ptrdiff_t>(blocks), cut.end(), 0);
    const PatchStreamHeader h = read_patch_header(cut);
    EXPECT_EQ(h.ctrl_len, offtin(s.subspan(8, 8)));
    EXPECT_EQ(h.diff_len, offtin(s.subspan(16, 8)));
    EXPECT_EQ(h.len_dst, 14);
    EXPECT_EQ(h.ctrl, ctrl);
    EXPECT_THROW(read_patch(cut), FormatError);
}

TEST(PatchStream, MagicComparesSevenBytes) {
    const Bytes src = to_bytes("hello, world");
    Bytes s = diff(src, to_bytes("hello, there world"));
    for (std::uint8_t eighth : {std::uint8_t{'0'}, std::uint8_t{'1'}, std::uint8_t{0}, std::uint8_t{0xFF}}) {
        s[7] = eighth;
        EXPECT_EQ(patch(src, s), to_bytes("hello, there world"));
    }
    // Indexes 0 and 6 are the first and last of the seven compared bytes.
    for (std::size_t i : {0u, 6u}) {
        Bytes bad = s;
        bad[i] ^= 0x20;
        EXPECT_THROW(patch(src, bad), FormatError);
    }
    EXPECT_THROW(patch(src, to_bytes("BSDIF")), FormatError);
}

TEST(PatchStream, DiffPatchRoundTrip) {
    auto [o, n] = diffzop::testing::make_pair(32 * 1024, 4);
    const std::vector<std::pair<Bytes, Bytes>> pairs = {{{}, {}}, {{}, to_bytes("new")}, {to_bytes("old"), {}}, {o, n}};
    for (const auto& [a, b] : pairs) {
        const Bytes s = diff(a, b);
        EXPECT_EQ(offtin(ByteView(s).subspan(24, 8)), static_cast<std::int64_t>(b.size()));
        EXPECT_EQ(patch(a, s), b);
    }
}

TEST(PlainBody, LayoutAndSizeLines) {
    // Two triples encode to 48 bytes. Their x values cover the 3 diff bytes and y the single extra
    // byte, giving a target of 4.
    const std::vector<Triple> ctrl = {{2, 1, 0}, {1, 0, -3}};
    const Bytes d = {0, 1, 2}, e = {0xEE};
    Bytes fo;
    ::testing::internal::CaptureStdout();
    write_patch_no_compress_double(fo, 4, ctrl, d, e);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "bcontrol size: 48\nbdiff size: 3\nbextra size: 1\n");
    Bytes want = to_bytes("DIFFZOP0");
    append(want, int64_bytes(48));
    append(want, int64_bytes(3));
    append(want, int64_bytes(4));
    append(want, coded(ctrl));
    append(want, d);
    append(want, e);
    EXPECT_EQ(fo, want);

    Bytes fo2;
    ::testing::internal::CaptureStdout();
    // This writer takes the control block already encoded, yet must give the same body as the one
    // taking triples.
    write_patch_no_compress(fo2, 4, coded(ctrl), d, e);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(fo2, want);
}

TEST(OnlyDiffBody, EmptyTargetIsThirtyTwoBytes) {
    Bytes fo;
    ::testing::internal::CaptureStdout();
    write_patch_no_compress_only_diff(fo, 0, {}, {}, {});
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "bcontrol size: 0\nbdiff size: 0\nbextra size: 0\n"
              "write_patch_no_compress_only_diff, ctrl_num: 0\n"
              "write_patch_no_compress_only_diff, len(ctrl_extra): 0\n"
              "write_patch_no_compress_only_diff, len(bdiff): 0\n");
    Bytes want = to_bytes("DIFFZOP0");
    // The 24 bytes after the magic are the three length fields, all zero here.
    want.resize(32, 0);
    EXPECT_EQ(fo, want);
}

TEST(OnlyDiffBody, EachTripleCarriesItsExtraRun) {
    // Two units' triples; the one with y = 0 adds only its 24 bytes.
    const std::vector<Triple> ctrl = {{1, 2, 0}, {2, 0, 5}, {0, 3, 0}};
    const Bytes d = {7, 8, 9}, e = to_bytes("ABCDE");
    Bytes fo;
    ::testing::internal::CaptureStdout();
    write_patch_no_compress_only_diff(fo, 8, coded(ctrl), d, e);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("write_patch_no_compress_only_diff, ctrl_num: 3\n"), std::string::npos);
    EXPECT_NE(out.find("write_patch_no_compress_only_diff, len(ctrl_extra): 77\n"), std::string::npos);
    Bytes want = to_bytes("DIFFZOP0");
    append(want, int64_bytes(72));
    append(want, int64_bytes(3));
    append(want, int64_bytes(8));
    append(want, coded({ctrl[0]}));
    append(want, to_bytes("AB"));
    append(want, coded({ctrl[1]}));
    append(want, coded({ctrl[2]}));
    append(want, to_bytes("CDE"));
    append(want, d);
    EXPECT_EQ(fo, want);

    // An extra block shorter than the triples claim is a caller's fault, not a short body.
    Bytes fo2;
    ::testing::internal::CaptureStdout();
    EXPECT_RAISES(write_patch_no_compress_only_diff(fo2, 8, coded(ctrl), d, to_bytes("ABCD")), ErrKind::bad_value);
    ::testing::internal::GetCapturedStdout();
}

TEST(Offtin, SignBitAndMagnitude) {
    EXPECT_EQ(offtin(Bytes{0, 0, 0, 0, 0, 0, 0, 0x80}), 0);
    EXPECT_EQ(offtin(Bytes{1, 0, 0, 0, 0, 0, 0, 0x80}), -1);
    EXPECT_EQ(offtin(Bytes{0x34, 0x12, 0, 0, 0, 0, 0, 0}), 0x1234);
    EXPECT_RAISES(offtin(Bytes(7, 0)), ErrKind::bad_value);
}

// Every kind of damage a stream from outside can carry ends in an error.
TEST(PatchStream, HostileStreamsRaise) {
    const Bytes src = to_bytes("0123456789abcdef");
    // Adding 1 to each of the first four source bytes turns "0123" into "1234". The cases below
    // each spoil one aspect of this stream or build a close relative of it.
    const Bytes good = stream(4, coded({{4, 0, 0}}), Bytes(4, 1), {});
    ASSERT_EQ(patch(src, good), to_bytes("1234"));
    const std::size_t ctrl_len = static_cast<std::size_t>(offtin(ByteView(good).subspan(8, 8)));

    // Returns a copy of the good stream with one 8-byte header field overwritten, leaving the
    // blocks and the total size as they were.
    auto with_field = [&](std::size_t off, std::int64_t v) {
        Bytes s = good;
        const Bytes c = int64_bytes(v);
        std::copy(c.begin(), c.end(), s.begin() + static_cast<std::ptrdiff_t>(off));
        return s;
    };
    Bytes damaged = good;
    damaged[32 + ctrl_len + 20] ^= 0x55;  // inside the diff block's compressed data

    struct Case {
        std::string name;
        Bytes s;
    };
    // The source has 16 bytes. Moving by 14 and then reading 4 would need bytes 14 to 17, and
    // moving by -1 starts before byte 0. {4, 1, 0} writes 5 bytes into a target of 4, while {3, 0,
    // 0} fills just 3 of 4. In {-4, 8, 0} the sum is still 4, so checking the total alone would
    // miss it. INT64_MAX would overflow if the header size were added to it before the range
    // check.
    const std::vector<Case> format_errors = {
        {"header cut", Bytes(good.begin(), good.begin() + 20)},
        {"negative control length", with_field(8, -1)},
        {"negative diff length", with_field(16, -5)},
        {"negative target length", with_field(24, -4)},
        {"control length past the end", with_field(8, 1 << 20)},
        {"diff length past the end", with_field(16, static_cast<std::int64_t>(good.size()))},
        {"huge lengths", with_field(8, INT64_MAX)},
        {"zero control length", with_field(8, 0)},
        {"damaged bzip2", damaged},
        {"truncated stream", Bytes(good.begin(), good.end() - 10)},
        {"no extra block", Bytes(good.begin(), good.end() - static_cast<std::ptrdiff_t>(bz({}).size()))},
        {"diff inflates past the target", stream(4, coded({{4, 0, 0}}), Bytes(1 << 20, 1), {})},
        {"extra inflates past the target", stream(4, coded({{4, 0, 0}}), Bytes(4, 1), Bytes(1 << 20, 2))},
        {"control inflates past the target", stream(1, Bytes(1 << 20, 0), Bytes{}, Bytes{1})},
        {"triple reads past the source", stream(4, coded({{0, 0, 14}, {4, 0, 0}}), Bytes(4, 1), {})},
        {"triple reads before the source", stream(4, coded({{0, 0, -1}, {4, 0, 0}}), Bytes(4, 1), {})},
        {"triple writes past the target", stream(4, coded({{4, 1, 0}}), Bytes(4, 1), Bytes{1})},
        {"negative x", stream(4, coded({{-4, 8, 0}}), Bytes(4, 1), Bytes(8, 1))},
        {"target longer than triples", stream(4, coded({{3, 0, 0}}), Bytes(4, 1), {})},
    };
    for (const Case& c : format_errors) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(patch(src, c.s), FormatError);
    }
    // A control block that is not a multiple of 24 is damaged outside bytes too.
    for (std::size_t extra_bytes : {1u, 8u, 16u, 23u}) {
        SCOPED_TRACE(extra_bytes);
        Bytes raw = coded({{4, 0, 0}});
        // The leftover covers a lone byte, one or two whole fields, and one byte short of a full
        // triple.
        raw.resize(raw.size() + extra_bytes, 0);
        EXPECT_THROW(patch(src, stream(4, raw, Bytes(4, 1), {})), FormatError);
    }
}

// Gives each test its own directory and restores the working directory afterwards, since it is
// shared by the whole process. TearDown runs before the members are destroyed, so the process has
// left the directory by the time tmp_ goes.
class TempDir : public ::testing::Test {
protected:
    void SetUp() override { old_cwd_ = fs::current_path(); }
    void TearDown() override { fs::current_path(old_cwd_); }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    static void write(const std::string& p, ByteView b) {
        // The temporary stream closes at the end of the statement, so the file is complete when
        // write returns.
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()),
                                                 static_cast<std::streamsize>(b.size()));
    }
    diffzop::testing::TempDir tmp_{"diffzop-streams"};
    // Must stay below tmp_: members are initialised in declaration order and dir_ reads its path.
    fs::path dir_ = tmp_.path(), old_cwd_;
};

TEST_F(TempDir, FileDiffAndPatchOfEmptyFiles) {
    write(path("a"), {});
    write(path("b"), {});
    file_diff(path("a"), path("b"), path("p"));
    file_patch(path("a"), path("out"), path("p"));
    EXPECT_TRUE(read_data(path("out")).empty());
    EXPECT_EQ(offtin(ByteView(read_data(path("p"))).subspan(24, 8)), 0);
}

TEST_F(TempDir, FilePatchToAnotherFileLeavesTheSource) {
    auto [o, n] = diffzop::testing::make_pair(16 * 1024, 2);
    write(path("old.bin"), o);
    write(path("new.bin"), n);
    write(path("out.bin"), Bytes(100000, 1));  // emptied first
    file_diff(path("old.bin"), path("new.bin"), path("p"));
    file_patch(path("old.bin"), path("out.bin"), path("p"));
    EXPECT_EQ(read_data(path("out.bin")), n);
    EXPECT_EQ(read_data(path("old.bin")), o);
}

TEST_F(TempDir, FilePatchInPlaceThroughTwoSpellingsTruncates) {
    const Bytes o = diffzop::testing::make_firmware(20000, 1);
    // The target has 8000 bytes against 20000, so a missing truncation would leave 12000 old bytes
    // behind.
    const Bytes n(o.begin() + 1000, o.begin() + 9000);  // shorter target
    fs::create_directories(dir_ / "sub");
    fs::current_path(dir_ / "sub");
    // Each pair differs as text but names one file, so comparing the strings would not reveal an
    // in-place patch.
    const std::vector<std::pair<std::string, std::string>> spellings = {
        {"fw.bin", "./fw.bin"}, {"../sub/fw.bin", "./../sub/./fw.bin"}};
    for (const auto& [a, b] : spellings) {
        SCOPED_TRACE(a + " / " + b);
        // The previous round left the shorter target here, so the source is written afresh.
        write(path("sub/fw.bin"), o);
        write(path("p"), diff(o, n));
        file_patch(a, b, "../p");
        EXPECT_EQ(read_data(path("sub/fw.bin")), n);
    }
    // Just fw.bin may remain in the directory, with no temporary file beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "sub"), fs::directory_iterator()), 1);
}

TEST_F(TempDir, BadPatchLeavesTheFileInPlace) {
    const Bytes o = to_bytes("original contents");
    write(path("fw.bin"), o);
    write(path("p"), to_bytes("BSDIFF40 but nothing sensible"));
    EXPECT_THROW(file_patch_inplace(path("fw.bin"), path("p")), FormatError);
    EXPECT_EQ(read_data(path("fw.bin")), o);
    EXPECT_RAISES(read_data(path("missing")), ErrKind::os);
    EXPECT_RAISES(file_patch_inplace(path("missing"), path("p")), ErrKind::os);
}

TEST(BkCalcCrcOperation, PassesThrough) {
    Bytes img(40, 3);
    Bytes buf = img;
    // The buffer is the 40-byte image followed by a repeat of its first two bytes, 42 in all.
    buf.insert(buf.end(), img.begin(), img.begin() + 2);
    EXPECT_EQ(bk_calc_crc(img, buf), core::bk_calc_crc(img, buf));
}

}  // namespace
}  // namespace diffzop::engine
