#include "run/run_failure.hpp"

#include <exception>
#include <stdexcept>
#include <string>

#include "base/errors.hpp"
#include "base/interrupt.hpp"
#include "base/log.hpp"
#include "run/failure_report.hpp"
#include "service/task_client.hpp"

namespace diffzop {

// The result post's payload of a run that ended with code, kept with its
// mapping for the closing line.
void fill_result_payload(std::int64_t task_id, ErrCode code, RequestDiffRst& payload, PyMap& payload_map) {
    payload.taskId = task_id;
    payload.taskRt = code == ErrCode::OK ? 2 : 3;
    payload.taskErrorCode = std::string(errcode_name(code));
    payload_map = result_payload_map(payload);
}

namespace {

// The closing posts of a run that ended in the catch-all, each tried once;
// a failure is logged and the run goes on to its closing steps.
void post_after_failure(const TaskClient& client, std::int64_t task_id, ErrCode code,
                        const std::string& process_http_url, const std::string& result_http_url, bool send_100,
                        bool send_result, RequestDiffRst& payload, PyMap& payload_map) {
    auto& log = logFactory::get();
    // A signal has been dealt with by now; a further one still ends these posts.
    clear_interrupt();
    auto attempt = [&](const char* what, auto&& post) {
        try {
            post();
        } catch (const std::exception& e) {
            log.error("task_id:{}, {} after the failure not delivered: {}", task_id, what, e.what());
        } catch (...) {
            log.error("task_id:{}, {} after the failure not delivered", task_id, what);
        }
    };
    if (send_100) {
        attempt("100 % progress post", [&] {
            if (process_http_url.empty()) throw Error(ErrKind::failed, "no task service address");
            log.info("post propress... process:{}, format_diff_progress:{}", 100, client.format_diff_progress);
            post_progress(client, process_http_url, task_id, 100);
        });
    }
    if (send_result) {
        attempt("result post", [&] {
            if (result_http_url.empty()) throw Error(ErrKind::failed, "no task service address");
            fill_result_payload(task_id, code, payload, payload_map);
            std::string answer = post_result(client, result_http_url, task_id, code, payload);
            log.info("task_id:{}, r:{}, payload:{}", task_id, answer, payload_map);
        });
    }
}

}  // namespace

// The catch-all: the failure reported, and the task service told how the run ended.
void after_failure(std::int64_t task_id, RunRecord& rec) {
    auto& log = logFactory::get();
    // A run that ends here delivered no result it could vouch for.
    if (rec.res.diff_code == ErrCode::OK) rec.res.diff_code = ErrCode::UNKNOWN_ERR;
    auto failure = std::current_exception();
    std::string report;
    try {
        report = failure_report(failure, rec.failure_step);
    } catch (...) {
        report = "(the failure could not be described)";
    }
    try {
        rec.failure = failure_message(failure);
    } catch (...) {
    }
    if (is_connection_failure(failure))
        log.error("task_id:{}, ConnectionError,traceback:\r\n{}", task_id, ComposedText{report});
    else
        log.error("task_id:{}, SyntaxError,traceback:\r\n{}", task_id, ComposedText{report});
    // The task service still hears how the run ended: 100 % and the
    // result, each tried once. The service itself may be what failed.
    if (task_id >= 2) {
        try {
            post_after_failure(rec.task, task_id, rec.res.diff_code, rec.process_http_url, rec.result_http_url,
                               !rec.sent_100, !rec.sent_result, rec.payload, rec.payload_map);
        } catch (...) {
        }
    }
}

}  // namespace diffzop
