// diffzop-verify on an update package: two archives (zip or tar.xz) and the
// update_incr.tar.xz that the archive route made from them.
#pragma once

#include <iosfwd>

#include "base/bytes.hpp"
#include "base/settings.hpp"

namespace diffzop::verify {

struct ExplainRequest;  // verify/explain.hpp

// Unpacks all three into a temporary folder of its own (never the working
// folder's work folders), applies every patch of the package to its source
// file, and checks every patched and added file against the target tree and
// every deleted one for its absence. One line per operation, one summary line,
// then OK or one line per problem. Exit statuses as for an image pair; a
// source file that does not fit a patch is a wrong base image. What the
// archives hold that the package cannot carry follows the summary line as
// warnings. With explain, a package that passes is explained on explain_out
// (out when none is given): its operations by size, with the in-place
// figures of every patch.
// settings give the archive limits.
int verify_package(ByteView src, ByteView dst, ByteView package, const Settings& settings, std::ostream& out,
                   std::ostream& err, const ExplainRequest* explain = nullptr, std::ostream* explain_out = nullptr);

}  // namespace diffzop::verify
