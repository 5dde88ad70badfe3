#include "base/threads.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <vector>
#include <optional>
#include <stdexcept>
#include <string>
#include <fstream>
#include <thread>

#include "base/errors.hpp"
#include "base/settings.hpp"

namespace diffzop {

namespace {

unsigned allowed_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
}

unsigned online_cpus() {
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<unsigned>(std::min<long>(n, 1 << 16)) : allowed_cpus();
}

// The tasks other than this thread that take CPUs: from /proc/loadavg, the
// running count of this moment ("running/total", this thread among them) or
// the one-minute load average, whichever is larger. The moment alone misses
// runs that are between two phases; the average alone lags a batch that has
// just started. 0 when the file cannot be read.
unsigned busy_tasks() {
    std::ifstream f("/proc/loadavg");
    double load1 = 0, load5 = 0, load15 = 0;
    unsigned running = 0;
    char slash = 0;
    if (!(f >> load1 >> load5 >> load15 >> running >> slash) || slash != '/') return 0;
    const double average = std::clamp(load1, 0.0, 65536.0);
    return std::max(running > 0 ? running - 1 : 0u, static_cast<unsigned>(average));
}

}  // namespace

unsigned default_thread_count(unsigned allowed, unsigned online, unsigned runnable_others) {
    const unsigned idle = online > runnable_others ? online - runnable_others : 0;
    return std::clamp(std::min(allowed, idle), 1u, MAX_DEFAULT_THREADS);
}

ThreadCount::ThreadCount(const Settings& settings) {
    setting_.set("DIFFZOP_THREADS", settings.text("DIFFZOP_THREADS"));
}

unsigned ThreadCount::now() const {
    std::optional<std::uint64_t> n;
    try {
        n = setting_.whole_number("DIFFZOP_THREADS", MAX_CONFIGURED_THREADS);
    } catch (const Error& e) {
        if (e.kind() != ErrKind::bad_value) throw;
        throw GeometryError("DIFFZOP_THREADS is \"" + setting_.text("DIFFZOP_THREADS").value_or("") +
                            "\"; it must be a whole number from 1 to " + std::to_string(MAX_CONFIGURED_THREADS));
    }
    if (!n) {
        return default_thread_count(allowed_cpus(), online_cpus(), busy_tasks());
    }
    return static_cast<unsigned>(*n);
}

void run_parts(std::int64_t parts, unsigned threads, const std::function<void(std::int64_t)>& part) {
    if (parts <= 0) return;
    const std::int64_t t = std::min<std::int64_t>(std::max(1u, threads), parts);
    std::atomic<std::int64_t> next{0};
    std::mutex mu;
    std::exception_ptr first;
    auto worker = [&] {
        for (std::int64_t k = next++; k < parts; k = next++) {
            try {
                part(k);
            } catch (...) {
                std::lock_guard lock(mu);
                if (!first) first = std::current_exception();
                next = parts;  // the rest is not worth starting
            }
        }
    };
    std::vector<std::thread> pool;
    for (std::int64_t i = 1; i < t; ++i) {
        try {
            pool.emplace_back(worker);
        } catch (const std::system_error&) {
            break;  // fewer threads still do all the parts
        }
    }
    worker();
    for (auto& th : pool) th.join();
    if (first) std::rethrow_exception(first);
}

void run_both(unsigned threads, const std::function<void()>& a, const std::function<void()>& b) {
    run_parts(2, threads, [&](std::int64_t k) { k == 0 ? a() : b(); });
}

}  // namespace diffzop
