// The device's xz decoder against liblzma's encoder and the generator's own
// xz writer: every split of input and output gives the same bytes, and damage
// or any other stream form is refused without reading outside the buffers.
#include <gtest/gtest.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "container/xz.hpp"
#include "engine/diff_raw.hpp"
#include "device/dz_xz.h"
#include "tests/support/corpus.hpp"
#include "tests/support/fwgen.hpp"

using diffzop::Bytes;
using diffzop::testing::make_firmware;
using diffzop::testing::random_bytes;

namespace {

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = KiB * KiB;

struct Options {
    std::uint32_t dict = 4096;
    std::uint32_t lc = 3, lp = 0, pb = 2;
    lzma_check check = LZMA_CHECK_CRC32;
    bool delta_first = false;   // a second filter in front of LZMA2
    std::size_t flush_at = 0;   // a full flush there starts a second block
};

// liblzma's stream encoder with the one LZMA2 filter, or with the option given.
Bytes lzma_encode(const Bytes& raw, const Options& o = {}) {
    lzma_options_lzma opt;
    EXPECT_FALSE(lzma_lzma_preset(&opt, LZMA_PRESET_DEFAULT));
    opt.dict_size = o.dict;
    opt.lc = o.lc;
    opt.lp = o.lp;
    opt.pb = o.pb;
    lzma_options_delta delta{};
    delta.type = LZMA_DELTA_TYPE_BYTE;
    delta.dist = 1;
    lzma_filter filters[3] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (o.delta_first) {
        filters[1] = filters[0];
        filters[0] = {LZMA_FILTER_DELTA, &delta};
    }
    lzma_stream s = LZMA_STREAM_INIT;
    EXPECT_EQ(lzma_stream_encoder(&s, filters, o.check), LZMA_OK);
    Bytes out(lzma_stream_buffer_bound(raw.size()) + 4096);
    s.next_out = out.data();
    s.avail_out = out.size();
    const std::size_t first = o.flush_at ? std::min(o.flush_at, raw.size()) : raw.size();
    s.next_in = raw.data();
    s.avail_in = first;
    if (o.flush_at) {
        while (lzma_code(&s, LZMA_FULL_FLUSH) == LZMA_OK) {
        }
        s.avail_in = raw.size() - first;
    }
    lzma_ret r;
    while ((r = lzma_code(&s, LZMA_FINISH)) == LZMA_OK) {
    }
    EXPECT_EQ(r, LZMA_STREAM_END);
    out.resize(s.total_out);
    lzma_end(&s);
    return out;
}

// liblzma's single-call encoder, which records both sizes in the block header.
Bytes lzma_buffer_encode(const Bytes& raw) {
    lzma_options_lzma opt;
    EXPECT_FALSE(lzma_lzma_preset(&opt, LZMA_PRESET_DEFAULT));
    opt.dict_size = 4096;
    opt.lc = 3;
    opt.lp = 0;
    opt.pb = 2;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    Bytes out(lzma_stream_buffer_bound(raw.size()));
    std::size_t n = 0;
    EXPECT_EQ(lzma_stream_buffer_encode(filters, LZMA_CHECK_CRC32, nullptr, raw.data(), raw.size(),
                                        out.data(), &n, out.size()),
              LZMA_OK);
    out.resize(n);
    return out;
}

struct Result {
    int ret = 0;           // the last return
    Bytes out;
    std::size_t used = 0;  // input bytes consumed
};

// Decodes xz handing over at most in_step input bytes and out_step bytes of
// output room per call. The buffers are of exactly that size, so ASan sees
// any read or write outside them.
Result decode(const Bytes& xz, std::size_t in_step, std::size_t out_step, std::size_t max_out = 64 * MiB,
              bool skip_check = false) {
    auto s = std::make_unique<dz_xz>();
    dz_xz_init(s.get());
    if (skip_check) dz_xz_skip_check(s.get());
    Result r;
    std::size_t stalls = 0;
    std::vector<std::uint8_t> in, out(out_step);
    std::size_t ip = 0;  // within in, which holds xz from r.used - ip on
    while (r.out.size() <= max_out) {
        if (ip == in.size()) {
            const std::size_t n = std::min(in_step, xz.size() - r.used);
            in.assign(xz.begin() + static_cast<std::ptrdiff_t>(r.used),
                      xz.begin() + static_cast<std::ptrdiff_t>(r.used + n));
            in.shrink_to_fit();
            ip = 0;
        }
        const std::size_t ip0 = ip;
        std::size_t op = 0;
        r.ret = dz_xz_run(s.get(), in.data(), &ip, in.size(), out.data(), &op, out.size());
        EXPECT_LE(ip, in.size());
        EXPECT_LE(op, out.size());
        r.used += ip - ip0;
        r.out.insert(r.out.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(op));
        if (r.ret != DZ_XZ_OK && r.ret != DZ_XZ_BUF_ERROR) break;
        // No progress with all input handed over: the stream is cut short.
        if (ip == ip0 && op == 0 && ++stalls > 2) break;
        if (ip != ip0 || op) stalls = 0;
    }
    return r;
}

Bytes read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

Bytes run_of(std::size_t n, std::uint8_t v) { return Bytes(n, v); }

// Data that compresses, yet not so well that chunks hold whole megabytes.
Bytes mixed(std::size_t n, std::uint64_t seed) {
    Bytes b = make_firmware(n, seed);
    const Bytes noise = random_bytes(n / 3, seed + 1);
    std::copy(noise.begin(), noise.end(), b.begin() + static_cast<std::ptrdiff_t>(n / 3));
    return b;
}

void expect_roundtrip(const Bytes& raw, const Bytes& xz, const std::string& what) {
    struct Split {
        std::size_t in, out;
    };
    std::vector<Split> splits = {{xz.size() + 1, raw.size() + 1}, {4096, 4096}, {7, 7}, {7, 4096}, {4096, 1}};
    // Byte-at-a-time input on the shorter inputs only, to keep sanitizer builds in time.
    if (xz.size() <= 256 * KiB) splits.push_back({1, 64 * KiB});
    if (raw.size() <= 256 * KiB) splits.push_back({1, 1});
    for (const Split& sp : splits) {
        const Result r = decode(xz, sp.in, sp.out);
        ASSERT_EQ(r.ret, DZ_XZ_STREAM_END) << what << " in " << sp.in << " out " << sp.out;
        ASSERT_EQ(r.used, xz.size()) << what;
        ASSERT_TRUE(r.out == raw) << what << " in " << sp.in << " out " << sp.out;
    }
}

// The LZMA2 control bytes of a stream with no sizes in its block header.
std::vector<std::uint8_t> chunk_controls(const Bytes& xz) {
    std::vector<std::uint8_t> c;
    std::size_t at = 12 + (xz[12] + 1u) * 4u;
    while (at < xz.size() && xz[at] != 0) {
        const std::uint8_t b = xz[at];
        c.push_back(b);
        if (b < 0x80) {
            at += 3 + ((std::size_t{xz[at + 1]} << 8) | xz[at + 2]) + 1;
        } else {
            at += (b >= 0xC0 ? 6 : 5) + ((std::size_t{xz[at + 3]} << 8) | xz[at + 4]) + 1;
        }
    }
    return c;
}

TEST(DeviceXz, DecodesLiblzmaStreamsOfEveryShapeUnderAnySplit) {
    struct Case {
        std::string name;
        Bytes raw;
    };
    const std::vector<Case> cases = {
        {"empty", {}},
        {"one byte", {0x5A}},
        {"text", Bytes(reinterpret_cast<const std::uint8_t*>("abracadabra, abracadabra, abracadabra!"),
                       reinterpret_cast<const std::uint8_t*>("abracadabra, abracadabra, abracadabra!") + 38)},
        {"firmware 300 KiB", make_firmware(300 * KiB, 7)},
        {"random 200 KiB", random_bytes(200 * KiB, 3)},
        {"mixed 700 KiB", mixed(700 * KiB, 11)},
        {"0xFF 5 MiB", run_of(5 * MiB, 0xFF)},
        {"random then firmware", [] {
             // A stored chunk of odd length, then LZMA chunks whose matches
             // reach back into it.
             Bytes b = random_bytes(100 * KiB + 4097 + 3, 13);
             const Bytes f = make_firmware(60 * KiB, 5);
             b.insert(b.end(), f.begin(), f.end());
             b.insert(b.end(), b.begin() + 100 * KiB, b.begin() + 100 * KiB + 3000);
             return b;
         }()},
        {"zeros then firmware", [] {
             Bytes b = run_of(2 * MiB + 17, 0);
             const Bytes f = make_firmware(100 * KiB, 5);
             b.insert(b.end(), f.begin(), f.end());
             return b;
         }()},
    };
    for (const Case& c : cases) {
        expect_roundtrip(c.raw, lzma_encode(c.raw), c.name);
        expect_roundtrip(c.raw, lzma_buffer_encode(c.raw), c.name + " (sizes in block header)");
    }
}

TEST(DeviceXz, StreamsCoverStoredChunksAndChunkBoundaries) {
    // The cases above are only worth as much as the chunk kinds they reach.
    const auto random = chunk_controls(lzma_encode(random_bytes(200 * KiB, 3)));
    EXPECT_TRUE(std::count(random.begin(), random.end(), 0x01) + std::count(random.begin(), random.end(), 0x02) >= 2);
    const auto ff = chunk_controls(lzma_encode(run_of(5 * MiB, 0xFF)));
    EXPECT_GE(ff.size(), 3u);  // 2 MiB of output per chunk at most
    const auto mix = chunk_controls(lzma_encode(mixed(700 * KiB, 11)));
    EXPECT_TRUE(std::any_of(mix.begin(), mix.end(), [](std::uint8_t b) { return b >= 0x80 && b < 0xE0; }));
    EXPECT_TRUE(std::any_of(mix.begin(), mix.end(), [](std::uint8_t b) { return b < 0x80; }));
}

TEST(DeviceXz, DecodesTheGeneratorsStreams) {
    // Segment lengths that are no multiple of 4 keep the position state honest
    // across the joined segments.
    const Bytes fw = mixed(3 * MiB + 3, 21);
    expect_roundtrip(fw, diffzop::xz_compress(fw), "generator stream");
    expect_roundtrip(fw, diffzop::xz_compress_segmented(fw, 3, 3), "generator segmented stream");
    const Bytes small = make_firmware(20 * KiB + 1, 4);
    expect_roundtrip(small, diffzop::xz_compress_segmented(small, 5, 2), "generator small segments");
    expect_roundtrip({}, diffzop::xz_compress({}), "generator empty");
}

TEST(DeviceXz, DecodesTheCorpusFirmware) {
    DIFFZOP_SKIP_WITHOUT_CORPUS();
    for (const auto& e : std::filesystem::directory_iterator(diffzop::testing::corpus_dir())) {
        if (!e.is_directory()) continue;
        for (const char* f : {"old.bin", "new.bin"}) {
            const Bytes raw = read_file(e.path() / f);
            if (raw.empty()) continue;
            expect_roundtrip(raw, diffzop::xz_compress(raw), e.path().filename().string() + "/" + f);
        }
    }
}

TEST(DeviceXz, DecodesOnlyDiffBodiesOfTheCorpusPairs) {
    // What a device decodes in practice: the body of a real update.
    DIFFZOP_SKIP_WITHOUT_CORPUS();
    for (const auto& e : std::filesystem::directory_iterator(diffzop::testing::corpus_dir())) {
        if (!e.is_directory()) continue;
        const Bytes src = read_file(e.path() / "old.bin");
        const Bytes dst = read_file(e.path() / "new.bin");
        if (src.empty() || dst.empty()) continue;
        diffzop::DiffProgress progress;
        const Bytes body = diffzop::engine::diff_raw(src, dst, 0, 0, 4096, 4096, {}, 0, 0, progress, {});
        expect_roundtrip(body, diffzop::xz_compress(body), e.path().filename().string() + " body");
    }
}

TEST(DeviceXz, DecodersRunSideBySideIndependently) {
    const Bytes raw = mixed(400 * KiB, 9);
    const Bytes xz = lzma_encode(raw);
    auto a = std::make_unique<dz_xz>();
    auto b = std::make_unique<dz_xz>();
    dz_xz_init(a.get());
    dz_xz_init(b.get());
    Bytes out_a(raw.size()), out_b(raw.size());
    std::size_t ia = 0, oa = 0, ib = 0, ob = 0;
    int ra = DZ_XZ_OK, rb = DZ_XZ_OK;
    // b starts 100 KiB of output behind a, then both move in different steps.
    ra = dz_xz_run(a.get(), xz.data(), &ia, xz.size(), out_a.data(), &oa, 100 * KiB);
    while (ra == DZ_XZ_OK || rb == DZ_XZ_OK) {
        if (ra == DZ_XZ_OK)
            ra = dz_xz_run(a.get(), xz.data(), &ia, std::min(xz.size(), ia + 13), out_a.data(), &oa, out_a.size());
        if (rb == DZ_XZ_OK)
            rb = dz_xz_run(b.get(), xz.data(), &ib, std::min(xz.size(), ib + 101), out_b.data(), &ob,
                           std::min(out_b.size(), ob + 333));
    }
    EXPECT_EQ(ra, DZ_XZ_STREAM_END);
    EXPECT_EQ(rb, DZ_XZ_STREAM_END);
    EXPECT_TRUE(out_a == raw);
    EXPECT_TRUE(out_b == raw);
}

TEST(DeviceXz, CallsWithoutRoomOrInputAndBytesAfterTheStream) {
    const Bytes raw = make_firmware(10 * KiB, 2);
    Bytes xz = lzma_encode(raw);
    auto s = std::make_unique<dz_xz>();
    dz_xz_init(s.get());
    std::uint8_t none = 0;
    std::size_t ip = 0, op = 0;
    EXPECT_EQ(dz_xz_run(s.get(), &none, &ip, 0, &none, &op, 0), DZ_XZ_BUF_ERROR);
    // Input but no output room: the headers are read, then no more progress.
    EXPECT_EQ(dz_xz_run(s.get(), xz.data(), &ip, xz.size(), &none, &op, 0), DZ_XZ_OK);
    EXPECT_GT(ip, 12u);
    EXPECT_EQ(dz_xz_run(s.get(), xz.data(), &ip, xz.size(), &none, &op, 0), DZ_XZ_BUF_ERROR);

    // A second stream behind the first is left unread; STREAM_END stays.
    const std::size_t len = xz.size();
    const Bytes second = lzma_encode(raw);
    xz.insert(xz.end(), second.begin(), second.end());
    Bytes out(raw.size() + 100);
    dz_xz_init(s.get());
    ip = op = 0;
    EXPECT_EQ(dz_xz_run(s.get(), xz.data(), &ip, xz.size(), out.data(), &op, out.size()), DZ_XZ_STREAM_END);
    EXPECT_EQ(ip, len);
    EXPECT_EQ(op, raw.size());
    EXPECT_EQ(dz_xz_run(s.get(), xz.data(), &ip, xz.size(), out.data(), &op, out.size()), DZ_XZ_STREAM_END);
    EXPECT_EQ(ip, len);

    // An error stays until the next init, whatever comes after it.
    Bytes bad = second;
    bad[0] ^= 1;
    dz_xz_init(s.get());
    ip = op = 0;
    EXPECT_EQ(dz_xz_run(s.get(), bad.data(), &ip, bad.size(), out.data(), &op, out.size()), DZ_XZ_FORMAT_ERROR);
    ip = op = 0;
    EXPECT_EQ(dz_xz_run(s.get(), second.data(), &ip, second.size(), out.data(), &op, out.size()), DZ_XZ_FORMAT_ERROR);
    EXPECT_EQ(ip, 0u);
    EXPECT_EQ(op, 0u);
}

TEST(DeviceXz, RefusesEveryOtherStreamForm) {
    const Bytes raw = make_firmware(40 * KiB, 6);
    struct Case {
        std::string name;
        Options o;
    };
    std::vector<Case> cases;
    auto add = [&](std::string name, auto edit) {
        Options o;
        edit(o);
        cases.push_back({std::move(name), o});
    };
    add("CRC-64 check", [](Options& o) { o.check = LZMA_CHECK_CRC64; });
    add("no check", [](Options& o) { o.check = LZMA_CHECK_NONE; });
    add("SHA-256 check", [](Options& o) { o.check = LZMA_CHECK_SHA256; });
    add("dictionary 8 KiB", [](Options& o) { o.dict = 8192; });
    add("dictionary 6 KiB", [](Options& o) { o.dict = 6144; });
    add("lc 0", [](Options& o) { o.lc = 0; });
    add("lc 1 lp 2", [](Options& o) { o.lc = 1; o.lp = 2; });
    add("pb 0", [](Options& o) { o.pb = 0; });
    add("delta filter in front", [](Options& o) { o.delta_first = true; });
    add("two blocks", [](Options& o) { o.flush_at = 20 * KiB; });
    for (const Case& c : cases) {
        const Result r = decode(lzma_encode(raw, c.o), 4096, 4096);
        EXPECT_EQ(r.ret, DZ_XZ_FORMAT_ERROR) << c.name;
    }
    // Not xz at all: the legacy .lzma form.
    lzma_options_lzma opt;
    lzma_lzma_preset(&opt, 6);
    lzma_stream s = LZMA_STREAM_INIT;
    ASSERT_EQ(lzma_alone_encoder(&s, &opt), LZMA_OK);
    Bytes alone(raw.size() * 2);
    s.next_in = raw.data();
    s.avail_in = raw.size();
    s.next_out = alone.data();
    s.avail_out = alone.size();
    while (lzma_code(&s, LZMA_FINISH) == LZMA_OK) {
    }
    alone.resize(s.total_out);
    lzma_end(&s);
    EXPECT_EQ(decode(alone, 4096, 4096).ret, DZ_XZ_FORMAT_ERROR);
}

// Where the parts of a small stream with no sizes in its block header lie.
struct Layout {
    std::size_t block, data, check, index, footer;
};
Layout layout_of(const Bytes& xz) {
    Layout l{};
    l.block = 12;
    l.data = l.block + (xz[12] + 1u) * 4u;
    l.footer = xz.size() - 12;
    std::uint32_t backward = 0;
    std::memcpy(&backward, &xz[l.footer + 4], 4);
    l.index = l.footer - (backward + 1u) * 4u;
    l.check = l.index - 4;
    return l;
}

TEST(DeviceXz, RefusesEveryTruncationAndEveryFlippedByte) {
    const Bytes raw = mixed(3000, 8);
    const Bytes xz = lzma_encode(raw);
    const Layout l = layout_of(xz);
    ASSERT_EQ(xz[l.index], 0);

    for (std::size_t n = 0; n < xz.size(); ++n) {
        const Bytes cut(xz.begin(), xz.begin() + static_cast<std::ptrdiff_t>(n));
        for (std::size_t step : {std::size_t{1}, xz.size()}) {
            const Result r = decode(cut, step, 512);
            EXPECT_NE(r.ret, DZ_XZ_STREAM_END) << "cut at " << n;
            EXPECT_LE(r.out.size(), raw.size());
        }
    }

    for (std::size_t at = 0; at < xz.size(); ++at) {
        for (std::uint8_t mask : {0x01, 0x80, 0xFF}) {
            Bytes bad = xz;
            bad[at] ^= mask;
            const Result r = decode(bad, at % 2 ? 1 : 4096, 777);
            // An error, or the stall of a stream that now reads as cut short.
            ASSERT_LT(r.ret, 0) << "byte " << at << " ^ " << int(mask);
            if (at < 6) {
                EXPECT_EQ(r.ret, DZ_XZ_FORMAT_ERROR) << "magic byte " << at;
            } else if (at >= l.check && at < l.index) {
                EXPECT_EQ(r.ret, DZ_XZ_CHECK_ERROR) << "check byte " << at;
            }
        }
    }
}

// The applier reads a stream whose stored bytes the payload CRC proved, and whose
// output the target CRC proves: it skips the stream's own CRC-32, and only that.
TEST(DeviceXz, SkippedCheckTakesTheCheckBytesAsTheyAreAndNothingElse) {
    const Bytes raw = mixed(3000, 9);
    const Bytes xz = lzma_encode(raw);
    const Layout l = layout_of(xz);
    for (std::size_t at = l.check; at < l.index; ++at) {
        Bytes bad = xz;
        bad[at] ^= 0x5A;
        const Result r = decode(bad, 7, 512, 64 * MiB, true);
        EXPECT_EQ(r.ret, DZ_XZ_STREAM_END) << "check byte " << at;
        EXPECT_EQ(r.out, raw);
        EXPECT_EQ(decode(bad, 7, 512).ret, DZ_XZ_CHECK_ERROR) << "check byte " << at;
    }
    for (std::size_t at : {std::size_t{8}, l.index + 1, xz.size() - 3}) {
        Bytes bad = xz;
        bad[at] ^= 0x01;
        EXPECT_LT(decode(bad, 7, 512, 64 * MiB, true).ret, 0) << "byte " << at;
    }
}

TEST(DeviceXz, RefusesBrokenChunkStructure) {
    const Bytes raw = make_firmware(5000, 12);
    const Bytes xz = lzma_encode(raw);
    const Layout l = layout_of(xz);
    ASSERT_EQ(xz[l.data], 0xE0 | ((raw.size() - 1) >> 16));
    // Each edit keeps the block header intact and breaks the LZMA2 data only.
    struct Case {
        const char* name;
        std::size_t at;
        std::uint8_t value;
        int want;
    };
    const std::vector<Case> cases = {
        {"first chunk keeps the old dictionary", l.data, 0xC0, DZ_XZ_DATA_ERROR},
        {"first chunk sets no properties", l.data, 0xA0, DZ_XZ_DATA_ERROR},
        {"first chunk stored without dictionary reset", l.data, 0x02, DZ_XZ_DATA_ERROR},
        {"control byte 0x03", l.data, 0x03, DZ_XZ_DATA_ERROR},
        {"control byte 0x7F", l.data, 0x7F, DZ_XZ_DATA_ERROR},
        {"properties lc 4", l.data + 5, 0x5E, DZ_XZ_FORMAT_ERROR},
        {"properties over the limit", l.data + 5, 0xE1, DZ_XZ_FORMAT_ERROR},
        {"compressed size one short", l.data + 4, static_cast<std::uint8_t>(xz[l.data + 4] - 1), DZ_XZ_DATA_ERROR},
        {"compressed size one long", l.data + 4, static_cast<std::uint8_t>(xz[l.data + 4] + 1), DZ_XZ_DATA_ERROR},
        {"uncompressed size one short", l.data + 2, static_cast<std::uint8_t>(xz[l.data + 2] - 1), DZ_XZ_DATA_ERROR},
        {"range coder's first byte", l.data + 6, 0x01, DZ_XZ_DATA_ERROR},
    };
    for (const Case& c : cases) {
        Bytes bad = xz;
        bad[c.at] = c.value;
        for (std::size_t step : {std::size_t{1}, std::size_t{4096}}) {
            EXPECT_EQ(decode(bad, step, step).ret, c.want) << c.name;
        }
    }
}

TEST(DeviceXz, Crc32MatchesZlib) {
    const Bytes data = random_bytes(10000, 1);
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{4095}, data.size()}) {
        const uLong want = crc32(0, data.data(), static_cast<uInt>(n));
        EXPECT_EQ(dz_crc32(0, data.data(), n), want) << n;
        const std::size_t half = n / 2;
        EXPECT_EQ(dz_crc32(dz_crc32(0, data.data(), half), data.data() + half, n - half), want) << n;
    }
}

}  // namespace
