// The archive route's package: the file map made from the operation list,
// the folder update_incr packed into update_incr.tar.xz, and the size summary.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "archive/compare.hpp"
#include "archive/ota_cfg.hpp"

namespace diffzop {

// Writes file_map from the operations and packs the package folder; false
// when there is nothing to package (no operations, or no ota_cfg settings).
bool do_fota_post(const RouteFolders& folders, const std::vector<FileOp>& ops);

// Packs the package folder into the package, listing each member name on
// standard output.
void pack_update_incr(const RouteFolders& folders = RouteFolders::here());

// Partition name and path text of every entry after the key "zone".
std::vector<std::pair<std::string, std::string>> zone_mappings(const OrderedMap& cfg);
// The file map line of one ota_file_map line.
std::string file_map_line(const std::string& line, const std::vector<std::pair<std::string, std::string>>& zones);
// The path a relative path becomes in the file map, without its leading "/".
std::string device_path(const std::string& rel, const std::vector<std::pair<std::string, std::string>>& zones);

std::string human_bytes(std::int64_t n);
// The three lines of the size summary, in order.
std::vector<std::string> size_summary(std::int64_t src_size, std::int64_t dst_size, std::int64_t package_size);

}  // namespace diffzop
