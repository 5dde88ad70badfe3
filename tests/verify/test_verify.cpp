// diffzop-verify on the patches that diffzop makes: every form is accepted,
// every one-byte damage is named, and diffzop itself refuses to write a patch
// that does not rebuild its target.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/crc32.hpp"
#include "container/container.hpp"
#include "format/image_pair_reader.hpp"
#include "image/image_pair.hpp"
#include "tests/support/archive_fixture.hpp"
#include "tests/support/e2e.hpp"
#include "tests/support/fwgen.hpp"
#include "tests/support/images.hpp"
#include "tests/verify/verify_pairs.hpp"

namespace diffzop {
namespace {

using testing::ImageParts;
using testing::TrailerFields;
namespace fs = std::filesystem;

// The wrapper forms share one pair of bodies, extend data and trailer, and differ in `attr0`
// alone. The tests pass 0x1141D3A3, 0x10021602 and 0x11111D1C and expect Telink, Silicon Labs and
// PhyPlus output from them.
Pair zigbee_pair(std::uint32_t attr0) {
    auto [a, b] = testing::make_pair(12000, 100);
    TrailerFields t;
    t.ability = ABIL_ZIGBEE;
    t.attr0 = attr0;
    // Extend data on both sides (the PhyPlus file carries them), and a tail
    // so that the trailer is found.
    Pair p{testing::image(ImageParts{a, testing::random_bytes(40, 3), t, 8}),
           testing::image(ImageParts{b, testing::random_bytes(56, 4), t, 8})};
    // The two names differ in the last number alone, 5 against 11. As plain text 1.0.11 sorts
    // before 1.0.5, so the pair also shows that the order of the names as strings does not matter.
    p.src_name = "k7-lamp_ctrl_QIO_1.0.5.bin";
    p.dst_name = "k7-lamp_ctrl_QIO_1.0.11.bin";
    return p;
}

// A target whose in-place patch in small units is larger than one BSDIFF40
// stream of the whole pair; the flash budget is set to the diff file's exact
// length, the one length at which the diff file is taken.
Pair diff_file_pair() {
    Bytes a = testing::make_firmware(24000, 90);
    Bytes b;
    // The halves swapped: every unit's match sits where the in-place window
    // has already overwritten it.
    b.insert(b.end(), a.begin() + 12000, a.end());
    b.insert(b.end(), a.begin(), a.begin() + 12000);
    b = testing::light_edit(b, 91);
    // The diff has to be made before the trailer is filled in, because its length is an input to
    // `max_flash`. It is made from the bare bodies, without trailers.
    const std::int64_t diff_len = static_cast<std::int64_t>(diffzop_diff_make(a, b).size());
    TrailerFields t;
    t.buf_size = 256;
    t.block_size = 16;
    // 24000 is 1500 erase blocks of 16 bytes, so rounding the data up to whole blocks adds
    // nothing, and the sum below holds to the byte.
    const std::int64_t max_data = 24000;
    // This is the budget formula turned round: `max_flash` - max_data - `buf_size` - 2 x
    // `block_size` - 64 gives back `diff_len`. With these values `max_flash` is `diff_len` + 24000
    // + 256 + 32 + 64, that is `diff_len` + 24352. Changing a size here without its term in the
    // sum moves the budget off the exact length, and the diff file is no longer taken.
    t.max_flash = static_cast<std::uint32_t>(diff_len + max_data + t.buf_size + 2 * t.block_size + 64);
    return {testing::image(a, t), testing::image(b, t)};
}

// The bodies are returned bare, without going through `testing::image`, so no trailer is appended
// to them. That is what sets this pair apart from the other builders here.
Pair double_zone_pair() {
    auto [a, b] = testing::make_pair(15000, 80);
    return {a, b};
}

// One input pair with the form that it must lead to. `name` serves the trace of a failure and is
// not compared with anything.
struct FormCase {
    const char* name;
    Pair pair;
    // The text starts with "form " and ends in a comma so that it matches the whole form name:
    // "form SING," is not found in "form Telink OTA of SING,", so a wrapped patch cannot pass for
    // a plain one.
    std::string form;  // as the summary line names it
};

// Builds the pairs anew on each call, one or more for each form. A new form belongs here together
// with the text that the summary gives it, since the accepting test walks this list and nothing
// else.
std::vector<FormCase> form_cases() {
    std::vector<FormCase> v;
    v.push_back({"plain", plain_pair(0), "form SING,"});
    {
        // This case fills in its own trailer because `attr2` and `attr3` must be set along with
        // the ability flags that use them.
        auto [a, b] = testing::make_pair(20000, 42);
        TrailerFields t;
        t.ability = ABIL_CRC_FLASH | ABIL_APP_OFFSET | ABIL_SPEED_UPDATE;
        t.attr2 = 0x00200002;
        t.attr3 = 0x08001200;
        v.push_back({"check bytes, application offset, bitmap", {testing::image(a, t), testing::image(b, t)},
                     "form SING,"});
    }
    v.push_back({"bitmap and extend header", plain_pair(ABIL_SPEED_UPDATE | ABIL_EXTEND_HEAD), "form SING,"});
    v.push_back({"compress only", plain_pair(ABIL_COMPRESS_ONLY), "form LZCP,"});
    v.push_back({"A/B first form with tail header", ab_pair(ABIL_AB1 | ABIL_EXTEND_HEAD | ABIL_SPEED_UPDATE),
                 "form ABSI,"});
    // The second argument goes with `ABIL_TEST_MODE`. The budget test below passes the same
    // 0x02000000 as test parameter to an A/B pair of the first form and expects the answer that
    // the preset asks for the second.
    v.push_back({"A/B second form", ab_pair(ABIL_AB1 | ABIL_AB2 | ABIL_TEST_MODE, 0x02000000), "form ABR8,"});
    v.push_back({"A/B compress only", ab_pair(ABIL_AB1 | ABIL_COMPRESS_ONLY), "form LZCR,"});
    v.push_back({"diff file", diff_file_pair(), "form diff file,"});
    v.push_back({"double zone", double_zone_pair(), "form double zone,"});
    v.push_back({"multi-zone", zone_pair(), "form multi-zone (2 zones: SING, SING),"});
    v.push_back({"Telink OTA", zigbee_pair(0x1141D3A3), "form Telink OTA of SING,"});
    v.push_back({"Silicon Labs OTA", zigbee_pair(0x10021602), "form Silicon Labs OTA of SING,"});
    v.push_back({"PhyPlus OTA", zigbee_pair(0x11111D1C), "form PhyPlus OTA of SING,"});
    v.push_back({"Telink OTA of multi-zone", zone_pair(ABIL_ZIGBEE, 0x1141D3A3),
                 "form Telink OTA of multi-zone (2 zones: SING, SING),"});
    return v;
}

// Each pair goes through three programs: diffzop builds and checks its own patch, diffzop-verify
// checks it again from the images, and the info run reads the patch alone. An ASSERT that fails
// leaves the whole test, so the cases after it are not run.
TEST(Verify, AcceptsEveryFormDiffzopMakes) {
    for (const FormCase& c : form_cases()) {
        SCOPED_TRACE(c.name);
        Made m = run_diffzop(c.pair);
        ASSERT_FALSE(m.patch.empty()) << m.logs.error;
        // Exactly one line is wanted even for wrapped and multi-zone patches: the self-check
        // reports once for the patch, not once for each zone.
        EXPECT_EQ(testing::count_lines_with(m.logs.info, "patch self-check ok...form "), 1) << m.logs.info;
        testing::RunResult r = run_verify(c.pair, m.patch);
        EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find(c.form), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(" units, ratio "), std::string::npos) << r.out;
        // The newlines on both sides make sure that OK is a line by itself, after other output,
        // and not a piece of a longer word or line.
        EXPECT_NE(r.out.find("\nOK\n"), std::string::npos) << r.out;
        testing::RunResult info = run_info(m.patch);
        EXPECT_EQ(info.exit_status, 0) << info.out << info.err;
        EXPECT_NE(info.out.find("payload_crc:"), std::string::npos) << info.out;
    }
}

// Flips one bit of the byte at `at`; with `recrc` the container's payload
// CRC-32 is made right again, as a faulty builder would leave it, so that the
// deeper check must name the field.
Bytes corrupt(Bytes p, std::size_t at, bool recrc = false, std::size_t container_at = 0) {
    // Flipping the lowest bit changes a little-endian field by one when its first byte is hit,
    // which gives the numbers in the reports: step 0 becomes 1, buf_size 4096 becomes 4097,
    // verSuppMinDiffNum 2 becomes 3. `at()` throws on an offset past the end, so a wrong offset in
    // a row cannot pass unnoticed.
    p.at(at) ^= 0x01;
    if (recrc) {
        // The length is read after the flip, so `recrc` is meant for damage inside the payload.
        // With a flip in the length field itself the sum would be taken over the wrong range, or
        // run off the end of the patch.
        const std::uint32_t len = load_le32(p, container_at + 32);
        // The CRC covers the payload alone, which begins after the 64-byte header, so storing the
        // result at 36 does not change what was summed.
        store_le32(p, container_at + 36, crc32(ByteView(p).subspan(container_at + 64, len)));
    }
    return p;
}

// Builds one intact patch for each layout, then damages one bit per row and checks that the report
// names the right place. The order of the checks matters to the expected texts: a flip in the
// payload is reported as payload_crc unless that sum is made right, and then the field's own check
// must speak.
TEST(Verify, NamesEveryOneByteCorruption) {
    // A/B with extend header, bitmap, part B and tail header.
    const Pair ab = ab_pair(ABIL_AB1 | ABIL_EXTEND_HEAD | ABIL_SPEED_UPDATE);
    const Made mab = run_diffzop(ab);
    ASSERT_FALSE(mab.patch.empty()) << mab.logs.error;
    const Bytes& pab = mab.patch;
    // The extend header follows the 64-byte container header and takes 144 bytes, so the bitmap
    // starts at 208. These offsets hold because the pair has both `ABIL_EXTEND_HEAD` and
    // `ABIL_SPEED_UPDATE`.
    const std::size_t ext = 64, bitmap = 64 + 144;
    // The first bitmap byte is the count of bitmap bytes after it. With a count of 2 the xz stream
    // would begin at 208 + 2 + 1 = 211.
    const std::size_t xz = bitmap + pab[bitmap] + 1;
    // Part B lies after the payload and outside payload_crc, so its damage is found by comparing
    // it with the target. The row flips byte 5 of part B and expects offset 16005, since part B
    // starts at 16000 in the image.
    const std::size_t payload_end = 64 + load_le32(pab, 32);
    // The tail header is the last 64 bytes of the patch, behind part B.
    const std::size_t tail = pab.size() - 64;
    // A tail header field flipped with the header's check made right again.
    auto tail_field = [&](std::size_t off) {
        // The check at `tail` + 4 covers the bytes from `tail` + 8 to the end, so `off` should be
        // 8 or more. Without the new sum the same flip is reported as "field check", as the row
        // for an unrepaired part_b_crc shows.
        Bytes p = corrupt(pab, tail + off);
        store_le32(p, tail + 4, crc32(ByteView(p).subspan(tail + 8)));
        return p;
    };

    const Pair tel = zigbee_pair(0x1141D3A3), sil = zigbee_pair(0x10021602), phy = zigbee_pair(0x11111D1C);
    // Telink and Silicon Labs patches have 62 bytes of wrapper before their content. The inner
    // container's step field is therefore at 62 + 40, and the GBL header tag, the first byte of
    // the content, at 62.
    const Made mtel = run_diffzop(tel), msil = run_diffzop(sil), mphy = run_diffzop(phy);
    ASSERT_FALSE(mtel.patch.empty() || msil.patch.empty() || mphy.patch.empty());
    const Pair zones = zone_pair();
    const Made mz = run_diffzop(zones);
    ASSERT_FALSE(mz.patch.empty());

    // The status is 1 where the patch is at fault. A flip in src_crc or src_len gives 2 instead,
    // because the patch then describes another base than the one supplied, which cannot be told
    // from a wrong base image. A flip in payload_len is reported as payload_crc, since the sum is
    // then taken over another range.
    struct Row {
        const char* name;
        // A reference is enough, as the pairs are locals of the test that are declared before the
        // table and outlive it.
        const Pair& pair;
        // Each row owns its damaged copy. In the PhyPlus row for extend data, 40 is the length of
        // the source's extend data from `zigbee_pair`, so 100 + 40 + 3 lands three bytes into the
        // target's.
        Bytes patch;
        std::string report;
        int status = 1;
    } rows[] = {
        {"magic", ab, corrupt(pab, 0), "container magic"},
        {"bin_type", ab, corrupt(pab, 4), "bin_type"},
        {"src_crc", ab, corrupt(pab, 8), "wrong base image", 2},
        {"dst_crc", ab, corrupt(pab, 12), "field dst_crc"},
        {"src_len", ab, corrupt(pab, 16), "wrong base image", 2},
        {"dst_len", ab, corrupt(pab, 20), "field dst_len"},
        {"bin_offset", ab, corrupt(pab, 24), "bin_offset"},
        {"reserved word", ab, corrupt(pab, 28), "offset 28 is not zero"},
        {"payload_len", ab, corrupt(pab, 32), "payload_crc"},
        {"payload_crc", ab, corrupt(pab, 36), "payload_crc"},
        {"step", ab, corrupt(pab, 40), "field step is 1, expected 0"},
        {"buf_size", ab, corrupt(pab, 44), "field buf_size is 4097, expected 4096"},
        {"mode", ab, corrupt(pab, 48), "unexplained bytes before the stream"},
        {"file_index", ab, corrupt(pab, 49), "field file_index"},
        {"verSuppMinDiffNum", ab, corrupt(pab, 50), "field verSuppMinDiffNum is 3, expected 2"},
        {"attr1", ab, corrupt(pab, 52), "field attr1"},
        {"attr2", ab, corrupt(pab, 56), "field attr2"},
        {"extend_len", ab, corrupt(pab, 62), "exceeds payload_len"},
        {"extend header, unchecked payload", ab, corrupt(pab, ext + 8), "payload_crc"},
        {"extend header patch_bin_ability", ab, corrupt(pab, ext + 4, true), "field patch_bin_ability"},
        {"extend header src_bin_len", ab, corrupt(pab, ext + 8, true), "field src_bin_len"},
        {"extend header dst_bin_len", ab, corrupt(pab, ext + 12, true), "field dst_bin_len"},
        {"extend header part_b_crc", ab, corrupt(pab, ext + 16, true), "field part_b_crc"},
        {"bitmap bits", ab, corrupt(pab, bitmap + 1, true), "bitmap byte 1"},
        {"bitmap length", ab, corrupt(pab, bitmap, true), "bitmap length byte"},
        {"xz stream", ab, corrupt(pab, xz + 40), "payload_crc"},
        {"xz stream, payload CRC made right", ab, corrupt(pab, xz + 40, true), "xz stream"},
        {"part B", ab, corrupt(pab, payload_end + 5), "part B of 12000 bytes differs first at offset 16005"},
        {"tail header magic", ab, corrupt(pab, tail), "tail header, field magic is 0x004d4d4c"},
        {"tail header check", ab, corrupt(pab, tail + 4), "field check"},
        {"tail header part_b_crc", ab, corrupt(pab, tail + 12), "field check"},
        {"tail header platform_ability, check made right", ab, tail_field(8),
         "tail header, field platform_ability is 1, expected 0"},
        {"tail header part_b_crc, check made right", ab, tail_field(12), "tail header, field part_b_crc is"},
        {"multi-zone count", zones, corrupt(mz.patch, 96), "zone count at offset 96"},
        {"multi-zone size field", zones, corrupt(mz.patch, 168), "zone:0, form:SING, 1 bytes after the payload"},
        {"Telink file identifier", tel, corrupt(mtel.patch, 0), "field file identifier"},
        {"Telink manufacturer code", tel, corrupt(mtel.patch, 10), "field manufacturer code"},
        {"Telink file version", tel, corrupt(mtel.patch, 14), "field file version"},
        {"Telink header string", tel, corrupt(mtel.patch, 20), "header string byte 0"},
        {"Telink total image size", tel, corrupt(mtel.patch, 52), "field total image size"},
        {"Telink sub-element length", tel, corrupt(mtel.patch, 58), "field sub-element length"},
        {"Telink inner container", tel, corrupt(mtel.patch, 62 + 40), "field step"},
        {"GBL header tag", sil, corrupt(msil.patch, 62), "field header tag"},
        {"GBL CRC-32", sil, corrupt(msil.patch, msil.patch.size() - 1), "field CRC-32"},
        {"PhyPlus SOIF CRC-32", phy, corrupt(mphy.patch, 96), "field SOIF CRC-32"},
        {"PhyPlus target extend data", phy, corrupt(mphy.patch, 100 + 40 + 3), "field SOIF word 6"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        testing::RunResult r = run_verify(row.pair, row.patch);
        EXPECT_EQ(r.exit_status, row.status) << r.out << r.err;
        EXPECT_NE(r.out.find(row.report), std::string::npos) << r.out << r.err;
        // A report of the fault is not enough: a run that names the damage and still prints OK
        // must fail here.
        EXPECT_EQ(r.out.find("\nOK\n"), std::string::npos) << r.out;
    }

    // A body that decodes but rebuilds another target.
    testing::RunResult r = run_verify(ab, pab, {"DIFFZOP_TEST_DAMAGE_PATCH=body"}, DIFFZOP_VERIFY_DAMAGING_BIN);
    // The patch given here is the intact one. The damage is made inside the
    // `DIFFZOP_VERIFY_DAMAGING_BIN` program when the environment variable asks for it, so the
    // header fields agree and the comparison of the rebuilt bytes has to find the difference.
    EXPECT_EQ(r.exit_status, 1) << r.out;
    EXPECT_NE(r.out.find("FAILED: zone:0, form:ABSI, first differing offset:"), std::string::npos) << r.out;
}

// The target and the patch belong together and the source alone is foreign, so the answer must be
// status 2, not the 1 of a faulty patch.
TEST(Verify, RefusesAWrongBaseImageWithBothCrcs) {
    const Pair p = plain_pair(0);
    const Made m = run_diffzop(p);
    ASSERT_FALSE(m.patch.empty());
    Pair other = p;
    // Seed 43 gives a source of the same kind with other content. It has a valid trailer, so the
    // check gets as far as comparing CRCs.
    other.src = plain_pair(0, 43).src;
    testing::RunResult r = run_verify(other, m.patch);
    EXPECT_EQ(r.exit_status, 2) << r.out;
    const std::string want_crc = [&] {
        // Room for "0x", eight hex digits and the closing zero: 2 + 8 + 1 = 11.
        char b[11];
        // The expected number is taken from src_crc at offset 8 of the patch itself, so the test
        // does not depend on how the CRC of the source is computed.
        std::snprintf(b, sizeof b, "0x%08x", load_le32(m.patch, 8));
        return std::string(b);
    }();
    EXPECT_NE(r.out.find("wrong base image"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("CRC-32 " + want_crc + ", the source has"), std::string::npos) << r.out;
}

// Covers what is settled before or without a full check: unreadable inputs, inputs of the wrong
// kind, and the command line. Junk as a patch against good images gives 1, a verdict on the patch,
// while the same junk under --info gives 2.
TEST(Verify, UnusableInputsAndUsage) {
    testing::TempDir dir("diffzop-verify");
    // Ten bytes cannot hold the 64-byte trailer, so this file fails on length, while the 300
    // random bytes below are long enough to fail on content.
    testing::write_file(dir / "short.bin", Bytes(10, 0));
    testing::write_file(dir / "junk.bin", testing::random_bytes(300, 5));
    const std::string shorts = (dir / "short.bin").string(), junk = (dir / "junk.bin").string();
    const Pair p = plain_pair(0);
    testing::write_file(dir / "src.bin", p.src);
    const std::string src = (dir / "src.bin").string();
    // Neither a FIFO without a writer nor a device without end holds the check.
    const std::string fifo = (dir / "fifo").string();
    // Opening a FIFO for reading blocks until a writer comes, and none ever does here. The checker
    // must look at the kind of file before it opens it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;  // on standard error; empty: look at standard output
        std::string out;
    } cases[] = {
        {{"/dev/zero", src, junk}, 2, "SRC '/dev/zero' is a device, not a regular file: save it to a file first", ""},
        {{src, fifo, junk}, 2, "DST '" + fifo + "' is a FIFO, not a regular file", ""},
        {{src, src, dir.path().string()}, 2, "PATCH '" + dir.path().string() + "' is a folder, not a regular file", ""},
        {{"--info", fifo}, 2, "PATCH '" + fifo + "' is a FIFO", ""},
        {{"--help"}, 0, "", "diffzop-verify SRC DST PATCH"},
        {{"--version", src}, 0, "", std::string("diffzop-verify ") + DIFFZOP_VERSION + "\n"},
        {{}, 2, "SRC DST PATCH are required", ""},
        {{"--bogus", "a"}, 2, "unknown option --bogus", ""},
        {{src, (dir / "missing.bin").string(), junk}, 2, "cannot read DST", ""},
        {{shorts, src, junk}, 2, "shorter than its 64-byte trailer", ""},
        {{"--info", shorts}, 2, "short file: 10 bytes", ""},
        {{"--info", junk}, 2, "unknown form", ""},
        {{src, src, junk}, 1, "", "container magic"},
    };
    for (const Case& c : cases) {
        // The case without arguments has no first element, so `args[0]` must not be touched for
        // it.
        SCOPED_TRACE(c.args.empty() ? std::string("no arguments") : c.args[0]);
        testing::RunOptions o;
        // Turns a hang on the FIFO or an endless read of /dev/zero into a failed case instead of a
        // test run that never ends.
        o.timeout = std::chrono::seconds(10);
        testing::RunResult r = testing::run_program(DIFFZOP_VERIFY_BIN, c.args, o);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_status, c.status) << r.out << r.err;
        if (!c.err.empty()) {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        }
        if (!c.out.empty()) {
            EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        }
    }
}

// Runs a build of diffzop that can spoil its own patch, once for each of four layouts, and checks
// that the self-check stops it. The outcome is read from the logs and the patch file, not from the
// exit status.
TEST(SelfCheck, DamagedPatchAnswersMakePatchErrAndWritesNothing) {
    const Pair pairs[] = {plain_pair(0), zone_pair(), double_zone_pair(), zigbee_pair(0x1141D3A3)};
    for (const Pair& p : pairs) {
        Made m = run_diffzop(p, {"DIFFZOP_TEST_DAMAGE_PATCH=body"}, DIFFZOP_DAMAGING_BIN);
        // The program exits with 0 even when no patch could be made. The failure shows in the
        // logged result and in the empty patch file, so a caller that looks at the status alone
        // would miss it.
        EXPECT_EQ(m.run.exit_status, 0);
        EXPECT_TRUE(m.written) << "the patch file is created before the build";
        EXPECT_TRUE(m.patch.empty()) << m.patch.size() << " bytes written";
        EXPECT_EQ(testing::count_lines_with(m.logs.error, "patch self-check err...res:4, zone:0, form:"), 1)
            << m.logs.error;
        EXPECT_EQ(testing::count_lines_with(m.logs.error, "first differing offset:"), 1) << m.logs.error;
        // The self-check's code 4 must reach the caller's own error line unchanged, so the same
        // res:4 is expected in both messages.
        EXPECT_EQ(testing::count_lines_with(m.logs.error, "make patch err...res:4"), 1) << m.logs.error;
        EXPECT_EQ(testing::count_lines_with(m.logs.info, "res:MAKE_PATCH_ERR"), 1) << m.logs.info;
    }
    // Damage to the built bytes themselves is caught as well.
    Made m = run_diffzop(plain_pair(0), {"DIFFZOP_TEST_DAMAGE_PATCH=40"}, DIFFZOP_DAMAGING_BIN);
    // The number names the byte to damage: 40 is the step field, as in the corruption table above.
    // This is caught by the field check, before any rebuilt bytes are compared.
    EXPECT_TRUE(m.patch.empty());
    EXPECT_EQ(testing::count_lines_with(m.logs.error, "field step is 1, expected 0"), 1) << m.logs.error;

    // The programs themselves have no such hook: the setting changes nothing.
    const Made plain = run_diffzop(plain_pair(0)), asked = run_diffzop(plain_pair(0), {"DIFFZOP_TEST_DAMAGE_PATCH=body"});
    ASSERT_FALSE(plain.patch.empty());
    // The comparison is byte for byte, so it also relies on two builds of the same pair giving the
    // same patch.
    EXPECT_EQ(asked.patch, plain.patch);
    EXPECT_EQ(run_verify(plain_pair(0), plain.patch, {"DIFFZOP_TEST_DAMAGE_PATCH=body"}).exit_status, 0);
}

TEST(SelfCheck, VendorToolPatchesPassUnchecked) {
    // A cn pair: the letter pattern in the first 64 bytes of both images.
    Bytes a = testing::make_firmware(8000, 7), b = testing::light_edit(a, 8);
    // Each entry is an offset and the letter to put there. The highest offset is 62, well inside
    // the 8000-byte bodies.
    const std::pair<std::size_t, char> pattern[] = {{0, 'B'},  {2, 'P'},  {4, '_'},  {6, 'R'},  {8, '1'}, {52, 'U'},
                                                    {54, 'I'}, {56, 'X'}, {58, '8'}, {60, '9'}, {62, '1'}};
    // The letters are written after `light_edit` has made the second body, so the edit cannot
    // disturb them, and before `testing::image` puts the bodies into full images.
    for (auto [at, ch] : pattern) a[at] = b[at] = static_cast<std::uint8_t>(ch);
    TrailerFields t;
    t.magic = MAGIC_VEXB;
    Pair p{testing::image(a, t), testing::image(b, t)};
    Made m = run_diffzop(p);
    // Proves that the pair really took the vendor route. Otherwise the absence of self-check lines
    // further down would say nothing.
    ASSERT_EQ(testing::count_lines_with(m.logs.info, "cn magic..."), 1) << m.logs.info;
    EXPECT_FALSE(m.patch.empty()) << m.logs.error;
    EXPECT_EQ(testing::count_lines_with(m.logs.info, "patch of the vendor tool passes unchecked"), 1);
    EXPECT_EQ(testing::count_lines_with(m.logs.info, "patch self-check"), 0);
    // The checker says so and nothing else: the probes' own lines stay off its answer.
    const testing::RunResult v = run_verify(p, m.patch);
    // Status 2 and not 1: the checker gives no verdict on such a patch, neither good nor bad.
    EXPECT_EQ(v.exit_status, 2);
    EXPECT_NE(v.err.find("patched by a chip vendor's tool, whose patches are not checked here"), std::string::npos)
        << v.err;
    EXPECT_EQ(v.out, "");
}

// Random geometries and pairs, each patch checked by the verify tool.
TEST(Verify, RandomGeometriesAndPairs) {
    // The fixed seed makes each run test the same twelve cases, since the sequence of this
    // generator is set by the standard. The draws are shared, so adding, removing or reordering
    // one changes the cases after it.
    std::mt19937_64 rng(20240601);
    // Takes one value from the list and uses up one draw. The list must not be empty, as its size
    // is the divisor.
    auto pick = [&](std::initializer_list<std::uint32_t> v) {
        return *(v.begin() + static_cast<std::ptrdiff_t>(rng() % v.size()));
    };
    for (int i = 0; i < 12; ++i) {
        TrailerFields t;
        // 4 MiB is far above the largest bodies drawn here, so the flash budget does not decide
        // the outcome of a case.
        t.max_flash = 0x400000;
        // Block and buffer sizes are drawn independently, so a buffer may be smaller than a block,
        // equal to it or larger: 256 with 4096, or 4096 with 1024.
        t.block_size = pick({1024, 2048, 4096});
        t.buf_size = pick({256, 1024, 4096});
        t.attr2 = pick({0x00200002, 0x00100001, 0x00400004});
        if (rng() % 2) t.ability |= ABIL_CRC_FLASH;
        if (rng() % 2) {
            t.ability |= ABIL_APP_OFFSET;
            // Gives offsets from 0 to 2016 in steps of 32 above 0x08000000. A draw of 5 makes
            // 0x080000A0.
            t.attr3 = 0x08000000 + static_cast<std::uint32_t>(rng() % 64) * 32;
        }
        if (rng() % 3 == 0) t.ability |= ABIL_SPEED_UPDATE;
        // Two cases in three on average have no zones, and the others have two or three. The value
        // 1 does not occur. The second draw happens only when the first one chose zones.
        const std::size_t zones = rng() % 3 == 0 ? 2 + rng() % 2 : 0;
        const std::uint64_t seed = rng();
        Pair p;
        if (zones == 0) {
            // A body is 3000 to 22999 bytes, so lengths that are no multiple of the block or
            // buffer size are the usual case.
            auto [a, b] = testing::make_pair(3000 + rng() % 20000, seed);
            p = {testing::image(a, t), testing::image(b, t)};
        } else {
            // `part_num` marks the multi-zone layout in the trailer and has to go with a body made
            // by `zone_body`.
            t.part_num = 1;
            std::vector<Bytes> sz, dz;
            for (std::size_t k = 0; k < zones; ++k) {
                // Each zone gets its own seed and length, so zones within one image differ in
                // both.
                auto [a, b] = testing::make_pair(1000 + rng() % 8000, seed + k);
                sz.push_back(a);
                dz.push_back(b);
            }
            p = {testing::image(testing::zone_body(t.block_size, sz, seed), t),
                 testing::image(testing::zone_body(t.block_size, dz, seed + 1), t)};
        }
        // Puts the drawn geometry into the message of a failing case. The words are printed in
        // decimal: `attr2` 0x00200002 appears as 2097154.
        SCOPED_TRACE("case " + std::to_string(i) + ": block_size " + std::to_string(t.block_size) + ", buf_size " +
                     std::to_string(t.buf_size) + ", ability " + std::to_string(t.ability) + ", attr2 " +
                     std::to_string(t.attr2) + ", attr3 " + std::to_string(t.attr3) + ", zones " +
                     std::to_string(zones));
        Made m = run_diffzop(p);
        ASSERT_FALSE(m.patch.empty()) << m.logs.error;
        testing::RunResult r = run_verify(p, m.patch);
        EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("\nOK\n"), std::string::npos) << r.out;
    }
}

