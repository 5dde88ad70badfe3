// The check-byte geometry word (trailer attr2, A/B header attr2): `offest` in
// bits 16-23, `ignore_num` in bits 0-7; the other bits are not read.
#pragma once

#include <cstdint>

namespace diffzop {

// Check-byte geometry: every `offest` data bytes in flash are followed by
// `ignore_num` check bytes.
struct DiffIgnore {
    std::int64_t offest = 0;
    std::int64_t ignore_num = 0;
    std::int64_t diff_size = 0;
};

inline constexpr unsigned ATTR2_OFFEST_SHIFT = 16;
inline constexpr std::uint32_t ATTR2_FIELD_MASK = 0xFF;

constexpr DiffIgnore diff_ignore_from_attr2(std::uint32_t attr2) {
    DiffIgnore d;
    d.offest = (attr2 >> ATTR2_OFFEST_SHIFT) & ATTR2_FIELD_MASK;
    d.ignore_num = attr2 & ATTR2_FIELD_MASK;
    return d;
}

// Each field keeps its low 8 bits, as the word has room for no more.
constexpr std::uint32_t attr2_from_diff_ignore(const DiffIgnore& d) {
    return static_cast<std::uint32_t>(((d.offest & ATTR2_FIELD_MASK) << ATTR2_OFFEST_SHIFT) |
                                      (d.ignore_num & ATTR2_FIELD_MASK));
}

}  // namespace diffzop
