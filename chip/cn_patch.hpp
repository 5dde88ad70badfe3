// The cn chip route: recognised by a letter pattern in the first 64 bytes and
// handed to the vendor tool fota.sh.
#pragma once

#include <cstdint>
#include <optional>

#include "base/bytes.hpp"
#include "chip/vendor_tool.hpp"

namespace diffzop {

int check_info(ByteView head);                 // 0 on a match
// 0 (not true) when both images carry the cn pattern, 1 otherwise: a number
// that is 0 on a match, like check_info. Prints "magic ret:N." with it.
int find_cn_bin(ByteView src, ByteView dst);
// The pair's magics are those read at its trailer positions. No value stands
// for the failure answer -1.
std::optional<Bytes> make_cn_patch(const ChipPair& pair, const std::string& scratch_root);

}  // namespace diffzop
