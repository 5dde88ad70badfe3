// Reads a patch container the way the boot loader does, so that every built
// container can be proved by rebuilding its target. It never trusts a length:
// every field is checked against the buffer before it is used.
#pragma once

#include <cstdint>
#include <optional>

#include "base/bytes.hpp"
#include "engine/units.hpp"
#include "format/extend_header.hpp"
#include "format/patch_header.hpp"
#include "format/tail_header.hpp"

namespace diffzop {

enum class BodyKind {
    only_diff,      // in-place body of the windowed difference
    compress_only,  // the target itself
    bsdiff40,       // diff file
    plain_double,   // double-zone body
};

// The header's fields, and where the parts of the payload and after it lie.
struct ContainerView : PatchHeader {
    BodyKind kind = BodyKind::only_diff;
    std::optional<ExtendHeader> extend;
    ByteView bitmap;    // n + 1 bytes, or empty
    ByteView xz;        // the compressed body
    ByteView trailing;  // after the payload: A/B attach data and tail header
};

// Parses and checks magic, bin type, lengths, payload CRC-32 and the
// extend-header / bitmap layout. Views point into container. FormatError on
// any fault.
ContainerView read_container(ByteView container);

// Splits trailing bytes into attach data and a tail header when the last 64
// bytes are one (magic and check CRC-32 both right).
struct TrailingParts {
    ByteView attach;
    std::optional<TailHeader> tail;
};
TrailingParts split_trailing(ByteView trailing);

// The decompressed body, at most max_out bytes; FormatError for a stream not in
// the one form the device decodes (container/xz_form.hpp).
Bytes container_body(const ContainerView& c, std::size_t max_out);

// The most body bytes an honest container of c holds.
std::size_t body_limit(const ContainerView& c);

// Rebuilds the target data that the builder was given from the source data
// and the container, checking both against the header's lengths and CRC-32
// values. The in-place body is applied with g; its buf_size comes from the
// header. FormatError for a damaged container or a source that does not match.
Bytes apply_container(ByteView src, ByteView container, const engine::UnitGeometry& g);

}  // namespace diffzop
