/*
 * Parses one environment variable digit by digit, keeping an absent setting (no value) apart from
 * a malformed one (an exception).
 */
#include "base/settings.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace diffzop {

std::optional<std::uint64_t> whole_number_setting(const char* name, std::uint64_t max) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return std::nullopt;
    std::uint64_t n = 0;
    bool ok = true;
    for (const char* p = text; *p != '\0' && ok; ++p) {
        const auto digit = static_cast<std::uint64_t>(*p - '0');
        // The bound is tested before the digit is added: with max 256, "256" passes at its last
        // digit since 25 <= (256 - 6) / 10, while "257" fails since 25 > 24.
        ok = *p >= '0' && *p <= '9' && n <= (max - digit) / 10;
        n = n * 10 + digit;
    }
    // "0" and "000" get through the loop and are refused here.
    if (!ok || n < 1) {
        throw std::invalid_argument(std::string(name) + " must be a whole number from 1 to " + std::to_string(max) +
                                    ", not \"" + text + "\"");
    }
    return n;
}

}  // namespace diffzop
