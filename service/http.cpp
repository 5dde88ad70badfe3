#include "service/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/errors.hpp"
#include "base/interrupt.hpp"
#include "base/log.hpp"
#include "base/settings.hpp"

namespace diffzop {
namespace {

using Clock = std::chrono::steady_clock;

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
        if (rc != CURLE_OK)
            throw Error(ErrKind::failed, std::string("curl_global_init failed: ") + curl_easy_strerror(rc));
    });
}

bool starts_with_nocase(const std::string& s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    }
    return true;
}

void require_http_url(const std::string& url) {
    if (!starts_with_nocase(url, "http://") && !starts_with_nocase(url, "https://")) {
        // The same answer as a redirect to another scheme gets.
        throw TransferError("only http and https URLs are fetched, not '" + url_for_log(url) + "'");
    }
}

// Failures that mean the peer could not be reached or the connection broke.
bool is_connection_failure(CURLcode rc) {
    switch (rc) {
        case CURLE_COULDNT_RESOLVE_HOST:  // 6
        case CURLE_COULDNT_CONNECT:       // 7
        case CURLE_PARTIAL_FILE:          // 18
        // This covers the connect timeout; the limits kept by on_progress set their own flags
        // instead.
        case CURLE_OPERATION_TIMEDOUT:    // 28
        case CURLE_GOT_NOTHING:           // 52
        case CURLE_SEND_ERROR:            // 55
        case CURLE_RECV_ERROR:            // 56
            return true;
        default:
            return false;
    }
}

// Failures of a peer that answered, but not with a body that can be used.
bool is_transfer_failure(CURLcode rc) {
    switch (rc) {
        case CURLE_UNSUPPORTED_PROTOCOL:  // a redirect to another scheme
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_TOO_MANY_REDIRECTS:
        case CURLE_FILESIZE_EXCEEDED:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_USE_SSL_FAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT:
            return true;
        default:
            return false;
    }
}

struct Transfer {
    Bytes body;
    std::exception_ptr error;  // raised inside a callback, rethrown after perform
    bool interrupted = false;
    bool stalled = false;
    bool too_slow = false;
    bool past_deadline = false;
    bool too_large = false;
    std::size_t max_body = 0;
    HttpLimits limits;
    // Members are initialised in the order they are declared, so start must stay above last_change
    // and samples, which copy it.
    Clock::time_point start = Clock::now();
    // Starting at -1 makes the first progress call count as a change even when 0 bytes have moved,
    // so the stall clock restarts there.
    curl_off_t last_moved = -1;
    // Sum of the counts of finished redirect hops. If a hop ends at 300 bytes and the next report
    // says 0, this becomes 300 and the total stays at 300 instead of falling back.
    curl_off_t earlier_hops = 0;
    Clock::time_point last_change = start;
    // Bytes moved so far, sampled at most once a second: the oldest sample at
    // least a rate window old tells what the last window moved.
    std::deque<std::pair<Clock::time_point, curl_off_t>> samples{{start, 0}};
};

// True when the transfer has lasted a whole rate window and the last window
// moved less than the minimum rate allows.
bool below_min_rate(Transfer& t, Clock::time_point now, curl_off_t moved) {
    const auto window = std::chrono::seconds(t.limits.rate_window_seconds);
    // The pruning below drops the front only while the second sample is old enough too, so one
    // sample spanning the window remains. With a 10 s window and samples at each second, at 12 s
    // the front is the one from 2 s. At a minimum of 100 bytes per second, fewer than 1000 bytes
    // since then is too slow; exactly 1000 passes.
    if (now - t.samples.back().first >= std::chrono::seconds(1)) t.samples.emplace_back(now, moved);
    while (t.samples.size() >= 2 && now - t.samples[1].first >= window) t.samples.pop_front();
    if (now - t.samples.front().first < window) return false;
    return moved - t.samples.front().second <
           static_cast<curl_off_t>(t.limits.min_rate_bytes) * t.limits.rate_window_seconds;
}

