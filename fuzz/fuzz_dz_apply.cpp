// Patches from outside, applied by the device library to a small source image
// on a simulated NOR flash: it must never crash, never erase or write outside
// the flash or over bytes it did not erase, and a patch it refuses in
// dz_begin must leave the flash untouched (no erase, no write).
//
// Input: a flag byte, then the patch. Flag bits: 0 the power-safe mode;
// 1 the source image comes from the input (4 bytes of length, little-endian,
// then the image; else it is examples/src.bin); 2 the payload CRC of a
// leading container is made right, so the fuzzer gets past it to the body;
// 3 power is cut at the operation the next byte names, and the run begun again.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "device/dz_apply.h"
#include "tests/device/nor_sim.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using diffzop::testing::NorFlash;

std::uint32_t be32(const Bytes& b, std::size_t at) {
    return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}

const Bytes& example_source() {
    static const Bytes src = [] {
        std::ifstream in(DIFFZOP_SOURCE_DIR "/examples/src.bin", std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }();
    return src;
}

// The library's calls, checked before they reach the flash: reads may fail
// (a patch may name bytes that are not there), erases and writes must not.
struct Guard {
    NorFlash* f;
    dz_io inner;
    long changes = 0;

    static Guard& self(void* u) { return *static_cast<Guard*>(u); }
    bool in(std::uint32_t a, std::uint32_t n) const { return a <= f->mem.size() && n <= f->mem.size() - a; }
    static int read(void* u, std::uint32_t a, std::uint8_t* b, std::uint32_t n) {
        return self(u).inner.flash_read(self(u).inner.user, a, b, n);
    }
    static int erase(void* u, std::uint32_t a, std::uint32_t n) {
        Guard& g = self(u);
        if (!g.in(a, n)) std::abort();
        ++g.changes;
        return g.inner.flash_erase(g.inner.user, a, n);
    }
    static int write(void* u, std::uint32_t a, const std::uint8_t* b, std::uint32_t n) {
        Guard& g = self(u);
        if (!g.in(a, n)) std::abort();
        ++g.changes;
        return g.inner.flash_write(g.inner.user, a, b, n);
    }
    static int patch_read(void* u, std::uint32_t off, std::uint8_t* b, std::uint32_t n) {
        return self(u).inner.patch_read(self(u).inner.user, off, b, n);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t flags = data[0];
    std::size_t at = 1;
    Bytes src;
    if (flags & 2) {
        if (size < at + 4) return 0;
        std::uint32_t n = data[at] | data[at + 1] << 8 | data[at + 2] << 16 | std::uint32_t(data[at + 3]) << 24;
        at += 4;
        if (n > size - at || n > (1u << 16)) return 0;
        src.assign(data + at, data + at + n);
        at += n;
    } else {
        src = example_source();
    }
    long cut_at = 0;
    if (flags & 8) {
        if (size < at + 1) return 0;
        cut_at = 1 + data[at++];
    }
    Bytes patch(data + at, data + size);
    if ((flags & 4) && patch.size() >= 64) {
        std::uint32_t plen = patch[32] | patch[33] << 8 | patch[34] << 16 | std::uint32_t(patch[35]) << 24;
        if (plen <= patch.size() - 64) {
            std::uint32_t crc = dz_crc32(0, patch.data() + 64, plen);
            for (int i = 0; i < 4; ++i) patch[36 + i] = std::uint8_t(crc >> (8 * i));
        }
    }
    if (src.size() < 64) return 0;

    // The geometry as the library will read it: the image where the trailer
    // puts the application, three scratch blocks after room for a target.
    std::uint32_t tail = be32(src, src.size() - 4);
    if (tail > src.size() - 64) tail = 0;
    const std::size_t t = src.size() - 64 - tail;
    const std::uint32_t ability = be32(src, t + 12), blk = be32(src, t + 24), attr2 = be32(src, t + 44),
                        attr3 = be32(src, t + 48);
    const bool crc_flash = (ability & DZ_ABIL_CRC_FLASH) && (attr2 >> 16 & 0xFF);
    const std::uint32_t o = crc_flash ? attr2 >> 16 & 0xFF : 0, i = crc_flash ? attr2 & 0xFF : 0;
    const std::uint32_t addr = (ability & DZ_ABIL_APP_OFFSET) ? attr3 : 0;
    if (blk == 0 || blk > (1u << 16) || addr > (1u << 18)) return 0;
    const std::uint32_t area = addr + std::uint32_t(src.size()) * 2 + (1u << 17);
    NorFlash probe(0, blk, o, i);
    const std::uint32_t k = probe.roomiest_block(probe.flash_of(area) / blk + 1);
    NorFlash f(probe.block_at(k + 3), blk, o, i);
    if (f.mem.size() > (1u << 21)) return 0;
    std::copy(src.begin(), src.end(), f.mem.begin() + addr);
    f.patch = patch;
    f.cut_at = cut_at;
    Guard g{&f, f.io()};
    const dz_io io{&g, &Guard::read, &Guard::erase, &Guard::write, &Guard::patch_read};
    Bytes buf(std::size_t(blk) * 2);
    static dz_ctx c;
    const bool power_safe = flags & 1;
    auto once = [&](const dz_config* cfg) {
        const long before = g.changes;
        dz_ret r = dz_begin(&c, &io, cfg, std::uint32_t(patch.size()), buf.data(), std::uint32_t(buf.size()),
                            power_safe, f.block_at(k), f.block_at(k + 1), f.block_at(k + 2));
        if (r < 0 && g.changes != before && !f.cut) {
            std::fprintf(stderr, "refused with %s after %ld flash changes\n", dz_ret_name(r), g.changes - before);
            std::abort();
        }
        for (int steps = 0; (r == DZ_OK || r == DZ_MORE) && steps < (1 << 22); ++steps) r = dz_step(&c);
        return r;
    };
    dz_config cfg;
    if (dz_config_read(&cfg, &io, addr, std::uint32_t(src.size())) == DZ_OK) once(&cfg);
    if (!f.fault.empty()) {
        std::fprintf(stderr, "%s\n", f.fault.c_str());
        std::abort();
    }
    if (f.cut && power_safe) {
        f.cut = false;
        f.cut_at = 0;
        dz_config again;
        const bool have = dz_config_read(&again, &io, addr, std::uint32_t(src.size())) == DZ_OK;
        once(have ? &again : nullptr);
        if (!f.fault.empty()) {
            std::fprintf(stderr, "after the cut: %s\n", f.fault.c_str());
            std::abort();
        }
    }
    return 0;
}
