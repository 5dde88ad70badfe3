/*
 * Takes paths apart as plain text, without touching the disk. split gives at least one piece, even
 * for an empty string, so the calls to back() have something to return; a path ending in "/" gives
 * an empty base.
 */
#include "base/path_names.hpp"

namespace diffzop {

namespace {

// Splits at every sep, keeping empty pieces: "/a/" gives "", "a", "".
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        auto pos = s.find(sep, start);
        if (pos == std::string::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, pos - start));
        start = pos + 1;
    }
}

std::string join(const std::vector<std::string>& items, std::size_t count, const std::string& sep) {
    std::string out;
    for (std::size_t i = 0; i < count && i < items.size(); ++i) {
        if (i) out += sep;
        out += items[i];
    }
    return out;
}

}  // namespace

PathNames derive_path_names(const std::string& path) {
    PathNames n;
    n.pieces = split(path, '/');
    n.base = n.pieces.back();
    n.name_pieces = split(n.base, '_');
    std::size_t count = n.name_pieces.size();
    // The last two pieces are left out: x-foo_bar_12_v3.bin gives x-foo_bar here, v3 as ver, and
    // foo_bar once the text up to the last dash is cut. With two pieces or fewer the name is
    // empty.
    n.file_name = count > 2 ? join(n.name_pieces, count - 2, "_") : std::string();
    const std::string& last = n.name_pieces.back();
    auto dotb = last.find(".b");
    n.ver = dotb == std::string::npos ? last : last.substr(0, dotb);
    auto dash = n.file_name.rfind('-');
    if (dash != std::string::npos) n.file_name = n.file_name.substr(dash + 1);
    return n;
}

std::string run_folder_of(const std::string& patch_path, std::vector<std::string>* pieces) {
    auto p = split(patch_path, '/');
    std::string dir;
    // The last piece is left out: a/b/c gives a/b/.
    for (std::size_t i = 0; i + 1 < p.size(); ++i) dir += p[i] + "/";
    if (pieces) *pieces = std::move(p);
    return dir;
}

}  // namespace diffzop
