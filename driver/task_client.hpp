// Client side of the task service: input downloads, progress posts, result post.
#pragma once

#include <cstdint>
#include <string>

#include "driver/records.hpp"

namespace diffzop {

// Process-wide count of write units differenced so far; never reset.
extern std::int64_t format_diff_progress;

// The task service's endpoints, formed from DIFFZOP_TASK_HOST ("host" or
// "host:port"; default the local machine on port 9449).
std::string task_service_base_url();
std::string progress_url();  // .../task/process/update
std::string result_url();    // .../task/rt/update

// Turns the record into a whole percentage, logs and (task id 2 or more) posts
// it when the counter is a multiple of 5 or the percentage is 0 or 100.
int get_diff_progress_test(const DiffProgress& diff_progress);

// GET of SRC then DST; both bodies are written to src_name and dst_name only
// after both arrived. A connection failure raises ConnectionError before any
// file is written.
void fetch_inputs(const std::string& src_url, const std::string& dst_url, const std::string& src_name,
                  const std::string& dst_name);

// Posts {"taskId", "taskRt", "taskErrorCode"} to url; fills payload and
// returns the answer's body text.
std::string post_result(const std::string& url, std::int64_t task_id, ErrCode code, RequestDiffRst& payload);

}  // namespace diffzop
