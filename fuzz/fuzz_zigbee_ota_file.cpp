// The Zigbee OTA wrapper readers over any bytes: each either raises
// FormatError or reads within the input, and encoding what it read gives the
// input's bytes back (the CRC words aside, which encoding computes).
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "base/crc32.hpp"
#include "base/errors.hpp"
#include "format/zigbee_ota_file.hpp"

namespace {

template <typename A>
bool same(const A& encoded, diffzop::ByteView in, std::size_t at) {
    return std::equal(encoded.begin(), encoded.end(), in.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace diffzop;
    const ByteView in(data, size);
    try {
        const OtaHeader h = parse_ota_header(in);
        if (!same(encode_ota_header(h), in, 0)) __builtin_trap();
        const OtaSubElement s = parse_ota_sub_element(in);
        if (!same(encode_ota_sub_element(s), in, OTA_HEADER_SIZE)) __builtin_trap();
    } catch (const FormatError&) {
    }
    try {
        const SoifBlock b = parse_soif_block(in);
        const auto enc = encode_soif_block(b);
        if (!std::equal(enc.begin(), enc.begin() + SOIF_BLOCK_SIZE, in.begin() + SOIF_AT)) __builtin_trap();
        if ((load_le32(enc, SOIF_BLOCK_SIZE) == b.crc) != (b.crc == crc32(in.subspan(SOIF_AT, SOIF_BLOCK_SIZE))))
            __builtin_trap();
    } catch (const FormatError&) {
    }
    try {
        const GblFile g = parse_gbl(in);
        if (g.metadata.size() + GBL_OVERHEAD != in.size()) __builtin_trap();
        const Bytes enc = encode_gbl(g);
        if (enc.size() != in.size() || !std::equal(enc.begin(), enc.end() - 4, in.begin())) __builtin_trap();
        if (parse_gbl(enc).crc != crc32(ByteView(enc).first(enc.size() - 4))) __builtin_trap();
    } catch (const FormatError&) {
    }
    return 0;
}
