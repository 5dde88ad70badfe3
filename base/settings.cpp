/*
 * Copies a fixed list of environment variables into a map, and every later question is answered
 * from that map, so a change to the environment afterwards goes unseen. Texts are stored
 * unchecked; a malformed number raises only when whole_number asks for it.
 */
#include "base/settings.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "base/errors.hpp"

namespace diffzop {

namespace {
// The environment variables the programs read.
constexpr const char* kSettingNames[] = {
    "HOME",
    "DIFFZOP_SCRATCH_DIR",
    "DIFFZOP_TASK_HOST",
    "DIFFZOP_MAX_IMAGE_BYTES",
    "DIFFZOP_ARCHIVE_MAX_BYTES",
    "DIFFZOP_ARCHIVE_MAX_MEMBERS",
    "DIFFZOP_HTTP_STALL_SECONDS",
    "DIFFZOP_HTTP_RATE_WINDOW_SECONDS",
    "DIFFZOP_HTTP_MAX_BYTES",
    "DIFFZOP_HTTP_DEADLINE_SECONDS",
    "DIFFZOP_THREADS",
    "FORMAT_UP_BIN_STAMP_ALWAYS",
};
}  // namespace

Settings Settings::from_environment() {
    Settings s;
    for (const char* name : kSettingNames) {
        // A variable set to an empty text is stored too: text() tells it from an unset one,
        // whole_number does not.
        if (const char* v = std::getenv(name)) s.values_.emplace(name, v);
    }
    return s;
}

std::optional<std::string> Settings::text(std::string_view name) const {
    if (auto it = values_.find(name); it != values_.end()) return it->second;
    return std::nullopt;
}

void Settings::set(const std::string& name, std::optional<std::string> value) {
    if (value) values_[name] = std::move(*value);
    else values_.erase(name);
}

std::optional<std::uint64_t> Settings::whole_number(const char* name, std::uint64_t max) const {
    const std::optional<std::string> value = text(name);
    if (!value || value->empty()) return std::nullopt;
    const std::string& text = *value;
    std::uint64_t n = 0;
    bool ok = true;
    for (std::size_t i = 0; i < text.size() && ok; ++i) {
        const char c = text[i];
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // The limit is tested before n grows. With max 256 and "257", n is 25 at the last digit
        // and (256 - 7) / 10 is 24, so the text is refused.
        ok = c >= '0' && c <= '9' && n <= (max - digit) / 10;
        n = n * 10 + digit;
    }
    // "0" and "000" pass the loop and are refused here.
    if (!ok || n < 1) {
        throw Error(ErrKind::bad_value, std::string(name) + " must be a whole number from 1 to " + std::to_string(max) +
                    ", not \"" + text + "\"");
    }
    return n;
}

}  // namespace diffzop
