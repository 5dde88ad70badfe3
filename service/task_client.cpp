#include "service/task_client.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/errors.hpp"
#include "base/file_io.hpp"
#include "base/log.hpp"
#include "service/http.hpp"

namespace diffzop {

namespace {

constexpr const char* kDefaultHost = "127.0.0.1";
constexpr const char* kDefaultPort = "9449";

// An empty string fails, which is what rejects "[]", ":9449" and "host:". The cast matters because
// the ctype functions are undefined for a negative char.
bool all_of_chars(std::string_view s, bool (*pred)(unsigned char)) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [pred](char c) { return pred(static_cast<unsigned char>(c)); });
}
bool host_char(unsigned char c) { return std::isalnum(c) || c == '.' || c == '-' || c == '_'; }
bool v6_char(unsigned char c) { return std::isxdigit(c) || c == ':' || c == '.'; }
bool digit_char(unsigned char c) { return std::isdigit(c) != 0; }


}  // namespace

std::string task_service_base_url(const Settings& settings) {
    const std::string setting = settings.text("DIFFZOP_TASK_HOST").value_or("");
    std::string host = kDefaultHost;
    std::string port = kDefaultPort;
    auto bad = [&setting]() {
        return Error(ErrKind::bad_value, "DIFFZOP_TASK_HOST must be host or host:port, not '" + setting + "'");
    };
    if (!setting.empty()) {
        std::string rest;
        if (setting.front() == '[') {
            auto close = setting.find(']');
            if (close == std::string::npos || !all_of_chars(std::string_view(setting).substr(1, close - 1), v6_char)) throw bad();
            host = setting.substr(0, close + 1);
            rest = setting.substr(close + 1);
        } else {
            auto colon = setting.find(':');
            host = setting.substr(0, colon);
            if (!all_of_chars(host, host_char)) throw bad();
            if (colon != std::string::npos) rest = setting.substr(colon);
        }
        if (!rest.empty()) {
            if (rest.front() != ':') throw bad();
            port = rest.substr(1);
            if (!all_of_chars(port, digit_char) || port.size() > 5 || std::stol(port) < 1 || std::stol(port) > 65535) {
                throw bad();
            }
        }
    }
    return "http://" + host + ":" + port;
}

std::string progress_url(const Settings& settings) { return task_service_base_url(settings) + "/task/process/update"; }
std::string result_url(const Settings& settings) { return task_service_base_url(settings) + "/task/rt/update"; }


std::string progress_body(const Requestrogress& p) {
    return "{\"taskId\": " + std::to_string(p.taskId) + ", \"process\": " + std::to_string(p.process) + "}";
}

std::string result_body(const RequestDiffRst& r) {
    return "{\"taskId\": " + std::to_string(r.taskId) + ", \"taskRt\": " + std::to_string(r.taskRt) +
           ", \"taskErrorCode\": " + json_quote(r.taskErrorCode) + "}";
}

PyMap progress_payload_map(const Requestrogress& p) { return {{"taskId", p.taskId}, {"process", p.process}}; }

PyMap result_payload_map(const RequestDiffRst& r) {
    return {{"taskId", r.taskId}, {"taskRt", r.taskRt}, {"taskErrorCode", r.taskErrorCode}};
}

TaskClient::TaskClient(Settings settings) : settings_(std::move(settings)) {}

void TaskClient::settle_http_limits() {
    if (settled_) return;
    try {
        settled_ = http_limits(settings_);
    } catch (...) {
        settled_ = HttpLimits{};
        throw;
    }
}

HttpLimits TaskClient::limits() const { return settled_ ? *settled_ : http_limits(settings_); }

void post_progress(const TaskClient& client, const std::string& url, std::int64_t task_id, int percent) {
    Requestrogress payload{task_id, percent};
    Bytes answer = http_post_json(url, progress_body(payload), client.limits());
    logFactory::get().info("taskId:{} r:{}, payload:{}", task_id, body_text(answer), progress_payload_map(payload));
}

int get_diff_progress_test(const TaskClient& client, const DiffProgress& p, const std::string& process_http_url) {
    if (p.all_part_num < 1)
        throw Error(ErrKind::bad_value, "progress record with all_part_num " + std::to_string(p.all_part_num));
    double a = static_cast<double>(p.all_part_num);
    double k = static_cast<double>(p.part_num);
    double pct = (p.progress / a + (k - 1) / a) * 100.0;
    if (!(pct > -1e9 && pct < 1e9)) throw Error(ErrKind::bad_value, "progress percentage out of range");
    int percent = static_cast<int>(pct);  // truncation toward zero
    const std::int64_t format_diff_progress = client.format_diff_progress;
    if (!(format_diff_progress % 5 == 0 || percent == 0 || percent == 100)) return percent;
    auto& log = logFactory::get();
    log.info("post propress... process:{}, format_diff_progress:{}", percent, format_diff_progress);
    if (p.task_id >= 2) {
        post_progress(client, process_http_url, p.task_id, percent);
    } else {
        log.info("not post, process:{}, format_diff_progress:{}", percent, format_diff_progress);
    }
    return percent;
}

void fetch_inputs(const TaskClient& client, const std::string& src_url, const std::string& dst_url,
                  const std::string& src_name, const std::string& dst_name, WrittenDownloads* written) {
    Bytes src = http_get(src_url, client.limits());
    Bytes dst = http_get(dst_url, client.limits());
    // Each body goes into a new file renamed over the name, so a link or a
    // hard-linked file at the name is replaced, never written through.
    file_io::replace_file(src_name, src);
    if (written) written->src = true;
    file_io::replace_file(dst_name, dst);
    if (written) written->dst = true;
}

std::string post_result(const TaskClient& client, const std::string& url, std::int64_t task_id, ErrCode code,
                        RequestDiffRst& payload) {
    payload.taskId = task_id;
    payload.taskRt = code == ErrCode::OK ? 2 : 3;
    payload.taskErrorCode = std::string(errcode_name(code));
    return body_text(http_post_json(url, result_body(payload), client.limits()));
}

}  // namespace diffzop
