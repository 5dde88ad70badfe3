#include <gtest/gtest.h>
#include <lzma.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "base/errors.hpp"
#include "container/xz.hpp"
#include "tests/support/e2e.hpp"
#include "tests/support/fwgen.hpp"

using namespace diffzop;
namespace dt = diffzop::testing;
using diffzop::testing::make_firmware;
using diffzop::testing::random_bytes;

namespace {

constexpr std::size_t MiB = std::size_t{1} << 20;

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) append(out, p);
    return out;
}

Bytes compress(ByteView raw, unsigned threads) {
    Bytes out;
    xz_compress_append(out, raw, threads);
    return out;
}

// The thread count of settings with DIFFZOP_THREADS = value (nullptr: unset).
ThreadCount threads_setting(const char* value) {
    Settings settings;
    if (value) settings.set("DIFFZOP_THREADS", value);
    return ThreadCount(settings);
}

// The number of blocks and index records the stream's index holds.
lzma_vli index_records(ByteView xz) {
    lzma_stream_flags flags;
    EXPECT_EQ(lzma_stream_footer_decode(&flags, xz.data() + xz.size() - LZMA_STREAM_HEADER_SIZE), LZMA_OK);
    lzma_index* idx = nullptr;
    std::uint64_t memlimit = 1u << 20;
    std::size_t pos = xz.size() - LZMA_STREAM_HEADER_SIZE - static_cast<std::size_t>(flags.backward_size);
    EXPECT_EQ(lzma_index_buffer_decode(&idx, &memlimit, nullptr, xz.data(), &pos, xz.size()), LZMA_OK);
    const lzma_vli n = idx ? lzma_index_block_count(idx) : 0;
    lzma_index_end(idx, nullptr);
    return n;
}

// xz itself and Python's lzma module read the stream back to raw.
void expect_outside_decoders_read(const Bytes& xz, const Bytes& raw) {
    dt::TempDir dir("diffzop-xz");
    const auto file = dir / "body.xz";
    dt::write_file(file, xz);
    dt::RunOptions opt;
    opt.timeout = std::chrono::milliseconds(120000);
    auto t = dt::run_program("/usr/bin/xz", {"-t", file.string()}, opt);
    EXPECT_EQ(t.exit_status, 0) << t.err;
    auto d = dt::run_program("/usr/bin/xz", {"-dc", file.string()}, opt);
    EXPECT_EQ(d.exit_status, 0) << d.err;
    EXPECT_TRUE(Bytes(d.out.begin(), d.out.end()) == raw)
        << "xz -dc gave " << d.out.size() << " bytes";
    auto p = dt::run_program(
        "/usr/bin/python3",
        {"-c", "import lzma, sys; sys.stdout.buffer.write(lzma.decompress(open(sys.argv[1], 'rb').read()))",
         file.string()},
        opt);
    EXPECT_EQ(p.exit_status, 0) << p.err;
    EXPECT_TRUE(Bytes(p.out.begin(), p.out.end()) == raw)
        << "lzma.decompress gave " << p.out.size() << " bytes";
    // One block, as the boot loader's decoder expects.
    auto l = dt::run_program("/usr/bin/xz", {"--robot", "-lvv", file.string()}, opt);
    EXPECT_EQ(l.exit_status, 0) << l.err;
    EXPECT_EQ(dt::count_lines_with(l.out, "block\t"), 1) << l.out;
}

}  // namespace

TEST(Xz, StreamCarriesTheFixedFilterSettings) {
    const Bytes raw(20000, 0x5A);
    const Bytes xz = xz_compress(raw);
    // Stream header: magic, flags 00 01 (CRC-32 check).
    const Bytes magic = {0xFD, '7', 'z', 'X', 'Z', 0x00, 0x00, 0x01};
    ASSERT_GT(xz.size(), 32u);
    EXPECT_TRUE(std::equal(magic.begin(), magic.end(), xz.begin()));
    // Block header: size byte, flags (one filter, no sizes), LZMA2 id 0x21,
    // one property byte 0x00 = a dictionary of 4096 bytes.
    EXPECT_EQ(xz[12], 0x02);
    EXPECT_EQ(xz[13], 0x00);
    EXPECT_EQ(xz[14], 0x21);
    EXPECT_EQ(xz[15], 0x01);
    EXPECT_EQ(xz[16], 0x00);
    // First LZMA2 chunk resets state and sets properties: lc 3, lp 0, pb 2.
    EXPECT_EQ(xz[24] & 0xE0, 0xE0);
    EXPECT_EQ(xz[29], (2 * 5 + 0) * 9 + 3);
    EXPECT_EQ(xz_decompress(xz, raw.size()), raw);
    EXPECT_EQ(xz_uncompressed_size(xz), raw.size());
}

TEST(Xz, DecompressRefusesDamageAndOversize) {
    const Bytes raw = random_bytes(5000, 3);
    Bytes xz = xz_compress(raw);
    EXPECT_EQ(xz_decompress(xz, raw.size()), raw);  // exactly at the limit
    EXPECT_THROW(xz_decompress(xz, raw.size() - 1), FormatError);
    Bytes longer = xz;
    longer.push_back(0);
    EXPECT_THROW(xz_decompress(longer, raw.size()), FormatError);
    EXPECT_THROW(xz_decompress(ByteView(xz).first(xz.size() - 1), raw.size()), FormatError);
    xz[xz.size() / 2] ^= 0x40;
    EXPECT_THROW(xz_decompress(xz, raw.size()), FormatError);
    EXPECT_THROW(xz_decompress(Bytes{}, 10), FormatError);
    EXPECT_THROW(xz_uncompressed_size(Bytes(30, 0)), FormatError);
}

