// The patch container the boot loader reads: a 64-byte little-endian
// PatchHeader, optionally an ExtendHeader and a changed-block bitmap, then one
// xz stream with the raw body.
#pragma once

#include <cstdint>

#include "base/bytes.hpp"
#include "driver/records.hpp"

namespace diffzop {

inline constexpr std::uint32_t PATCH_MAGIC = 0x004D4D4D;
inline constexpr std::uint32_t bin_type_single = 0x53494E47;    // SING
inline constexpr std::uint32_t bin_type_compress = 0x4C5A4350;  // LZCP
inline constexpr std::uint32_t bin_type_ab_1 = 0x41425349;      // ABSI
inline constexpr std::uint32_t bin_type_ab_3 = 0x4C5A4352;      // LZCR
inline constexpr std::uint32_t bin_type_ab_2 = 0x41425238;      // ABR8
inline constexpr std::uint32_t bin_type_ab_4 = 0x4C5A4351;      // LZCQ

// One xz stream: CRC-32 check, one LZMA2 filter with dictionary 4096, lc 3,
// lp 0, pb 2, normal mode, nice length 273, BT4, depth 0.
Bytes xz_compress(ByteView raw);
Bytes xz_decompress(ByteView xz, std::size_t max_out);

Bytes diffzop_patch_make(int file_index, ByteView src_data, ByteView dst_data, int mode, int step,
                         std::int64_t buf_size, std::int64_t block_size, DiffProgress& diff_progress,
                         const VerCode& ver_code, std::uint32_t dst_ability);
Bytes diffzop_patch_make_double(ByteView src_data, ByteView dst_data, DiffProgress& diff_progress);
Bytes diffzop_diff_make(ByteView src_data, ByteView dst_data);
Bytes add_diff_flg(ByteView src_data, ByteView dst_data, std::int64_t block_size);

}  // namespace diffzop
