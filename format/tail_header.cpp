/*
 * Builds and recognises the tail header. Recognition returns nothing instead of throwing, so a
 * caller can probe 64 bytes that may be something else.
 */
#include "format/tail_header.hpp"

#include "base/crc32.hpp"
#include "format/patch_header.hpp"

namespace diffzop {

Bytes encode_tail_header(const TailHeader& h) {
    Bytes b(TAIL_HEADER_SIZE, 0);
    store_le32(b, tail_off::magic, PATCH_MAGIC);
    store_le32(b, tail_off::platform_ability, h.platform_ability);
    store_le32(b, tail_off::part_b_crc, h.part_b_crc);
    // Computed last, as it covers the fields just stored and the zero padding; the check word at
    // offset 4 lies outside its own range.
    store_le32(b, tail_off::check, crc32(ByteView(b).subspan(tail_off::check_from)));
    return b;
}

std::optional<TailHeader> parse_tail_header(ByteView b) {
    if (b.size() != TAIL_HEADER_SIZE) return std::nullopt;
    if (load_le32(b, tail_off::magic) != PATCH_MAGIC) return std::nullopt;
    TailHeader h;
    h.check = load_le32(b, tail_off::check);
    // A changed byte in the padding fails here too.
    if (h.check != crc32(b.subspan(tail_off::check_from))) return std::nullopt;
    h.platform_ability = load_le32(b, tail_off::platform_ability);
    h.part_b_crc = load_le32(b, tail_off::part_b_crc);
    return h;
}

}  // namespace diffzop
