// The Zigbee OTA Upgrade file around a patch, little-endian: its 56-byte
// header, the upgrade-image sub-element of the Silicon Labs and Telink files,
// the GBL file a Silicon Labs file carries and the SOIF block of a PhyPlus
// file. Written by the Zigbee wrap, read by the check and diffzop-verify.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/bytes.hpp"

namespace diffzop {

inline constexpr std::uint16_t MANU_CODE_SILICON = 0x1002;
inline constexpr std::uint16_t IMAGE_TYPE_SILICON = 0x1602;
inline constexpr std::uint16_t MANU_CODE_TELINK = 0x1141;
inline constexpr std::uint16_t IMAGE_TYPE_TELINK = 0xD3A3;
inline constexpr std::uint16_t MANU_CODE_PHYPLUS = 0x1111;
inline constexpr std::uint16_t IMAGE_TYPE_PHYPLUS = 0x1D1C;

enum class OtaVendor { none, silicon, telink, phyplus };
// Both codes must match one vendor's pair.
OtaVendor ota_vendor(std::uint16_t manu_code, std::uint16_t image_type);

// --- OTA header: bytes 0-55 of every file ---
inline constexpr std::uint32_t OTA_FILE_ID = 0x0BEEF11E;
inline constexpr std::uint16_t OTA_HEADER_VERSION = 0x0100;
inline constexpr std::uint16_t OTA_HEADER_LENGTH = 56;  // the value of the header length field
inline constexpr std::uint16_t OTA_STACK_ZIGBEE_PRO = 2;
inline constexpr std::size_t OTA_HEADER_NAME_LEN = 32;
inline constexpr std::size_t OTA_HEADER_SIZE = 56;

namespace ota_off {
inline constexpr std::size_t file_id = 0, header_version = 4, header_length = 6, field_control = 8, manu_code = 10,
                             image_type = 12, file_version = 14, stack_version = 18, header_name = 20,
                             total_size = 52;
}  // namespace ota_off
static_assert(ota_off::header_name + OTA_HEADER_NAME_LEN == ota_off::total_size, "the name fills bytes 20-51");
static_assert(ota_off::total_size + 4 == OTA_HEADER_SIZE, "total_size is the header's last word");

struct OtaHeader {
    std::uint32_t file_id = OTA_FILE_ID;
    std::uint16_t header_version = OTA_HEADER_VERSION;
    std::uint16_t header_length = OTA_HEADER_LENGTH;
    std::uint16_t field_control = 0;  // no optional fields
    std::uint16_t manu_code = 0;
    std::uint16_t image_type = 0;
    std::uint32_t file_version = 0;
    std::uint16_t stack_version = OTA_STACK_ZIGBEE_PRO;
    std::array<std::uint8_t, OTA_HEADER_NAME_LEN> header_name{};  // zero-filled, no final zero when full
    std::uint32_t total_size = 0;  // the whole file, this header included

    bool operator==(const OtaHeader&) const = default;
};

// The first 32 bytes of the name, zero-filled.
std::array<std::uint8_t, OTA_HEADER_NAME_LEN> ota_header_name(const std::string& name);
// The name field up to its first zero.
std::string ota_header_name_text(const OtaHeader& h);

// FormatError when fewer than 56 bytes are given.
OtaHeader parse_ota_header(ByteView file);
std::array<std::uint8_t, OTA_HEADER_SIZE> encode_ota_header(const OtaHeader& h);

// The version byte stored in the file version field: from the version
// string's characters other than dots, the first two digits modulo 4 in bits
// 7-6 and 5-4, the third (and fourth) read as one number modulo 16 in bits
// 3-0. A version that cannot be read raises ErrKind::bad_value naming it.
std::uint8_t version_string_to_hex(const std::string& version);

// --- Upgrade-image sub-element: bytes 56-61 of a Silicon Labs or Telink file ---
inline constexpr std::size_t OTA_SUB_ELEMENT_SIZE = 6;
inline constexpr std::size_t OTA_PAYLOAD_AT = OTA_HEADER_SIZE + OTA_SUB_ELEMENT_SIZE;  // 62

namespace ota_sub_off {
inline constexpr std::size_t tag = 0, length = 2;  // from byte 56
}  // namespace ota_sub_off

struct OtaSubElement {
    std::uint16_t tag = 0;  // upgrade image
    std::uint32_t length = 0;

