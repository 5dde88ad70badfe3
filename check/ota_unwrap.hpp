// The patch inside the Zigbee OTA file of a target with ABIL_ZIGBEE, its
// wrapper checked field by field against the plan.
#pragma once

#include <string>

#include "base/bytes.hpp"
#include "check/patch_check.hpp"

namespace diffzop::check_detail {

// Throws Fault for the first field that is wrong; vendor: the file's form
// ("Silicon Labs OTA", ...), set before any field is read.
ByteView unwrap_zigbee(const PatchPlan& plan, ByteView ota, std::string& vendor);

}  // namespace diffzop::check_detail
