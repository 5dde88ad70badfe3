// How many threads the build may use for work that splits: the setting
// DIFFZOP_THREADS, or the machine's cores.
#pragma once

namespace diffzop {

// The largest thread count DIFFZOP_THREADS accepts.
inline constexpr unsigned MAX_CONFIGURED_THREADS = 256;

// DIFFZOP_THREADS when it is set (a whole number from 1 to
// MAX_CONFIGURED_THREADS; anything else raises GeometryError naming the
// setting), otherwise the number of cores, at most 8. Read on every call.
unsigned configured_threads();

}  // namespace diffzop
