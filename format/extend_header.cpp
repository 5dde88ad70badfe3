/*
 * Moves five little-endian words between an ExtendHeader and the first 20 bytes of its 144-byte
 * form. Parsing ignores the bytes after them and encoding writes those as zero, so parsing and
 * encoding again keeps the fields but not what stood in the reserved part.
 */
#include "format/extend_header.hpp"

#include <string>

#include "base/errors.hpp"

namespace diffzop {

ExtendHeader parse_extend_header(ByteView b) {
    // All 144 bytes are required although 20 are read; longer input is accepted.
    if (b.size() < EXTEND_HEADER_SIZE) {
        throw FormatError(std::to_string(b.size()) + " bytes cut the 144-byte extend header");
    }
    ExtendHeader h;
    h.extend_type = load_le32(b, extend_off::extend_type);
    h.patch_bin_ability = load_le32(b, extend_off::patch_bin_ability);
    h.src_bin_len = load_le32(b, extend_off::src_bin_len);
    h.dst_bin_len = load_le32(b, extend_off::dst_bin_len);
    h.part_b_crc = load_le32(b, extend_off::part_b_crc);
    return h;
}

Bytes encode_extend_header(const ExtendHeader& h) {
    Bytes b(EXTEND_HEADER_SIZE, 0);
    store_le32(b, extend_off::extend_type, h.extend_type);
    store_le32(b, extend_off::patch_bin_ability, h.patch_bin_ability);
    store_le32(b, extend_off::src_bin_len, h.src_bin_len);
    store_le32(b, extend_off::dst_bin_len, h.dst_bin_len);
    store_le32(b, extend_off::part_b_crc, h.part_b_crc);
    return b;
}

}  // namespace diffzop
