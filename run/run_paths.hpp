// What a run checks of its paths before anything is written, and how it
// opens PATCH.
#pragma once

#include <cstdint>
#include <string>

#include "base/file_io.hpp"
#include "base/settings.hpp"
#include "base/records.hpp"
#include "service/task_client.hpp"

namespace diffzop {

// Opens PATCH for writing, emptied or created; a link or a device is opened
// as it is. A FIFO that no one reads is refused instead of waited for.
file_io::Fd open_patch(const std::string& patch_path);
// Truncates PATCH, or creates it empty, as the image route does before its build.
void empty_patch(const std::string& patch_path);
// The same file: the same path once made absolute and resolved, or, when
// both exist, the same device and inode (a link or a second hard link).
bool same_file(const std::string& a, const std::string& b);
// The same judgement as check_patch_path, without its error line.
bool patch_is_an_input(const std::string& src_path, const std::string& dst_path, const std::string& patch_path,
                       std::int64_t task_id);
// Refuses, before anything is written, a PATCH that would overwrite an input:
// OK, or INVAL_PARAM_ERR after its error line. PATCH stays untouched then.
MakeDiffRes check_patch_path(const std::string& src_path, const std::string& dst_path, const std::string& patch_path,
                             std::int64_t task_id);
// Refuses a URL that names no file and, for a run that makes requests, a
// malformed HTTP setting; the client's limits are settled then. OK, or
// INVAL_PARAM_ERR after its error line.
MakeDiffRes check_requests(const std::string& src_path, const std::string& dst_path, std::int64_t task_id,
                           TaskClient& client);

}  // namespace diffzop
