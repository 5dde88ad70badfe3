// The layout that the BSDIFF40 stream and both "DIFFZOP0" bodies share: a
// 32-byte head (8-byte magic, then the control, diff and target lengths in the
// int64 coding) and the 24-byte coding of one triple (x, y, z).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes.hpp"
#include "engine/core.hpp"

namespace diffzop::engine::body_format {

inline constexpr char kBsdiffMagic[] = "BSDIFF40";
inline constexpr char kPlainMagic[] = "DIFFZOP0";
inline constexpr std::size_t kMagicSize = 8;
inline constexpr std::size_t kHeadSize = 32;
inline constexpr std::size_t kTripleSize = 24;

// The three lengths of a head, as stored (the BSDIFF40 stream stores the
// compressed control and diff lengths).
struct Head {
    std::int64_t ctrl_len = 0;
    std::int64_t diff_len = 0;
    std::int64_t len_dst = 0;
};

void append_int64(Bytes& out, std::int64_t v);
// magic is one of the magics above; its first kMagicSize bytes are written.
void append_head(Bytes& out, const char* magic, const Head& h);
// The first n bytes of in equal those of magic; false when in is shorter.
bool has_magic(ByteView in, const char* magic, std::size_t n = kMagicSize);
// The lengths of a head whose magic the caller has checked. Fewer than
// kHeadSize bytes raise FormatError.
Head decode_head(ByteView in);

void append_triple(Bytes& out, const core::Triple& t);
void append_triples(Bytes& out, std::span<const core::Triple> triples);
Bytes code_triples(std::span<const core::Triple> triples);
// The triple coded at offset at. A member cut short by the end of in raises
// ErrKind::bad_value from decode_int64 with the length it got.
core::Triple decode_triple(ByteView in, std::size_t at = 0);

}  // namespace diffzop::engine::body_format
