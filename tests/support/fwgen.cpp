/*
 * Builds pseudo-random byte images and edited versions of them as test input. An image is a run of
 * instruction-like and text chunks closed by 0xFF padding; an edit changes, moves, deletes and
 * inserts bytes in the part before the padding. No generator is kept between calls, so with the
 * same standard library equal arguments give equal bytes. Adding or reordering a random draw
 * changes what follows it.
 */
#include "tests/support/fwgen.hpp"

#include <algorithm>
#include <random>

namespace diffzop::testing {

namespace {
using Rng = std::mt19937_64;

// Instruction-like 32-bit words: a small opcode vocabulary with varying
// register/immediate fields, so the bytes repeat the way machine code does.
void append_code(Bytes& out, std::size_t n, Rng& rng) {
    static const std::uint32_t opcodes[] = {0xE92D4000, 0xE8BD8000, 0xE59F0000, 0xE3A00000, 0xEB000000,
                                            0xE1A00000, 0xE5900000, 0xE5800000, 0x4770BF00, 0xB5F0B083};
    // op covers the ten entries of opcodes, so a change to the table needs a new upper bound.
    std::uniform_int_distribution<int> op(0, 9), reg(0, 15), imm(0, 255);
    while (n >= 4) {
        std::uint32_t w = opcodes[op(rng)];
        w |= static_cast<std::uint32_t>(reg(rng)) << 12;
        if (rng() % 3 == 0) w |= static_cast<std::uint32_t>(imm(rng));
        // Low byte first: 0xE3A00000 with register 5 and immediate 0x10 becomes 0xE3A05010 and is
        // stored as 10 50 A0 E3.
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
        n -= 4;
    }
    while (n--) out.push_back(0);
}

void append_strings(Bytes& out, std::size_t n, Rng& rng) {
    static const char* words[] = {"wifi", "connect", "error", "timeout", "sensor", "ota", "update",
                                  "config", "mqtt", "broker", "version", "lamp", "ctrl", "%d", "\n"};
    std::size_t start = out.size();
    while (out.size() - start < n) {
        const char* w = words[rng() % 15];
        for (const char* p = w; *p && out.size() - start < n; ++p) out.push_back(static_cast<std::uint8_t>(*p));
        if (out.size() - start < n) out.push_back(rng() % 4 ? ' ' : 0);
    }
}
}  // namespace

Bytes make_firmware(std::size_t n, std::uint64_t seed) {
    Rng rng(seed);
    Bytes out;
    out.reserve(n);
    std::size_t body = n - n / 16;  // the last sixteenth is 0xFF padding
    while (out.size() < body) {
        std::size_t left = body - out.size();
        // Chunks run from 2048 to 10239 bytes, the last one cut to what is left, so the loop ends
        // at exactly body bytes.
        std::size_t chunk = std::min<std::size_t>(left, 2048 + rng() % 8192);
        if (rng() % 5 == 0)
            append_strings(out, chunk, rng);
        else
            append_code(out, chunk, rng);
    }
    out.resize(body);
    out.resize(n, 0xFF);
    return out;
}

Bytes edit_firmware(const Bytes& old, std::uint64_t seed) {
    // make_pair passes one seed to both steps; the xor gives the edits a different random sequence
    // from the one that built the image.
    Rng rng(seed ^ 0x9E3779B97F4A7C15ull);
    std::size_t n = old.size();
    std::size_t pad = n / 16;
    Bytes code(old.begin(), old.end() - static_cast<std::ptrdiff_t>(pad));
    // Too little code for the block edits below, whose divisions could yield empty ranges; every
    // seventh byte is changed instead and the length stays.
    if (code.size() < 64) {
        Bytes out = old;
        for (std::size_t i = 0; i < out.size(); i += 7) out[i] ^= 0x5A;
        return out;
    }
    // Scattered word edits: relocated addresses and changed constants.
    std::size_t edits = std::max<std::size_t>(1, code.size() / 2048);
    for (std::size_t e = 0; e < edits; ++e) {
        std::size_t at = (rng() % (code.size() / 4)) * 4;
        // Adds 1 to 16 modulo 256, so a single edit always changes the byte: 0xF8 plus 16 gives
        // 0x08.
        code[at] = static_cast<std::uint8_t>(code[at] + 1 + rng() % 16);
    }
    // Moved block: cut from the front quarter, paste into the back half.
    std::size_t mlen = std::min<std::size_t>(code.size() / 16, 6000);
    std::size_t mfrom = rng() % (code.size() / 4);
    Bytes moved(code.begin() + static_cast<std::ptrdiff_t>(mfrom),
                code.begin() + static_cast<std::ptrdiff_t>(mfrom + mlen));
    code.erase(code.begin() + static_cast<std::ptrdiff_t>(mfrom),
               code.begin() + static_cast<std::ptrdiff_t>(mfrom + mlen));
    // mto counts in the already shortened code. From 61440 bytes, 3840 are cut, and they go back
    // in at 28800 to 57599.
    std::size_t mto = code.size() / 2 + rng() % (code.size() / 2);
    code.insert(code.begin() + static_cast<std::ptrdiff_t>(mto), moved.begin(), moved.end());
    // Deleted block.
    std::size_t dlen = std::min<std::size_t>(code.size() / 32, 3000);
    std::size_t dfrom = rng() % (code.size() - dlen);
    code.erase(code.begin() + static_cast<std::ptrdiff_t>(dfrom),
               code.begin() + static_cast<std::ptrdiff_t>(dfrom + dlen));
    // Inserted block of new code.
    Bytes ins;
    // Rounded down to whole words, so append_code adds no zero tail.
    append_code(ins, std::min<std::size_t>(code.size() / 24, 5000) & ~std::size_t{3}, rng);
    std::size_t ito = rng() % code.size();
    code.insert(code.begin() + static_cast<std::ptrdiff_t>(ito), ins.begin(), ins.end());
    // The padding keeps its old length, so the image grows or shrinks with the code: 65536 bytes
    // become 66096, after 1920 deleted and 2480 inserted.
    code.resize(code.size() + pad, 0xFF);
    return code;
}

std::pair<Bytes, Bytes> make_pair(std::size_t n, std::uint64_t seed) {
    Bytes old = make_firmware(n, seed);
    Bytes nw = edit_firmware(old, seed);
    return {std::move(old), std::move(nw)};
}

Bytes random_bytes(std::size_t n, std::uint64_t seed) {
    Rng rng(seed);
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

Bytes light_edit(const Bytes& data, std::uint64_t seed) {
    Rng rng(seed);
    Bytes out = data;
    if (out.empty()) return out;
    // 10000 bytes get three flips; two that hit the same offset cancel out.
    for (std::size_t i = 0; i < out.size() / 4096 + 1; ++i) out[rng() % out.size()] ^= 0x21;
    for (int r = 0; r < 2; ++r) {
        std::size_t at = rng() % out.size();
        for (std::size_t j = at; j < std::min(out.size(), at + 40); ++j) out[j] = static_cast<std::uint8_t>(rng());
    }
    return out;
}

}  // namespace diffzop::testing
