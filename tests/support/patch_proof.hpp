// Proof of a delivered patch: read it back as the boot loader does, rebuild
// the target and compare. Header-only so that it links with the layers of the
// test program that uses it (the support library sits below them).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "base/bytes.hpp"
#include "container/container.hpp"
#include "container/container_reader.hpp"
#include "engine/diff_raw.hpp"

namespace diffzop::testing {

// What the device knows besides the patch.
struct Device {
    std::int64_t block_size = 4096;
    DiffIgnore ignore;
    std::uint32_t ability = 0;  // ABIL_CRC_FLASH and ABIL_APP_OFFSET matter
    std::int64_t app_start = 0;
};

inline bool is_ab(std::uint32_t bin_type) {
    return bin_type == bin_type_ab_1 || bin_type == bin_type_ab_2 || bin_type == bin_type_ab_3 ||
           bin_type == bin_type_ab_4;
}

// Rebuilds the target from src and one patch (a container, and for an A/B
// patch the attach data and tail header behind it). For the A/B forms the
// container covers part A only; part B follows it unchanged.
inline Bytes rebuild(ByteView src, ByteView patch, const Device& d = {}) {
    ContainerView c = read_container(patch);
    const engine::UnitGeometry g = engine::unit_geometry(c.buf_size, d.block_size, d.ignore, d.ability, d.app_start);
    ByteView src_used = src.subspan(0, std::min<std::size_t>(c.src_len, src.size()));
    Bytes out = apply_container(src_used, patch.subspan(0, patch.size() - c.trailing.size()), g);
    if (is_ab(c.bin_type)) {
        TrailingParts t = split_trailing(c.trailing);
        append(out, t.attach);
    } else if (!c.trailing.empty()) {
        throw std::runtime_error(std::to_string(c.trailing.size()) + " stray bytes after a container");
    }
    return out;
}

inline ::testing::AssertionResult patch_rebuilds(ByteView src, ByteView dst, ByteView patch, const Device& d = {}) {
    Bytes got;
    try {
        got = rebuild(src, patch, d);
    } catch (const std::exception& e) {
        return ::testing::AssertionFailure() << "patch of " << patch.size() << " bytes does not apply: " << e.what();
    }
    if (got.size() != dst.size())
        return ::testing::AssertionFailure() << "rebuilt " << got.size() << " bytes, target has " << dst.size();
    auto diff = std::mismatch(got.begin(), got.end(), dst.begin());
    if (diff.first != got.end())
        return ::testing::AssertionFailure() << "rebuilt target differs first at offset " << (diff.first - got.begin());
    return ::testing::AssertionSuccess();
}

#define EXPECT_PATCH_REBUILDS(src, dst, patch, ...) \
    EXPECT_TRUE(::diffzop::testing::patch_rebuilds((src), (dst), (patch) __VA_OPT__(, ) __VA_ARGS__))

}  // namespace diffzop::testing
