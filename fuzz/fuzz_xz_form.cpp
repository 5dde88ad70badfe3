// xz streams from outside, read by the stream form check: it must answer
// (the form, or the field that differs) and never crash, throw or read
// outside the buffer. Input: one flag byte, then the stream. With bit 0 of
// the flag the stream header's and the first block header's CRC-32 values
// are made right, so the fuzzer gets past them to the filters and chunks.
#include <cstddef>
#include <cstdint>

#include "base/crc32.hpp"
#include "container/xz_form.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace diffzop;
    if (size < 1) return 0;
    Bytes xz(data + 1, data + size);
    if ((data[0] & 1) && xz.size() >= 12) {
        store_le32(xz, 8, crc32(ByteView(xz).subspan(6, 2)));
        const std::size_t len = (xz.size() > 12 ? (std::size_t{xz[12]} + 1) * 4 : 0);
        if (len > 0 && xz.size() >= 12 + len) store_le32(xz, 12 + len - 4, crc32(ByteView(xz).subspan(12, len - 4)));
    }
    (void)xz_form_problem(xz);
    return 0;
}
