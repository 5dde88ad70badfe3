// The figures --explain gives for an update package that passed its check:
// each member's share of the package, as text, JSON and a picture.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/carry.hpp"
#include "base/bytes.hpp"
#include "verify/explain.hpp"

namespace diffzop::verify {

// The operation as ota_file_map writes it: a field of 7 characters.
inline std::string pad_op(const std::string& op) { return op + std::string(op.size() < 7 ? 7 - op.size() : 0, ' '); }

// "12.34 %"
std::string percent(std::int64_t part, std::int64_t whole);

// What a member costs on its own in the package's xz (preset 6, as the
// package is packed); the whole stream, framing included.
std::int64_t xz_alone(ByteView data);

// The figures of one checked operation for --explain.
struct OpFigures {
    OpFigures(std::size_t l, std::string o, std::string p, std::string m, std::int64_t b)
        : line(l), op(std::move(o)), path(std::move(p)), member(std::move(m)), bytes(b) {}
    std::size_t line = 0;  // in ota_file_map
    std::string op, path, member;
    std::int64_t bytes = 0;      // the member's size; 0 for a del line
    std::int64_t alone = 0;      // what it compresses to on its own
    std::int64_t share = 0;      // of the package's size, shared out by alone
    std::int64_t target_xz = -1; // patch lines: the target file compressed alone
    std::optional<ExplainReport> report;
    std::string unexplained;     // why a patch has no in-place figures
};

// Explains a package that passed: every member's share of the package's
// size (the two lists count as one), then the text or the JSON on out and,
// when asked, the picture. members: the unpacked package folder.
void explain_package(std::vector<OpFigures> figures, const std::string& members, std::int64_t package_size,
                     const std::string& summary, const std::vector<NotCarriedKind>& kinds,
                     const ExplainRequest& explain, std::ostream& out);

}  // namespace diffzop::verify
