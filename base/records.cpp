/*
 * Gives each result code its enumerator's name as a view of a string literal, so the text stays
 * valid for the whole run.
 */
#include "base/records.hpp"

namespace diffzop {

std::string_view errcode_name(ErrCode code) {
    // No default case, so a compiler that checks enum switches can point out a code added without
    // a name.
    switch (code) {
        case ErrCode::OK: return "OK";
        case ErrCode::INVAL_PARAM_ERR: return "INVAL_PARAM_ERR";
        case ErrCode::MAGIC_ERR: return "MAGIC_ERR";
        case ErrCode::MAX_FLASH_ERR: return "MAX_FLASH_ERR";
        case ErrCode::MAKE_PATCH_ERR: return "MAKE_PATCH_ERR";
        case ErrCode::PATCH_LEN_OVER_ERR: return "PATCH_LEN_OVER_ERR";
        case ErrCode::ZONE_NUM_ERR: return "ZONE_NUM_ERR";
        case ErrCode::MAKE_PATCH_ERR_DOUBLE: return "MAKE_PATCH_ERR_DOUBLE";
        case ErrCode::REQUEST_BIN_ERR: return "REQUEST_BIN_ERR";
        case ErrCode::REQUEST_POST_ERR: return "REQUEST_POST_ERR";
        case ErrCode::UNSUPPORT_ERR: return "UNSUPPORT_ERR";
        case ErrCode::ZIGBEE_HEAD_ERR: return "ZIGBEE_HEAD_ERR";
        case ErrCode::OTHER_PATCH_ERR: return "OTHER_PATCH_ERR";
        case ErrCode::UNKNOWN_ERR: return "UNKNOWN_ERR";
    }
    // Reached by a number cast to ErrCode that has no enumerator, such as 13; it then reads the
    // same as 255.
    return "UNKNOWN_ERR";
}

}  // namespace diffzop
