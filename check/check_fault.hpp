// How the check's parts report what they find: a Fault thrown with the
// problem, turned into the report's problem at the top of check_patch.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "check/patch_check.hpp"

namespace diffzop::check_detail {

struct Fault {
    PatchProblem p;
};

[[noreturn]] inline void fault(int zone, const std::string& form, const std::string& what,
                               std::optional<std::int64_t> offset = std::nullopt,
                               PatchProblem::Kind kind = PatchProblem::Kind::bad_patch) {
    throw Fault{PatchProblem{kind, zone, form, what, offset}};
}

inline void expect_field(int zone, const std::string& form, const char* field, std::uint64_t got,
                         std::uint64_t want) {
    if (got != want) {
        fault(zone, form,
              std::string("field ") + field + " is " + std::to_string(got) + ", expected " + std::to_string(want));
    }
}

inline std::string hex32(std::uint32_t v) {
    char b[11];
    std::snprintf(b, sizeof b, "0x%08x", v);
    return b;
}

// The first offset where two byte strings differ, or where the shorter ends.
inline std::optional<std::int64_t> first_difference(ByteView a, ByteView b) {
    const std::size_t n = std::min(a.size(), b.size());
    // Block by block with memcmp, since equal strings are what the check
    // nearly always compares; the byte is looked for in the block that differs.
    constexpr std::size_t block = 4096;
    for (std::size_t at = 0; at < n; at += block) {
        const std::size_t len = std::min(block, n - at);
        if (std::memcmp(a.data() + at, b.data() + at, len) == 0) continue;
        const auto m = std::mismatch(a.begin() + static_cast<std::ptrdiff_t>(at),
                                     a.begin() + static_cast<std::ptrdiff_t>(at + len),
                                     b.begin() + static_cast<std::ptrdiff_t>(at));
        return m.first - a.begin();
    }
    if (a.size() != b.size()) return static_cast<std::int64_t>(n);
    return std::nullopt;
}

}  // namespace diffzop::check_detail
