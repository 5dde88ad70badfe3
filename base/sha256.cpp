/*
 * Pads the input as SHA-256 requires, runs it in 64-byte blocks through a compression function and
 * writes the eight state words out as bytes. Two interchangeable functions update the same state
 * array: a portable one, and on x86-64 one built on the processor's SHA instructions. The choice
 * is made from CPUID on the first sha256 call and kept. Both must leave identical words in
 * identical order, since the padding and output code does not know which one ran.
 */
#include "base/sha256.hpp"

#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace diffzop {

namespace {

constexpr std::uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must be from 1 to 31: with 0 the left shift would be by 32, which is undefined.
std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void compress(std::uint32_t h[8], const std::uint8_t* block) {
    std::uint32_t w[64];
    // Message words are big-endian: bytes 01 02 03 04 give 0x01020304. The casts come before the
    // shifts so that a high byte is not shifted into the sign bit of an int.
    for (int i = 0; i < 16; ++i) {
        w[i] = static_cast<std::uint32_t>(block[4 * i]) << 24 | static_cast<std::uint32_t>(block[4 * i + 1]) << 16 |
               static_cast<std::uint32_t>(block[4 * i + 2]) << 8 | static_cast<std::uint32_t>(block[4 * i + 3]);
    }
    for (int i = 16; i < 64; ++i) {
        const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    // k is the eighth working variable, since h already names the state; K is the constant table.
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
    for (int i = 0; i < 64; ++i) {
        const std::uint32_t t1 = k + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
        const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        // The order matters: each variable is read before it is overwritten, so e takes d + t1
        // while d still holds its old value.
        k = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // Adding to the incoming state chains the blocks, so they must be compressed in order.
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += k;
}

void compress_blocks(std::uint32_t h[8], const std::uint8_t* data, std::size_t blocks) {
    for (std::size_t b = 0; b < blocks; ++b) compress(h, data + 64 * b);
}

#if defined(__x86_64__)
// The processor's SHA-256 round instructions: a patch's digest in a tenth of
// the time. The state sits in two registers as ABEF and CDGH.
__attribute__((target("sha,sse4.1"))) void compress_blocks_ni(std::uint32_t h[8], const std::uint8_t* data,
                                                               std::size_t blocks) {
    // Reverses the bytes inside each 32-bit lane, which turns the big-endian message words into
    // native integers.
    const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    // From a, b, c, d and e, f, g, h in memory, these four steps make f, e, b, a and h, g, d, c,
    // lowest lane first, the layout the round instruction takes.
    __m128i cdab = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0xB1);
    __m128i hgfe = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 4)), 0x1B);
    __m128i abef = _mm_alignr_epi8(cdab, hgfe, 8);
    __m128i cdgh = _mm_blend_epi16(hgfe, cdab, 0xF0);
    for (std::size_t b = 0; b < blocks; ++b, data += 64) {
        const __m128i abef_in = abef, cdgh_in = cdgh;
        // w[k % 4] holds message words 4k..4k+3 of the group of four rounds k.
        __m128i w[4];
#pragma GCC unroll 16
        for (int k = 0; k < 16; ++k) {
            if (k < 4) {
                w[k] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * k)), byte_swap);
            } else {
                // For k = 4, part combines words 0 to 3 with the small sigma of words 1 to 4, mid
                // is words 9 to 12, and the last step adds the sigma of words 14 to 17. The new
                // words 16 to 19 replace words 0 to 3, which no later group needs.
                const __m128i part = _mm_sha256msg1_epu32(w[k % 4], w[(k + 1) % 4]);
                const __m128i mid = _mm_alignr_epi8(w[(k + 3) % 4], w[(k + 2) % 4], 4);
                w[k % 4] = _mm_sha256msg2_epu32(_mm_add_epi32(part, mid), w[(k + 3) % 4]);
            }
            __m128i msg = _mm_add_epi32(w[k % 4], _mm_loadu_si128(reinterpret_cast<const __m128i*>(K + 4 * k)));
            // Each instruction does two rounds with the two low sums of msg. After two rounds the
            // old ABEF is the new CDGH, so the result goes into the other register and the two
            // swap roles; the second instruction swaps them back. The shuffle between them brings
            // the upper two sums down.
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, msg);
            msg = _mm_shuffle_epi32(msg, 0x0E);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, msg);
        }
        abef = _mm_add_epi32(abef, abef_in);
        cdgh = _mm_add_epi32(cdgh, cdgh_in);
    }
    // Undoes the lane order, so h again holds the words from a to h as compress leaves them.
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h + 4), _mm_alignr_epi8(dchg, feba, 8));
}
#endif

using CompressFn = void (*)(std::uint32_t*, const std::uint8_t*, std::size_t);

CompressFn best_compress() {
#if defined(__x86_64__)
    // CPUID leaf 1: SSE4.1 in ECX bit 19; leaf 7: SHA in EBX bit 29.
    unsigned a = 0, b = 0, c = 0, d = 0;
    // The SSE4.1 bit in c is tested before the second query overwrites it.
    const bool sse41 = __get_cpuid(1, &a, &b, &c, &d) && (c & (1u << 19));
    if (sse41 && __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & (1u << 29))) return compress_blocks_ni;
#endif
    return compress_blocks;
}

std::array<std::uint8_t, 32> digest(ByteView data, CompressFn blocks_fn) {
    std::uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                          0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    const std::size_t whole = data.size() / 64;
    blocks_fn(h, data.data(), whole);
    // The tail, the 0x80 byte, zeros and the bit length fill one or two blocks.
    std::uint8_t last[128] = {};
    const std::size_t rest = data.size() - whole * 64;
    // An empty view may hold a null pointer, which memcpy must not get even for zero bytes.
    if (rest) std::memcpy(last, data.data() + whole * 64, rest);
    last[rest] = 0x80;
    // The 9 is the 0x80 byte plus the 8 length bytes: a rest of 55 fills one block exactly, 56
    // needs a second.
    const std::size_t blocks = rest + 9 <= 64 ? 1 : 2;
    const std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
    // Writes the length backwards from the end of the final block, so it reads big-endian: 3 bytes
    // of input put 24 in last[63].
    for (int i = 0; i < 8; ++i) last[blocks * 64 - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
    blocks_fn(h, last, blocks);
    std::array<std::uint8_t, 32> out{};
    // The state words go out high byte first, whatever the processor's byte order.
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<std::uint8_t>(h[i] >> (24 - 8 * j));
    return out;
}

}  // namespace

std::array<std::uint8_t, 32> sha256(ByteView data) {
    // A static local is initialised once even with several threads calling, so CPUID is queried a
    // single time.
    static const CompressFn fn = best_compress();
    return digest(data, fn);
}

std::array<std::uint8_t, 32> sha256_portable(ByteView data) { return digest(data, compress_blocks); }

std::string sha256_hex(ByteView data) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    // The high half goes first and zeros are kept, so byte 0x0a gives "0a" and the text is 64
    // characters long.
    for (std::uint8_t b : sha256(data)) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

}  // namespace diffzop
