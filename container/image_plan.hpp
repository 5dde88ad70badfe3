// What a build takes of an image pair, read once from the two trailers by the
// image route and handed to the budget loop, the container builder, the
// windowed difference and the check; and the little a build carries from one
// zone of an image to the next.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "base/refuse.hpp"
#include "base/bytes.hpp"
#include "base/log.hpp"
#include "base/records.hpp"
#include "engine/diff_raw.hpp"

namespace diffzop {

// Trailer values of a pair of this system's images (source's buf_size and
// block_size, target's ability and attribute words).
struct ImagePlan {
    std::int64_t buf_size = 0;
    std::int64_t block_size = 0;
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
};

// What one zone's build leaves to the next zone of the same image, so that
// a multi-zone image builds as it always has: the budget loop clears the A/B
// bits of the target ability for a zone that does not take the A/B route and
// the next zone starts from that word; the container builder leaves the tail
// header of its last A/B attempt with an extend header, which the A/B route
// appends. One per image: nothing of it reaches another image.
struct ImageBuild {
    std::uint32_t dst_ability = 0;
    std::optional<Bytes> tail_header;
    DiffProgress progress;
    ProgressFn report;
};

inline ImageBuild start_build(const ImagePlan& plan, std::int64_t task_id, ProgressFn report) {
    ImageBuild b;
    b.dst_ability = plan.dst_ability;
    b.progress.task_id = task_id;
    b.report = std::move(report);
    return b;
}

}  // namespace diffzop
