// The settings a program takes from its environment, read once where the
// program starts and handed to what needs them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace diffzop {

class Settings {
public:
    // Every setting of the programs, as the environment holds it now.
    static Settings from_environment();

    // The text of a setting; nothing when it is unset.
    std::optional<std::string> text(std::string_view name) const;
    // Sets or (with nothing) clears one, for a caller that builds its own.
    void set(const std::string& name, std::optional<std::string> value);

    // Nothing when the setting is unset or empty; otherwise digits only (no
    // sign, blank or hex), at least 1 and at most max. Anything else raises
    // ErrKind::bad_value naming the setting and its text.
    std::optional<std::uint64_t> whole_number(const char* name, std::uint64_t max = UINT64_MAX) const;

private:
    std::map<std::string, std::string, std::less<>> values_;
};

}  // namespace diffzop
