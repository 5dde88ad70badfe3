// The stream form check: every stream the builder writes passes, every stream
// liblzma writes with other options is refused with the field that differs.
#include <gtest/gtest.h>
#include <lzma.h>

#include <optional>
#include <string>

#include "base/crc32.hpp"
#include "base/errors.hpp"
#include "container/xz.hpp"
#include "container/xz_form.hpp"
#include "tests/support/fwgen.hpp"
#include "tests/support/xz_variants.hpp"

using namespace diffzop;
namespace dt = diffzop::testing;
using dt::xz_encode;

namespace {

std::string problem(ByteView xz) { return xz_form_problem(xz).value_or("accepted"); }

Bytes concat(ByteView a, ByteView b) {
    Bytes out(a.begin(), a.end());
    append(out, b);
    return out;
}

TEST(XzForm, AcceptsEveryStreamTheBuilderWrites) {
    const Bytes fw = dt::make_firmware(300000, 3);
    const Bytes bodies[] = {Bytes{}, Bytes{7}, dt::random_bytes(70000, 4), fw};
    for (const Bytes& raw : bodies) {
        SCOPED_TRACE(raw.size());
        const Bytes xz = xz_compress(raw);
        EXPECT_EQ(problem(xz), "accepted");
        EXPECT_EQ(problem(xz_encode(raw)), "accepted") << "liblzma's own encoder with the fixed settings";
    }
    // Segments compressed apart and joined into the one block: later
    // segments start from the bytes before them, never from a preset.
    for (std::size_t segments : {2, 8, 64}) {
        SCOPED_TRACE(segments);
        const Bytes xz = xz_compress_segmented(fw, segments, 4);
        EXPECT_EQ(problem(xz), "accepted");
        EXPECT_EQ(xz_decompress(xz, fw.size()), fw);
    }
    // The single-call encoder stores both sizes in the block header; they
    // match the chunks, so the form is the same.
    lzma_options_lzma opt;
    ASSERT_FALSE(lzma_lzma_preset(&opt, LZMA_PRESET_DEFAULT));
    opt.dict_size = 4096;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    Bytes sized(lzma_stream_buffer_bound(fw.size()));
    std::size_t n = 0;
    ASSERT_EQ(lzma_stream_buffer_encode(filters, LZMA_CHECK_CRC32, nullptr, fw.data(), fw.size(), sized.data(), &n,
                                        sized.size()),
              LZMA_OK);
    sized.resize(n);
    ASSERT_NE(sized[13] & 0xC0, 0) << "the block header holds no sizes";
    EXPECT_EQ(problem(sized), "accepted");
}

TEST(XzForm, RefusesOtherOptionsNamingTheField) {
    const Bytes raw = dt::make_firmware(40000, 5);
    const Bytes good = xz_compress(raw);
    const Bytes preset = dt::random_bytes(4096, 6);
    struct Case {
        const char* name;
        Bytes xz;
        std::string field;
    } cases[] = {
        {"CRC-64", xz_encode(raw, {.check = LZMA_CHECK_CRC64}), "field xz check is CRC-64, expected CRC-32"},
        {"SHA-256", xz_encode(raw, {.check = LZMA_CHECK_SHA256}), "field xz check is SHA-256, expected CRC-32"},
        {"no check", xz_encode(raw, {.check = LZMA_CHECK_NONE}), "field xz check is none, expected CRC-32"},
        {"dictionary 8 MiB", xz_encode(raw, {.dict = 8u << 20}),
         "field xz LZMA2 dictionary is 8388608 bytes, expected 4096"},
        {"dictionary 6 KiB", xz_encode(raw, {.dict = 6144}), "field xz LZMA2 dictionary is 6144 bytes, expected 4096"},
        {"delta filter", xz_encode(raw, {.delta = true}), "field xz filters is delta, LZMA2, expected LZMA2"},
        {"lc 0", xz_encode(raw, {.lc = 0}),
         "field xz LZMA2 properties are lc 0, lp 0, pb 2 (chunk at stream offset 24), expected lc 3, lp 0, pb 2"},
        {"lp 1", xz_encode(raw, {.lp = 1}), "field xz LZMA2 properties are lc 3, lp 1, pb 2"},
        {"pb 0", xz_encode(raw, {.pb = 0}), "field xz LZMA2 properties are lc 3, lp 0, pb 0"},
        {"preset dictionary", xz_encode(raw, {.preset = preset}),
         "field xz first LZMA2 chunk control byte is 0xc0, which keeps a preset dictionary"},
        {"two blocks", xz_encode(raw, {.flush_at = 20000}), "field xz blocks is more than 1"},
        {"two streams", concat(good, good),
         "field xz streams is more than 1 (a second stream starts at stream offset " + std::to_string(good.size())},
        {"stream padding", concat(good, Bytes(4, 0)), "field xz stream padding is 4 bytes, expected none"},
        {"bytes after the stream", concat(good, Bytes{1, 2, 3, 4}), "4 bytes follow the end of the xz stream"},
        {"empty", Bytes{}, "has no room for its 12-byte header and footer"},
        {"not xz", dt::random_bytes(64, 7), "field xz magic is "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NE(problem(c.xz).find(c.field), std::string::npos) << problem(c.xz);
        EXPECT_THROW(check_xz_form(c.xz), FormatError);
    }
    // Each of them is still a stream liblzma decodes (the preset one aside):
    // what the device cannot take, not damage.
    for (std::size_t i : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 10u}) {
        EXPECT_EQ(xz_decompress(cases[i].xz, raw.size()), raw) << cases[i].name;
    }
}

TEST(XzForm, CutOrFlippedFramingIsRefusedWithoutFault) {
    const Bytes raw = dt::make_firmware(30000, 8);
    const Bytes xz = xz_compress(raw);
    for (std::size_t n = 0; n < xz.size(); ++n) {
        ASSERT_TRUE(xz_form_problem(ByteView(xz).first(n))) << "cut to " << n << " bytes";
    }
    // Stream header, block header, index and footer are all covered by a
    // CRC-32 or a fixed value; chunk data is the decoder's to judge.
    const std::size_t index_len = (std::size_t{load_le32(xz, xz.size() - 8)} + 1) * 4;
    for (std::size_t at = 0; at < xz.size(); ++at) {
        for (std::uint8_t bit : {0x01, 0x80}) {
            Bytes bad = xz;
            bad[at] ^= bit;
            const std::optional<std::string> p = xz_form_problem(bad);
            if (at < 24 || at >= xz.size() - 12 - index_len) {
                EXPECT_TRUE(p) << "flip at " << at;
            }
        }
    }
    // A properties byte no encoder writes, in a chunk whose header is otherwise sound.
    Bytes odd = xz;
    ASSERT_GE(odd[24], 0xE0);
    odd[29] = 0xFF;
    EXPECT_NE(problem(odd).find("field xz LZMA2 properties byte is 0xff (chunk at stream offset 24), expected 0x5d"),
              std::string::npos)
        << problem(odd);
}

TEST(XzForm, BlockHeaderFieldsAreNamed) {
    const Bytes xz = xz_compress(dt::make_firmware(5000, 9));
    // Rewrites block header byte `at` and makes its CRC-32 right again.
    auto with = [&](std::size_t at, std::uint8_t v) {
        Bytes b = xz;
        b[at] = v;
        const std::size_t len = (std::size_t{b[12]} + 1) * 4;
        store_le32(b, 12 + len - 4, crc32(ByteView(b).subspan(12, len - 4)));
        return b;
    };
    EXPECT_NE(problem(with(13, 0x04)).find("field xz block flags is 0x04, whose reserved bits 2-5 must be 0"),
              std::string::npos);
    EXPECT_NE(problem(with(14, 0x0A)).find("field xz filters is ARM64 BCJ, expected LZMA2"), std::string::npos);
    EXPECT_NE(problem(with(16, 41)).find("field xz LZMA2 dictionary byte is 0x29, expected 0x00"), std::string::npos);
    EXPECT_NE(problem(with(17, 1)).find("field xz block header padding byte at stream offset 17 is 0x01"),
              std::string::npos);
    // Sizes announced where the filter flags stand: no longer one LZMA2 filter.
    EXPECT_TRUE(xz_form_problem(with(13, 0xC0)));
}

}  // namespace
