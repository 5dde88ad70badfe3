// The zone table reader over two bodies cut from the input; it must raise
// FormatError, never read outside them.
#include <cstddef>
#include <cstdint>

#include "base/errors.hpp"
#include "format/zone_table.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    // First two bytes: where the source body ends and the block size.
    std::size_t cut = 3 + (static_cast<std::size_t>(data[0]) * (size - 3)) / 255;
    std::int64_t block_size = static_cast<std::int64_t>(data[1]) * 16;
    diffzop::ByteView all(data, size);
    auto src = all.subspan(3, cut - 3);
    auto dst = all.subspan(cut);
    try {
        diffzop::ZoneTable t = diffzop::read_zone_table(src, dst, block_size);
        for (const auto& z : t.src)
            if (z.start < 0 || z.start + z.size > static_cast<std::int64_t>(src.size())) __builtin_trap();
        for (const auto& z : t.dst)
            if (z.start < 0 || z.start + z.size > static_cast<std::int64_t>(dst.size())) __builtin_trap();
        if (t.counts_usable() && t.head_len > static_cast<std::int64_t>(dst.size())) __builtin_trap();
    } catch (const diffzop::FormatError&) {
    }
    return 0;
}
