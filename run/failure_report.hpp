// The text that the run's catch-all logs for a failure, and how it tells a
// connection failure from the rest.
#pragma once

#include <exception>
#include <string>

namespace diffzop {

struct RunRecord;

// Names the step the run is in; the failure report shows the latest one.
// step must outlive the run (a text literal).
void set_failure_step(RunRecord& rec, const char* step);

// Several lines naming the failure's kind and message, with the earlier
// failures nested in it first, after the step the run was in.
std::string failure_report(std::exception_ptr failure, const char* step);
// True when the failure, or one nested in it, is of kind connection.
bool is_connection_failure(std::exception_ptr failure);
// The innermost failure's message, control characters escaped.
std::string failure_message(std::exception_ptr failure);

}  // namespace diffzop
