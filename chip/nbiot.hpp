// The XY1100 NB-IoT route, handed to the vendor tool Diff.
#pragma once

#include <optional>

#include "base/bytes.hpp"
#include "chip/vendor_tool.hpp"

namespace diffzop {

bool check_is_xy1100(ByteView src, ByteView dst);
bool check_is_nbiot(ByteView src, ByteView dst);
// Takes the trailers in the files' last 64 bytes from the pair.
std::optional<Bytes> make_nb_patch(const ChipPair& pair, const std::string& scratch_root);

}  // namespace diffzop
