// The archive route's file helpers, over the shared file module.
#pragma once

#include <optional>
#include <string>

#include "base/bytes.hpp"

namespace diffzop {

// No value when no regular file is there.
std::optional<std::string> read_text_if_present(const std::string& path);
// Appends text to the file, creating it when missing.
void append_text(const std::string& path, const std::string& text);

}  // namespace diffzop
