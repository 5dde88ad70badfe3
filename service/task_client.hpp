// Client side of the task service: input downloads, progress posts, result post.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_text.hpp"
#include "base/settings.hpp"
#include "base/pytext.hpp"
#include "base/records.hpp"
#include "service/http.hpp"

namespace diffzop {

// What the result post tells the task service of a run.
struct RequestDiffRst {
    std::int64_t taskId = -1;
    std::int64_t taskRt = 0;
    std::string taskErrorCode;
};

// The task service as one run sees it: the limits its requests keep to and
// the count that thins its progress posts.
class TaskClient {
public:
    // Until settle_http_limits, each request takes its limits from settings.
    explicit TaskClient(Settings settings = {});

    // Reads the limits once for the rest of the run; every request uses what
    // it settled. A malformed setting raises ErrKind::bad_value naming it
    // and leaves the built-in values in force, so the posts that tell of the
    // failure still go out. A second call changes nothing.
    void settle_http_limits();
    // The limits of the next request.
    HttpLimits limits() const;

    // Write units differenced so far in this run, counted by the run flow's
    // progress poster across images, zones and attempts; never reset. It
    // formats nothing: it only thins the progress posts.
    std::int64_t format_diff_progress = 0;

private:
    Settings settings_;
    std::optional<HttpLimits> settled_;
};

// The payload of a progress post ("Request progress", spelt as the task
// service's interface spells it).
struct Requestrogress {
    std::int64_t taskId = -1;
    std::int64_t process = 0;
};

// The task service's endpoints, formed from DIFFZOP_TASK_HOST ("host",
// "host:port", "[v6]" or "[v6]:port"; default the local machine 127.0.0.1 on
// port 9449). A malformed setting is an error naming it.
std::string task_service_base_url(const Settings& settings);
std::string progress_url(const Settings& settings);  // .../task/process/update
std::string result_url(const Settings& settings);  // .../task/rt/update

// JSON as the task service reads it: one line, ASCII only (\uXXXX escapes),
// ", " and ": " separators, members in the order of the record.
std::string progress_body(const Requestrogress& payload);
std::string result_body(const RequestDiffRst& payload);

// The payloads as ordered mappings for the log lines.
PyMap progress_payload_map(const Requestrogress& payload);
PyMap result_payload_map(const RequestDiffRst& payload);

// Posts {"taskId", "process"} to url and logs the answer with the payload.
void post_progress(const TaskClient& client, const std::string& url, std::int64_t task_id, int percent);

// Posts progress (no test, whatever the name says): turns the record into a
// whole percentage, logs it and (task id 2 or more) posts it to
// process_http_url when the counter is a multiple of 5 or the percentage is 0
// or 100; the counter is the client's. A connection failure of the post
// raises ConnectionError.
int get_diff_progress_test(const TaskClient& client, const DiffProgress& diff_progress,
                           const std::string& process_http_url);

// Which of the two downloads a fetch has written, also when it failed later.
struct WrittenDownloads {
    bool src = false;
    bool dst = false;
};

// GET of SRC then DST; both bodies are written to src_name and dst_name only
// after both arrived, each as a new file renamed over the name (never through
// a link). A connection failure raises ConnectionError and a GET that brought
// no usable body TransferError, both before any file is written; a file that
// cannot be written raises ErrKind::os.
void fetch_inputs(const TaskClient& client, const std::string& src_url, const std::string& dst_url,
                  const std::string& src_name, const std::string& dst_name, WrittenDownloads* written = nullptr);

// Posts {"taskId", "taskRt", "taskErrorCode"} to url (taskRt 2 for OK, 3
// otherwise); fills payload and returns the answer's body text.
std::string post_result(const TaskClient& client, const std::string& url, std::int64_t task_id, ErrCode code,
                        RequestDiffRst& payload);

}  // namespace diffzop
