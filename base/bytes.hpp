// Byte strings, endian loads/stores and the system's integer arithmetic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>
#include "base/errors.hpp"

namespace diffzop {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

enum class Endian { big, little };

// Every multi-byte field of every format is read through load() and written
// through store(); both check the range so a short buffer is an error.
template <Endian E, std::size_t N>
std::uint64_t load(ByteView data, std::size_t offset) {
    static_assert(N >= 1 && N <= 8);
    if (offset > data.size() || data.size() - offset < N) {
        throw Error(ErrKind::out_of_range, "read of " + std::to_string(N) + " bytes at offset " +
                    std::to_string(offset) + " outside a buffer of " +
                    std::to_string(data.size()) + " bytes");
    }
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < N; ++i) {
        std::size_t idx = (E == Endian::big) ? i : (N - 1 - i);
        v = (v << 8) | data[offset + idx];
    }
    return v;
}

template <Endian E, std::size_t N>
void store(std::span<std::uint8_t> data, std::size_t offset, std::uint64_t value) {
    static_assert(N >= 1 && N <= 8);
    if (offset > data.size() || data.size() - offset < N) {
        throw Error(ErrKind::out_of_range, "write of " + std::to_string(N) + " bytes at offset " +
                    std::to_string(offset) + " outside a buffer of " +
                    std::to_string(data.size()) + " bytes");
    }
    for (std::size_t i = 0; i < N; ++i) {
        std::size_t idx = (E == Endian::big) ? (N - 1 - i) : i;
        data[offset + idx] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

inline std::uint32_t load_be32(ByteView d, std::size_t off) {
    return static_cast<std::uint32_t>(load<Endian::big, 4>(d, off));
}
inline std::uint32_t load_le32(ByteView d, std::size_t off) {
    return static_cast<std::uint32_t>(load<Endian::little, 4>(d, off));
}
inline std::uint64_t load_le64(ByteView d, std::size_t off) { return load<Endian::little, 8>(d, off); }
inline std::uint16_t load_le16(ByteView d, std::size_t off) {
    return static_cast<std::uint16_t>(load<Endian::little, 2>(d, off));
}
inline void store_le32(std::span<std::uint8_t> d, std::size_t off, std::uint32_t v) {
    store<Endian::little, 4>(d, off, v);
}
inline void store_le16(std::span<std::uint8_t> d, std::size_t off, std::uint16_t v) {
    store<Endian::little, 2>(d, off, v);
}
inline void store_be32(std::span<std::uint8_t> d, std::size_t off, std::uint32_t v) {
    store<Endian::big, 4>(d, off, v);
}

// Appends grow the buffer and then go through store().
inline void append_le32(Bytes& out, std::uint32_t v) {
    out.resize(out.size() + 4);
    store_le32(out, out.size() - 4, v);
}
inline void append_le16(Bytes& out, std::uint16_t v) {
    out.resize(out.size() + 2);
    store_le16(out, out.size() - 2, v);
}
inline void append(Bytes& out, ByteView more) { out.insert(out.end(), more.begin(), more.end()); }

inline ByteView view(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline Bytes to_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Clamped sub-view: [offset, offset + len) cut at the end of the buffer.
inline ByteView slice(ByteView d, std::size_t offset, std::size_t len) {
    if (offset >= d.size()) return {};
    return d.subspan(offset, std::min(len, d.size() - offset));
}

// Integer arithmetic rounds toward minus infinity and the remainder takes the
// divisor's sign; a zero divisor is an error before anything is divided.
inline std::int64_t floor_div(std::int64_t a, std::int64_t b, const char* what = "value") {
    if (b == 0) throw Error(ErrKind::division_by_zero, std::string("division by zero: ") + what + " is 0");
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}
inline std::int64_t floor_mod(std::int64_t a, std::int64_t b, const char* what = "value") {
    if (b == 0) throw Error(ErrKind::division_by_zero, std::string("modulo by zero: ") + what + " is 0");
    std::int64_t r = a % b;
    if (r != 0 && ((r < 0) != (b < 0))) r += b;
    return r;
}
inline std::int64_t ceil_div(std::int64_t a, std::int64_t b, const char* what = "value") {
    return floor_div(a, b, what) + (floor_mod(a, b, what) != 0 ? 1 : 0);
}
// Next multiple of m at or above x; a multiple stays unchanged.
inline std::int64_t round_up(std::int64_t x, std::int64_t m, const char* what = "value") {
    std::int64_t r = floor_mod(x, m, what);
    return r == 0 ? x : x + (m - r);
}

}  // namespace diffzop
