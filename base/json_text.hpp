// Outside text made safe to show: answer bodies as valid UTF-8 for the log,
// and strings quoted for the JSON the task service and diffzop-verify write.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace diffzop {

// The body as log text: valid UTF-8 unchanged, every invalid byte as U+FFFD.
std::string body_text(ByteView body);
// A JSON string in ASCII only: \uXXXX escapes, surrogate pairs past U+FFFF.
std::string json_quote(std::string_view text);

}  // namespace diffzop
