#include "archive/ota_cfg.hpp"


#include "archive/files.hpp"
#include "base/console.hpp"
#include "base/log.hpp"
#include "base/pytext.hpp"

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
    while (i < line.size() && fields.size() <= 2) {
        while (i < line.size() && is_blank(line[i])) ++i;
        std::size_t start = i;
        while (i < line.size() && !is_blank(line[i])) ++i;
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    if (fields.size() != 2) throw FormatError("malformed line: \"" + line + "\"", ErrKind::malformed_line);
    key = std::move(fields[0]);
    value = std::move(fields[1]);
    return true;
}

namespace {
// Every line with the key and value it gives, the line number in the
// message of a malformed one.
template <class Take>
void parse_lines(const std::string& text, std::string_view source, Take take) {
    std::string k, v;
    std::size_t number = 0;
    for (const auto& line : split_lines(text)) {
        ++number;
        try {
            if (parse_cfg_line(line, k, v)) take(k, v);
        } catch (const FormatError& e) {
            if (e.kind() != ErrKind::malformed_line || source.empty()) throw;
            throw FormatError(std::string(e.what()) + " at line " + std::to_string(number) + " of " +
                              std::string(source), ErrKind::malformed_line);
        }
    }
}
}  // namespace

OrderedMap parse_files_map(const std::string& text, std::string_view source) {
    OrderedMap m;
    parse_lines(text, source, [&](const std::string& k, const std::string& v) { m.set(k, v); });
    return m;
}

OtaFileMap parse_ota_file_map(const std::string& text, std::string_view source) {
    OtaFileMap m;
    parse_lines(text, source, [&](const std::string& k, const std::string& v) {
        m.keys.push_back(k);
        m.values.push_back(v);
    });
    return m;
}

void warn_missing_keys(const OrderedMap& cfg, const std::vector<std::pair<std::string, std::string>>& defaults,
                       std::string_view file) {
    std::string taken;
    for (const auto& [key, value] : defaults) {
        if (cfg.find(key)) continue;
        taken += std::string(taken.empty() ? "" : ", ") + key + " " + value;
    }
    if (taken.empty()) return;
    logFactory::get().warning(
        "{} sets no value for {}, so the default is taken, which is wrong for most devices: add the device's "
        "values to {}",
        std::string(file), taken, std::string(file));
}

std::string console_text(std::string_view text) {
    const bool cr = !text.empty() && text.back() == '\r';
    if (cr) text.remove_suffix(1);
    return escape_controls(text) + (cr ? "\r" : "");
}

namespace {
std::string read_echoed(const std::string& folder, const std::string& name) {
    auto text = read_text_if_present(folder + "/" + name);
    if (!text) return {};
    for (const auto& line : split_lines(*text)) console::out() << console_text(line) << "\n";
    console::out().flush();
    return *text;
}
}  // namespace

OrderedMap load_files_map(const std::string& folder, const std::string& name) {
    return parse_files_map(read_echoed(folder, name), folder + "/" + name);
}

OtaFileMap load_ota_file_map(const std::string& folder, const std::string& name) {
    return parse_ota_file_map(read_echoed(folder, name), folder + "/" + name);
}

}  // namespace diffzop