// The pair with other trailer words on both sides: max_flash, and with
// test_param the ability gets ABIL_TEST_MODE and up_bin_crc the parameter.
Pair retrailered(Pair p, std::uint32_t max_flash, std::optional<std::uint32_t> test_param = std::nullopt,
                 std::uint32_t more_ability = 0) {
    // The trailer is looked up, not assumed to end the file, because an image may carry tail bytes
    // behind it, as the pairs of `zigbee_pair` do. Both positions are found before the first word
    // is changed.
    const LocatedPair at = locate_pair(p.src, p.dst);
    for (auto [img, pos] : {std::pair<Bytes*, std::int64_t>{&p.src, at.src.trailer_pos}, {&p.dst, at.dst.trailer_pos}}) {
        const auto t = static_cast<std::size_t>(pos);
        // Trailer words are big-endian, unlike the little-endian fields of the container. The
        // bodies stay as they are, so a patch made from the original pair still rebuilds the
        // retrailered one and the tests can vary the budget alone.
        store_be32(*img, t + 8, max_flash);
        // Flags are added to the ability word, never removed, so the pair keeps the form it was
        // made for.
        store_be32(*img, t + 12, load_be32(*img, t + 12) | more_ability);
        if (test_param) {
            store_be32(*img, t + 12, load_be32(*img, t + 12) | ABIL_TEST_MODE);
            store_be32(*img, t + 32, *test_param);
        }
    }
    return p;
}

