/*
 * Settles the thread count from the setting or the hardware, turning the parser's
 * std::invalid_argument into a GeometryError with its own wording.
 */
#include "base/threads.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/errors.hpp"
#include "base/settings.hpp"

namespace diffzop {

unsigned configured_threads() {
    std::optional<std::uint64_t> n;
    try {
        n = whole_number_setting("DIFFZOP_THREADS", MAX_CONFIGURED_THREADS);
    } catch (const std::invalid_argument&) {
        // getenv is not null here, as whole_number_setting throws only for a variable that is set
        // and not empty.
        throw GeometryError("DIFFZOP_THREADS is \"" + std::string(std::getenv("DIFFZOP_THREADS")) +
                            "\"; it must be a whole number from 1 to " + std::to_string(MAX_CONFIGURED_THREADS));
    }
    // hardware_concurrency may return 0 when the count is unknown; that becomes 1, and 64 becomes
    // 8.
    if (!n) return std::min(8u, std::max(1u, std::thread::hardware_concurrency()));
    return static_cast<unsigned>(*n);
}

}  // namespace diffzop
