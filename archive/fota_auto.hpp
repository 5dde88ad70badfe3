// The archive route: two file-system archives become a file-level update package.
#pragma once
#include <string>

namespace diffzop {
// False when either input is neither a zip nor an xz file.
bool make_fota_auto(const std::string& src_path, const std::string& dst_path);
}  // namespace diffzop
