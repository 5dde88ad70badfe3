// One run of diffzop: from the command line to the written patch, the posts
// to the task service and the closing log line.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "driver/records.hpp"

namespace diffzop {

// What one input path gives: its "/" pieces and base name, the "_" pieces of
// the base name, the firmware name and the version.
struct PathNames {
    std::vector<std::string> pieces;
    std::string base;
    std::vector<std::string> name_pieces;
    std::string file_name;
    std::string ver;
};
PathNames derive_path_names(const std::string& path);

// The folder part of PATCH with a trailing "/" (empty without a "/"); pieces
// receives PATCH split at "/".
std::string run_folder_of(const std::string& patch_path, std::vector<std::string>* pieces = nullptr);

struct RunNames {
    std::string src_name, dst_name;
    std::string src_file_name, dst_file_name;
    std::string src_ver, dst_ver;
    std::string tmp_run_dir;
};
// The names that set_globalvar_fun logs and stores, without side effects.
RunNames derive_run_names(const std::string& src_path, const std::string& dst_path, const std::string& patch_path,
                          std::int64_t task_id);

void set_globalvar_fun(const std::string& src_path, const std::string& dst_path, const std::string& patch_path,
                       std::int64_t task_id, const std::string& process_http_url);
void globalvar_init(const RunNames& names, const std::string& process_http_url);

MakeDiffRes main_bsdiffzop_auto(const std::string& src_path, const std::string& dst_path,
                                const std::string& patch_path, std::int64_t task_id);
MakeDiffRes main_bsdiffzop_auto_mode(const std::string& src_path, const std::string& dst_path,
                                     const std::string& patch_path, std::int64_t task_id);

// The build step of the image route: whole source and target in, result out.
MakeDiffRes build_image_patch(ByteView src_data, ByteView dst_data, std::int64_t task_id);

// Several lines naming the failure's kind and message, with the earlier
// failures nested in it first.
std::string failure_report(std::exception_ptr failure);
// True when the failure, or one nested in it, is a ConnectionError.
bool is_connection_failure(std::exception_ptr failure);

// The whole process after the logger is up; answers the exit status.
int run_diffzop(int argc, const char* const* argv);

}  // namespace diffzop
