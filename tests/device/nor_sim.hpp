// A simulated NOR flash for the device library's tests: an erase sets a whole
// erase block to 0xFF, a write may only land on erased bytes, and power can be
// cut at any erase or write (that operation then done by half, or whole).
#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "device/dz_apply.h"

namespace diffzop::testing {

class NorFlash {
public:
    // size data bytes; blk flash bytes a block; o data bytes then i check
    // bytes a group when check bytes are on (they take no room in mem).
    NorFlash(std::uint32_t size, std::uint32_t blk, std::uint32_t o = 0, std::uint32_t i = 0)
        : mem(size, 0xFF), blk_(blk), o_(o), g_(o + i) {}

    std::vector<std::uint8_t> mem;
    std::vector<std::uint8_t> patch;
    long ops = 0, erases = 0, writes = 0;
    long cut_at = 0;       // power fails at this operation (1 = the first)
    bool cut_whole = false;  // the failing operation is done whole, not by half
    bool cut = false;
    std::string fault;     // a write over bytes that were not erased, or a bad erase

    dz_io io() {
        return dz_io{this, &NorFlash::read, &NorFlash::erase, &NorFlash::write, &NorFlash::patch_read};
    }

    // First data address at or after flash byte f.
    std::uint32_t data_of(std::uint32_t f) const {
        if (!g_) return f;
        std::uint32_t r = f % g_;
        return f / g_ * o_ + (r < o_ ? r : o_);
    }
    std::uint32_t flash_of(std::uint32_t d) const { return g_ ? d / o_ * g_ + d % o_ : d; }
    std::uint32_t block_at(std::uint32_t k) const { return data_of(k * blk_); }
    // From block k on, the first block that holds as many data bytes as any:
    // on flash with check bytes blocks differ by a few.
    std::uint32_t roomiest_block(std::uint32_t k) const {
        std::uint32_t best = k, most = 0;
        for (std::uint32_t j = k; j < k + 2 * (g_ ? g_ : 1); ++j)
            if (block_at(j + 1) - block_at(j) > most) most = block_at(j + 1) - block_at(j), best = j;
        return best;
    }

private:
    std::uint32_t blk_, o_, g_;

    static NorFlash& self(void* u) { return *static_cast<NorFlash*>(u); }
    bool in(std::uint32_t a, std::uint32_t n) const { return a <= mem.size() && n <= mem.size() - a; }
    // 0: go on; 1: do part and fail; -1: power is off.
    int power(std::uint32_t& n) {
        if (cut) return -1;
        ++ops;
        if (cut_at && ops == cut_at) {
            cut = true;
            if (!cut_whole) n /= 2;
            return 1;
        }
        return 0;
    }
    static int read(void* u, std::uint32_t a, std::uint8_t* b, std::uint32_t n) {
        NorFlash& f = self(u);
        if (!f.in(a, n)) return -1;
        std::memcpy(b, f.mem.data() + a, n);
        return 0;
    }
    static int erase(void* u, std::uint32_t a, std::uint32_t n) {
        NorFlash& f = self(u);
        std::uint32_t k = f.flash_of(a) / f.blk_;
        if (!f.in(a, n) || a != f.block_at(k) || a + n != f.block_at(k + 1)) {
            f.fault = "erase of [" + std::to_string(a) + ", +" + std::to_string(n) + ") is not one erase block";
            return -1;
        }
        int c = f.power(n);
        if (c < 0) return -1;
        ++f.erases;
        std::memset(f.mem.data() + a, 0xFF, n);
        return c ? -1 : 0;
    }
    static int write(void* u, std::uint32_t a, const std::uint8_t* b, std::uint32_t n) {
        NorFlash& f = self(u);
        if (!f.in(a, n)) return -1;
        for (std::uint32_t i = 0; i < n; ++i)
            if (f.mem[a + i] != 0xFF) {
                f.fault = "write over a byte that was not erased at " + std::to_string(a + i);
                return -1;
            }
        int c = f.power(n);
        if (c < 0) return -1;
        ++f.writes;
        std::memcpy(f.mem.data() + a, b, n);
        return c ? -1 : 0;
    }
    static int patch_read(void* u, std::uint32_t off, std::uint8_t* b, std::uint32_t n) {
        NorFlash& f = self(u);
        if (off > f.patch.size() || n > f.patch.size() - off) return -1;
        std::memcpy(b, f.patch.data() + off, n);
        return 0;
    }
};

}  // namespace diffzop::testing
