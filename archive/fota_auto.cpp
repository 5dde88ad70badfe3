#include "archive/fota_auto.hpp"

namespace diffzop {
// The archive route is not built yet: every pair goes to the image route.
bool make_fota_auto(const std::string&, const std::string&) { return false; }
}  // namespace diffzop
