// The one way a build or a route refuses: its error line, then the code
// without bytes.
#pragma once

#include <optional>
#include <string_view>

#include "base/log.hpp"
#include "base/records.hpp"

namespace diffzop {

template <class... Args>
MakeDiffRes refuse(ErrCode code, std::string_view line, const Args&... args) {
    logFactory::get().error(line, args...);
    return {code, std::nullopt};
}

}  // namespace diffzop