// libcurl is C: nothing may unwind through it, so failures are parked in the
// transfer and the callback answers with a value that aborts.
extern "C" size_t on_write(char* data, size_t size, size_t nmemb, void* userdata) {
    auto* t = static_cast<Transfer*>(userdata);
    size_t n = size * nmemb;
    try {
        if (interrupt_requested()) {
            t->interrupted = true;
            return 0;
        }
        // body never grows past max_body, so this subtraction cannot wrap, whereas adding n to the
        // size could. With a limit of 1000 and 990 bytes held, a block of 10 fits and one of 11
        // aborts the transfer.
        if (n > t->max_body - t->body.size()) {
            t->too_large = true;
            return 0;
        }
        t->body.insert(t->body.end(), reinterpret_cast<const std::uint8_t*>(data),
                       reinterpret_cast<const std::uint8_t*>(data) + n);
        t->last_change = Clock::now();
        return n;
    } catch (...) {
        // Growing the body can run out of memory; perform rethrows that exception once libcurl has
        // returned.
        t->error = std::current_exception();
        return 0;
    }
}

// Called about once a second even while nothing moves, so it bounds a stall
// and lets a signal end a transfer that receives nothing.
extern "C" int on_progress(void* userdata, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(userdata);
    if (interrupt_requested()) {
        t->interrupted = true;
        return 1;
    }
    // Uploaded bytes count too, so a long POST body on its way out is not taken for a stall.
    curl_off_t moved = dlnow + ulnow;
    auto now = Clock::now();
    if (moved != t->last_moved) {
        // The counts start again at 0 for each hop of a redirect.
        if (moved < t->last_moved) t->earlier_hops += t->last_moved;
        t->last_moved = moved;
        t->last_change = now;
    } else if (now - t->last_change >= std::chrono::seconds(t->limits.stall_seconds)) {
        t->stalled = true;
        return 1;
    }
    // A peer that sends a byte now and then never stalls; these two bound it.
    if (below_min_rate(*t, now, t->earlier_hops + moved)) {
        t->too_slow = true;
        return 1;
    }
    // Measured from the creation of the Transfer, so connecting and redirects use up the same
    // time. Steady progress does not extend it.
    if (now - t->start >= std::chrono::seconds(t->limits.deadline_seconds)) {
        t->past_deadline = true;
        return 1;
    }
    return 0;
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

template <class V>
void set_opt(CURL* c, CURLoption opt, V value) {
    CURLcode rc = curl_easy_setopt(c, opt, value);
    if (rc != CURLE_OK) {
        throw Error(ErrKind::failed, "curl_easy_setopt(" + std::to_string(static_cast<int>(opt)) +
                    ") failed: " + curl_easy_strerror(rc));
    }
}

// The request's options: the URL, the limits and callbacks that watch the
// transfer, and a JSON body for a post or redirects for a download.
void set_request(CURL* c, const std::string& url, const std::string* post_body, Transfer& t, char* errbuf,
                 std::unique_ptr<curl_slist, SlistDeleter>& headers) {
    set_opt(c, CURLOPT_URL, url.c_str());
    set_opt(c, CURLOPT_ERRORBUFFER, errbuf);
    set_opt(c, CURLOPT_NOSIGNAL, 1L);
    set_opt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    set_opt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set_opt(c, CURLOPT_CONNECTTIMEOUT, t.limits.connect_seconds);
    set_opt(c, CURLOPT_WRITEFUNCTION, on_write);
    set_opt(c, CURLOPT_WRITEDATA, &t);
    set_opt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    set_opt(c, CURLOPT_XFERINFODATA, &t);
    set_opt(c, CURLOPT_NOPROGRESS, 0L);
    if (post_body) {
        headers.reset(curl_slist_append(nullptr, "content-type: application/json"));
        if (!headers) throw Error(ErrKind::failed, "curl_slist_append failed");
        set_opt(c, CURLOPT_HTTPHEADER, headers.get());
        set_opt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
        set_opt(c, CURLOPT_POSTFIELDS, post_body->c_str());
    } else {
        set_opt(c, CURLOPT_HTTPGET, 1L);
        set_opt(c, CURLOPT_FOLLOWLOCATION, 1L);
        set_opt(c, CURLOPT_MAXREDIRS, 5L);
    }
}

// A transfer that the callbacks stopped: the failure they kept, an
// interrupt, or the limit it broke.
void throw_if_stopped(const Transfer& t, const char* method, const std::string& url) {
    if (t.error) std::rethrow_exception(t.error);
    if (t.interrupted) {
        check_interrupt();
        throw Interrupted(std::string("HTTP ") + method + " " + url + " interrupted");
    }
    const std::string what = std::string("HTTP ") + method + " " + url + " failed: ";
    if (t.too_large) throw TransferError(what + "the answer is larger than " + std::to_string(t.max_body) + " bytes");
    if (t.stalled) {
        throw ConnectionError(what + "no byte moved for " + std::to_string(t.limits.stall_seconds) + " s");
    }
    if (t.too_slow) {
        throw ConnectionError(what + "less than " + std::to_string(t.limits.min_rate_bytes) + " bytes per second over " +
                              std::to_string(t.limits.rate_window_seconds) + " s");
    }
    if (t.past_deadline) {
        throw ConnectionError(what + "not done within " + std::to_string(t.limits.deadline_seconds) + " s");
    }
}

Bytes perform(const char* method, const std::string& url, const std::string* post_body, const HttpLimits& limits) {
    require_http_url(url);
    global_init();

    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) throw Error(ErrKind::failed, "curl_easy_init failed");
    CURL* c = curl.get();
    Transfer t;
    t.limits = limits;
    t.max_body = post_body ? limits.max_post_answer_bytes : limits.max_get_bytes;
    char errbuf[CURL_ERROR_SIZE] = {0};
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    set_request(c, url, post_body, t, errbuf, headers);

    CURLcode rc = curl_easy_perform(c);
    throw_if_stopped(t, method, url);
    if (rc == CURLE_OK) {
        long status = 0;
        if (curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && (status < 200 || status > 299)) {
            logFactory::get().warning("HTTP {} {} answered status {}; {}", method, url_for_log(url), status,
                                      post_body ? "the post counts as delivered"
                                                : "its body is stored as the input all the same");
        }
        return std::move(t.body);
    }
    std::string what = std::string("HTTP ") + method + " " + url + " failed: ";
    what += curl_easy_strerror(rc);
    what += " (curl code " + std::to_string(static_cast<int>(rc)) + ")";
    if (errbuf[0] != '\0') what += std::string(": ") + errbuf;
    if (is_connection_failure(rc)) throw ConnectionError(what);
    if (is_transfer_failure(rc)) throw TransferError(what);
    throw Error(ErrKind::failed, what);
}

}  // namespace

