// The archive route: two file-system archives become a file-level update package.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "archive/ota_cfg.hpp"
#include "image/image_pair.hpp"
#include "base/records.hpp"

namespace diffzop {

inline constexpr const char* PACKAGE_NAME = "update_incr.tar.xz";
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

// A fresh folder in the working folder for the route's own work files (the
// stamped copies), so that none of them lands in a tree; removed with the
// last owner.
class WorkFolder {
public:
    WorkFolder();
    ~WorkFolder();
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;
    const std::string& path() const { return path_; }
    // Where the trailer tool writes the stamped copy of the file of the
    // operation with this index below tree (a short name, whatever the path).
    std::string head_file(const std::string& tree, std::size_t index) const;

private:
    std::string path_;
};

struct FotaPre {
    std::vector<std::string> ops;    // "patch", "add", "del"
    std::vector<std::string> paths;  // relative paths, parallel to ops
    std::shared_ptr<WorkFolder> work;  // holds the stamped copies of the patched files
};
// Fills pre with the operation lists; answers OK, or the refusal that leaves no package.
MakeDiffRes do_fota_pre(const std::string& src_path, const std::string& dst_path, std::int64_t task_id,
                        FotaPre& pre);
bool do_fota_post();

std::string human_bytes(std::int64_t n);

// The four texts handed to the trailer tool, unchanged from ota_cfg.
struct ToolParams {
    std::string flash_size = "119000";
    std::string buf_size = "50000";
    std::string part_num = "0";
    std::string block_size = "1000";
};
ToolParams tool_params(const OrderedMap& cfg);
// Partition name and path text of every entry after the key "zone".
std::vector<std::pair<std::string, std::string>> zone_mappings(const OrderedMap& cfg);
std::string file_map_line(const std::string& op_line, const std::vector<std::pair<std::string, std::string>>& zones);

// The files and folders of one unpacked tree, as relative paths.
struct TreePaths {
    std::vector<std::string> files, folders;
};
TreePaths tree_paths(const std::string& tree);
// The path a relative path becomes in the file map, without its leading "/".
std::string device_path(const std::string& rel, const std::vector<std::pair<std::string, std::string>>& zones);
// Why the package cannot carry the pair, or no value: two files of one tree,
// or a file of each that the comparison keeps apart, that become one path in
// the file map; a path that is a file on one side and a folder (or below a
// file) on the other, which a device cannot take from the package's adds
// before its dels.
std::optional<std::string> tree_path_conflict(const TreePaths& src, const TreePaths& dst,
                                              const std::vector<std::pair<std::string, std::string>>& zones);

// The three lines of the size summary, in order.
std::vector<std::string> size_summary(std::int64_t src_size, std::int64_t dst_size, std::int64_t package_size);

// The trailer tool: format_up_bin in the working folder, else beside the
// running program.
std::string find_format_up_bin();

// Packs the folder update_incr into update_incr.tar.xz, listing each member
// name on standard output.
void pack_update_incr();

}  // namespace diffzop
