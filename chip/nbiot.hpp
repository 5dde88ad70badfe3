// The XY1100 NB-IoT route, handed to the vendor tool Diff.
#pragma once

#include <optional>

#include "base/bytes.hpp"

namespace diffzop {

bool check_is_xy1100(ByteView src, ByteView dst);
bool check_is_nbiot(ByteView src, ByteView dst);
std::optional<Bytes> make_nb_patch(ByteView src, ByteView dst);

}  // namespace diffzop