namespace {
// A whole number of at least 1 with at most max_digits digits, or nothing when unset.
std::optional<long long> whole_setting(const Settings& settings, const char* name, std::size_t max_digits) {
    std::uint64_t max = 1;
    for (std::size_t i = 0; i < max_digits; ++i) max *= 10;
    if (auto n = settings.whole_number(name, max - 1)) return static_cast<long long>(*n);
    return std::nullopt;
}
}  // namespace

HttpLimits http_limits(const Settings& settings) {
    HttpLimits limits;
    if (auto n = whole_setting(settings, "DIFFZOP_HTTP_STALL_SECONDS", 6)) limits.stall_seconds = static_cast<long>(*n);
    if (auto n = whole_setting(settings, "DIFFZOP_HTTP_RATE_WINDOW_SECONDS", 6)) {
        limits.rate_window_seconds = static_cast<long>(*n);
    }
    if (auto n = whole_setting(settings, "DIFFZOP_HTTP_DEADLINE_SECONDS", 6)) limits.deadline_seconds = static_cast<long>(*n);
    if (auto n = whole_setting(settings, "DIFFZOP_HTTP_MAX_BYTES", 12)) {
        limits.max_get_bytes = limits.max_post_answer_bytes = static_cast<std::size_t>(*n);
    }
    return limits;
}

std::string url_for_log(const std::string& url) {
    std::string out = url.substr(0, url.find_first_of("?#"));
    const auto scheme = out.find("://");
    if (scheme != std::string::npos) {
        const auto host_start = scheme + 3;
        const auto host_end = out.find('/', host_start);
        const auto at = out.rfind('@', host_end == std::string::npos ? out.size() : host_end);
        if (at != std::string::npos && at >= host_start) out.erase(host_start, at + 1 - host_start);
    }
    return out;
}

Bytes http_get(const std::string& url, const HttpLimits& limits) { return perform("GET", url, nullptr, limits); }

Bytes http_post_json(const std::string& url, const std::string& body, const HttpLimits& limits) {
    return perform("POST", url, &body, limits);
}


}  // namespace diffzop
