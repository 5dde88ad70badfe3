// The plan of an image pair as the image route reads it from two trailers, for
// tests, benchmarks and fuzz targets that build parts of a patch without
// whole images: one ability word and one part-A length for both sides.
#pragma once

#include <cstdint>

#include "container/image_plan.hpp"

namespace diffzop::testing {

struct PlanSpec {
    std::uint32_t ability = 0;
    DiffIgnore ignore{};
    std::uint32_t attr1 = 0;  // part A length of both sides
    std::uint32_t attr3 = 0;  // application start
    std::int64_t len_src = 0;
    std::int64_t len_dst = 0;
    std::uint32_t test_param = 0;
    ByteView attach;  // part B of the target; must outlive the plan
    std::int64_t buf_size = 4096;
    std::int64_t block_size = 4096;
};

inline PatchPlan image_plan(const PlanSpec& s) {
    PatchPlan p;
    p.buf_size = s.buf_size;
    p.block_size = s.block_size;
    p.ignore = s.ignore;
    p.src_ability = s.ability;
    p.dst_ability = s.ability;
    p.src_attr1 = s.attr1;
    p.dst_attr1 = s.attr1;
    p.dst_attr3 = s.attr3;
    p.len_src = s.len_src;
    p.len_dst = s.len_dst;
    p.dst_attach = s.attach;
    p.test_param = s.test_param;
    return p;
}

}  // namespace diffzop::testing
