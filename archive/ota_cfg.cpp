/*
 * Turns configuration text into lookup structures in two stages: split_lines cuts the text, and
 * parse_cfg_line makes a key and a value of each line that is neither empty nor a comment.
 * parse_files_map merges repeated keys, while parse_ota_file_map keeps every pair in order. The
 * load functions echo the file before it is parsed, so a line that raises MalformedLine has
 * already been printed.
 */
#include "archive/ota_cfg.hpp"

#include <iostream>

#include "archive/files.hpp"

namespace diffzop {

void OrderedMap::set(const std::string& key, const std::string& value) {
    for (auto& e : entries_) {
        if (e.first == key) {
            e.second = value;
            return;
        }
    }
    entries_.emplace_back(key, value);
}

// The pointer refers into entries_, so a later set can change the text it shows or, by appending,
// invalidate it; null means the key is absent.
const std::string* OrderedMap::find(const std::string& key) const {
    for (const auto& e : entries_)
        if (e.first == key) return &e.second;
    return nullptr;
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Empty text gives no lines; "a\n\nb" gives "a", "" and "b", while "a\n" gives just "a".
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        if (nl == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

namespace {
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
}  // namespace

bool parse_cfg_line(const std::string& line, std::string& key, std::string& value) {
    if (line.empty() || line[0] == '#') return false;
    std::vector<std::string> fields;
    std::size_t i = 0;
    // Reading stops at a third field, which is enough to reject the line. A '\r' counts as a
    // blank, so lines ending in CRLF parse too.
    while (i < line.size() && fields.size() <= 2) {
        while (i < line.size() && is_blank(line[i])) ++i;
        std::size_t start = i;
        while (i < line.size() && !is_blank(line[i])) ++i;
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    if (fields.size() != 2) throw MalformedLine("malformed line: \"" + line + "\"");
    key = std::move(fields[0]);
    value = std::move(fields[1]);
    return true;
}

OrderedMap parse_files_map(const std::string& text) {
    OrderedMap m;
    std::string k, v;
    for (const auto& line : split_lines(text))
        if (parse_cfg_line(line, k, v)) m.set(k, v);
    return m;
}

OtaFileMap parse_ota_file_map(const std::string& text) {
    OtaFileMap m;
    std::string k, v;
    for (const auto& line : split_lines(text)) {
        if (!parse_cfg_line(line, k, v)) continue;
        // Unlike OrderedMap, repeated keys stay separate here: the same index in both lists joins
        // an operation to its path.
        m.keys.push_back(k);
        m.values.push_back(v);
    }
    return m;
}

namespace {
std::string read_echoed(const std::string& folder, const std::string& name) {
    auto text = read_text_if_present(folder + "/" + name);
    if (!text) return {};
    for (const auto& line : split_lines(*text)) std::cout << line << "\n";
    std::cout.flush();
    return *text;
}
}  // namespace

OrderedMap load_files_map(const std::string& folder, const std::string& name) {
    return parse_files_map(read_echoed(folder, name));
}

OtaFileMap load_ota_file_map(const std::string& folder, const std::string& name) {
    return parse_ota_file_map(read_echoed(folder, name));
}

}  // namespace diffzop
