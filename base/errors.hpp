// Exception kinds that the run flow's catch-all tells apart.
#pragma once
#include <stdexcept>
#include <string>

namespace diffzop {

// The task service or a file server cannot be reached, or the connection broke.
struct ConnectionError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Outside bytes (an image, a patch stream, a container) that cannot be parsed.
struct FormatError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A geometry or parameter that cannot work (a zero divisor, a unit of no bytes).
struct GeometryError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// SIGINT or SIGTERM arrived; raised at the next check point.
struct Interrupted : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace diffzop
