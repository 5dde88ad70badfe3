#include "base/threads.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/errors.hpp"

namespace diffzop {

unsigned configured_threads() {
    const char* text = std::getenv("DIFFZOP_THREADS");
    if (text == nullptr || *text == '\0') return std::min(8u, std::max(1u, std::thread::hardware_concurrency()));
    // Digits only: no sign, no blanks, no hex, so "0x8" or " 4" cannot pass
    // for a count by accident.
    unsigned long n = 0;
    bool ok = true;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9' || n > MAX_CONFIGURED_THREADS) {
            ok = false;
            break;
        }
        n = n * 10 + static_cast<unsigned long>(*p - '0');
    }
    if (!ok || n < 1 || n > MAX_CONFIGURED_THREADS) {
        throw GeometryError("DIFFZOP_THREADS is \"" + std::string(text) + "\"; it must be a whole number from 1 to " +
                            std::to_string(MAX_CONFIGURED_THREADS));
    }
    return static_cast<unsigned>(n);
}

}  // namespace diffzop
