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
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "device/dz_apply.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// NOR flash: an erase sets one whole erase block to 0xFF, a write lands only
// on erased bytes; with check bytes (o data then i check bytes a group) the
// library sees data addresses. Any erase or write outside it, of a part of a
// block or over bytes not erased ends the run; power can fail at one operation.
struct Flash {
    Bytes mem;
    std::uint32_t blk, o, g;
    long ops = 0, cut_at = 0, changes = 0;
    bool cut = false;

    std::uint32_t data_of(std::uint32_t f) const {
        if (!g) return f;
        std::uint32_t r = f % g;
        return f / g * o + (r < o ? r : o);
    }
    std::uint32_t flash_of(std::uint32_t d) const { return g ? d / o * g + d % o : d; }
    std::uint32_t block_at(std::uint32_t k) const { return data_of(k * blk); }
    // From block k on, a block that holds as many data bytes as any.
    std::uint32_t roomiest_block(std::uint32_t k) const {
        std::uint32_t best = k, most = 0;
        for (std::uint32_t j = k; j < k + 2 * (g ? g : 1); ++j)
            if (block_at(j + 1) - block_at(j) > most) most = block_at(j + 1) - block_at(j), best = j;
        return best;
    }
    bool in(std::uint32_t a, std::uint32_t n) const { return a <= mem.size() && n <= mem.size() - a; }
    // 0: go on; 1: do half and fail; -1: power is off.
    int power(std::uint32_t& n) {
        if (cut) return -1;
        if (cut_at && ++ops == cut_at) {
            cut = true;
            n /= 2;
            return 1;
        }
        return 0;
    }
};

Bytes g_patch;

int flash_read(void* u, std::uint32_t a, std::uint8_t* b, std::uint32_t n) {
    Flash& f = *static_cast<Flash*>(u);
    if (!f.in(a, n)) return -1;
    std::memcpy(b, f.mem.data() + a, n);
    return 0;
}
int flash_erase(void* u, std::uint32_t a, std::uint32_t n) {
    Flash& f = *static_cast<Flash*>(u);
    const std::uint32_t k = f.flash_of(a) / f.blk;
    if (!f.in(a, n) || a != f.block_at(k) || a + n != f.block_at(k + 1)) {
        std::fprintf(stderr, "erase of [%u, +%u) is not one erase block of the flash\n", a, n);
        std::abort();
    }
    const int c = f.power(n);
    if (c < 0) return -1;
    std::memset(f.mem.data() + a, 0xFF, n);
    ++f.changes;
    return c ? -1 : 0;
}
int flash_write(void* u, std::uint32_t a, const std::uint8_t* b, std::uint32_t n) {
    Flash& f = *static_cast<Flash*>(u);
    if (!f.in(a, n)) {
        std::fprintf(stderr, "write of [%u, +%u) outside the flash\n", a, n);
        std::abort();
    }
    for (std::uint32_t i = 0; i < n; ++i)
        if (f.mem[a + i] != 0xFF) {
            std::fprintf(stderr, "write over a byte that was not erased at %u\n", a + i);
            std::abort();
        }
    const int c = f.power(n);
    if (c < 0) return -1;
    std::memcpy(f.mem.data() + a, b, n);
    ++f.changes;
    return c ? -1 : 0;
}
int patch_read(void*, std::uint32_t off, std::uint8_t* b, std::uint32_t n) {
    if (off > g_patch.size() || n > g_patch.size() - off) return -1;
    std::memcpy(b, g_patch.data() + off, n);
    return 0;
}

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
    Flash f{{}, blk, o, o + i};
    const std::uint32_t k = f.roomiest_block(f.flash_of(area) / blk + 1);
    if (f.block_at(k + 3) > (1u << 21)) return 0;
    f.mem.assign(f.block_at(k + 3), 0xFF);
    std::copy(src.begin(), src.end(), f.mem.begin() + addr);
    g_patch = patch;
    f.cut_at = cut_at;
    const dz_io io{&f, &flash_read, &flash_erase, &flash_write, &patch_read};
    Bytes buf(std::size_t(blk) * 2);
    static dz_ctx c;
    const bool power_safe = flags & 1;
    auto once = [&](const dz_config* cfg) {
        const long before = f.changes;
        dz_ret r = dz_begin(&c, &io, cfg, std::uint32_t(patch.size()), buf.data(), std::uint32_t(buf.size()),
                            power_safe, f.block_at(k), f.block_at(k + 1), f.block_at(k + 2));
        if (r < 0 && f.changes != before && !f.cut) {
            std::fprintf(stderr, "refused with %s after %ld flash changes\n", dz_ret_name(r), f.changes - before);
            std::abort();
        }
        for (int steps = 0; (r == DZ_OK || r == DZ_MORE) && steps < (1 << 22); ++steps) r = dz_step(&c);
        return r;
    };
    dz_config cfg;
    if (dz_config_read(&cfg, &io, addr, std::uint32_t(src.size())) == DZ_OK) once(&cfg);
    if (f.cut && power_safe) {
        f.cut = false;
        f.cut_at = 0;
        dz_config again;
        const bool have = dz_config_read(&again, &io, addr, std::uint32_t(src.size())) == DZ_OK;
        once(have ? &again : nullptr);
    }
    return 0;
}
