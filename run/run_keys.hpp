// The keys of the run state, one constant each, so that a misspelt key fails
// to compile. Each comment names the writer and the readers. The run flow
// alone reads them: a build takes its inputs as arguments.
#pragma once

#include <string_view>

namespace diffzop::run_key {

// text: run folder + base name of SRC. Written by set_globalvar_fun; read by the run flow (download, removal).
inline constexpr std::string_view src_name = "src_name";
// text: run folder + base name of DST. Written by set_globalvar_fun; read by the run flow (download, removal).
inline constexpr std::string_view dst_name = "dst_name";
// text: firmware name from SRC. Written by set_globalvar_fun; read by the run flow for the image route (logged).
inline constexpr std::string_view src_file_name = "src_file_name";
// text: firmware name from DST. Written by set_globalvar_fun; read by the run flow for the image route (Zigbee header name).
inline constexpr std::string_view dst_file_name = "dst_file_name";
// text: version from SRC. Written by set_globalvar_fun; read by the run flow for the image route (logged).
inline constexpr std::string_view src_ver = "src_ver";
// text: version from DST. Written by set_globalvar_fun; read by the run flow for the image route (Zigbee version byte).
inline constexpr std::string_view dst_ver = "dst_ver";
// text: progress endpoint. Written by set_globalvar_fun; read by the run flow, whose progress poster posts to it.
inline constexpr std::string_view process_http_url = "process_http_url";

}  // namespace diffzop::run_key
