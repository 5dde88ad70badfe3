// diffzop-verify refuses a patch whose xz stream the boot loader cannot
// decode, in every container form and wrapping, and names the field; the same
// patch with its stream made again by the builder's own settings passes.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/crc32.hpp"
#include "container/container.hpp"
#include "container/container_reader.hpp"
#include "format/image_pair_reader.hpp"
#include "container/xz.hpp"
#include "format/tail_header.hpp"
#include "tests/support/e2e.hpp"
#include "tests/support/fwgen.hpp"
#include "tests/support/images.hpp"
#include "tests/support/xz_variants.hpp"
#include "tests/verify/verify_pairs.hpp"

namespace diffzop {
namespace {

using testing::XzOptions;

// The halves swapped, with the flash budget at the diff file's exact length.
Pair diff_file_pair() {
    // Every length here hangs on 24000 being split at 12000: the new image is the second half
    // followed by the first, then lightly edited, so nearly all content survives but in another
    // place.
    Bytes a = testing::make_firmware(24000, 90);
    Bytes b(a.begin() + 12000, a.end());
    b.insert(b.end(), a.begin(), a.begin() + 12000);
    b = testing::light_edit(b, 91);
    TrailerFields t;
    t.buf_size = 256;
    t.block_size = 16;
    // The first term is measured on the bodies without their trailers, and the others repeat the
    // body size, buf_size and twice block_size set above; change one of those and this sum has to
    // follow.
    t.max_flash = static_cast<std::uint32_t>(diffzop_diff_make(a, b).size() + 24000 + 256 + 2 * 16 + 64);
    return {testing::image(a, t), testing::image(b, t)};
}

// These offsets count from the start of the multi-zone patch. Zone 1's size is at 168 + 208 = 376;
// behind the 62 bytes of the Telink wrapper the two sizes move to 230 and 438.
constexpr std::size_t ZONE_SIZE_FIELD = 168;  // size of zone k at 168 + 208 k
constexpr std::size_t ZONE_ENTRY = 208;

// Where the container to re-stream lies in the patch, and what to mend
// around it so that only the stream differs.
struct Site {
    // Offset of the container's header; the payload length and CRC that restream mends are found
    // relative to it.
    std::size_t at = 0;
    std::size_t len = 0;  // 0: to the end of the patch
    // Counted from the start of the whole patch, not from the container.
    std::optional<std::size_t> size_field = std::nullopt;  // multi-zone: the zone's size field
    bool telink = false;                    // lengths of the Telink OTA wrapper
};

// Takes the container at the site apart, decompresses its stream, encodes the same raw body again
// and puts the result back in place. The bytes around the stream are copied, then each length and
// checksum that covers it is rewritten, so a refusal of the result can be put down to the encoding
// alone.
Bytes restream(const Bytes& patch, const Site& s, const std::function<Bytes(ByteView)>& encode) {
    const std::size_t len = s.len ? s.len : patch.size() - s.at;
    const ContainerView v = read_container(ByteView(patch).subspan(s.at, len));
    // The second argument caps the output at 64 MiB.
    const Bytes raw = xz_decompress(v.xz, std::size_t{1} << 26);
    const Bytes xz = encode(raw);
    // The stream begins behind the fixed header and the extend header, which has zero length in
    // most forms.
    const std::size_t from = s.at + PATCH_HEADER_SIZE + v.extend_len;
    Bytes out(patch.begin(), patch.begin() + static_cast<std::ptrdiff_t>(from));
    append(out, xz);
    // Whatever followed the old stream is kept: part B and a tail header in A/B patches, or later
    // zones.
    out.insert(out.end(), patch.begin() + static_cast<std::ptrdiff_t>(from + v.xz.size()), patch.end());
    // The payload counts the extend header as well as the stream, so the length is adjusted by the
    // difference in stream sizes and not set to the new stream's size.
    const std::uint32_t payload_len = static_cast<std::uint32_t>(v.payload_len - v.xz.size() + xz.size());
    store_le32(out, s.at + 32, payload_len);
    // Has to come after the new stream is in place, and runs over the new payload length; the old
    // CRC would make the patch fail for a reason the test is not about.
    store_le32(out, s.at + 36, crc32(ByteView(out).subspan(s.at + PATCH_HEADER_SIZE, payload_len)));
    // The zone's size covers its whole container, header included, so it changes by the same
    // difference.
    if (s.size_field) store_le32(out, *s.size_field, static_cast<std::uint32_t>(len - v.xz.size() + xz.size()));
    if (s.telink) {
        // Both wrapper lengths follow the final size: the one at 52 counts the whole file, the one
        // at 58 leaves out the first 62 bytes.
        store_le32(out, 52, static_cast<std::uint32_t>(out.size()));
        store_le32(out, 58, static_cast<std::uint32_t>(out.size() - 62));
    }
    return out;
}

// The options are captured by value, since the returned function is stored in a case table and
// outlives the argument. Fields a caller does not name keep the defaults of XzOptions.
std::function<Bytes(ByteView)> with(XzOptions o) {
    return [o](ByteView raw) { return testing::xz_encode(raw, o); };
}

// Each case carries the same raw body as the built patch and departs from the builder's stream in
// one respect, so the report must name exactly that field. Both the full check against the image
// pair and --info are held to the same wording.
TEST(VerifyStream, EveryOtherEncodingOfASingPatchIsRefusedByField) {
    const Pair p = plain_pair(0);
    const Bytes patch = run_diffzop(p).patch;
    ASSERT_FALSE(patch.empty());
    // The default site starts at 0 and runs to the end: a SING patch is one container and nothing
    // else.
    const Site whole;
    struct Case {
        const char* name;
        std::function<Bytes(ByteView)> encode;
        std::string field;
    } cases[] = {
        {"dictionary 8 MiB", with({.dict = 8u << 20}), "field xz LZMA2 dictionary is 8388608 bytes, expected 4096"},
        {"CRC-64", with({.check = LZMA_CHECK_CRC64}), "field xz check is CRC-64, expected CRC-32"},
        {"SHA-256", with({.check = LZMA_CHECK_SHA256}), "field xz check is SHA-256, expected CRC-32"},
        {"no check", with({.check = LZMA_CHECK_NONE}), "field xz check is none, expected CRC-32"},
        {"delta and LZMA2", with({.delta = true}), "field xz filters is delta, LZMA2, expected LZMA2"},
        {"lc 0", with({.lc = 0}), "field xz LZMA2 properties are lc 0, lp 0, pb 2"},
        {"lp 1", with({.lp = 1}), "field xz LZMA2 properties are lc 3, lp 1, pb 2"},
        {"pb 0", with({.pb = 0}), "field xz LZMA2 properties are lc 3, lp 0, pb 0"},
        {"two blocks", with({.flush_at = 4000}), "field xz blocks is more than 1"},
        {"two streams",
         [](ByteView raw) {
             // Each half is a complete stream of its own with the builder's settings; only their
             // number is wrong.
             Bytes two = xz_compress(raw.first(raw.size() / 2));
             append(two, xz_compress(raw.subspan(raw.size() / 2)));
             return two;
         },
         "field xz streams is more than 1"},
        {"stream padding",
         [](ByteView raw) {
             Bytes padded = xz_compress(raw);
             // resize adds zero bytes, and 8 is a multiple of four, so this is padding the xz
             // format itself permits after a stream.
             padded.resize(padded.size() + 8);
             return padded;
         },
         "field xz stream padding is 8 bytes, expected none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes other = restream(patch, whole, c.encode);
        const testing::RunResult r = run_verify(p, other);
        EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("FAILED: zone:0, form:SING, " + c.field), std::string::npos) << r.out;
        // --info, which has no image pair, says the same of the stream.
        const testing::RunResult i = run_info(other);
        EXPECT_EQ(i.exit_status, 1) << i.out << i.err;
        EXPECT_NE(i.out.find("device form:         no: " + c.field), std::string::npos) << i.out;
    }
    // The counterpart to the cases: the untouched patch gets "yes" from --info, so the "no" above
    // comes from the replaced stream.
    const testing::RunResult i = run_info(patch);
    EXPECT_EQ(i.exit_status, 0) << i.out << i.err;
    EXPECT_NE(i.out.find("device form:         yes"), std::string::npos) << i.out;
}

// One wrong encoding is enough here, as the fields are covered above; what varies is where the
// container lies. Each case computes its site from the finished patch, because the sizes are not
// known before the builder has run.
TEST(VerifyStream, EveryFormAndWrappingIsHeldToTheStreamForm) {
    struct Case {
        const char* name;
        Pair pair;
        std::function<Site(const Bytes&)> site;
        std::string where;  // zone and form of the report
    } cases[] = {
        {"A/B with extend header, bitmap and tail header", ab_pair(ABIL_AB1 | ABIL_EXTEND_HEAD | ABIL_SPEED_UPDATE),
         [](const Bytes& pt) { return Site{0, pt.size() - 12000 - TAIL_HEADER_SIZE}; }, "zone:0, form:ABSI, "},
        {"A/B compress only", ab_pair(ABIL_AB1 | ABIL_COMPRESS_ONLY),
         [](const Bytes& pt) { return Site{0, pt.size() - 12000}; }, "zone:0, form:LZCR, "},
        {"compress only", plain_pair(ABIL_COMPRESS_ONLY), [](const Bytes&) { return Site{}; }, "zone:0, form:LZCP, "},
        {"diff file", diff_file_pair(), [](const Bytes&) { return Site{}; }, "zone:0, form:diff file, "},
        {"double zone", {testing::make_pair(15000, 80).first, testing::make_pair(15000, 80).second},
         [](const Bytes&) { return Site{}; }, "zone:0, form:double zone, "},
        {"second zone of a multi-zone patch", zone_pair(),
         [](const Bytes& pt) {
             // The second zone is the last thing in the patch, so its start is found by counting
             // its size back from the end.
             const std::size_t second = load_le32(pt, ZONE_SIZE_FIELD + ZONE_ENTRY);
             return Site{pt.size() - second, second, ZONE_SIZE_FIELD + ZONE_ENTRY};
         },
         "zone:1, form:SING, "},
        {"Telink OTA", zone_pair(ABIL_ZIGBEE, 0x1141D3A3),
         [](const Bytes& pt) {
             // Here the first zone is re-streamed: its start is the end of the patch less both
             // zone sizes, and the table offsets are moved by the 62-byte wrapper.
             const std::size_t first = load_le32(pt, 62 + ZONE_SIZE_FIELD);
             return Site{pt.size() - first - load_le32(pt, 62 + ZONE_SIZE_FIELD + ZONE_ENTRY), first,
                         62 + ZONE_SIZE_FIELD, true};
         },
         "zone:0, form:SING, "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes patch = run_diffzop(c.pair).patch;
        ASSERT_FALSE(patch.empty());
        const Site site = c.site(patch);
        // The stream made again with the builder's settings: the mended patch passes.
        const testing::RunResult same = run_verify(c.pair, restream(patch, site, [](ByteView raw) { return xz_compress(raw); }));
        // Passing here shows that restream mended every length and CRC this wrapping needs;
        // without it the refusal below could come from a broken field.
        EXPECT_EQ(same.exit_status, 0) << same.out << same.err;
        const testing::RunResult r = run_verify(c.pair, restream(patch, site, with({.check = LZMA_CHECK_CRC64})));
        EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("FAILED: " + c.where + "field xz check is CRC-64, expected CRC-32"), std::string::npos)
            << r.out;
    }
}

TEST(VerifyStream, ATailHeaderWithoutAnExtendHeaderIsRefused) {
    const Pair p = ab_pair(ABIL_AB1);
    const Bytes patch = run_diffzop(p).patch;
    ASSERT_FALSE(patch.empty());
    // The test rests on this patch having no extend header and on the unchanged patch passing.
    ASSERT_EQ(load_le32(patch, 60), 0u) << "extend_len";
    ASSERT_EQ(run_verify(p, patch).exit_status, 0);
    // The tail header the builder writes beside an extend header, well formed
    // and naming the right part B.
    Bytes with_tail = patch;
    // Nothing else in the patch is altered. The CRC is taken over the last 12000 bytes, which are
    // part B, so the header's content gives no ground for refusal and only its presence does.
    append(with_tail, encode_tail_header(TailHeader{.part_b_crc = crc32(ByteView(patch).last(12000))}));
    const testing::RunResult r = run_verify(p, with_tail);
    EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("FAILED: zone:0, form:ABSI tail header, a tail header follows part B"), std::string::npos)
        << r.out;
    // 64 bytes that are no tail header are a longer part B.
    Bytes with_junk = patch;
    // Same length as a tail header, so the two reports differ by content and not by size.
    append(with_junk, testing::random_bytes(TAIL_HEADER_SIZE, 9));
    const testing::RunResult j = run_verify(p, with_junk);
    EXPECT_EQ(j.exit_status, 1) << j.out << j.err;
    // The first difference is just past the real end: 16000 bytes of part A and 12000 of part B
    // make 28000, and 12000 + 64 gives the 12064 reported.
    EXPECT_NE(j.out.find("form:ABSI part B, first differing offset:28000, part B of 12064 bytes"), std::string::npos) << j.out;
}

}  // namespace
}  // namespace diffzop
