#include "check/ota_unwrap.hpp"

#include <cstdint>
#include <string>

#include "base/crc32.hpp"
#include "check/check_fault.hpp"
#include "format/zigbee_ota_file.hpp"

namespace diffzop::check_detail {

namespace {

// The 56-byte OTA header every vendor's file starts with.
void check_ota_header(const PatchPlan& plan, const std::string& f, ByteView ota) {
    const OtaHeader h = parse_ota_header(ota);
    expect_field(0, f, "file identifier", h.file_id, OTA_FILE_ID);
    expect_field(0, f, "header version", h.header_version, OTA_HEADER_VERSION);
    expect_field(0, f, "header length", h.header_length, OTA_HEADER_LENGTH);
    expect_field(0, f, "header field control", h.field_control, 0);
    expect_field(0, f, "manufacturer code", h.manu_code, plan.manu_code);
    expect_field(0, f, "image type", h.image_type, plan.image_type);
    if (plan.version) {
        expect_field(0, f, "file version", h.file_version, version_string_to_hex(*plan.version));
    } else if (h.file_version > 0xFF) {
        fault(0, f, "field file version " + std::to_string(h.file_version) + " is above 255");
    }
    expect_field(0, f, "stack version", h.stack_version, OTA_STACK_ZIGBEE_PRO);
    if (plan.header_name) {
        const auto want = ota_header_name(*plan.header_name);
        if (auto at = first_difference(h.header_name, want))
            fault(0, f, "header string byte " + std::to_string(*at) + " is not the target name's");
    }
    expect_field(0, f, "total image size", h.total_size, ota.size());
}

// A PhyPlus file's SOIF block and the two extend data behind it; the patch follows them.
ByteView unwrap_soif(const PatchPlan& plan, const std::string& f, ByteView ota) {
    const SoifBlock soif = parse_soif_block(ota);
    const ByteView rest = ota.subspan(PHYPLUS_HEAD_SIZE);
    const SoifBlock want = soif_block_for(static_cast<std::uint32_t>(rest.size()), crc32(rest));
    for (std::size_t i = 0; i < SOIF_WORDS; ++i) {
        // The length words are compared whole, not cut to their 32 bits.
        const bool len_word = i == SOIF_LEN_WORD || i == SOIF_LEN_WORD_2;
        expect_field(0, f, ("SOIF word " + std::to_string(i)).c_str(), soif.word[i],
                     len_word ? rest.size() : want.word[i]);
    }
    expect_field(0, f, "SOIF CRC-32", soif.crc, crc32(ota.subspan(SOIF_AT, SOIF_BLOCK_SIZE)));
    const std::size_t ext = plan.src_extend.size() + plan.dst_extend.size();
    if (rest.size() < ext) fault(0, f, "the file is too short for the two extend data");
    if (auto at = first_difference(rest.first(plan.src_extend.size()), plan.src_extend))
        fault(0, f, "source extend data differ first at offset " + std::to_string(*at));
    if (auto at = first_difference(rest.subspan(plan.src_extend.size(), plan.dst_extend.size()), plan.dst_extend))
        fault(0, f, "target extend data differ first at offset " + std::to_string(*at));
    return rest.subspan(ext);
}

// The patch inside the GBL file of a Silicon Labs file.
ByteView unwrap_gbl(ByteView payload) {
    const std::string g = "GBL";
    if (payload.size() < GBL_OVERHEAD)
        fault(0, g, "GBL file of " + std::to_string(payload.size()) + " bytes is too short");
    const GblFile gbl = parse_gbl(payload);
    expect_field(0, g, "header tag", gbl.header_tag, GBL_HEADER_TAG_ID);
    expect_field(0, g, "header tag length", gbl.header_tag_len, GBL_HEADER_TAG_LEN);
    expect_field(0, g, "version", gbl.version, GBL_VERSION_3);
    expect_field(0, g, "type", gbl.type, 0);
    expect_field(0, g, "metadata tag", gbl.metadata_tag, GBL_METADATA_TAG_ID);
    expect_field(0, g, "metadata length", gbl.metadata_len, gbl.metadata.size());
    expect_field(0, g, "end tag", gbl.end_tag, GBL_END_TAG_ID);
    expect_field(0, g, "end tag length", gbl.end_tag_len, GBL_END_TAG_LEN);
    expect_field(0, g, "CRC-32", gbl.crc, crc32(payload.first(payload.size() - 4)));
    return gbl.metadata;
}

}  // namespace

// The patch inside a Zigbee OTA file, its wrapper checked field by field.
ByteView unwrap_zigbee(const PatchPlan& plan, ByteView ota, std::string& vendor) {
    const OtaVendor v = ota_vendor(plan.manu_code, plan.image_type);
    const bool silicon = v == OtaVendor::silicon, phyplus = v == OtaVendor::phyplus;
    vendor = silicon ? "Silicon Labs OTA" : v == OtaVendor::telink ? "Telink OTA" : phyplus ? "PhyPlus OTA" : "Zigbee OTA";
    const std::string f = vendor + " header";
    if (v == OtaVendor::none) {
        fault(0, f, "manufacturer code " + std::to_string(plan.manu_code) + " with image type " +
                        std::to_string(plan.image_type) + " names no vendor");
    }
    const std::size_t head = phyplus ? PHYPLUS_HEAD_SIZE : OTA_PAYLOAD_AT;
    if (ota.size() < head) {
        fault(0, f, "file of " + std::to_string(ota.size()) + " bytes is shorter than its " + std::to_string(head) +
                        "-byte header");
    }
    check_ota_header(plan, f, ota);
    if (phyplus) return unwrap_soif(plan, f, ota);
    const OtaSubElement sub = parse_ota_sub_element(ota);
    expect_field(0, f, "sub-element tag", sub.tag, 0);
    expect_field(0, f, "sub-element length", sub.length, ota.size() - OTA_PAYLOAD_AT);
    const ByteView payload = ota.subspan(OTA_PAYLOAD_AT);
    return silicon ? unwrap_gbl(payload) : payload;
}

}  // namespace diffzop::check_detail
