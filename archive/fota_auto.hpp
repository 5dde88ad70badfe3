// The archive route: two file-system archives become a file-level update package.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "archive/compare.hpp"
#include "archive/ota_cfg.hpp"
#include "archive/packing.hpp"
#include "archive/unpack.hpp"
#include "base/folders.hpp"
#include "image/image_pair.hpp"
#include "base/records.hpp"

namespace diffzop {

inline constexpr const char* ROUTE_LOCK_NAME = ".diffzop.lock";

// The archive route of a pair: nothing when either input is neither a zip nor
// an xz file (the image route takes the pair); otherwise its result, without
// bytes (the package is the file update_incr.tar.xz): OK for a package made or
// nothing to upgrade, a failure code when no package could be made.
// run: the names and progress every image of the archives is built with.
std::optional<MakeDiffRes> archive_route(const std::string& src_path, const std::string& dst_path,
                                         const ImageRun& run = {});
// False when either input is no archive; true once the route has dealt with the pair.
bool make_fota_auto(const std::string& src_path, const std::string& dst_path);

MakeDiffRes do_fota_file(const std::string& src_path, const std::string& dst_path, std::int64_t task_id,
                         const ImageRun& run = {});

// The route's operation list, with the work folder (made fresh in the
// working folder, so that none of the route's own files lands in a tree)
// that holds the stamped copies of the patched files, removed with the last
// owner.
struct FotaPre {
    std::vector<FileOp> ops;
    std::shared_ptr<TempFolder> work;
};
// Fills pre with the operation list; answers OK, or the refusal that leaves no package.
MakeDiffRes do_fota_pre(const RouteFolders& folders, const std::string& src_path, const std::string& dst_path,
                        std::int64_t task_id, const ArchiveLimits& limits, FotaPre& pre);

// The four texts handed to the trailer tool, unchanged from ota_cfg.
struct ToolParams {
    std::string flash_size = "119000";
    std::string buf_size = "50000";
    std::string part_num = "0";
    std::string block_size = "1000";
};
ToolParams tool_params(const OrderedMap& cfg);
// The files and folders of one unpacked tree, as relative paths.
struct TreePaths {
    std::vector<std::string> files, folders;
};
TreePaths tree_paths(const std::string& tree);
// Why the package cannot carry the pair, or no value: two files of one tree,
// or a file of each that the comparison keeps apart, that become one path in
// the file map; a path that is a file on one side and a folder (or below a
// file) on the other, which a device cannot take from the package's adds
// before its dels.
std::optional<std::string> tree_path_conflict(const TreePaths& src, const TreePaths& dst,
                                              const std::vector<std::pair<std::string, std::string>>& zones);

// The trailer tool: format_up_bin in the working folder, else beside the
// running program.
std::string find_format_up_bin();

}  // namespace diffzop
