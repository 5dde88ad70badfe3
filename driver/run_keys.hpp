// The keys of the run state, one constant each, so that a misspelt key fails
// to compile. Each comment names the writer and the readers.
#pragma once

#include <string_view>

namespace diffzop::run_key {

// text: run folder + base name of SRC. Written by set_globalvar_fun; read by the run flow (download, removal).
inline constexpr std::string_view src_name = "src_name";
// text: run folder + base name of DST. Written by set_globalvar_fun; read by the run flow (download, removal).
inline constexpr std::string_view dst_name = "dst_name";
// text: firmware name from SRC. Written by set_globalvar_fun; read by the image route (logged).
inline constexpr std::string_view src_file_name = "src_file_name";
// text: firmware name from DST. Written by set_globalvar_fun; read by the image route (Zigbee header name).
inline constexpr std::string_view dst_file_name = "dst_file_name";
// text: version from SRC. Written by set_globalvar_fun; read by the image route (logged).
inline constexpr std::string_view src_ver = "src_ver";
// text: version from DST. Written by set_globalvar_fun; read by the image route (Zigbee version byte).
inline constexpr std::string_view dst_ver = "dst_ver";
// text: progress endpoint. Written by set_globalvar_fun; read by the progress poster.
inline constexpr std::string_view process_http_url = "process_http_url";
// integer: source length before its trailer. Written by the image route; read by the container builder.
inline constexpr std::string_view len_src = "len_src";
// integer: target length before its trailer. Written by the image route; read by the container builder.
inline constexpr std::string_view len_dst = "len_dst";
// integer: source ability word. Written by the image route; read by the container builder.
inline constexpr std::string_view src_ability = "src_ability";
// integer: target ability word. Written by the image route, replaced by the budget loop while it works; read by
// the windowed difference, the container builder and the budget loop.
inline constexpr std::string_view dst_ability = "dst_ability";
// integer: target test parameters (0 without the test mode bit). Written by the image route; read by the budget loop.
inline constexpr std::string_view dst_diff_test_param = "dst_diff_test_param";
// integer: source attribute word 1. Written by the image route; read by the budget loop.
inline constexpr std::string_view src_ability_attr1 = "src_ability_attr1";
// integer: target attribute word 1. Written by the image route; read by the container builder and the budget loop.
inline constexpr std::string_view dst_ability_attr1 = "dst_ability_attr1";
// integer: target attribute word 3 (application start). Written by the image route; read by the windowed
// difference and the container builder.
inline constexpr std::string_view dst_ability_attr3 = "dst_ability_attr3";
// bytes: target from attribute word 1 to the end of its body. Written by the image route; read by the container
// builder and the budget loop.
inline constexpr std::string_view dst_attach_data = "dst_attach_data";
// DiffIgnore: check-byte geometry. Written by the image route; read by the windowed difference, the container
// builder and the budget loop.
inline constexpr std::string_view diff_ignore = "diff_ignore";
// bytes: tail header of an A/B patch with an extend header. Written by the container builder; read by the budget
// loop, which appends it only when present (the one key read before any write).
inline constexpr std::string_view patch_tail_header = "patch_tail_header";
// integer: application-offset remainder. Written by the windowed difference; read by nothing but tests.
inline constexpr std::string_view start_addr_remain = "start_addr_remain";
// integer: the same remainder on the check-byte flash. Written by the windowed difference; read by nothing but tests.
inline constexpr std::string_view start_addr_remain_crc = "start_addr_remain_crc";

}  // namespace diffzop::run_key
