// The names an input path gives: its "/" pieces and base name, the firmware
// name and the version taken from the base name.
#pragma once

#include <string>
#include <vector>

namespace diffzop {

// What one input path gives: its "/" pieces and base name, the "_" pieces of
// the base name, the firmware name and the version.
struct PathNames {
    std::vector<std::string> pieces;
    std::string base;
    std::vector<std::string> name_pieces;
    std::string file_name;
    std::string ver;
};
PathNames derive_path_names(const std::string& path);

// The folder part of PATCH with a trailing "/" (empty without a "/"); pieces
// receives PATCH split at "/".
std::string run_folder_of(const std::string& patch_path, std::vector<std::string>* pieces = nullptr);

}  // namespace diffzop
