#include "chip/zigbee_ota.hpp"

#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>

#include "base/console.hpp"
#include "base/crc32.hpp"
#include "base/errors.hpp"

namespace diffzop {
namespace {

void say(const char* line) {
    console::out() << line << "\n";
    console::flush();
}

// Characters, not bytes: UTF-8 continuation bytes do not start a character.
std::size_t utf8_chars(const std::string& s) {
    std::size_t n = 0;
    for (unsigned char c : s) {
        // A continuation byte has 10 as its top two bits, so the two-byte letter C3 A9 counts
        // once.
        if ((c & 0xC0) != 0x80) ++n;
    }
    return n;
}

std::uint32_t checked_u32(std::size_t v, const char* what) {
    if (v > std::numeric_limits<std::uint32_t>::max())
        throw Error(ErrKind::too_large, std::string(what) + " of " + std::to_string(v) + " bytes does not fit a 32-bit field");
    return static_cast<std::uint32_t>(v);
}

// The header for a file of total bytes. A name longer than the field is cut
// at 32 bytes; a name of exactly 32 bytes keeps no final zero.
Bytes ota_header(std::uint16_t manu_code, std::uint16_t image_type, std::uint8_t version,
                 const std::string& header_name, std::size_t total, const char* what) {
    OtaHeader h;
    h.manu_code = manu_code;
    h.image_type = image_type;
    h.file_version = version;
    h.header_name = ota_header_name(header_name);
    h.total_size = checked_u32(total, what);
    const auto b = encode_ota_header(h);
    return Bytes(b.begin(), b.end());
}

Bytes ota_file(ByteView payload, std::uint16_t manu_code, std::uint16_t image_type, std::uint8_t version,
               const std::string& header_name) {
    Bytes out = ota_header(manu_code, image_type, version, header_name, OTA_PAYLOAD_AT + payload.size(), "OTA file");
    out.reserve(OTA_PAYLOAD_AT + payload.size());
    append(out, encode_ota_sub_element(OtaSubElement{0, checked_u32(payload.size(), "OTA payload")}));
    append(out, payload);
    return out;
}

bool name_too_long(const std::string& header_name) { return utf8_chars(header_name) > OTA_HEADER_NAME_LEN; }

}  // namespace

Bytes proc_covert_to_gbl(ByteView patch) {
    GblFile g;
    g.metadata_len = checked_u32(patch.size(), "GBL metadata");
    g.metadata = patch;
    return encode_gbl(g);
}

std::optional<Bytes> proc_covert_to_silicon_ota(ByteView payload, std::uint8_t version,
                                                const std::string& header_name) {
    if (name_too_long(header_name)) {
        say("silicon head string length error.");
        return std::nullopt;
    }
    return ota_file(payload, MANU_CODE_SILICON, IMAGE_TYPE_SILICON, version, header_name);
}

// The last two views are not read: the file holds the payload alone behind the header.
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
    const std::uint32_t m = checked_u32(body.size(), "PhyPlus image");
    Bytes out = ota_header(manu_code, image_type, version, header_name, PHYPLUS_HEAD_SIZE + body.size(),
                           "PhyPlus OTA file");
    out.reserve(PHYPLUS_HEAD_SIZE + body.size());
    append(out, encode_soif_block(soif_block_for(m, crc32(body))));
    append(out, body);
    return out;
}

std::optional<Bytes> Patch_convert(ByteView patch, std::uint16_t manu_code, std::uint16_t image_type,
                                   const std::string& version, const std::string& header_name,
                                   ByteView src_extend, ByteView dst_extend) {
    console::out() << static_cast<unsigned>(manu_code) << "\n" << static_cast<unsigned>(image_type) << "\n";
    console::flush();
    switch (ota_vendor(manu_code, image_type)) {
        case OtaVendor::silicon: {
            say("silab test");
            std::uint8_t v = version_string_to_hex(version);
            return proc_covert_to_silicon_ota(proc_covert_to_gbl(patch), v, header_name);
        }
        case OtaVendor::telink: {
            say("telink test");
            std::uint8_t v = version_string_to_hex(version);
            return proc_covert_to_telink_ota(patch, v, header_name, manu_code, image_type, src_extend, dst_extend);
        }
        case OtaVendor::phyplus: {
            say("phypluse test");
            std::uint8_t v = version_string_to_hex(version);
            return proc_covert_to_phyplus_ota(patch, v, header_name, manu_code, image_type, src_extend,
                                              dst_extend);
        }
        case OtaVendor::none: break;
    }
    say("error");
    return std::nullopt;
}

}  // namespace diffzop
