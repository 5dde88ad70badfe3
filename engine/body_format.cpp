/*
 * Writes and reads the fixed-size heads and triples that surround the patch data. Each number
 * passes through the one int64 coding in core, and the append and decode functions must keep the
 * same field order, because nothing in the bytes names a field.
 */
#include "engine/body_format.hpp"

#include <cstring>
#include <string>

#include "base/errors.hpp"

namespace diffzop::engine::body_format {

void append_int64(Bytes& out, std::int64_t v) {
    const auto coded = core::encode_int64(v);
    out.insert(out.end(), coded.begin(), coded.end());
}

void append_head(Bytes& out, const char* magic, const Head& h) {
    // Copies by count, so the terminating zero of the magic's array stays out.
    out.insert(out.end(), magic, magic + kMagicSize);
    append_int64(out, h.ctrl_len);
    append_int64(out, h.diff_len);
    append_int64(out, h.len_dst);
}

bool has_magic(ByteView in, const char* magic, std::size_t n) {
    // The length test must come first, or memcmp could read past a short input.
    return in.size() >= n && std::memcmp(in.data(), magic, n) == 0;
}

Head decode_head(ByteView in) {
    if (in.size() < kHeadSize)
        throw FormatError("a patch head needs " + std::to_string(kHeadSize) + " bytes, " + std::to_string(in.size()) +
                          " given");
    // Control length at byte 8, diff length at 16, target length at 24; bytes 0 to 7 are not
    // examined.
    return Head{core::decode_int64(in.subspan(8, 8)), core::decode_int64(in.subspan(16, 8)),
                core::decode_int64(in.subspan(24, 8))};
}

void append_triple(Bytes& out, const core::Triple& t) {
    append_int64(out, t.x);
    append_int64(out, t.y);
    append_int64(out, t.z);
}

// No reserve here: callers append unit after unit, and an exact reserve per
// call would copy the whole block each time.
void append_triples(Bytes& out, std::span<const core::Triple> triples) {
    for (const core::Triple& t : triples) append_triple(out, t);
}

Bytes code_triples(std::span<const core::Triple> triples) {
    Bytes out;
    // The final size is known here, so one allocation is enough: 3 triples take 72 bytes.
    out.reserve(triples.size() * kTripleSize);
    append_triples(out, triples);
    return out;
}

// With at = 24, the second triple of a block, x is read at 24, y at 32 and z at 40.
core::Triple decode_triple(ByteView in, std::size_t at) {
    return core::Triple{core::decode_int64(slice(in, at, 8)), core::decode_int64(slice(in, at + 8, 8)),
                        core::decode_int64(slice(in, at + 16, 8))};
}

}  // namespace diffzop::engine::body_format
