#include "engine/core.hpp"

#include <limits>
#include <stdexcept>
#include <string>

#include "base/errors.hpp"
#include "engine/bsdiff_scan.hpp"
#include "engine/suffix.hpp"

namespace diffzop::core {
namespace {

// Lets bsdiff_scan read the old bytes with signed 64-bit positions. operator[] adds no bounds
// check, so an index must lie in 0..size()-1.
struct WholeOld {
    ByteView bytes;
    std::int64_t size() const { return static_cast<std::int64_t>(bytes.size()); }
    std::uint8_t operator[](std::int64_t i) const { return bytes[static_cast<std::size_t>(i)]; }
};

std::string triple_text(std::size_t index, const Triple& t) {
    return "triple " + std::to_string(index) + " (" + std::to_string(t.x) + ", " + std::to_string(t.y) + ", " +
           std::to_string(t.z) + ")";
}

// Every triple stays inside the target, the source and both blocks, and
// together they cover the target exactly.
void check_triples(std::int64_t oldsize, std::int64_t new_len, std::span<const Triple> ctrl, std::int64_t diffsize,
                   std::int64_t extrasize) {
    std::int64_t newpos = 0, oldpos = 0, diffpos = 0, extrapos = 0;
    for (std::size_t i = 0; i < ctrl.size(); ++i) {
        const Triple& t = ctrl[i];
        if (t.x < 0 || t.y < 0) throw FormatError(triple_text(i, t) + ": negative length");
        if (t.x > new_len - newpos || t.y > new_len - newpos - t.x) {
            throw FormatError(triple_text(i, t) + ": writes past the target length " + std::to_string(new_len) +
                              " from position " + std::to_string(newpos));
        }
        if (t.x > diffsize - diffpos) {
            throw FormatError(triple_text(i, t) + ": reads past the diff block of " + std::to_string(diffsize) +
                              " bytes");
        }
        if (t.y > extrasize - extrapos) {
            throw FormatError(triple_text(i, t) + ": reads past the extra block of " + std::to_string(extrasize) +
                              " bytes");
        }
        if (t.x > 0 && (oldpos < 0 || oldpos > oldsize || t.x > oldsize - oldpos)) {
            throw FormatError(triple_text(i, t) + ": reads old bytes [" + std::to_string(oldpos) + ", +" +
                              std::to_string(t.x) + ") outside the source of " + std::to_string(oldsize) + " bytes");
        }
        std::int64_t next_old = 0;
        if (__builtin_add_overflow(oldpos, t.x, &next_old) || __builtin_add_overflow(next_old, t.z, &next_old)) {
            throw FormatError(triple_text(i, t) + ": source position overflows");
        }
        newpos += t.x + t.y;
        diffpos += t.x;
        extrapos += t.y;
        oldpos = next_old;
    }
    if (newpos != new_len) {
        throw FormatError("triples cover " + std::to_string(newpos) + " bytes but the target length is " +
                          std::to_string(new_len));
    }
}

}  // namespace

Difference diff(ByteView old_bytes, ByteView new_bytes) {
    const SuffixIndex index(old_bytes);
    const WholeOld old{old_bytes};
    // The query is the rest of the target from scan on, so a match may run up to the target's end.
    // A scan equal to the target length gives an empty query, which longest_match answers with a
    // default Match.
    return bsdiff_scan(old, new_bytes, [&](std::int64_t scan) {
        return index.longest_match(new_bytes.subspan(static_cast<std::size_t>(scan)));
    });
}

Bytes patch(ByteView old_bytes, std::int64_t new_len, std::span<const Triple> ctrl, ByteView diff_block,
            ByteView extra_block) {
    if (new_len < 0) throw FormatError("target length " + std::to_string(new_len) + " is negative");
    const std::int64_t oldsize = static_cast<std::int64_t>(old_bytes.size());
    const std::int64_t diffsize = static_cast<std::int64_t>(diff_block.size());
    const std::int64_t extrasize = static_cast<std::int64_t>(extra_block.size());

    // Check every triple before allocating, so the target length can never
    // make us allocate more than the blocks can fill.
    check_triples(oldsize, new_len, ctrl, diffsize, extrasize);

    Bytes out(static_cast<std::size_t>(new_len));
    std::uint8_t* dst = out.data();
    const std::uint8_t* o = old_bytes.data();
    const std::uint8_t* df = diff_block.data();
    const std::uint8_t* ex = extra_block.data();
    std::int64_t newpos = 0, oldpos = 0, diffpos = 0, extrapos = 0;
    for (const Triple& t : ctrl) {
        std::uint8_t* w = dst + newpos;
        if (t.x > 0) {
            // Only a reading triple forms a pointer into old: oldpos may lie outside it.
            const std::uint8_t* a = o + oldpos;
            const std::uint8_t* b = df + diffpos;
            for (std::int64_t i = 0; i < t.x; ++i) w[i] = static_cast<std::uint8_t>(a[i] + b[i]);
        }
        for (std::int64_t i = 0; i < t.y; ++i) w[t.x + i] = ex[extrapos + i];
        newpos += t.x + t.y;
        diffpos += t.x;
        extrapos += t.y;
        oldpos += t.x + t.z;
    }
    return out;
}

std::array<std::uint8_t, 8> encode_int64(std::int64_t v) {
    if (v == std::numeric_limits<std::int64_t>::min()) {
        throw Error(ErrKind::out_of_range, "int64 coding holds +-(2^63 - 1); " + std::to_string(v) + " is outside");
    }
    std::uint64_t mag = static_cast<std::uint64_t>(v < 0 ? -v : v);
    std::array<std::uint8_t, 8> out{};
    for (int i = 0; i < 8; ++i) {
        out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(mag >> (8 * i));
    }
    if (v < 0) out[7] |= 0x80;
    return out;
}

std::int64_t decode_int64(ByteView bytes) {
    if (bytes.size() != 8) {
        throw Error(ErrKind::bad_value, "int64 coding needs 8 bytes, got " + std::to_string(bytes.size()));
    }
    std::uint64_t mag = load<Endian::little, 8>(bytes, 0) & 0x7fffffffffffffffULL;
    const auto v = static_cast<std::int64_t>(mag);
    return (bytes[7] & 0x80) ? -v : v;
}

Bytes encode_int32_1(int value) {
    if (value < 0 || value > 255) {
        throw Error(ErrKind::out_of_range, "encode_int32_1 takes a byte value 0..255, got " + std::to_string(value));
    }
    return Bytes{static_cast<std::uint8_t>(value)};
}

std::uint16_t crc16_cms(ByteView data) {
    std::uint16_t crc = 0xFFFF;
    for (std::uint8_t byte : data) {
        // The byte enters at the top of the register because bits leave from bit 15 downwards;
        // empty data returns the initial 0xFFFF.
        crc = static_cast<std::uint16_t>(crc ^ (byte << 8));
        for (int b = 0; b < 8; ++b) {
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x8005 : crc << 1);
        }
    }
    return crc;
}

Bytes bk_calc_crc(ByteView image, ByteView buffer) {
    const std::size_t groups = image.size() / 32;
    const std::size_t want = image.size() + 2 * groups;
    if (buffer.size() != want) {
        throw Error(ErrKind::bad_value, "bk_calc_crc: buffer of " + std::to_string(buffer.size()) +
                    " bytes for an image of " + std::to_string(image.size()) + " bytes (needs " +
                    std::to_string(want) + ")");
    }
    // Each full group of 32 image bytes is followed by its CRC, high byte
    // first; the last partial group carries no check bytes.
    Bytes out;
    out.reserve(want);
    for (std::size_t g = 0; g < groups; ++g) {
        const std::uint8_t* p = image.data() + 32 * g;
        out.insert(out.end(), p, p + 32);
        const std::uint16_t crc = crc16_cms(ByteView(p, 32));
        out.push_back(static_cast<std::uint8_t>(crc >> 8));
        out.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    }
    out.insert(out.end(), image.begin() + static_cast<std::ptrdiff_t>(32 * groups), image.end());
    return out;
}

}  // namespace diffzop::core
