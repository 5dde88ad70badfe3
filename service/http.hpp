// Blocking HTTP client of the task driver (libcurl). Only the answer's body is
// used; a status that is not 2xx is logged as a warning, but a 500 page is
// still a body like any other.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

#include "base/bytes.hpp"
#include "base/settings.hpp"
#include "base/json_text.hpp"

namespace diffzop {

// Limits that keep a silent or dripping peer from holding the run forever. A
// connect that does not finish, a transfer that moves no byte, one that moves
// less than min_rate_bytes per second over a whole rate window, and a request
// that runs past its deadline all count as connection failures.
struct HttpLimits {
    long connect_seconds = 10;
    long stall_seconds = 60;
    long min_rate_bytes = 1024;
    long rate_window_seconds = 60;
    long deadline_seconds = 1800;
    // Largest answer body kept in memory: an input image or archive for a GET,
    // a short acknowledgement for a POST. A peer that sends more ends the
    // request with an error instead of filling the memory.
    std::size_t max_get_bytes = std::size_t{1} << 30;
    std::size_t max_post_answer_bytes = std::size_t{1} << 20;
};

// The limits in force: the defaults, with the deadline taken from
// DIFFZOP_HTTP_DEADLINE_SECONDS, and for tests the stall limit from
// DIFFZOP_HTTP_STALL_SECONDS, the rate window from
// DIFFZOP_HTTP_RATE_WINDOW_SECONDS and both body limits from
// DIFFZOP_HTTP_MAX_BYTES when those are set. A malformed value is an error
// naming it.
HttpLimits http_limits(const Settings& settings);

// The URL as the log shows it: without user name, password, query or fragment.
std::string url_for_log(const std::string& url);

// GET of an http or https URL, the whole body into memory, within limits. At
// most five redirects are followed, each only to http or https. Throws ConnectionError
// when the server cannot be reached or the connection breaks, Interrupted on
// SIGINT/SIGTERM, TransferError for a URL of another scheme (directly or by a
// redirect) and the failures it names, and ErrKind::failed for any other
// failure. An answer whose status is not 2xx is used like any other, after a
// warning naming the status and the URL.
Bytes http_get(const std::string& url, const HttpLimits& limits);

// POST of body with "content-type: application/json"; returns the answer's
// body. Redirects are not followed. Failures as for http_get.
Bytes http_post_json(const std::string& url, const std::string& body, const HttpLimits& limits);


}  // namespace diffzop
