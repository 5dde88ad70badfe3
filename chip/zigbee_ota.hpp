// Zigbee OTA Upgrade files around a finished patch, for Silicon Labs (GBL
// inside), Telink and PhyPlus (SOIF block) devices.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "format/zigbee_ota_file.hpp"

namespace diffzop {

// No value stands for the failure answer -1.
std::optional<Bytes> Patch_convert(ByteView patch, std::uint16_t manu_code, std::uint16_t image_type,
                                   const std::string& version, const std::string& header_name,
                                   ByteView src_extend, ByteView dst_extend);
// version_string_to_hex, the file version byte, is format/zigbee_ota_file.hpp's.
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
