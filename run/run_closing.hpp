// What a run tells at its end: the summary that the closing line and the
// result file are made from, the way out in the logs, and both written.
#pragma once

#include "run/run_record.hpp"
#include "run/run_summary.hpp"

namespace diffzop {

// What the closing line and the result file say of the run.
RunSummary summarize(const RunArgs& a, const RunRecord& rec, const RunFacts& facts, const BuildNotes& notes,
                     double seconds);
// The lines a person needs beside those the task service reads: the way out
// of a refusal in the error log, and the double-zone route in the warning log.
void log_way_out(const RunSummary& s, const RunRecord& rec, const BuildNotes& notes);
// The closing line on standard error and the result file; answers false when
// the result file could not be written.
bool report_run(const RunArgs& a, const RunSummary& s);

}  // namespace diffzop
