// What one run of diffzop holds as it goes: its arguments, what it has done
// for the catch-all and the closing steps, and what its routes did.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/pytext.hpp"
#include "base/records.hpp"
#include "base/settings.hpp"
#include "run/run_summary.hpp"
#include "service/task_client.hpp"

namespace diffzop {

// The positional arguments of a run, and what the person asked of its end.
struct RunArgs {
    std::string src_path, dst_path, patch_path;
    std::int64_t task_id = 0;
    bool exit_code = false;
    std::string result_path;
    // The environment's settings, read once as the run starts.
    Settings settings;
};

// A download this run wrote, known by its file identity so that the closing
// step never deletes what it did not create.
struct MadeFile {
    bool made = false;
    dev_t dev = 0;
    ino_t ino = 0;
};

// What the routes of this run did, for the closing line and the result file.
struct RunFacts {
    std::string route;
    std::optional<std::uint64_t> src_bytes, dst_bytes;
    Bytes src_tail, dst_tail;  // the last bytes of each image, for a refused magic
    std::optional<std::uint64_t> patch_bytes;
    std::optional<std::string> patch_sha256;
    std::vector<ZoneSummary> zones;
    bool want_zones = false;  // a result file is asked for
    std::string input_note;   // an input that is a device, named by its role
};

// What a run has done so far, for the catch-all and the closing steps.
struct RunRecord {
    MakeDiffRes res;
    RequestDiffRst payload;
    PyMap payload_map;
    bool run_state = false;
    std::string download_dir;
    // Whether the 100 % post and the result post were sent (or tried).
    bool sent_100 = false, sent_result = false;
    std::string process_http_url, result_http_url;
    // The message of a failure that ended at the catch-all.
    std::string failure;
    // Whether PATCH was judged (and then emptied or refused) before a failure.
    bool patch_checked = false;
    // The downloads this run wrote, which the closing steps remove.
    MadeFile made_src, made_dst;
    RunFacts facts;
    // What the builds logged, gathered for the closing line.
    BuildNotes notes;
    // Where the run is, for the failure report.
    const char* failure_step = "start";
    // The run's requests to the task service and its progress count.
    TaskClient task;
};

}  // namespace diffzop