// One segment framed by hand is the stream encoder's stream, byte for byte:
// stream header, block header, padding, check, index and footer all agree.
TEST(Xz, HandFramedSingleSegmentIsTheStreamEncodersStream) {
    const Bytes cases[] = {
        Bytes{},
        Bytes{0x42},
        Bytes(20000, 0x5A),
        random_bytes(5001, 3),  // incompressible: stored chunks, odd length
        concat({make_firmware(70000, 5), random_bytes(3000, 6), Bytes(9000, 0xFF)}),
    };
    for (const auto& raw : cases) {
        SCOPED_TRACE(raw.size());
        EXPECT_EQ(xz_compress_segmented(raw, 1, 1), compress(raw, 1));
    }
}

// Bodies below two segments, and long ones that pack too small to carry a
// reset, are the stream encoder's one stream.
TEST(Xz, ShortBodiesAreTheStreamEncodersStream) {
    const Bytes cases[] = {make_firmware(100000, 11), random_bytes(2 * MiB - 1, 12),
                           concat({make_firmware(60000, 13), Bytes(5 * MiB, 0)})};
    for (const auto& raw : cases) {
        SCOPED_TRACE(raw.size());
        EXPECT_EQ(xz_segment_count(raw), 1u);
        EXPECT_EQ(compress(raw, 8), xz_compress_segmented(raw, 1, 1));
    }
}

// Many joins in a small body: segments that start or end inside stored
// (incompressible) chunks, runs of one byte, and segments of a few bytes.
TEST(Xz, ManySegmentsJoinIntoOneBlockThatDecodes) {
    const Bytes raw = concat({random_bytes(70000, 1), Bytes(50000, 0), make_firmware(90000, 2), random_bytes(30000, 4),
                              Bytes(3, 0xFF)});
    for (std::size_t segments : {std::size_t{2}, std::size_t{7}, std::size_t{64}, std::size_t{1000}}) {
        SCOPED_TRACE(segments);
        const Bytes xz = xz_compress_segmented(raw, segments, 4);
        EXPECT_EQ(xz_decompress(xz, raw.size()), raw);
        EXPECT_EQ(xz_uncompressed_size(xz), raw.size());
        EXPECT_EQ(index_records(xz), 1u);
        EXPECT_EQ(xz_compress_segmented(raw, segments, 1), xz) << "the stream depends on the thread count";
    }
    expect_outside_decoders_read(xz_compress_segmented(raw, 64, 8), raw);
}

// A body of a few MiB is cut into segments: one block every decoder reads,
// barely larger than the one stream, the same bytes on every thread count.
TEST(Xz, ThreadedBodyOfSomeMiBDecodesEverywhere) {
    // The random middle puts a cut inside stored chunks.
    const Bytes raw = concat({make_firmware(MiB + MiB / 2, 21), random_bytes(MiB, 22), make_firmware(MiB, 23)});
    const Bytes serial = xz_compress_segmented(raw, 1, 1);
    const Bytes threaded = compress(raw, 4);
    EXPECT_GT(xz_segment_count(raw), 1u);
    EXPECT_NE(threaded, serial);
    for (unsigned threads : {1u, 2u, 3u, 16u}) EXPECT_EQ(compress(raw, threads), threaded) << threads;
    EXPECT_LE(threaded.size(), serial.size() + serial.size() / 1000);
    EXPECT_EQ(xz_decompress(threaded, raw.size()), raw);
    EXPECT_EQ(xz_uncompressed_size(threaded), raw.size());
    EXPECT_EQ(index_records(threaded), 1u);
    EXPECT_THROW(xz_decompress(threaded, raw.size() - 1), FormatError);
    expect_outside_decoders_read(threaded, raw);

    // Damage anywhere in the joined chunks or the check is found.
    for (std::size_t at : {std::size_t{40}, threaded.size() / 3, threaded.size() / 2, threaded.size() - 30}) {
        Bytes bad = threaded;
        bad[at] ^= 0x10;
        EXPECT_THROW(xz_decompress(bad, raw.size()), FormatError) << at;
    }
}

// The setting spreads the work and changes no byte; a bad one is refused.
TEST(Xz, ThreadsSettingChangesNoByte) {
    const Bytes raw = random_bytes(2 * MiB + 5, 31);
    ASSERT_GT(xz_segment_count(raw), 1u);
    const Bytes cut = compress(raw, 2);
    for (const char* setting : {"1", "3", static_cast<const char*>(nullptr)}) {
        EXPECT_EQ(xz_compress(raw, threads_setting(setting)), cut) << (setting ? setting : "unset");
    }
    EXPECT_EQ(xz_decompress(cut, raw.size()), raw);
    EXPECT_THROW(xz_compress(raw, threads_setting("many")), GeometryError);
}