// Reads the budget word of the target side. `retrailered` writes the same value to both sides.
std::uint32_t flash_of(const Pair& p) { return locate_pair(p.src, p.dst).dst.trailer.max_flash; }

// Rounds up to whole erase blocks of 4096: 20000 becomes 20480, 4096 stays 4096 and 4097 becomes
// 8192. It is meant for values from zero up.
std::int64_t blocks(std::int64_t n) { return (n + 4095) / 4096 * 4096; }

// Every patch is held to the flash that the trailers give, as the build holds
// it: each form at its own boundary, then wrappers and zones on a small flash.
TEST(Verify, HoldsEveryPatchToTheFlashBudget) {
    // Beside the data: one write buffer, two erase blocks and 64 bytes (4096-byte units and blocks).
    constexpr std::int64_t kBeside = 4096 + 2 * 4096 + 64;
    const Pair plain = plain_pair(0);
    const Made mplain = run_diffzop(plain);
    const Pair diff = diff_file_pair();
    const Made mdiff = run_diffzop(diff);
    const Pair ab1 = ab_pair(ABIL_AB1 | ABIL_EXTEND_HEAD);
    const Made mab1 = run_diffzop(ab1);
    const Pair ab2 = ab_pair(ABIL_AB1 | ABIL_AB2 | ABIL_TEST_MODE, 0x02000000);
    const Made mab2 = run_diffzop(ab2);
    const Pair zones = zone_pair();
    const Made mzones = run_diffzop(zones);
    const Pair tel = zigbee_pair(0x1141D3A3);
    const Made mtel = run_diffzop(tel);
    // The lengths of these patches go into the budgets computed below, so an empty one would make
    // the boundaries meaningless.
    for (const Made* m : {&mplain, &mdiff, &mab1, &mab2, &mzones, &mtel}) ASSERT_FALSE(m->patch.empty()) << m->logs.error;

    const auto len = [](const Made& m) { return static_cast<std::int64_t>(m.patch.size()); };
    // Whole image: the container in whole blocks within max_flash - max_data (20000 bytes in blocks) - kBeside.
    const auto plain_fit = static_cast<std::uint32_t>(blocks(len(mplain)) + 20480 + kBeside);
    // A/B: part A's container (less part B and the tail header) below max_flash - max_len_all
    // (28000 bytes in blocks) - kBeside for the first form, max_flash - max_data (part A) - kBeside for the second.
    const auto ab1_fail = static_cast<std::uint32_t>(blocks(len(mab1) - 12000 - 64) + 28672 + kBeside);
    // Part A is 16000 bytes, 16384 in blocks. Only part B is taken off the patch length here,
    // whereas the first form above also loses 64 bytes, because this pair has no
    // `ABIL_EXTEND_HEAD` and so no tail header.
    const auto ab2_fail = static_cast<std::uint32_t>(blocks(len(mab2) - 12000) + 16384 + kBeside);
    // Three rules meet in the table. A whole image may fill its budget exactly, an A/B part must
    // stay below it, and a diff file must equal it, so one byte more flash makes it fail too. For
    // a container of 5000 bytes, `plain_fit` is 8192 + 20480 + 12352 = 41024, and at 41023 the
    // budget is 8191 and the patch is refused.
    struct Row {
        const char* name;
        // Held by value because `retrailered` returns a temporary, while the patch below refers to
        // one of the builds above that live through the whole test.
        Pair pair;
        const Bytes& patch;
        std::string report;  // empty: OK
    } rows[] = {
        {"whole image at its budget", retrailered(plain, plain_fit), mplain.patch, ""},
        {"whole image one byte over", retrailered(plain, plain_fit - 1), mplain.patch,
         "FAILED: zone:0, form:SING, does not fit the flash: the container of " + std::to_string(len(mplain)) +
             " bytes, " + std::to_string(blocks(len(mplain))) + " in whole erase blocks of 4096, the budget is " +
             std::to_string(blocks(len(mplain)) - 1) + " = max_flash " + std::to_string(plain_fit - 1) +
             " - max_data 20480 - buf_size 4096 - 2 x block_size 4096 - 64\n"},
        {"whole image on 1000 bytes of flash", retrailered(plain, 1000), mplain.patch, "max_flash 1000 - max_data 20480"},
        {"whole image under a test preset", retrailered(plain, flash_of(plain), 0x00010000), mplain.patch,
         "the target's test parameter (mode 1, step 0, ab_mode 0) lets the build make no whole-image patch"},
        {"diff file at exactly its budget", diff, mdiff.patch, ""},
        {"diff file below its budget", retrailered(diff, flash_of(diff) + 1), mdiff.patch,
         "the build takes a diff file only when it is exactly the budget, and this one is " +
             std::to_string(len(mdiff)) + " bytes against the budget " + std::to_string(len(mdiff) + 1)},
        {"A/B first form below the whole-image budget", retrailered(ab1, ab1_fail + 1), mab1.patch, ""},
        {"A/B first form at the whole-image budget", retrailered(ab1, ab1_fail), mab1.patch,
         "form:ABSI, does not fit the flash: part A's container of " + std::to_string(len(mab1) - 12000 - 64) +
             " bytes"},
        {"A/B second form below its budget", retrailered(ab2, ab2_fail + 1, 0x02000000), mab2.patch, ""},
        {"A/B second form at its budget", retrailered(ab2, ab2_fail, 0x02000000), mab2.patch,
         "form:ABR8, does not fit the flash: part A's container"},
        {"A/B first form where the preset asks for the second", retrailered(ab1, flash_of(ab1), 0x02000000),
         mab1.patch, "asks for the second A/B form"},
        {"check bytes counted with no group size", retrailered(plain, flash_of(plain), std::nullopt, ABIL_CRC_SIZE),
         mplain.patch, "FAILED: zone:0, form:SING, the trailers give no flash budget: offest is 0 while ABIL_CRC_SIZE counts check bytes"},
        {"multi-zone", retrailered(zones, 20000), mzones.patch, "FAILED: zone:0, form:SING, does not fit the flash"},
        {"Telink OTA", retrailered(tel, 20000), mtel.patch, "FAILED: zone:0, form:SING, does not fit the flash"},
    };
    // The patches are the ones built for the original flash sizes and are not rebuilt. What
    // changes from row to row is the trailer that the checker reads.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const testing::RunResult r = run_verify(row.pair, row.patch);
        if (row.report.empty()) {
            EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
            EXPECT_NE(r.out.find("\nOK\n"), std::string::npos) << r.out;
        } else {
            EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
            EXPECT_NE(r.out.find(row.report), std::string::npos) << r.out << r.err;
            EXPECT_EQ(r.out.find("\nOK\n"), std::string::npos) << r.out;
        }
    }
}

