// Result codes and the small records shared by the whole generator.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace diffzop {

enum class ErrCode : int {
    OK = 0,
    INVAL_PARAM_ERR = 1,
    MAGIC_ERR = 2,
    MAX_FLASH_ERR = 3,
    MAKE_PATCH_ERR = 4,
    PATCH_LEN_OVER_ERR = 5,
    ZONE_NUM_ERR = 6,
    MAKE_PATCH_ERR_DOUBLE = 7,
    REQUEST_BIN_ERR = 8,
    REQUEST_POST_ERR = 9,
    UNSUPPORT_ERR = 10,
    ZIGBEE_HEAD_ERR = 11,
    OTHER_PATCH_ERR = 12,
    UNKNOWN_ERR = 255,
};

std::string_view errcode_name(ErrCode code);
inline int errcode_num(ErrCode code) { return static_cast<int>(code); }

struct MakeDiffRes {
    ErrCode diff_code = ErrCode::OK;
    std::optional<Bytes> str_io;  // the patch; read only when diff_code is OK
};

struct DiffProgress {
    std::int64_t task_id = 0;
    std::int64_t all_part_num = 1;
    std::int64_t part_num = 1;
    double progress = -1;
    double total_progress = -1;  // never changed; only logged
};

}  // namespace diffzop
