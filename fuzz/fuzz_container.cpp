// Patch containers from outside: the reader, the trailing split, the body
// decompression and the appliers behind it must end in a result, a
// FormatError or (for a geometry that cannot work) a GeometryError, never a
// crash, another error or a read outside a buffer. Input: one byte n,
// one geometry byte, 4n source bytes, then the container. The source fields
// and the payload CRC-32 are made right so the fuzzer gets past them.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "base/crc32.hpp"
#include "base/errors.hpp"
#include "container/container.hpp"
#include "container/container_reader.hpp"
#include "format/image_pair_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace diffzop;
    if (size < 2) return 0;
    const std::size_t n = std::min<std::size_t>(std::size_t{data[0]} * 4, size - 2);
    const std::uint8_t geo = data[1];
    const ByteView src(data + 2, n);
    Bytes c(data + 2 + n, data + size);
    if (c.size() >= PATCH_HEADER_SIZE) {
        store_le32(c, 8, crc32(src));
        store_le32(c, 16, static_cast<std::uint32_t>(src.size()));
        const std::size_t len = std::min<std::size_t>(load_le32(c, 32), c.size() - PATCH_HEADER_SIZE);
        store_le32(c, 32, static_cast<std::uint32_t>(len));
        store_le32(c, 36, crc32(ByteView(c).subspan(PATCH_HEADER_SIZE, len)));
    }
    try {
        const ContainerView v = read_container(c);
        (void)split_trailing(v.trailing);
        (void)container_body(v, 1u << 20);
    } catch (const FormatError&) {
    } catch (const GeometryError&) {
    }
    engine::UnitGeometry g;
    g.block_size = 16 * (1 + (geo & 0x3F));
    g.crc_flash = (geo & 0x40) != 0;
    g.app_offset = (geo & 0x80) != 0;
    g.ignore = {32, 2, 0};
    g.app_start = 32 * (geo & 0x0F);
    try {
        (void)apply_container(src, c, g);
    } catch (const FormatError&) {
    } catch (const GeometryError&) {
    }
    return 0;
}