// The picture goes only where a regular file is or nothing is: a FIFO, a
// folder or a device (also behind a link) is refused before the check and
// left as it was; a regular file is replaced.
TEST(Verify, SvgFileMustBeARegularFileOrNew) {
    const Pair p = plain_pair(0);
    const Made m = run_diffzop(p);
    ASSERT_FALSE(m.patch.empty());
    testing::TempDir dir("diffzop-verify");
    testing::write_file(dir / "src.bin", p.src);
    testing::write_file(dir / "dst.bin", p.dst);
    testing::write_file(dir / "patch.bin", m.patch);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_directory(dir / "folder");
    // Linking to /dev/null shows that the kind of the link's target counts, since the name itself
    // looks like an ordinary picture file.
    fs::create_symlink("/dev/null", dir / "null.svg");
    fs::create_symlink(dir / "fifo", dir / "fifo.svg");
    // The old text holds no "<svg ", so finding that tag afterwards proves that the file was
    // written anew.
    testing::write_file(dir / "old.svg", std::string_view("old picture"));
    struct Case {
        const char* name;
        std::string kind;  // empty: written
    } cases[] = {{"fifo", "a FIFO"},     {"folder", "a folder"}, {"null.svg", "a device"},
                 {"fifo.svg", "a FIFO"}, {"old.svg", ""},        {"new.svg", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string svg = (dir / c.name).string();
        testing::RunOptions o;
        // Opening a FIFO for writing blocks while nobody reads it, so a checker that opened it
        // first would hang. The limit makes that a failure.
        o.timeout = std::chrono::seconds(10);
        const testing::RunResult r = testing::run_program(
            DIFFZOP_VERIFY_BIN,
            {"--explain", "--svg", svg, (dir / "src.bin").string(), (dir / "dst.bin").string(), (dir / "patch.bin").string()},
            o);
        EXPECT_FALSE(r.timed_out);
        if (c.kind.empty()) {
            EXPECT_EQ(r.exit_status, 0) << r.err;
            EXPECT_NE(testing::read_file_text(svg).find("<svg "), std::string::npos);
            continue;
        }
        EXPECT_EQ(r.exit_status, 2) << r.out << r.err;
        EXPECT_NE(r.err.find("--svg FILE '" + svg + "' is " + c.kind + ", not a regular file"), std::string::npos)
            << r.err;
        // An empty standard output shows that no verdict was printed before the refusal: a user
        // does not wait for a long check only to learn that the picture cannot be saved.
        EXPECT_EQ(r.out, "") << "refused before the check";
    }
    // Writing a new file and renaming it over the old name would replace the FIFO without
    // blocking, so the kind of each refused path is looked at again after the runs.
    EXPECT_EQ(fs::status(dir / "fifo").type(), fs::file_type::fifo);
    EXPECT_TRUE(fs::is_directory(dir / "folder") && fs::is_empty(dir / "folder"));
    // `is_symlink` looks at the link and not at what it points to, so a link that was replaced by
    // a regular file is noticed.
    EXPECT_TRUE(fs::is_symlink(dir / "null.svg"));
    EXPECT_TRUE(fs::is_symlink(dir / "fifo.svg"));
}

// --json: one object a JSON reader takes, for every verdict.
TEST(Verify, JsonAnswersAPlainCheck) {
    const Pair p = plain_pair(0);
    const Made m = run_diffzop(p);
    ASSERT_FALSE(m.patch.empty());
    testing::TempDir dir("diffzop-verify");
    // The same images with 1000 bytes of flash. The budget becomes 1000 - 20480 - 12352 = -31832,
    // which the answer must give as a negative number.
    const Pair small = retrailered(p, 1000);
    testing::write_file(dir / "src.bin", p.src);
    testing::write_file(dir / "dst.bin", p.dst);
    testing::write_file(dir / "small_src.bin", small.src);
    testing::write_file(dir / "small_dst.bin", small.dst);
    testing::write_file(dir / "patch.bin", m.patch);
    const std::string src = (dir / "src.bin").string(), dst = (dir / "dst.bin").string(),
                      patch = (dir / "patch.bin").string();
    const std::string len = std::to_string(m.patch.size());
    const LocatedPair cut = locate_pair(p.src, p.dst);
    // The sizes in the answer are those of the bodies without trailers, so they come from
    // `locate_pair` and not from the lengths of the files.
    const std::string sizes = std::to_string(cut.src.body.size()) + " " + std::to_string(cut.dst.body.size()) + " " + len;
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        // Matched as a prefix, so a row may stop early, as the wrong-base row does before the
        // problem text. In the OK row 5 units are 20000 bytes in steps of 4096, and 1015744 is
        // 1048576 - 20480 - 12352.
        std::string fields;  // what the reader prints of the object
    } cases[] = {
        {"OK", {src, dst, patch}, 0,
         "OK 0 SING " + sizes + " 5 1048576 zone 0 SING " + len + " 4096 1015744 True None"},
        {"does not fit", {(dir / "small_src.bin").string(), (dir / "small_dst.bin").string(), patch}, 1,
         "FAILED 1 SING " + sizes + " 5 1000 zone 0 SING " + len + " 4096 -31832 False zone:0, form:SING, "
         "does not fit the flash"},
        {"wrong base", {dst, dst, patch}, 2, "wrong base image 2 SING"},
        {"missing input", {src, (dir / "missing.bin").string(), patch}, 2,
         "unusable input 2 cannot read DST '" + (dir / "missing.bin").string() + "'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const testing::RunResult r = testing::run_program(DIFFZOP_VERIFY_BIN, args);
        EXPECT_EQ(r.exit_status, c.status) << r.out << r.err;
        // The object must take exactly one line, ended by its newline, so a caller can read it
        // line by line.
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
        testing::RunOptions opt;
        opt.stdin_data = r.out;
        // A real JSON parser reads the output, so bad quoting or a stray comma fails the test. The
        // script adds the form and zone fields only where the object has them, which is why the
        // expected lines differ in length, and Python prints true as True and null as None.
        const testing::RunResult py = testing::run_program(
            "/usr/bin/python3",
            {"-c",
             "import json,sys\n"
             "d=json.load(sys.stdin)\n"
             "v=[d['verdict'],d['exitStatus']]\n"
             "if 'form' in d: v+=[d['form'],d['sourceBytes'],d['targetBytes'],d['patchBytes'],d['units']]\n"
             "if 'containerBytes' in d.get('zones',[{}])[0]:\n"
             "  z=d['zones'][0]\n"
             "  v+=[d['maxFlash'],'zone',z['zone'],z['form'],z['containerBytes'],z['flashBytes'],z['budget'],z['fits']]\n"
             "print(' '.join(str(x) for x in v+[d['problem']]))\n"},
            opt);
        ASSERT_EQ(py.exit_status, 0) << py.err << r.out;
        // `rfind` from position 0 can match at the very start alone, which makes it a prefix test.
        EXPECT_EQ(py.out.rfind(c.fields, 0), 0u) << py.out;
    }
}

// --json on an update package: the verdict, the sizes and the lines that name its problems.
TEST(Verify, JsonAnswersAPackageCheck) {
    testing::TempDir dir("diffzop-verify-package-json");
    const std::string cfg = "flash_size 262144\nbuf_size 4096\npart_num 0\nblock_size 4096\nzone 1\nrootfs vexafs\n";
    // Between source and target, a is removed, b stays the same and c is added. The third archive
    // differs from the target in the content of c alone, so a package made for the target must
    // fail against it.
    testing::write_archive(dir / "src.tar.xz", ArchiveKind::xz,
                           {{"ota_cfg", cfg}, {"vexafs/a", "old a"}, {"vexafs/b", "same"}});
    testing::write_archive(dir / "dst.tar.xz", ArchiveKind::xz,
                           {{"ota_cfg", cfg}, {"vexafs/b", "same"}, {"vexafs/c", "new c"}});
    testing::write_archive(dir / "other.tar.xz", ArchiveKind::xz,
                           {{"ota_cfg", cfg}, {"vexafs/b", "same"}, {"vexafs/c", "other c"}});
    testing::RunOptions o;
    // The programs run inside the temporary folder, where relative names work and where diffzop
    // leaves update_incr.tar.xz, the package that is checked below.
    o.cwd = dir.path();
    o.env = {"DIFFZOP_SCRATCH_DIR=" + (dir / "scratch").string()};
    ASSERT_EQ(testing::run_program(DIFFZOP_BIN, {"src.tar.xz", "dst.tar.xz", "out.patch", "0"}, o).exit_status, 0);
    const std::string pkg = std::to_string(fs::file_size(dir / "update_incr.tar.xz"));
    // For a package the target size is that of the archive file, unlike the plain check, which
    // counts the body without its trailer.
    const std::string dst = std::to_string(fs::file_size(dir / "dst.tar.xz"));
    const testing::RunResult ok =
        testing::run_program(DIFFZOP_VERIFY_BIN, {"--json", "src.tar.xz", "dst.tar.xz", "update_incr.tar.xz"}, o);
    EXPECT_EQ(ok.exit_status, 0) << ok.err;
    EXPECT_EQ(ok.out.rfind("{\"verdict\": \"OK\", \"exitStatus\": 0, \"form\": \"update package\", \"sourceBytes\": ", 0),
              0u)
        << ok.out;
    EXPECT_NE(ok.out.find("\"targetBytes\": " + dst + ", \"patchBytes\": " + pkg + ", "), std::string::npos) << ok.out;
    EXPECT_NE(ok.out.find("\"problems\": []}\n"), std::string::npos) << ok.out;
    // With --json the readable lines move to standard error, which leaves standard output to the
    // object alone.
    EXPECT_NE(ok.err.find("\nOK\n"), std::string::npos) << ok.err;
    const testing::RunResult bad =
        testing::run_program(DIFFZOP_VERIFY_BIN, {"--json", "src.tar.xz", "other.tar.xz", "update_incr.tar.xz"}, o);
    EXPECT_EQ(bad.exit_status, 1) << bad.err;
    EXPECT_EQ(bad.out.rfind("{\"verdict\": \"FAILED\", \"exitStatus\": 1, ", 0), 0u) << bad.out;
    EXPECT_NE(bad.out.find("\"problems\": [\"FAILED: "), std::string::npos) << bad.out;
}

// SIGINT and SIGTERM end a long check at once with 130 or 143, before any
// verdict, and leave no temporary folder behind. The check of a package of
// many files takes seconds: most of it unpacking three archives to a
// temporary folder, where the signal finds it.
TEST(Verify, SignalEndsALongCheckAndLeavesNoTemporaryFolder) {
    testing::TempDir dir("diffzop-verify-signal");
    const std::string cfg = "flash_size 262144\nbuf_size 4096\npart_num 0\nblock_size 4096\nzone 1\nrootfs vexafs\n";
    std::vector<testing::Member> s = {{"ota_cfg", cfg}}, d = {{"ota_cfg", cfg}};
    // The files are spread over 50 folders, 160 in each. Source and target share no path, so all
    // 8000 old files go and 8000 new ones come, which keeps the check busy well past the moment of
    // the signal.
    for (int i = 0; i < 8000; ++i) {
        s.emplace_back("vexafs/s" + std::to_string(i % 50) + "/f" + std::to_string(i), "old " + std::to_string(i));
        d.emplace_back("vexafs/d" + std::to_string(i % 50) + "/f" + std::to_string(i), "new " + std::to_string(i));
    }
    testing::write_archive(dir / "src.tar.xz", ArchiveKind::xz, s);
    testing::write_archive(dir / "dst.tar.xz", ArchiveKind::xz, d);
    testing::RunOptions make;
    make.cwd = dir.path();
    make.env = {"DIFFZOP_SCRATCH_DIR=" + (dir / "scratch").string()};
    // Building the package is the slow part of the set-up and has its own generous limit. No
    // signal is sent to this run.
    make.timeout = std::chrono::seconds(120);
    ASSERT_EQ(testing::run_program(DIFFZOP_BIN, {"src.tar.xz", "dst.tar.xz", "out.patch", "0"}, make).exit_status, 0);
    ASSERT_TRUE(fs::exists(dir / "update_incr.tar.xz"));

    for (const int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        // A fresh folder for each signal, handed over as TMPDIR, so whatever the checker leaves
        // behind shows up as an entry in it.
        testing::TempDir tmp("diffzop-verify-tmp");
        testing::RunOptions o;
        o.cwd = dir.path();
        o.env = {"TMPDIR=" + tmp.path().string()};
        o.signal = sig;
        // Must be late enough for the unpacking to have begun and early enough for the check to be
        // still running.
        o.signal_after = std::chrono::milliseconds(400);
        o.timeout = std::chrono::seconds(60);
        const auto start = std::chrono::steady_clock::now();
        const testing::RunResult r =
            testing::run_program(DIFFZOP_VERIFY_BIN, {"src.tar.xz", "dst.tar.xz", "update_incr.tar.xz"}, o);
        const auto took = std::chrono::steady_clock::now() - start;
        // If the check had ended before the signal was due, the lines below would test nothing, so
        // the case stops here.
        ASSERT_TRUE(r.signal_sent);
        // The shell convention of 128 plus the signal number: SIGINT is 2 and gives 130, SIGTERM
        // is 15 and gives 143.
        EXPECT_EQ(r.exit_status, 128 + sig) << r.out << r.err;
        EXPECT_NE(r.err.find(std::string("ended by ") + (sig == SIGINT ? "SIGINT" : "SIGTERM") +
                             " before the check was done"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.out.find("OK\n"), std::string::npos) << r.out;
        EXPECT_TRUE(fs::is_empty(tmp.path()));
        // Without the signal the same check runs for seconds.
        EXPECT_LT(took, std::chrono::seconds(3));
    }
}

}  // namespace
}  // namespace diffzop
