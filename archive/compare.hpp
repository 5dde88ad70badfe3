// Comparing the unpacked trees src_path and dst_path into the file lists and
// the operation list ota_file_map in update_incr.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace diffzop {

inline constexpr const char* SRC_PATH = "src_path";
inline constexpr const char* DST_PATH = "dst_path";
inline constexpr const char* UPDATE_INCR = "update_incr";

// Relative paths of the regular files below tree ("/" between parts, ota_cfg
// left out at any depth): a folder's own files before its subfolders, each in
// the order the file system gives. Symbolic links are neither listed nor
// followed; a missing tree lists nothing.
std::vector<std::string> list_tree_files(const std::string& tree);

// Relative paths of the folders below tree, in the same walk order.
std::vector<std::string> list_tree_folders(const std::string& tree);

// Writes update_incr/files_info_<tree> and answers its lines.
std::vector<std::string> get_file_path_list(const std::string& tree);

// False when either file is empty, or when both hold the same bytes. Read
// in pieces, so that a file of any size costs little memory.
bool files_differ(const std::string& dst_file, const std::string& src_file);

// The first offset where two files differ (the shorter length when one is
// the start of the other), or no value when they are the same; read in pieces.
std::optional<std::uint64_t> first_difference(const std::string& a, const std::string& b);

void ota_file_map_write(const std::string& file, const std::string& line);
void get_file_cfg_list();
void del_file(const std::string& path);

}  // namespace diffzop
