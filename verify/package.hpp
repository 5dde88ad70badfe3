// diffzop-verify on an update package: two archives (zip or tar.xz) and the
// update_incr.tar.xz that the archive route made from them.
#pragma once

#include <iosfwd>

#include "base/bytes.hpp"

namespace diffzop::verify {

// Unpacks all three into a temporary folder of its own (never the working
// folder's work folders), applies every patch of the package to its source
// file, and checks every patched and added file against the target tree and
// every deleted one for its absence. One line per operation, one summary line,
// then OK or one line per problem. Exit statuses as for an image pair; a
// source file that does not fit a patch is a wrong base image.
int verify_package(ByteView src, ByteView dst, ByteView package, std::ostream& out, std::ostream& err);

}  // namespace diffzop::verify
