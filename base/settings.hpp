// Whole-number settings from the environment, read the same way everywhere.
#pragma once

#include <cstdint>
#include <optional>

namespace diffzop {

// Nothing when the variable is unset or empty; otherwise digits only (no sign,
// blank or hex), at least 1 and at most max. Anything else raises
// std::invalid_argument naming the setting and its text.
std::optional<std::uint64_t> whole_number_setting(const char* name, std::uint64_t max = UINT64_MAX);

}  // namespace diffzop