    bool operator==(const OtaSubElement&) const = default;
};

// Reads bytes 56-61 of the file; FormatError when it is shorter than 62 bytes.
OtaSubElement parse_ota_sub_element(ByteView file);
std::array<std::uint8_t, OTA_SUB_ELEMENT_SIZE> encode_ota_sub_element(const OtaSubElement& s);

// --- GBL file around a patch of n bytes: 24 bytes, the patch, 12 bytes ---
inline constexpr std::uint32_t GBL_HEADER_TAG_ID = 0x03A617EB;
inline constexpr std::uint32_t GBL_METADATA_TAG_ID = 0xF60808F6;
inline constexpr std::uint32_t GBL_END_TAG_ID = 0xFC0404FC;
inline constexpr std::uint32_t GBL_HEADER_TAG_LEN = 8;
inline constexpr std::uint32_t GBL_VERSION_3 = 0x03000000;
inline constexpr std::uint32_t GBL_END_TAG_LEN = 4;
inline constexpr std::size_t GBL_HEAD_SIZE = 24;
inline constexpr std::size_t GBL_END_SIZE = 12;
inline constexpr std::size_t GBL_OVERHEAD = GBL_HEAD_SIZE + GBL_END_SIZE;  // 36

namespace gbl_off {
inline constexpr std::size_t header_tag = 0, header_tag_len = 4, version = 8, type = 12, metadata_tag = 16,
                             metadata_len = 20, metadata = 24;
// From the end of the metadata, 24 + n.
inline constexpr std::size_t end_tag = 0, end_tag_len = 4, crc = 8;
}  // namespace gbl_off
static_assert(gbl_off::metadata == GBL_HEAD_SIZE && gbl_off::crc + 4 == GBL_END_SIZE, "24 bytes before, 12 after");

struct GblFile {
    std::uint32_t header_tag = GBL_HEADER_TAG_ID;
    std::uint32_t header_tag_len = GBL_HEADER_TAG_LEN;
    std::uint32_t version = GBL_VERSION_3;
    std::uint32_t type = 0;  // neither encrypted nor signed
    std::uint32_t metadata_tag = GBL_METADATA_TAG_ID;
    std::uint32_t metadata_len = 0;
    ByteView metadata;  // the n bytes between head and end: the patch
    std::uint32_t end_tag = GBL_END_TAG_ID;
    std::uint32_t end_tag_len = GBL_END_TAG_LEN;
    std::uint32_t crc = 0;  // CRC-32 of every byte before it

    bool operator==(const GblFile& o) const;
};

// The fields of a GBL file of 36 + n bytes, its metadata taken as the n bytes
// between head and end whatever metadata_len says; FormatError when fewer
// than 36 bytes are given.
GblFile parse_gbl(ByteView gbl);
// The file with g's fields and metadata, its CRC computed; g.crc is not used.
Bytes encode_gbl(const GblFile& g);

// --- PhyPlus SOIF block: bytes 56-99 of a PhyPlus file, then the image ---
inline constexpr std::size_t SOIF_AT = OTA_HEADER_SIZE;  // 56
inline constexpr std::size_t SOIF_WORDS = 10;
inline constexpr std::size_t SOIF_BLOCK_SIZE = 4 * SOIF_WORDS;           // 40, then its CRC-32
inline constexpr std::size_t PHYPLUS_HEAD_SIZE = SOIF_AT + SOIF_BLOCK_SIZE + 4;  // 100
// Words 5 and 7 hold the length of the image after the block, 6 and 8 its CRC-32.
inline constexpr std::size_t SOIF_LEN_WORD = 5, SOIF_CRC_WORD = 6, SOIF_LEN_WORD_2 = 7, SOIF_CRC_WORD_2 = 8;
// The fixed words, 0 to 4 ("SOIF" in file order first) and 9.
inline constexpr std::array<std::uint32_t, 5> SOIF_FIXED_HEAD = {0x46494F53, 0x002C0102, 0x030100FF, 0, 0x00021000};
inline constexpr std::uint32_t SOIF_WORD_9 = 0x11080000;

struct SoifBlock {
    std::array<std::uint32_t, SOIF_WORDS> word{};
    std::uint32_t crc = 0;  // CRC-32 of the 40 bytes of the words

    bool operator==(const SoifBlock&) const = default;
};

// The block for an image of len bytes with CRC-32 crc: the fixed words and
// the length and CRC twice; its own crc is not set.
SoifBlock soif_block_for(std::uint32_t len, std::uint32_t crc);
// Reads bytes 56-99 of the file; FormatError when it is shorter than 100 bytes.
SoifBlock parse_soif_block(ByteView file);
// The 40 bytes of words and their CRC-32; b.crc is not used.
std::array<std::uint8_t, SOIF_BLOCK_SIZE + 4> encode_soif_block(const SoifBlock& b);

}  // namespace diffzop
