// The difference core: bsdiff 4.0 differences, the int64 coding and the flash
// form of a check-byte image.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/bytes.hpp"

namespace diffzop::core {

// Add x bytes (old + diff, mod 256), copy y extra bytes, move the old position by z.
struct Triple {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t z = 0;
    bool operator==(const Triple&) const = default;
};

struct Difference {
    std::vector<Triple> ctrl;
    Bytes diff;   // sum of all x
    Bytes extra;  // sum of all y, the extra runs in triple order
};

Difference diff(ByteView old_bytes, ByteView new_bytes);

// Rebuilds the target; every triple is checked against both buffers and a
// damaged difference raises FormatError.
Bytes patch(ByteView old_bytes, std::int64_t new_len, std::span<const Triple> ctrl, ByteView diff_block,
            ByteView extra_block);

// 8 bytes: magnitude in 63 bits, least significant first, sign in bit 7 of
// byte 7. INT64_MIN has no coding and raises ErrKind::out_of_range.
std::array<std::uint8_t, 8> encode_int64(std::int64_t v);
// Any length but 8 raises ErrKind::bad_value.
std::int64_t decode_int64(ByteView bytes);

// The only-diff body stores each control/extra byte value as one byte, the
// value itself; the boot loader reads it back the same way. A value outside
// 0..255 raises ErrKind::out_of_range.
Bytes encode_int32_1(int value);

// CRC-16/CMS (polynomial 0x8005, initial 0xFFFF, not reflected, no final
// xor): the check of each 32-byte group in the flash form below.
std::uint16_t crc16_cms(ByteView data);

// Flash form of an image of length L: two check bytes after every 32 data
// bytes. buffer is the image followed by its own first 2*(L/32) bytes; any
// other buffer length raises ErrKind::bad_value. Each full 32-byte group is
// followed by its crc16_cms, high byte first; a last partial group has none.
Bytes bk_calc_crc(ByteView image, ByteView buffer);

}  // namespace diffzop::core
