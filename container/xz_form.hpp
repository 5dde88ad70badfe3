// The boot loader's decoder takes one xz stream form only: one stream and
// nothing after it, one block, a CRC-32 check, and one LZMA2 filter with a
// 4 KiB dictionary whose every chunk properties byte says lc 3, lp 0, pb 2,
// starting from an empty dictionary. liblzma decodes far more than that, so a
// stream is read here frame by frame before it is trusted.
#pragma once

#include <optional>
#include <string>

#include "base/bytes.hpp"

namespace diffzop {

// The first place where xz differs from that form, as "field xz check is
// CRC-64, expected CRC-32" style text; nullopt when xz is that form. It reads
// the stream header, block header, the LZMA2 chunk headers (not their data),
// the index and the footer, so its cost is linear in the chunk count.
std::optional<std::string> xz_form_problem(ByteView xz);

// The same, raising FormatError with that text.
void check_xz_form(ByteView xz);

}  // namespace diffzop
