// Comparing the unpacked trees src_path and dst_path into the file lists and
// the operation list ota_file_map in update_incr, and the folders the
// archive route works in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace diffzop {

inline constexpr const char* SRC_PATH = "src_path";
inline constexpr const char* DST_PATH = "dst_path";
inline constexpr const char* UPDATE_INCR = "update_incr";
inline constexpr const char* PACKAGE_NAME = "update_incr.tar.xz";

// Where the archive route works: the working folder it runs in and, by the
// names it prints and hands to the trailer tool (relative to the working
// folder, which the route never leaves), the two unpacked trees, the package
// folder and the package.
struct RouteFolders {
    std::string root;  // the working folder, ending in "/"
    std::string src_tree = SRC_PATH;
    std::string dst_tree = DST_PATH;
    std::string package_folder = UPDATE_INCR;
    std::string package = PACKAGE_NAME;

    // The folders of the current working folder.
    static RouteFolders here();
    const std::string& tree(bool src) const { return src ? src_tree : dst_tree; }
    std::string in_package(const std::string& name) const { return package_folder + "/" + name; }
};

// One line of the operation list: "patch", "add" or "del" and the relative path.
struct FileOp {
    std::string op;
    std::string path;
};
// The line of ota_file_map: the operation in a field of 7 characters, then the path.
std::string op_line(const FileOp& op);

// Relative paths of the regular files below tree ("/" between parts, ota_cfg
// left out at any depth): a folder's own files before its subfolders, each in
// the order the file system gives. Symbolic links are neither listed nor
// followed; a missing tree lists nothing.
std::vector<std::string> list_tree_files(const std::string& tree);

// Relative paths of the folders below tree, in the same walk order.
std::vector<std::string> list_tree_folders(const std::string& tree);

// Writes files_info_<tree> in the package folder and answers its lines.
std::vector<std::string> get_file_path_list(const std::string& tree, const RouteFolders& folders);

// False when either file is empty, or when both hold the same bytes. Read
// in pieces, so that a file of any size costs little memory.
bool files_differ(const std::string& dst_file, const std::string& src_file);

// The first offset where two files differ (the shorter length when one is
// the start of the other), or no value when they are the same; read in pieces.
std::optional<std::uint64_t> first_difference(const std::string& a, const std::string& b);

void ota_file_map_write(const std::string& file, const std::string& line);
// Writes both file lists, then ota_file_map line by line (no file when the
// trees are the same), and answers the operations it wrote, in its order.
std::vector<FileOp> get_file_cfg_list(const RouteFolders& folders = RouteFolders::here());
void del_file(const std::string& path);

}  // namespace diffzop
