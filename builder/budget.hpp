// The flash budget and the choice of patch form: whole-image container, diff
// file, or the two A/B forms.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "base/bytes.hpp"
#include "driver/records.hpp"

namespace diffzop {

using PatchResult = std::pair<ErrCode, std::optional<Bytes>>;

PatchResult get_diffzop_patch(int file_index, ByteView src_data, ByteView dst_data, std::int64_t max_flash_dst,
                              std::int64_t buf_size, std::int64_t block_size, DiffProgress& diff_progress);
PatchResult get_diffzop_patch_AB(int file_index, ByteView src_data, ByteView dst_data, std::int64_t max_flash_dst,
                                 std::int64_t buf_size, std::int64_t block_size, DiffProgress& diff_progress);

}  // namespace diffzop
