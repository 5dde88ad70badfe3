// ota_cfg and ota_file_map parsing, the file map lines, and the listing of a
// zip or tar.xz archive from arbitrary bytes: only FormatError may come out.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "archive/fota_auto.hpp"
#include "archive/ota_cfg.hpp"
#include "archive/unpack.hpp"
#include "archive/zip_layout.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace diffzop;
    ByteView all(data, size);
    std::string text(reinterpret_cast<const char*>(data), size);
    try {
        OrderedMap cfg = parse_files_map(text);
        auto zones = zone_mappings(cfg);
        tool_params(cfg);
        for (const auto& line : split_lines(text)) file_map_line(line, zones);
    } catch (const FormatError&) {
    }
    try {
        OtaFileMap m = parse_ota_file_map(text);
        if (m.keys.size() != m.values.size()) __builtin_trap();
    } catch (const FormatError&) {
    }
    {
        // The lines as the file lists of both trees: any answer, no crash.
        TreePaths t;
        for (const auto& line : split_lines(text)) (line.size() % 2 ? t.files : t.folders).push_back(line);
        tree_path_conflict(t, t, {{"rootfs", "vexafs"}});
    }
    try {
        // The zip's own records, read by hand.
        read_zip_layout(
            [&](std::uint64_t off, std::size_t n, Bytes& out) {
                out.clear();
                if (off < size) out.assign(data + off, data + off + std::min<std::uint64_t>(n, size - off));
                return true;
            },
            size);
    } catch (const FormatError&) {
    }
    ArchiveLimits limits;
    limits.max_bytes = 1 << 22;
    limits.max_members = 1000;
    ArchiveKind kind = kind_of_bytes(all);
    try {
        for (const auto& m : list_archive(all, kind == ArchiveKind::none ? ArchiveKind::zip : kind, limits)) {
            // Listed names are the ones extraction would use: relative, no "." or ".." part.
            if (safe_member_name(m.name) != m.name) __builtin_trap();
        }
    } catch (const FormatError&) {
    }
    return 0;
}
