#include "chip/zigbee_ota.hpp"

#include <cstdio>
#include <limits>
#include <stdexcept>

#include "base/crc32.hpp"

namespace diffzop {
namespace {

void say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

// Characters, not bytes: UTF-8 continuation bytes do not start a character.
std::size_t utf8_chars(const std::string& s) {
    std::size_t n = 0;
    for (unsigned char c : s) {
        if ((c & 0xC0) != 0x80) ++n;
    }
    return n;
}

std::uint32_t checked_u32(std::size_t v, const char* what) {
    if (v > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error(std::string(what) + " of " + std::to_string(v) + " bytes does not fit a 32-bit field");
    return static_cast<std::uint32_t>(v);
}

// Bytes 0 to 51: identifier up to the header name. A name longer than the
// field is cut at 32 bytes; a name of exactly 32 bytes keeps no final zero.
Bytes ota_header_start(std::uint16_t manu_code, std::uint16_t image_type, std::uint8_t version,
                       const std::string& header_name) {
    Bytes out;
    out.reserve(100);
    append_le32(out, OTA_FILE_ID);
    append_le16(out, 0x0100);  // header version
    append_le16(out, 56);      // header length
    append_le16(out, 0);       // field control: no optional fields
    append_le16(out, manu_code);
    append_le16(out, image_type);
    append_le32(out, version);
    append_le16(out, 2);  // Zigbee PRO
    Bytes name(OTA_HEADER_NAME_LEN, 0);
    for (std::size_t i = 0; i < header_name.size() && i < OTA_HEADER_NAME_LEN; ++i)
        name[i] = static_cast<std::uint8_t>(header_name[i]);
    append(out, name);
    return out;
}

Bytes ota_file(ByteView payload, std::uint16_t manu_code, std::uint16_t image_type, std::uint8_t version,
               const std::string& header_name) {
    Bytes out = ota_header_start(manu_code, image_type, version, header_name);
    append_le32(out, checked_u32(62 + payload.size(), "OTA file"));
    append_le16(out, 0);  // sub-element tag: upgrade image
    append_le32(out, checked_u32(payload.size(), "OTA payload"));
    append(out, payload);
    return out;
}

bool name_too_long(const std::string& header_name) { return utf8_chars(header_name) > OTA_HEADER_NAME_LEN; }

// What a person does about a version that cannot be read.
constexpr const char* kVersionHint =
    ": the Zigbee OTA file takes its version from the file name of the target (DST), the part after its last '_' "
    "and before '.b', with at least three digits besides dots; name the target like app_1.0.1.bin";

int digit_at(const std::string& digits, std::size_t i, const std::string& version) {
    char c = digits[i];
    if (c < '0' || c > '9')
        throw std::invalid_argument("version '" + version + "' has the non-digit '" + std::string(1, c) +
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
        throw std::invalid_argument("version '" + version + "' has fewer than three characters besides dots" + kVersionHint);
    int hi = (digit_at(d, 0, version) << 6) & 0xC0;
    int mid = (digit_at(d, 1, version) << 4) & 0x30;
    int low = digit_at(d, 2, version);
    if (d.size() > 3) low = low * 10 + digit_at(d, 3, version);
    return static_cast<std::uint8_t>(hi + mid + (low & 0x0F));
}

Bytes proc_covert_to_gbl(ByteView patch) {
    Bytes out;
    out.reserve(36 + patch.size());
    append_le32(out, GBL_HEADER_TAG_ID);
    append_le32(out, 8);
    append_le32(out, 0x03000000);  // GBL format version 3
    append_le32(out, 0);           // neither encrypted nor signed
    append_le32(out, GBL_METADATA_TAG_ID);
    append_le32(out, checked_u32(patch.size(), "GBL metadata"));
    append(out, patch);
    append_le32(out, GBL_END_TAG_ID);
    append_le32(out, 4);
    append_le32(out, crc32(out));
    return out;
}

std::optional<Bytes> proc_covert_to_silicon_ota(ByteView payload, std::uint8_t version,
                                                const std::string& header_name) {
    if (name_too_long(header_name)) {
        say("silicon head string length error.");
        return std::nullopt;
    }
    return ota_file(payload, MANU_CODE_SILICON, IMAGE_TYPE_SILICON, version, header_name);
}

std::optional<Bytes> proc_covert_to_telink_ota(ByteView payload, std::uint8_t version, const std::string& header_name,
                                               std::uint16_t manu_code, std::uint16_t image_type, ByteView,
                                               ByteView) {
    if (name_too_long(header_name)) {
        say("telink head string length error.");
        return std::nullopt;
    }
    return ota_file(payload, manu_code, image_type, version, header_name);
}

std::optional<Bytes> proc_covert_to_phyplus_ota(ByteView payload, std::uint8_t version,
                                                const std::string& header_name, std::uint16_t manu_code,
                                                std::uint16_t image_type, ByteView src_extend, ByteView dst_extend) {
    if (name_too_long(header_name)) {
        say("phyplus head string length error.");
        return std::nullopt;
    }
    Bytes body;
    body.reserve(src_extend.size() + dst_extend.size() + payload.size());
    append(body, src_extend);
    append(body, dst_extend);
    append(body, payload);
    std::uint32_t m = checked_u32(body.size(), "PhyPlus image");
    std::uint32_t c = crc32(body);

    Bytes out = ota_header_start(manu_code, image_type, version, header_name);
    append_le32(out, checked_u32(100 + body.size(), "PhyPlus OTA file"));
    Bytes soif;
    append_le32(soif, 0x46494F53);  // "SOIF"
    append_le32(soif, 0x002C0102);
    append_le32(soif, 0x030100FF);
    append_le32(soif, 0);
    append_le32(soif, 0x00021000);
    append_le32(soif, m);
    append_le32(soif, c);
    append_le32(soif, m);
    append_le32(soif, c);
    append_le32(soif, 0x11080000);
    append(out, soif);
    append_le32(out, crc32(soif));
    append(out, body);
    return out;
}

std::optional<Bytes> Patch_convert(ByteView patch, std::uint16_t manu_code, std::uint16_t image_type,
                                   const std::string& version, const std::string& header_name,
                                   ByteView src_extend, ByteView dst_extend) {
    std::printf("%u\n%u\n", static_cast<unsigned>(manu_code), static_cast<unsigned>(image_type));
    std::fflush(stdout);
    if (manu_code == MANU_CODE_SILICON && image_type == IMAGE_TYPE_SILICON) {
        say("silab test");
        std::uint8_t v = version_string_to_hex(version);
        return proc_covert_to_silicon_ota(proc_covert_to_gbl(patch), v, header_name);
    }
    if (manu_code == MANU_CODE_TELINK && image_type == IMAGE_TYPE_TELINK) {
        say("telink test");
        std::uint8_t v = version_string_to_hex(version);
        return proc_covert_to_telink_ota(patch, v, header_name, manu_code, image_type, src_extend, dst_extend);
    }
    if (manu_code == MANU_CODE_PHYPLUS && image_type == IMAGE_TYPE_PHYPLUS) {
        say("phypluse test");
        std::uint8_t v = version_string_to_hex(version);
        return proc_covert_to_phyplus_ota(patch, v, header_name, manu_code, image_type, src_extend, dst_extend);
    }
    say("error");
    return std::nullopt;
}

}  // namespace diffzop
