// diffzop-verify: checks a patch against its image pair as the device would
// apply it, or lists every header field of a patch.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/settings.hpp"

namespace diffzop::verify {

struct ExplainRequest;  // verify/explain.hpp

// Exit statuses.
inline constexpr int EXIT_PATCH_OK = 0;
inline constexpr int EXIT_PATCH_BAD = 1;    // the patch does not rebuild the target or does not fit its flash
inline constexpr int EXIT_BAD_INPUT = 2;    // missing, short or unknown input, wrong base image, bad usage

// The whole program on its arguments (argv[1]...) and the settings of its
// environment.
int run(const std::vector<std::string>& args, const Settings& settings, std::ostream& out, std::ostream& err);

// SRC DST PATCH held in memory: the summary and verdict lines on out.
// dst_path gives the Zigbee file version and header string as diffzop takes
// them from the target's name; a name without them leaves both unchecked.
// The patch must also fit the flash budget of the trailers. With explain, a
// patch that passes is explained on out after them (for JSON the verdict lines
// go to err). With json and no explain, the lines go to err and one JSON
// object with the verdict, form and sizes to out.
// settings: the archive limits of a package check.
int verify_files(ByteView src, ByteView dst, ByteView patch, const std::string& dst_path, const Settings& settings,
                 std::ostream& out, std::ostream& err, const ExplainRequest* explain = nullptr, bool json = false);

// --info on patch bytes: every header field by name on out. Never throws for
// any bytes; 0 when every part was read, 1 when a part is damaged, 2 for an
// unknown form.
int print_info(ByteView patch, std::ostream& out, std::ostream& err);

}  // namespace diffzop::verify
