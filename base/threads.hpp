// How many threads the build may use for work that splits: the setting
// DIFFZOP_THREADS, or the cores this process may use that nothing else is
// running on. The count spreads the work; no output depends on it.
#pragma once

#include <cstdint>
#include <functional>

#include "base/settings.hpp"

namespace diffzop {

// The largest thread count DIFFZOP_THREADS accepts.
inline constexpr unsigned MAX_CONFIGURED_THREADS = 256;

// The most threads the default count takes.
inline constexpr unsigned MAX_DEFAULT_THREADS = 8;

// The thread count of the phases that split, asked for as each one starts.
class ThreadCount {
public:
    // No setting: default_thread_count() of each moment.
    ThreadCount() = default;
    // DIFFZOP_THREADS as the program's settings hold it, checked at each now().
    explicit ThreadCount(const Settings& settings);

    // DIFFZOP_THREADS when it is set (a whole number from 1 to
    // MAX_CONFIGURED_THREADS; anything else raises GeometryError naming the
    // setting), otherwise default_thread_count() of this moment, so each
    // phase that splits sees how busy the machine is when it starts.
    unsigned now() const;

private:
    Settings setting_;  // DIFFZOP_THREADS alone
};

// The default count: the CPUs of the affinity mask (`allowed`), less the
// tasks other than this one that take CPUs (`runnable_others`: the running
// count of /proc/loadavg or its one-minute load average, whichever is larger;
// they may sit on any of the `online` CPUs), at least 1 and at most
// MAX_DEFAULT_THREADS. So many runs at once on a busy machine
// take one thread each, and an idle one gives a lone run all it can use.
unsigned default_thread_count(unsigned allowed, unsigned online, unsigned runnable_others);

// Runs part(k) for every k in [0, parts) on up to `threads` threads (this one
// among them), then rethrows the first exception a part raised. With one
// thread, or when no thread can be started, the parts run here in order.
void run_parts(std::int64_t parts, unsigned threads, const std::function<void(std::int64_t)>& part);

// Runs a and b, side by side when threads >= 2; rethrows as run_parts.
void run_both(unsigned threads, const std::function<void()>& a, const std::function<void()>& b);

}  // namespace diffzop
