// The names a run derives from its paths (local input names, firmware names,
// versions, run folder) and their place in the run state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/path_names.hpp"

namespace diffzop {

struct RunNames {
    std::string src_name, dst_name;
    std::string src_file_name, dst_file_name;
    std::string src_ver, dst_ver;
    std::string tmp_run_dir;
};
// Put before the target's base name when it equals the source's, so that the
// two downloads never share a path.
inline constexpr const char* kDistinctDstPrefix = "dst_";

// The names that set_globalvar_fun logs and stores, without side effects.
// For a task id above 0 the downloads go under their base names into
// download_dir, or into the run folder when download_dir is empty.
RunNames derive_run_names(const std::string& src_path, const std::string& dst_path, const std::string& patch_path,
                          std::int64_t task_id, const std::string& download_dir = {});

// Start of the name of a run's own download folder, made beside PATCH.
inline constexpr const char* kDownloadFolderPrefix = ".diffzop-dl-";

// Makes a new folder "<run folder>.diffzop-dl-XXXXXX" that no other run can
// take (mkdtemp: an exclusive create, mode 0700) and returns it with a
// trailing "/". Raises ErrKind::os when the run folder cannot take it.
std::string make_download_folder(const std::string& tmp_run_dir);

// Derives, logs and stores the names. For a task id above 0 it first makes
// the run's download folder and returns it (empty otherwise); the caller
// removes it at the end.
std::string set_globalvar_fun(const std::string& src_path, const std::string& dst_path, const std::string& patch_path,
                              std::int64_t task_id, const std::string& process_http_url);
void globalvar_init(const RunNames& names, const std::string& process_http_url);

}  // namespace diffzop
