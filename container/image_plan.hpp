// What a build takes of an image pair, read once by the image route and handed
// to the budget loop, the container builder, the windowed difference and the
// check; and the little a build carries from one zone of an image to the next.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/refuse.hpp"
#include "base/bytes.hpp"
#include "base/log.hpp"
#include "base/records.hpp"
#include "engine/diff_raw.hpp"
#include "format/attr2.hpp"

namespace diffzop {

// One zone the device patches: what its flash holds and what it must hold after.
struct ZonePair {
    ByteView src;
    ByteView dst;
};

// Everything a patch of an image pair is built from and checked against, read
// once from the two trailers at the top of the image route: the trailer values
// (source's buf_size and block_size, target's max_flash, ability and attribute
// words), how the pair is cut into zones and the Zigbee wrap around it.
struct PatchPlan {
    std::int64_t buf_size = 0;
    std::int64_t block_size = 0;
    std::int64_t max_flash_dst = 0;
    DiffIgnore ignore;
    std::uint32_t src_ability = 0;
    std::uint32_t dst_ability = 0;
    std::uint32_t src_attr1 = 0;
    std::uint32_t dst_attr1 = 0;
    std::uint32_t dst_attr3 = 0;
    std::int64_t len_src = 0;  // trailer positions, as the extend header holds them
    std::int64_t len_dst = 0;
    // Part B of the whole target: every zone's A/B patch carries it.
    ByteView dst_attach;
    // The target's test parameters (its up_bin_crc) with ABIL_TEST_MODE, else 0.
    std::uint32_t test_param = 0;

    bool double_zone = false;
    // Double zone: the two whole files. Otherwise the bodies, or one pair per
    // zone of a multi-zone image.
    std::vector<ZonePair> zones;
    bool multi_zone = false;
    ByteView dst_head;  // multi-zone: the target body's head region

    // Zigbee OTA wrap (target with ABIL_ZIGBEE): codes from the target's attr0.
    bool zigbee = false;
    std::uint16_t manu_code = 0;
    std::uint16_t image_type = 0;
    ByteView src_extend;
    ByteView dst_extend;
    // Known to the run, not to a reader of files alone.
    std::optional<std::string> version;
    std::optional<std::string> header_name;
};

// What one zone's build leaves to the next zone of the same image, so that
// a multi-zone image builds as it always has: the budget loop clears the A/B
// bits of the target ability for a zone that does not take the A/B route and
// the next zone starts from that word; the container builder leaves the tail
// header of its last A/B attempt with an extend header, which the A/B route
// appends. One per image: nothing of it reaches another image.
struct ImageBuild {
    int file_index = 0;  // into every container header of the image
    std::uint32_t dst_ability = 0;
    std::optional<Bytes> tail_header;
    DiffProgress progress;
    ProgressFn report;
    // The run's thread count, for the unit differences and the xz streams.
    ThreadCount threads;
};

inline ImageBuild start_build(const PatchPlan& plan, std::int64_t task_id, ProgressFn report, int file_index = 0) {
    ImageBuild b;
    b.file_index = file_index;
    b.dst_ability = plan.dst_ability;
    b.progress.task_id = task_id;
    b.report = std::move(report);
    return b;
}

}  // namespace diffzop
