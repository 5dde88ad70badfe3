// The run's catch-all: the failure reported, and the posts that still tell
// the task service how the run ended.
#pragma once

#include <cstdint>

#include "base/pytext.hpp"
#include "base/records.hpp"
#include "run/run_record.hpp"

namespace diffzop {

// The result post's payload of a run that ended with code, kept with its
// mapping for the closing line.
void fill_result_payload(std::int64_t task_id, ErrCode code, RequestDiffRst& payload, PyMap& payload_map);
// The catch-all: the failure reported, and the task service told how the run
// ended. Called inside the handler of the failure.
void after_failure(std::int64_t task_id, RunRecord& rec);

}  // namespace diffzop
