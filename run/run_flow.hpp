// One run of diffzop: from the command line to the written patch, the posts
// to the task service and the closing log line.
#pragma once

#include <cstdint>
#include <string>

#include "base/bytes.hpp"
#include "base/settings.hpp"
#include "run/run_record.hpp"
#include "base/records.hpp"

namespace diffzop {

// settings: the program's, read once where the run started; rec: what the run
// has done so far, which these add to.
MakeDiffRes main_bsdiffzop_auto(const std::string& src_path, const std::string& dst_path,
                                const std::string& patch_path, std::int64_t task_id, const Settings& settings,
                                RunRecord& rec);
MakeDiffRes main_bsdiffzop_auto_mode(const std::string& src_path, const std::string& dst_path,
                                     const std::string& patch_path, std::int64_t task_id, const Settings& settings,
                                     RunRecord& rec);

// The build step of the image route: whole source and target in, result out;
// its progress posts go through the run's client.
MakeDiffRes build_image_patch(ByteView src_data, ByteView dst_data, std::int64_t task_id, const Settings& settings,
                              TaskClient& client);

// The whole process after the logger is up; answers the exit status.
int run_diffzop(int argc, const char* const* argv);

}  // namespace diffzop
