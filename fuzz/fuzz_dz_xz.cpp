// xz streams from outside, read by the device's decoder: it must never crash
// or touch bytes outside the buffers it is given, and cutting the input and
// output into pieces must change nothing. Input: two bytes that pick the
// piece sizes, one flag byte, then the stream. With bit 0 of the flag the
// stream header's and the first block header's CRC-32 values are made right,
// so the fuzzer gets past them to the chunks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "device/dz_xz.h"

namespace {

constexpr std::size_t MAX_OUT = 1 << 18;

void store_crc(std::vector<std::uint8_t>& b, std::size_t at, std::size_t from, std::size_t n) {
    const std::uint32_t c = dz_crc32(0, b.data() + from, n);
    for (int k = 0; k < 4; ++k) b[at + k] = static_cast<std::uint8_t>(c >> (8 * k));
}

struct Outcome {
    int ret;
    std::vector<std::uint8_t> out;
};

// Pieces of in_step input and out_step output room, each in a buffer of its
// own exact size so the sanitizer sees any access past it.
Outcome decode(const std::vector<std::uint8_t>& xz, std::size_t in_step, std::size_t out_step) {
    static dz_xz s;
    dz_xz_init(&s);
    Outcome o{DZ_XZ_OK, {}};
    std::size_t used = 0;
    int idle = 0;
    while (idle < 3) {
        const std::size_t n = in_step < xz.size() - used ? in_step : xz.size() - used;
        std::vector<std::uint8_t> in(xz.begin() + static_cast<std::ptrdiff_t>(used),
                                     xz.begin() + static_cast<std::ptrdiff_t>(used + n));
        const std::size_t room = out_step < MAX_OUT - o.out.size() ? out_step : MAX_OUT - o.out.size();
        std::vector<std::uint8_t> out(room);
        std::size_t ip = 0, op = 0;
        o.ret = dz_xz_run(&s, in.data(), &ip, in.size(), out.data(), &op, out.size());
        if (ip > in.size() || op > out.size()) std::abort();
        used += ip;
        o.out.insert(o.out.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(op));
        if (o.ret != DZ_XZ_OK && o.ret != DZ_XZ_BUF_ERROR) break;
        idle = (ip || op) ? 0 : idle + 1;
    }
    // Running out of input or of room reads the same whatever the pieces.
    if (o.ret == DZ_XZ_BUF_ERROR) o.ret = DZ_XZ_OK;
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::size_t in_step = 1 + data[0] % 64;
    const std::size_t out_step = 1 + std::size_t{data[1]} * 17;
    std::vector<std::uint8_t> xz(data + 3, data + size);
    if ((data[2] & 1) && xz.size() >= 12) {
        store_crc(xz, 8, 6, 2);
        const std::size_t len = xz.size() > 12 ? (std::size_t{xz[12]} + 1) * 4 : 0;
        if (len > 0 && xz.size() >= 12 + len) store_crc(xz, 12 + len - 4, 12, len - 4);
    }
    const Outcome whole = decode(xz, xz.size() + 1, MAX_OUT);
    const Outcome pieces = decode(xz, in_step, out_step);
    if (whole.ret != pieces.ret || whole.out != pieces.out) std::abort();
    return 0;
}
