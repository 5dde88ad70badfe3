/*
 * Turns one part's progress into a whole percentage over all parts and logs it when a gate opens.
 * The gate reads a process-wide counter that get_diff_progress_test never advances itself, so the
 * code that does sets the pace of the log.
 */
#include "driver/task_client.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "base/log.hpp"
#include "driver/globalvar.hpp"

namespace diffzop {

std::int64_t format_diff_progress = 0;

int get_diff_progress_test(const DiffProgress& p) {
    if (p.all_part_num < 1) throw std::invalid_argument("progress record with all_part_num " + std::to_string(p.all_part_num));
    double a = static_cast<double>(p.all_part_num);
    double k = static_cast<double>(p.part_num);
    // Parts before the current one count in full: part 2 of 4 at progress 0.5 gives 0.125 + 0.25,
    // so 37.5, which becomes 37.
    double pct = (p.progress / a + (k - 1) / a) * 100.0;
    // Written as a negation so that NaN fails too; casting NaN or a value outside int's range
    // would be undefined.
    if (!(pct > -1e9 && pct < 1e9)) throw std::invalid_argument("progress percentage out of range");
    int percent = static_cast<int>(pct);  // truncation toward zero
    // At 37 percent a counter of 10 passes and 7 returns silently.
    if (!(format_diff_progress % 5 == 0 || percent == 0 || percent == 100)) return percent;
    auto& log = logFactory::get();
    log.info("post propress... process:{}, format_diff_progress:{}", percent, format_diff_progress);
    if (p.task_id >= 2) {
        // Posting comes with the HTTP client.
        log.info("not post, process:{}, format_diff_progress:{}", percent, format_diff_progress);
    } else {
        log.info("not post, process:{}, format_diff_progress:{}", percent, format_diff_progress);
    }
    return percent;
}

}  // namespace diffzop

namespace diffzop {

// Interim: the HTTP client replaces these.
std::string task_service_base_url() { return "http://127.0.0.1:9449"; }
std::string progress_url() { return task_service_base_url() + "/task/process/update"; }
std::string result_url() { return task_service_base_url() + "/task/rt/update"; }

void fetch_inputs(const std::string&, const std::string&, const std::string&, const std::string&) {
    throw std::runtime_error("HTTP client not built yet");
}

std::string post_result(const std::string&, std::int64_t, ErrCode, RequestDiffRst&) {
    throw std::runtime_error("HTTP client not built yet");
}

}  // namespace diffzop
