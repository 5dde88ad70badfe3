// The line syntax shared by ota_cfg and ota_file_map: a key and a value per
// line, "#" comments, and the two readers the archive route uses.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.hpp"

namespace diffzop {

// A line that does not split into exactly two fields raises FormatError of
// kind malformed_line.

// Key to value in the order keys first appear; a repeated key keeps its first
// place and takes its last value.
class OrderedMap {
public:
    void set(const std::string& key, const std::string& value);
    const std::string* find(const std::string& key) const;
    const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }
    bool empty() const { return entries_.empty(); }

private:
    std::vector<std::pair<std::string, std::string>> entries_;
};

// The text cut at "\n" (each line loses only its "\n"; a last line without
// one counts too).
std::vector<std::string> split_lines(const std::string& text);

// The key and value of one line, or nothing for an empty or comment line;
// any other field count raises kind malformed_line.
bool parse_cfg_line(const std::string& line, std::string& key, std::string& value);

// source names the file in a malformed line's message, with the line number;
// empty: the message names the line alone.
OrderedMap parse_files_map(const std::string& text, std::string_view source = {});
struct OtaFileMap {
    std::vector<std::string> keys;    // operations
    std::vector<std::string> values;  // relative paths
};
OtaFileMap parse_ota_file_map(const std::string& text, std::string_view source = {});

// The file `name` in `folder`, every line printed on standard output while it
// is read; a missing file gives an empty result.
OrderedMap load_files_map(const std::string& folder, const std::string& name);
OtaFileMap load_ota_file_map(const std::string& folder, const std::string& name);

// One warning naming the keys of defaults that cfg lacks and the value each
// takes instead, so that a device's settings never default unseen.
void warn_missing_keys(const OrderedMap& cfg, const std::vector<std::pair<std::string, std::string>>& defaults,
                       std::string_view file);

// Text from an archive as the console shows it: control characters escaped
// as the logs escape them, so a value cannot move the cursor or recolour the
// terminal; a line's closing carriage return stays as it is.
std::string console_text(std::string_view text);

}  // namespace diffzop
