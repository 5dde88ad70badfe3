// Zigbee OTA Upgrade files around a finished patch, for Silicon Labs (GBL
// inside), Telink and PhyPlus (SOIF block) devices.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.hpp"

namespace diffzop {

// A manufacturer code and the image type below it form a pair. Patch_convert takes a route only
// when both match, so 0x1002 with 0xD3A3 gets no value.
inline constexpr std::uint16_t MANU_CODE_SILICON = 0x1002;
inline constexpr std::uint16_t IMAGE_TYPE_SILICON = 0x1602;
inline constexpr std::uint16_t MANU_CODE_TELINK = 0x1141;
inline constexpr std::uint16_t IMAGE_TYPE_TELINK = 0xD3A3;
inline constexpr std::uint16_t MANU_CODE_PHYPLUS = 0x1111;
inline constexpr std::uint16_t IMAGE_TYPE_PHYPLUS = 0x1D1C;

// Written little-endian by proc_covert_to_gbl, so a GBL container starts with the bytes EB 17 A6
// 03.
inline constexpr std::uint32_t GBL_HEADER_TAG_ID = 0x03A617EB;
inline constexpr std::uint32_t GBL_METADATA_TAG_ID = 0xF60808F6;
inline constexpr std::uint32_t GBL_END_TAG_ID = 0xFC0404FC;

inline constexpr std::uint32_t OTA_FILE_ID = 0x0BEEF11E;
// In bytes, zero-filled. Later offsets rest on it: 20 bytes before the name + 32 put the total
// length at offset 52.
inline constexpr std::size_t OTA_HEADER_NAME_LEN = 32;

// No value stands for the failure answer -1.
std::optional<Bytes> Patch_convert(ByteView patch, std::uint16_t manu_code, std::uint16_t image_type,
                                   const std::string& version, const std::string& header_name,
                                   ByteView src_extend, ByteView dst_extend);
// A version that cannot be read raises std::invalid_argument naming it.
std::uint8_t version_string_to_hex(const std::string& version);
// Takes the bare patch; the CRC at the end makes any later change to the bytes invalid.
Bytes proc_covert_to_gbl(ByteView patch);

// Does not build the GBL container itself: payload must already be one, as Patch_convert passes
// it.
std::optional<Bytes> proc_covert_to_silicon_ota(ByteView payload, std::uint8_t version, const std::string& header_name);
std::optional<Bytes> proc_covert_to_telink_ota(ByteView payload, std::uint8_t version, const std::string& header_name,
                                               std::uint16_t manu_code, std::uint16_t image_type, ByteView src_extend,
                                               ByteView dst_extend);
// src_extend, then dst_extend, go in front of the payload and count in its length and CRC; empty
// views add nothing.
std::optional<Bytes> proc_covert_to_phyplus_ota(ByteView payload, std::uint8_t version,
                                                const std::string& header_name, std::uint16_t manu_code,
                                                std::uint16_t image_type, ByteView src_extend, ByteView dst_extend);

}  // namespace diffzop
