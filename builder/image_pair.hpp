// From a pair of whole image files to the bytes a run delivers.
#pragma once

#include <cstdint>

#include "base/bytes.hpp"
#include "driver/records.hpp"

namespace diffzop {

MakeDiffRes do_bsdiffzop(int file_index, ByteView src_data, ByteView dst_data, std::int64_t task_id);
// MAGIC_ERR: no chip route claims the pair; any other code is the route's result.
MakeDiffRes get_platform_type(ByteView src_data, ByteView dst_data, std::uint32_t magic_src,
                              std::uint32_t magic_dst);

}  // namespace diffzop
