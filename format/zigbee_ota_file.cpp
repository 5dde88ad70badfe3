/*
 * Converts the parts of a Zigbee OTA file between bytes and structs: the header, the sub-element,
 * the GBL file and the SOIF block. The parsers check only that enough bytes are present and return
 * tags, lengths and CRCs as stored, so judging them is up to the caller. The GBL and SOIF encoders
 * work in the other direction and compute the CRC themselves, after the bytes it covers are in
 * place.
 */
#include "format/zigbee_ota_file.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "base/crc32.hpp"
#include "base/errors.hpp"

namespace diffzop {

OtaVendor ota_vendor(std::uint16_t manu_code, std::uint16_t image_type) {
    if (manu_code == MANU_CODE_SILICON && image_type == IMAGE_TYPE_SILICON) return OtaVendor::silicon;
    if (manu_code == MANU_CODE_TELINK && image_type == IMAGE_TYPE_TELINK) return OtaVendor::telink;
    if (manu_code == MANU_CODE_PHYPLUS && image_type == IMAGE_TYPE_PHYPLUS) return OtaVendor::phyplus;
    return OtaVendor::none;
}

namespace {

// Called first in each parser, because the loads and subspans that follow rely on this one length
// check.
void need(ByteView b, std::size_t n, const char* what) {
    if (b.size() < n) {
        throw FormatError(std::string(what) + " of " + std::to_string(b.size()) + " bytes is shorter than its " +
                          std::to_string(n) + " bytes");
    }
}

}  // namespace

std::array<std::uint8_t, OTA_HEADER_NAME_LEN> ota_header_name(const std::string& name) {
    std::array<std::uint8_t, OTA_HEADER_NAME_LEN> a{};
    for (std::size_t i = 0; i < name.size() && i < OTA_HEADER_NAME_LEN; ++i) a[i] = static_cast<std::uint8_t>(name[i]);
    return a;
}

std::string ota_header_name_text(const OtaHeader& h) {
    std::string s;
    // The index is tested before the byte is read, since a name that fills the field has no zero
    // to stop at.
    for (std::size_t i = 0; i < OTA_HEADER_NAME_LEN && h.header_name[i] != 0; ++i)
        s += static_cast<char>(h.header_name[i]);
    return s;
}

OtaHeader parse_ota_header(ByteView f) {
    need(f, OTA_HEADER_SIZE, "Zigbee OTA file");
    namespace o = ota_off;
    OtaHeader h;
    h.file_id = load_le32(f, o::file_id);
    h.header_version = load_le16(f, o::header_version);
    h.header_length = load_le16(f, o::header_length);
    h.field_control = load_le16(f, o::field_control);
    h.manu_code = load_le16(f, o::manu_code);
    h.image_type = load_le16(f, o::image_type);
    h.file_version = load_le32(f, o::file_version);
    h.stack_version = load_le16(f, o::stack_version);
    // Copied whole, including bytes after the first zero, so that encoding a parsed header gives
    // back the same 56 bytes.
    std::copy_n(f.begin() + o::header_name, OTA_HEADER_NAME_LEN, h.header_name.begin());
    h.total_size = load_le32(f, o::total_size);
    return h;
}

// Writes header_length and total_size as h holds them; nothing is derived here, so the caller must
// set total_size for the finished file first.
std::array<std::uint8_t, OTA_HEADER_SIZE> encode_ota_header(const OtaHeader& h) {
    namespace o = ota_off;
    std::array<std::uint8_t, OTA_HEADER_SIZE> b{};
    store_le32(b, o::file_id, h.file_id);
    store_le16(b, o::header_version, h.header_version);
    store_le16(b, o::header_length, h.header_length);
    store_le16(b, o::field_control, h.field_control);
    store_le16(b, o::manu_code, h.manu_code);
    store_le16(b, o::image_type, h.image_type);
    store_le32(b, o::file_version, h.file_version);
    store_le16(b, o::stack_version, h.stack_version);
    std::copy(h.header_name.begin(), h.header_name.end(), b.begin() + o::header_name);
    store_le32(b, o::total_size, h.total_size);
    return b;
}

namespace {

// What a person does about a version that cannot be read.
constexpr const char* kVersionHint =
    ": the Zigbee OTA file takes its version from the file name of the target (DST), the part after its last '_' "
    "and before '.b', with at least three digits besides dots; name the target like app_1.0.1.bin";

// Needs i below digits.size(). The digits come without dots, while version is the original text
// and serves only the error message.
int digit_at(const std::string& digits, std::size_t i, const std::string& version) {
    char c = digits[i];
    if (c < '0' || c > '9')
        throw Error(ErrKind::bad_value, "version '" + version + "' has the non-digit '" + std::string(1, c) +
                    "' where a digit is read" + kVersionHint);
    return c - '0';
}

}  // namespace

std::uint8_t version_string_to_hex(const std::string& version) {
    std::string d;
    for (char c : version) {
        if (c != '.') d.push_back(c);
    }
    if (d.size() < 3)
        throw Error(ErrKind::bad_value,
                    "version '" + version + "' has fewer than three characters besides dots" + kVersionHint);
    // "1.2.10" becomes the digits 1210: 1 gives 0x40, 2 gives 0x20 and 10 gives 0x0A, together
    // 0x6A. The masks make different versions share a byte: a first digit of 5 counts as 1.
    int hi = (digit_at(d, 0, version) << 6) & 0xC0;
    int mid = (digit_at(d, 1, version) << 4) & 0x30;
    int low = digit_at(d, 2, version);
    // Characters after the fourth are neither used nor checked. A two-digit number above 15 wraps,
    // so "1.2.17" gives the same 0x61 as "1.2.1".
    if (d.size() > 3) low = low * 10 + digit_at(d, 3, version);
    return static_cast<std::uint8_t>(hi + mid + (low & 0x0F));
}

OtaSubElement parse_ota_sub_element(ByteView f) {
    need(f, OTA_PAYLOAD_AT, "Zigbee OTA file");
    // The sub-element's offsets count from byte 56, hence the sub-view.
    const ByteView s = f.subspan(OTA_HEADER_SIZE, OTA_SUB_ELEMENT_SIZE);
    return OtaSubElement{load_le16(s, ota_sub_off::tag), load_le32(s, ota_sub_off::length)};
}

std::array<std::uint8_t, OTA_SUB_ELEMENT_SIZE> encode_ota_sub_element(const OtaSubElement& s) {
    std::array<std::uint8_t, OTA_SUB_ELEMENT_SIZE> b{};
    store_le16(b, ota_sub_off::tag, s.tag);
    store_le32(b, ota_sub_off::length, s.length);
    return b;
}

// Compares the metadata by content, so two files held in different buffers can be equal; the
// four-iterator std::equal also returns false when the lengths differ.
bool GblFile::operator==(const GblFile& o) const {
    return header_tag == o.header_tag && header_tag_len == o.header_tag_len && version == o.version &&
           type == o.type && metadata_tag == o.metadata_tag && metadata_len == o.metadata_len &&
           std::equal(metadata.begin(), metadata.end(), o.metadata.begin(), o.metadata.end()) &&
           end_tag == o.end_tag && end_tag_len == o.end_tag_len && crc == o.crc;
}

GblFile parse_gbl(ByteView b) {
    need(b, GBL_OVERHEAD, "GBL file");
    namespace o = gbl_off;
    // Cannot wrap after the check above. A file of 136 bytes has n = 100, which puts the end part
    // at byte 124; exactly 36 bytes give empty metadata.
    const std::size_t n = b.size() - GBL_OVERHEAD;
    GblFile g;
    g.header_tag = load_le32(b, o::header_tag);
    g.header_tag_len = load_le32(b, o::header_tag_len);
    g.version = load_le32(b, o::version);
    g.type = load_le32(b, o::type);
    g.metadata_tag = load_le32(b, o::metadata_tag);
    g.metadata_len = load_le32(b, o::metadata_len);
    // A view into the caller's buffer, so g must not be used after that buffer is gone.
    g.metadata = b.subspan(o::metadata, n);
    const ByteView end = b.subspan(GBL_HEAD_SIZE + n);
    g.end_tag = load_le32(end, o::end_tag);
    g.end_tag_len = load_le32(end, o::end_tag_len);
    g.crc = load_le32(end, o::crc);
    return g;
}

Bytes encode_gbl(const GblFile& g) {
    namespace o = gbl_off;
    // Sized to the head alone: the fixed offsets are stored into it, and the metadata and end part
    // are then appended behind.
    Bytes b(GBL_HEAD_SIZE, 0);
    b.reserve(GBL_OVERHEAD + g.metadata.size());
    store_le32(b, o::header_tag, g.header_tag);
    store_le32(b, o::header_tag_len, g.header_tag_len);
    store_le32(b, o::version, g.version);
    store_le32(b, o::type, g.type);
    store_le32(b, o::metadata_tag, g.metadata_tag);
    // Taken from g and not from metadata.size(), so the caller has to keep the two equal.
    store_le32(b, o::metadata_len, g.metadata_len);
    append(b, g.metadata);
    append_le32(b, g.end_tag);
    append_le32(b, g.end_tag_len);
    // The CRC is computed before the append grows b, so it covers the head, the metadata and the
    // first 8 bytes of the end part, but not itself.
    append_le32(b, crc32(b));
    return b;
}

SoifBlock soif_block_for(std::uint32_t len, std::uint32_t crc) {
    SoifBlock s;
    // Fills words 0 to 4; the assignments below set the remaining five, so no word is left at its
    // default.
    std::copy(SOIF_FIXED_HEAD.begin(), SOIF_FIXED_HEAD.end(), s.word.begin());
    s.word[SOIF_LEN_WORD] = len;
    s.word[SOIF_CRC_WORD] = crc;
    s.word[SOIF_LEN_WORD_2] = len;
    s.word[SOIF_CRC_WORD_2] = crc;
    s.word[9] = SOIF_WORD_9;
    return s;
}

SoifBlock parse_soif_block(ByteView f) {
    need(f, PHYPLUS_HEAD_SIZE, "PhyPlus OTA file");
    const ByteView b = f.subspan(SOIF_AT, SOIF_BLOCK_SIZE + 4);
    SoifBlock s;
    for (std::size_t i = 0; i < SOIF_WORDS; ++i) s.word[i] = load_le32(b, 4 * i);
    // Offset 40 of the view is byte 96 of the file. The stored value is kept without being
    // compared with the words.
    s.crc = load_le32(b, SOIF_BLOCK_SIZE);
    return s;
}

std::array<std::uint8_t, SOIF_BLOCK_SIZE + 4> encode_soif_block(const SoifBlock& s) {
    std::array<std::uint8_t, SOIF_BLOCK_SIZE + 4> b{};
    for (std::size_t i = 0; i < SOIF_WORDS; ++i) store_le32(b, 4 * i, s.word[i]);
    // Must follow the loop, as it reads the 40 bytes just stored; first() keeps the CRC's own four
    // bytes out of the sum.
    store_le32(b, SOIF_BLOCK_SIZE, crc32(ByteView(b).first(SOIF_BLOCK_SIZE)));
    return b;
}

}  // namespace diffzop
