// The device library applies the generator's patches (made by running diffzop)
// in place on a simulated NOR flash: every form rebuilds the target byte for
// byte, damage is refused before the first erase, and a run begun again after
// a power cut at any erase or write finishes with the exact target.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "device/dz_apply.h"
#include "tests/device/nor_sim.hpp"
#include "tests/support/corpus.hpp"
#include "tests/support/e2e.hpp"
#include "tests/support/fwgen.hpp"
#include "tests/support/images.hpp"

using diffzop::Bytes;
using namespace diffzop::testing;

namespace {

// Reads big-endian, as the image trailer stores its words; the patch header fields used further
// down are little-endian and are put together by hand there. Nothing checks the range, so the
// caller must make sure four bytes exist from at on.
std::uint32_t be32(const Bytes& b, std::size_t at) {
    return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// A file that cannot be opened gives an empty result, the same as an empty file, so a caller that
// needs content has to check for it.
Bytes read_bytes(const fs::path& p) {
    Bytes b;
    FILE* f = std::fopen(p.c_str(), "rb");
    if (!f) return b;
    int c;
    while ((c = std::fgetc(f)) != EOF) b.push_back(std::uint8_t(c));
    std::fclose(f);
    return b;
}

// The generator as a user runs it.
Bytes make_patch(const Bytes& src, const Bytes& dst, const std::string& src_name = "src.bin",
                 const std::string& dst_name = "dst.bin") {
    TempDir dir("dz-apply");
    write_file(dir / src_name, src);
    write_file(dir / dst_name, dst);
    RunOptions o;
    o.cwd = dir.path();
    o.timeout = std::chrono::milliseconds(300000);
    RunResult r = run_program(DIFFZOP_BIN, {src_name, dst_name, "patch.bin", "0"}, o);
    // A fatal ASSERT needs a function returning void, so a failed run is only recorded here and
    // the function goes on to return whatever patch.bin holds, empty if it was not made.
    EXPECT_EQ(r.exit_status, 0) << r.err;
    return read_bytes(dir / "patch.bin");
}

// Turns a raw image into one with a trailer by running the stamping program in a directory of its
// own. args must end with the four numbers, because the file names are placed by counting back
// from the end.
Bytes stamp(const Bytes& raw, const std::vector<std::string>& args) {
    TempDir dir("dz-stamp");
    write_file(dir / "in.bin", raw);
    std::vector<std::string> a = args;  // options, then IN OUT and the four numbers
    // For example, {"--ability", "0x1000", "0x400000", "4096", "0", "4096"} becomes --ability
    // 0x1000 in.bin out.bin 0x400000 4096 0 4096.
    a.insert(a.end() - 4, {"in.bin", "out.bin"});
    RunOptions o;
    o.cwd = dir.path();
    RunResult r = run_program(FORMAT_UP_BIN_BIN, a, o);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    return read_bytes(dir / "out.bin");
}

// The trailer words the simulated flash has to agree with. o() and i() split attr2 into data and
// check bytes a group: 0x00200002 gives 32 and 2. Without DZ_ABIL_CRC_FLASH both are 0 whatever
// attr2 holds, which makes NorFlash map data and flash addresses one to one.
struct Geometry {
    std::uint32_t ability, buf, blk, attr2, attr3, tail_pos;
    std::uint32_t o() const { return (ability & DZ_ABIL_CRC_FLASH) ? (attr2 >> 16 & 0xFF) : 0; }
    std::uint32_t i() const { return o() ? (attr2 & 0xFF) : 0; }
};

// Finds the 64-byte trailer from the end of the file: the last word tells how many bytes follow
// the trailer. In a 1000-byte file a last word of 0 puts it at 936, and 100 puts it at 836. The
// file must have at least 64 bytes, or the unsigned subtraction wraps.
Geometry geometry_of(const Bytes& file) {
    std::uint32_t tail = be32(file, file.size() - 4);
    // A count that cannot fit in the file is taken as 0, so the trailer is then looked for in the
    // last 64 bytes.
    if (tail > file.size() - 64) tail = 0;
    std::size_t t = file.size() - 64 - tail;
    return {be32(file, t + 12), be32(file, t + 16), be32(file, t + 24), be32(file, t + 44), be32(file, t + 48),
            std::uint32_t(t)};
}

// DST up to its extend data and trailer: what a patch rebuilds.
Bytes body_of(const Bytes& file) {
    std::uint32_t tail = be32(file, file.size() - 4);
    if (tail > file.size() - 64) tail = 0;
    std::size_t t = file.size() - 64 - tail;
    // The word at trailer offset 60 is the length of the extend data just before the trailer; 0
    // and all ones both mean there is none, and the body then runs right up to the trailer.
    std::uint32_t ext = be32(file, t + 60);
    return Bytes(file.begin(), file.begin() + std::ptrdiff_t(ext && ext != 0xFFFFFFFFu ? t - ext : t));
}

// What one run left behind. out is filled only on DZ_DONE. ops and erases_before_refusal are
// totals for the whole run, including the part after a cut, so the erase count fits its name only
// when code is a refusal.
struct Applied {
    dz_ret code = DZ_OK;
    Bytes out;
    long ops = 0, erases_before_refusal = 0;
    std::string fault;
};

// How to disturb a run. cut_at counts erases and writes together from 1, and 0 means no cut;
// damage_flash is called once SRC is in place, before the library reads the flash.
struct RunSpec {
    bool power_safe = false;
    long cut_at = 0;
    bool cut_whole = false;
    std::function<void(NorFlash&, std::uint32_t addr)> damage_flash;
};

// Places SRC where its trailer says, applies the patch through the library and,
// after a cut, starts again from the flash as the cut left it.
Applied apply_patch(const Bytes& src, const Bytes& patch, const RunSpec& run = {}) {
    Geometry g = geometry_of(src);
    std::uint32_t addr = (g.ability & DZ_ABIL_APP_OFFSET) ? g.attr3 : 0;
    // Leaves room after the start address for twice the source plus 1 MiB, so a longer target
    // still ends below the scratch blocks placed past this point.
    std::uint32_t area = addr + std::uint32_t(src.size()) * 2 + (1u << 20);
    // A flash without memory, used only to convert addresses before the real size is known.
    NorFlash probe(0, g.blk, g.o(), g.i());
    // Takes the first block that starts after area, then moves on to one that holds the most data.
    // With 4096-byte blocks and groups of 32 + 2 bytes, blocks 0 and 1 hold 3856 data bytes and
    // block 2 only 3854, so a scratch block picked blindly could be too small for another block's
    // content.
    std::uint32_t k = probe.roomiest_block(probe.flash_of(area) / g.blk + 1);
    // The memory ends with the third scratch block, k + 2, so an access beyond it is refused by
    // the simulator's range check.
    NorFlash f(probe.block_at(k + 3), g.blk, g.o(), g.i());
    std::copy(src.begin(), src.end(), f.mem.begin() + addr);
    if (run.damage_flash) run.damage_flash(f, addr);
    f.patch = patch;
    f.cut_at = run.cut_at;
    f.cut_whole = run.cut_whole;
    dz_io io = f.io();
    // Equals buf_size plus block_size: units of 256 in blocks of 4096 give 4352 bytes. It is a
    // first guess that once() may enlarge.
    Bytes buf(std::max(g.buf, g.blk) + std::min(g.buf, g.blk));
    // One context serves all calls, so dz_begin is handed the leftovers of an earlier run, also
    // when starting again after a cut.
    static dz_ctx c;
    // Drives the library from dz_begin until dz_step returns something other than DZ_OK or
    // DZ_MORE. It is called a second time after a cut, with the same buffer and the same scratch
    // blocks, since that is where the interrupted run left its data.
    auto once = [&](const dz_config* cfg) {
        dz_ret r = dz_begin(&c, &io, cfg, std::uint32_t(patch.size()), buf.data(), std::uint32_t(buf.size()),
                            run.power_safe, f.block_at(k), f.block_at(k + 1), f.block_at(k + 2));
        // Grows the buffer to the size the library asks for, but only while no erase or write has
        // been tried. After a cut ops is above 0, so this is not taken again; the buffer keeps the
        // size reached in the first run.
        if (r == DZ_E_BUFFER && dz_buffer_need(&c) > buf.size() && f.ops == 0) {
            buf.resize(dz_buffer_need(&c));
            r = dz_begin(&c, &io, cfg, std::uint32_t(patch.size()), buf.data(), std::uint32_t(buf.size()),
                         run.power_safe, f.block_at(k), f.block_at(k + 1), f.block_at(k + 2));
        }
        while (r == DZ_OK || r == DZ_MORE) r = dz_step(&c);
        return r;
    };
    dz_config cfg;
    Applied a;
    a.code = dz_config_read(&cfg, &io, addr, std::uint32_t(src.size()));
    if (a.code == DZ_OK) a.code = once(&cfg);
    // Power comes back: clearing cut lets operations through again, and clearing cut_at rules out
    // a second failure. ops keeps counting, and the result of the interrupted run is replaced by
    // that of the new one.
    if (f.cut) {
        f.cut = false;
        f.cut_at = 0;
        dz_config again;
        bool have = dz_config_read(&again, &io, addr, std::uint32_t(src.size())) == DZ_OK;
        // The cut may have come when the source trailer was already erased or overwritten. The
        // library then gets a null configuration and has to go on without one from the caller.
        a.code = once(have ? &again : nullptr);
    }
    a.ops = f.ops;
    a.erases_before_refusal = f.erases;
    a.fault = f.fault;
    // The target's place is asked of the context, as it need not start where the source did.
    if (a.code == DZ_DONE) a.out.assign(f.mem.begin() + dz_target_start(&c), f.mem.begin() + dz_target_end(&c));
    return a;
}

// Asserts a complete rebuild: the final code, no forbidden flash operation and the exact bytes. A
// failed ASSERT leaves only this helper; the calling test goes on with its next step.
void expect_rebuilt(const Bytes& src, const Bytes& dst, const Bytes& patch, const RunSpec& run = {}) {
    Applied a = apply_patch(src, patch, run);
    ASSERT_EQ(a.code, DZ_DONE) << dz_ret_name(a.code) << " " << a.fault;
    EXPECT_EQ(a.fault, "");
    Bytes body = body_of(dst);
    ASSERT_EQ(a.out.size(), body.size());
    EXPECT_TRUE(a.out == body);
}

Bytes examples(const char* name) { return read_bytes(fs::path(DIFFZOP_SOURCE_DIR) / "examples" / name); }

// Trailer fields for a 4 MiB flash in which, by default, one unit fills one erase block. Fields
// not set here keep the defaults of TrailerFields.
TrailerFields fields(std::uint32_t ability, std::uint32_t buf = 4096, std::uint32_t blk = 4096,
                     std::uint32_t attr2 = 0, std::uint32_t attr3 = 0) {
    TrailerFields t;
    t.max_flash = 0x400000;
    t.ability = ability;
    t.buf_size = buf;
    t.block_size = blk;
    t.attr2 = attr2;
    t.attr3 = attr3;
    return t;
}

// Ability bits, which may be combined. The corpus rows below spell the same bits in hex: 0x0160 is
// CRC_FLASH, CRC_SIZE and APP_OFFSET, and 0x0A00 is SPEED and EXTEND.
constexpr std::uint32_t CRC_FLASH = 0x20, CRC_SIZE = 0x40, APP_OFFSET = 0x100, SPEED = 0x200, EXTEND = 0x800,
                        COMPRESS = 0x1000, AB1 = 0x08, AB2 = 0x10;

// A/B pair: part A lightly edited, part B new random bytes, a budget that
// only the A/B route meets.
std::pair<Bytes, Bytes> ab_pair(std::uint32_t ability, std::uint32_t room = 16384) {
    auto [a_old, a_new] = make_pair(48 * 1024, 7);
    Bytes b_old = random_bytes(40000, 8), b_new = random_bytes(41000, 9);
    Bytes s = a_old, d = a_new;
    s.insert(s.end(), b_old.begin(), b_old.end());
    d.insert(d.end(), b_new.begin(), b_new.end());
    TrailerFields ts = fields(ability), td = ts;
    // Both images name the same boundary between the parts, 48 KiB.
    ts.attr1 = td.attr1 = 48 * 1024;
    std::uint32_t max_data = (std::uint32_t(d.size()) + 4095) / 4096 * 4096;
    // The flash budget is the new data rounded up to whole blocks, plus three blocks, 64 bytes and
    // room. For 90152 bytes of data that is 94208 + 4096 + 8192 + 64 + 16384 = 122944. Raising
    // room can let another route fit, and the case would no longer test A/B.
    ts.max_flash = td.max_flash = max_data + 4096 + 2 * 4096 + 64 + room;
    return {image(s, ts), image(d, td)};
}

// Multi-zone pair: zone 0 keeps its size, zone 1 grows.
std::pair<Bytes, Bytes> zone_pair(std::uint32_t ability) {
    auto [z0, z0n] = make_pair(20000, 11);
    // Old and new zone 0 are cut or padded to exactly 20000 bytes, so the next zone has the same
    // offset in both images. The fill values differ, so any padding counts as a change too.
    z0.resize(20000, 0x11);
    z0n.resize(20000, 0x22);  // zone 1 stays where it was
    auto [z1, z1n] = make_pair(30000, 12);
    z1n.resize(30500, 0x5A);
    TrailerFields t = fields(ability);
    t.part_num = 1;
    return {image(zone_body(4096, {z0, z1}, 1), t), image(zone_body(4096, {z0n, z1n}, 2), t)};
}

// Both images get the same trailer fields, so source and target agree on the geometry and only the
// content differs.
std::pair<Bytes, Bytes> single_pair(const TrailerFields& t, std::size_t n = 60000, std::uint64_t seed = 3) {
    auto [s, d] = make_pair(n, seed);
    return {image(s, t), image(d, t)};
}

TEST(DeviceApply, ExamplePairRebuilt) {
    Bytes src = examples("src.bin"), dst = examples("dst.bin");
    Bytes patch = make_patch(src, dst);
    expect_rebuilt(src, dst, patch);
    // The second pass sets power_safe without a cut: the extra saving steps must not change the
    // result.
    expect_rebuilt(src, dst, patch, RunSpec{true, 0, false, {}});
}

// pair is a function, so the images of a case are built only when the case runs.
struct FormCase {
    const char* name;
    std::function<std::pair<Bytes, Bytes>()> pair;
    bool power_safe = true;  // false: units longer than the tail block holds
};

// The list is built on the first call and lives until the program ends, so the returned reference
// stays valid.
const std::vector<FormCase>& form_cases() {
    static const std::vector<FormCase> cases = {
        {"plain, unit = block", [] { return single_pair(fields(0)); }},
        {"small units in a block", [] { return single_pair(fields(0, 256, 4096)); }},
        {"unit of two blocks", [] { return single_pair(fields(0, 8192, 4096)); }, false},
        {"units across blocks", [] { return single_pair(fields(0, 3000, 4096)); }},
        {"check bytes", [] { return single_pair(fields(CRC_FLASH, 4096, 4096, 0x00200002)); }},
        {"check bytes, application offset",
         [] { return single_pair(fields(CRC_FLASH | APP_OFFSET | CRC_SIZE, 4096, 4096, 0x00200002, 69632)); }},
        {"application offset alone", [] { return single_pair(fields(APP_OFFSET, 4096, 4096, 0x00200002, 69632)); }},
        {"bitmap and extend header", [] { return single_pair(fields(SPEED | EXTEND)); }},
        {"bitmap over check bytes",
         [] { return single_pair(fields(SPEED | EXTEND | CRC_FLASH | APP_OFFSET, 4096, 4096, 0x00200002, 69632)); }},
        {"compress-only", [] { return single_pair(fields(COMPRESS)); }},
        {"compress-only, extend header", [] { return single_pair(fields(COMPRESS | EXTEND | SPEED)); }},
        {"target longer than source", [] {
             // Appends 9000 random bytes to the new image, which have no counterpart in the
             // source, so the target has to grow past the old end.
             auto [s, d] = make_pair(30000, 5);
             Bytes more = random_bytes(9000, 6);
             d.insert(d.end(), more.begin(), more.end());
             return std::pair{image(s, fields(0, 1024, 4096)), image(d, fields(0, 1024, 4096))};
         }},
        {"A/B first form, tail header", [] { return ab_pair(AB1 | EXTEND | SPEED); }},
        {"A/B second form", [] { return ab_pair(AB2); }},
        {"A/B compress-only", [] { return ab_pair(AB1 | COMPRESS | EXTEND, 40960); }},
        {"multi-zone", [] { return zone_pair(0); }},
        {"multi-zone, compress-only", [] { return zone_pair(COMPRESS); }},
    };
    return cases;
}

TEST(DeviceApply, EveryInPlaceFormRebuilt) {
    for (const FormCase& fc : form_cases()) {
        SCOPED_TRACE(fc.name);
        auto [src, dst] = fc.pair();
        Bytes patch = make_patch(src, dst);
        // Stops at once if the generator gave nothing, instead of reporting a confusing refusal
        // from the library.
        ASSERT_FALSE(patch.empty());
        expect_rebuilt(src, dst, patch);
        if (fc.power_safe) {
            expect_rebuilt(src, dst, patch, RunSpec{true, 0, false, {}});
        } else {
            // A unit of 8192 bytes does not fit a 4096-byte block, so a power-safe run has to be
            // turned down before it erases anything; the plain run above has no such limit.
            Applied a = apply_patch(src, patch, RunSpec{true, 0, false, {}});
            EXPECT_EQ(a.code, DZ_E_SCRATCH);
            EXPECT_EQ(a.erases_before_refusal, 0);
        }
    }
}

TEST(DeviceApply, CorpusPairsStampedForSeveralGeometries) {
    DIFFZOP_SKIP_WITHOUT_CORPUS();
    struct Row {
        const char* pair;
        std::vector<std::string> stamp;  // format_up_bin options, then flash_size buf_size part_num block_size
    };
    const std::vector<Row> rows = {
        {"rp2040-sigrok-pico", {"0x400000", "4096", "0", "4096"}},
        {"rp2040-sigrok-pico", {"--ability", "0x0A00", "0x400000", "256", "0", "4096"}},
        {"rp2040-sigrok-pico",
         {"--ability", "0x0160", "--attr2", "0x00200002", "--attr3", "69632", "0x400000", "4096", "0", "4096"}},
        {"esp8266-nonos-at", {"0x400000", "4096", "0", "4096"}},
        {"esp8266-nonos-at", {"--ability", "0x1000", "0x400000", "4096", "0", "4096"}},
        {"zigbee-telink-tlsr825x-pvvx-mhoc401", {"--ability", "0x0200", "0x400000", "4096", "0", "4096"}},
        {"esp32-micropython-ulab", {"0x800000", "4096", "0", "4096"}},
    };
    for (const Row& r : rows) {
        // The third entry from the end is the buffer size, so the second row is traced as
        // "rp2040-sigrok-pico 256".
        SCOPED_TRACE(std::string(r.pair) + " " + r.stamp[r.stamp.size() - 3]);
        fs::path dir = fs::path(corpus_dir()) / r.pair;
        Bytes src = stamp(read_bytes(dir / "old.bin"), r.stamp), dst = stamp(read_bytes(dir / "new.bin"), r.stamp);
        expect_rebuilt(src, dst, make_patch(src, dst));
    }
}

TEST(DeviceApply, DamageIsRefusedBeforeTheFirstErase) {
    auto [src, dst] = ab_pair(AB1 | EXTEND | SPEED);
    const Bytes patch = make_patch(src, dst);
    // The unharmed patch must work first; otherwise the refusals below would prove nothing about
    // the damage.
    ASSERT_EQ(apply_patch(src, patch).code, DZ_DONE);
    // End of the payload in the patch: the 64-byte header plus the little-endian length at bytes
    // 32 to 35. Attach data follows from here, and the cases below aim at both sides of this edge.
    const std::size_t payload = 64 + (patch[32] | patch[33] << 8 | patch[34] << 16 | std::size_t(patch[35]) << 24);
    struct Row {
        const char* part;
        std::size_t at;
        dz_ret code;
    };
    // Each row names a byte and the check that must catch it. Header fields that steer the reading
    // give DZ_E_HEADER, while a wrong source length shows up only as a source CRC that does not
    // match.
    const std::vector<Row> flips = {
        {"magic", 1, DZ_E_HEADER},
        {"bin type", 5, DZ_E_HEADER},
        {"source CRC", 9, DZ_E_SOURCE_CRC},
        {"source length", 16, DZ_E_SOURCE_CRC},
        {"target length", 20, DZ_E_HEADER},
        {"payload offset", 24, DZ_E_HEADER},
        {"payload length", 32, DZ_E_PAYLOAD_CRC},
        {"payload CRC", 37, DZ_E_PAYLOAD_CRC},
        {"step", 40, DZ_E_HEADER},
        {"buffer size", 45, DZ_E_PATCH_GEOMETRY},
        {"mode byte", 48, DZ_E_HEADER},
        {"extend length", 60, DZ_E_HEADER},
        {"extend header", 64 + 8, DZ_E_PAYLOAD_CRC},
        {"bitmap", 64 + 145, DZ_E_PAYLOAD_CRC},
        {"xz stream", payload - 100, DZ_E_PAYLOAD_CRC},
        {"attach data", payload + 10, DZ_E_PART_B},
        {"tail header check", patch.size() - 60, DZ_E_PART_B},
        {"tail header part B CRC", patch.size() - 52, DZ_E_PART_B},
    };
    for (const Row& r : flips) {
        SCOPED_TRACE(r.part);
        Bytes p = patch;
        // Flipping one bit is certain to change the byte. Each row works on a fresh copy, so
        // damage does not add up.
        p[r.at] ^= 0x40;
        Applied a = apply_patch(src, p);
        EXPECT_EQ(a.code, r.code) << dz_ret_name(a.code);
        EXPECT_EQ(a.erases_before_refusal, 0);
    }
    // The lengths sit at the edges: nothing, one byte short of a header, a bare header, a payload
    // short by one byte, attach data cut after five bytes, and the last byte missing. Any negative
    // code will do here.
    for (std::size_t len : {std::size_t(0), std::size_t(63), std::size_t(64), payload - 1, payload + 5,
                            patch.size() - 1}) {
        SCOPED_TRACE("truncated to " + std::to_string(len));
        Applied a = apply_patch(src, Bytes(patch.begin(), patch.begin() + std::ptrdiff_t(len)));
        EXPECT_LT(a.code, 0);
        EXPECT_EQ(a.erases_before_refusal, 0);
    }
    // Only the copy in flash is damaged. The src argument stays whole, so apply_patch still reads
    // the right geometry from its trailer.
    Applied wrong = apply_patch(src, patch, RunSpec{false, 0, false, [](NorFlash& f, std::uint32_t addr) { f.mem[addr + 777] ^= 1; }});
    EXPECT_EQ(wrong.code, DZ_E_SOURCE_CRC);
    EXPECT_EQ(wrong.erases_before_refusal, 0);
    Bytes other = src;
    // Overwrites the start of the image only; the trailer at its end stays valid, so the run gets
    // as far as the source CRC.
    std::copy_n(random_bytes(2000, 5).begin(), 2000, other.begin());
    EXPECT_EQ(apply_patch(other, patch).code, DZ_E_SOURCE_CRC);
    // The target CRC has nothing to be checked against before the target exists.
    Bytes p = patch;
    // Byte 13 lies in the target CRC. The mismatch comes to light once the target has been built,
    // so the erase count is not checked here.
    p[13] ^= 1;
    EXPECT_EQ(apply_patch(src, p).code, DZ_E_TARGET_CRC);
}

// A target length past any flash (not under the payload CRC), on a
// compress-only patch that no unit cutting bounds: refused before the first
// erase, and not walked block by block through a wrapped address.
TEST(DeviceApply, TargetPastTheAddressSpaceIsRefused) {
    auto [src, dst] = single_pair(fields(COMPRESS | CRC_FLASH, 1024, 4096, 0x00200002), 20000, 21);
    Bytes patch = make_patch(src, dst);
    ASSERT_EQ(apply_patch(src, patch).code, DZ_DONE);
    // Byte 23 is the top byte of the little-endian target length, which becomes at least
    // 0xFF000000. Added to a start address, such a length can pass the end of 32 bits.
    patch[23] = 0xFF;
    for (bool safe : {false, true}) {
        SCOPED_TRACE(safe ? "power-safe" : "plain");
        RunSpec run;
        run.power_safe = safe;
        Applied a = apply_patch(src, patch, run);
        EXPECT_EQ(a.code, DZ_E_SPACE) << dz_ret_name(a.code);
        EXPECT_EQ(a.erases_before_refusal, 0);
    }
}

// Damage behind a payload CRC that was made to match (a patch built to mislead,
// not one hurt in storage): the applier may refuse late, but never reads or
// writes outside its buffers, never writes over bytes it did not erase, and
// never reports a wrong target as rebuilt.
TEST(DeviceApply, ForgedPayloadsNeverPassOrOverrun) {
    for (std::uint32_t ability : {std::uint32_t(0), SPEED | EXTEND, COMPRESS}) {
        auto [src, dst] = single_pair(fields(ability, 1024, 4096), 20000, 21);
        const Bytes patch = make_patch(src, dst), body = body_of(dst);
        // Length of the extend header, little-endian at bytes 60 and 61; the damage below is kept
        // behind it.
        const std::size_t xl = patch[60] | patch[61] << 8;
        Bytes rnd = random_bytes(4096, ability + 1);
        for (std::size_t k = 0; k < 300; ++k) {
            Bytes p = patch;
            // Two random bytes make an offset below 65536, reduced to the bytes behind the extend
            // header. With k below 300 the indexes into rnd reach at most 2299, inside its 4096
            // bytes.
            std::size_t at = 64 + xl + (rnd[k] | rnd[k + 1000] << 8) % (patch.size() - 64 - xl);
            // The value is between 1 and 255, never 0, so the byte really changes.
            p[at] ^= std::uint8_t(1 + rnd[k + 2000] % 255);
            std::uint32_t crc = dz_crc32(0, p.data() + 64, p.size() - 64);
            // Stores the new CRC low byte first at 36 to 39: 0x11223344 is written as 44 33 22 11.
            // Without this step the payload check would stop the run before the decoder saw the
            // damage.
            for (int i = 0; i < 4; ++i) p[36 + i] = std::uint8_t(crc >> (8 * i));
            Applied a = apply_patch(src, p);
            // Must hold for any return code: a late refusal is fine, a write over bytes that were
            // not erased is not.
            EXPECT_EQ(a.fault, "") << "byte " << at;
            // A changed byte may happen not to matter, so DZ_DONE is accepted, but only with the
            // exact target.
            if (a.code == DZ_DONE) {
                EXPECT_TRUE(a.out == body) << "byte " << at;
            }
        }
    }
}

TEST(DeviceApply, FormsThatNeedASecondFlashAreaAreNamed) {
    Bytes src = examples("src.bin"), patch = make_patch(src, examples("dst.bin"));
    Bytes p = patch;
    std::fill(p.begin() + 4, p.begin() + 8, 0);
    Applied a = apply_patch(src, p);
    EXPECT_EQ(a.code, DZ_E_FORM_DOUBLE);
    // Bytes 4 to 7 are still zero here; the mode byte at 48 now decides which form the library
    // names.
    p[48] = 20;
    EXPECT_EQ(apply_patch(src, p).code, DZ_E_FORM_BSDIFF);
    EXPECT_EQ(a.erases_before_refusal, 0);
}

TEST(DeviceApply, EveryPowerCutIsSurvived) {
    std::vector<std::pair<std::string, std::pair<Bytes, Bytes>>> cases = {
        {"example pair", {examples("src.bin"), examples("dst.bin")}},
        {"check bytes", single_pair(fields(CRC_FLASH | APP_OFFSET, 4096, 4096, 0x00200002, 69632), 40000)},
        {"small units", single_pair(fields(0, 512, 4096), 30000)},
        {"units across blocks", single_pair(fields(0, 3000, 4096), 30000)},
        {"A/B", ab_pair(AB1 | EXTEND | SPEED)},
        {"multi-zone", zone_pair(0)},
        {"compress-only", single_pair(fields(COMPRESS), 30000)},
    };
    // Without the corpus the test still runs on the cases above; the real pair is an extra.
    if (corpus_available()) {
        fs::path dir = fs::path(corpus_dir()) / "rp2040-sigrok-pico";
        std::vector<std::string> st = {"0x400000", "4096", "0", "4096"};
        cases.push_back({"rp2040", {stamp(read_bytes(dir / "old.bin"), st), stamp(read_bytes(dir / "new.bin"), st)}});
    }
    long tried = 0, survived = 0;
    for (auto& [name, pr] : cases) {
        SCOPED_TRACE(name);
        const Bytes& src = pr.first;
        Bytes body = body_of(pr.second), patch = make_patch(src, pr.second);
        // An uncut run shows that the patch works and counts its erases and writes. That count
        // bounds the loop below, so each of them is hit once in either way.
        Applied whole = apply_patch(src, patch, RunSpec{true, 0, false, {}});
        ASSERT_EQ(whole.code, DZ_DONE) << dz_ret_name(whole.code);
        long here = 0;
        for (long n = 1; n <= whole.ops; ++n)
            for (bool done_whole : {false, true}) {
                // With done_whole false an erase of 4096 bytes clears the first 2048; with true
                // the operation is finished but still reported as failed. 100 operations thus make
                // 200 cuts, each with a fresh flash.
                Applied a = apply_patch(src, patch, RunSpec{true, n, done_whole, {}});
                ++tried;
                ++here;
                // Survival takes all three: the run ended, the target is exact and no operation
                // broke the flash rules on the way. A failure is recorded and the loop goes on, so
                // one run shows all the bad cuts.
                if (a.code == DZ_DONE && a.out == body && a.fault.empty()) ++survived;
                else ADD_FAILURE() << "cut at operation " << n << (done_whole ? " (done)" : " (half done)") << ": "
                                   << dz_ret_name(a.code) << " " << a.fault;
            }
        std::printf("power cuts, %s: %ld operations, %ld cuts\n", name.c_str(), whole.ops, here);
    }
    std::printf("power cuts: %ld tried, %ld survived\n", tried, survived);
    // RecordProperty puts the totals in the test's XML report.
    RecordProperty("power_cuts_tried", std::to_string(tried));
    RecordProperty("power_cuts_survived", std::to_string(survived));
}

TEST(DiffzopApply, CommandLine) {
    TempDir dir("dz-apply-cli");
    Bytes src = examples("src.bin"), dst = examples("dst.bin");
    write_file(dir / "src.bin", src);
    write_file(dir / "patch.bin", make_patch(src, dst));
    RunOptions o;
    o.cwd = dir.path();
    EXPECT_EQ(run_program(DIFFZOP_APPLY_BIN, {"src.bin", "patch.bin", "out.bin"}, o).exit_status, 0);
    EXPECT_TRUE(read_bytes(dir / "out.bin") == body_of(dst));
    // The program cuts and restarts within one run, so exit status 0 means that the second start
    // finished; the message on stderr proves that the cut really took place.
    RunResult cut = run_program(DIFFZOP_APPLY_BIN, {"--power-cut", "7", "src.bin", "patch.bin", "cut.bin"}, o);
    EXPECT_EQ(cut.exit_status, 0) << cut.err;
    EXPECT_NE(cut.err.find("power cut at flash operation 7; starting again"), std::string::npos) << cut.err;
    EXPECT_TRUE(read_bytes(dir / "cut.bin") == body_of(dst));
    // A patch in the place of SRC has no usable trailer. The refusal must give status 1 and leave
    // no output file that could be taken for a result.
    RunResult refused = run_program(DIFFZOP_APPLY_BIN, {"patch.bin", "patch.bin", "x.bin"}, o);
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_NE(refused.err.find("trailer"), std::string::npos) << refused.err;
    EXPECT_FALSE(fs::exists(dir / "x.bin"));
    // Status 2 marks a wrong command line, as opposed to 1 for a refused patch: here OUT is
    // missing, and below the cut is 0 although operations count from 1.
    EXPECT_EQ(run_program(DIFFZOP_APPLY_BIN, {"src.bin", "patch.bin"}, o).exit_status, 2);
    EXPECT_EQ(run_program(DIFFZOP_APPLY_BIN, {"--power-cut", "0", "src.bin", "patch.bin", "y.bin"}, o).exit_status, 2);
    RunResult v = run_program(DIFFZOP_APPLY_BIN, {"--version"}, o);
    EXPECT_EQ(v.exit_status, 0);
    EXPECT_EQ(v.out, "diffzop-apply " DIFFZOP_VERSION "\n");
}

}  // namespace
