/*
 * Copies the container header field by field between its 64 bytes and a PatchHeader. The fields
 * cover every byte from 0 to 63 without a gap, so parsing 64 bytes and encoding the result gives
 * the same bytes back. Neither direction checks or computes a value; a new or moved field must be
 * changed in both functions and in header_off.
 */
#include "format/patch_header.hpp"

#include <string>

#include "base/errors.hpp"

namespace diffzop {

// Only the length is tested. Magic, lengths and CRCs come back as found, so a caller must check
// them before relying on them.
PatchHeader parse_patch_header(ByteView c) {
    if (c.size() < PATCH_HEADER_SIZE) {
        throw FormatError("container of " + std::to_string(c.size()) + " bytes is shorter than its 64-byte header");
    }
    namespace o = header_off;
    PatchHeader h;
    h.magic = load_le32(c, o::magic);
    h.bin_type = load_le32(c, o::bin_type);
    h.src_crc = load_le32(c, o::src_crc);
    h.dst_crc = load_le32(c, o::dst_crc);
    h.src_len = load_le32(c, o::src_len);
    h.dst_len = load_le32(c, o::dst_len);
    h.bin_offset = load_le32(c, o::bin_offset);
    h.reserved = load_le32(c, o::reserved);
    h.payload_len = load_le32(c, o::payload_len);
    h.payload_crc = load_le32(c, o::payload_crc);
    h.step = load_le32(c, o::step);
    h.buf_size = load_le32(c, o::buf_size);
    // Two single bytes and a 16-bit word fill offsets 48 to 51, and the 32-bit words resume at 52.
    h.mode = c[o::mode];
    h.file_index = c[o::file_index];
    h.ver_supp_min_diff_num = load_le16(c, o::ver_supp_min_diff_num);
    h.attr1 = load_le32(c, o::attr1);
    h.attr2 = load_le32(c, o::attr2);
    h.extend_len = load_le32(c, o::extend_len);
    return h;
}

// The caller fills in lengths and CRCs first; only magic and bin_offset have nonzero defaults.
std::array<std::uint8_t, PATCH_HEADER_SIZE> encode_patch_header(const PatchHeader& h) {
    namespace o = header_off;
    std::array<std::uint8_t, PATCH_HEADER_SIZE> b{};
    store_le32(b, o::magic, h.magic);
    // Little-endian: bin_type_single, 0x53494E47, is stored as 47 4E 49 53.
    store_le32(b, o::bin_type, h.bin_type);
    store_le32(b, o::src_crc, h.src_crc);
    store_le32(b, o::dst_crc, h.dst_crc);
    store_le32(b, o::src_len, h.src_len);
    store_le32(b, o::dst_len, h.dst_len);
    store_le32(b, o::bin_offset, h.bin_offset);
    store_le32(b, o::reserved, h.reserved);
    store_le32(b, o::payload_len, h.payload_len);
    store_le32(b, o::payload_crc, h.payload_crc);
    store_le32(b, o::step, h.step);
    store_le32(b, o::buf_size, h.buf_size);
    b[o::mode] = h.mode;
    b[o::file_index] = h.file_index;
    store_le16(b, o::ver_supp_min_diff_num, h.ver_supp_min_diff_num);
    store_le32(b, o::attr1, h.attr1);
    store_le32(b, o::attr2, h.attr2);
    store_le32(b, o::extend_len, h.extend_len);
    return b;
}

}  // namespace diffzop
