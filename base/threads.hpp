// How many threads the build may use for work that splits: the setting
// DIFFZOP_THREADS, or the machine's cores.
#pragma once

#include <cstdint>
#include <functional>

namespace diffzop {

// The largest thread count DIFFZOP_THREADS accepts.
inline constexpr unsigned MAX_CONFIGURED_THREADS = 256;

// DIFFZOP_THREADS when it is set (a whole number from 1 to
// MAX_CONFIGURED_THREADS; anything else raises GeometryError naming the
// setting), otherwise the number of cores, at most 8. Read on every call.
unsigned configured_threads();

// Runs part(k) for every k in [0, parts) on up to `threads` threads (this one
// among them), then rethrows the first exception a part raised. With one
// thread, or when no thread can be started, the parts run here in order.
void run_parts(std::int64_t parts, unsigned threads, const std::function<void(std::int64_t)>& part);

// Runs a and b, side by side when threads >= 2; rethrows as run_parts.
void run_both(unsigned threads, const std::function<void()>& a, const std::function<void()>& b);

}  // namespace diffzop
