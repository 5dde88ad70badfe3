// Reads the .xz framing by hand instead of asking liblzma, whose decoder
// accepts every check, filter chain and dictionary: the point is to refuse
// what the device's much smaller decoder cannot take.
#include "container/xz_form.hpp"

#include <cstdio>
#include <cstring>
#include <string>

#include "base/crc32.hpp"
#include "base/errors.hpp"

namespace diffzop {

namespace {

// Both magics are compared as raw bytes, the zero at the end of the first included, so memcmp is
// given the array size and no string function is used.
constexpr std::uint8_t STREAM_MAGIC[6] = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00};
constexpr std::uint8_t FOOTER_MAGIC[2] = {0x59, 0x5A};
// The header is 6 magic bytes, 2 flag bytes and a 4-byte CRC-32; the footer is a 4-byte CRC-32, a
// 4-byte backward size, 2 flag bytes and 2 magic bytes. Both come to 12.
constexpr std::size_t FRAME = 12;  // stream header and stream footer
constexpr unsigned CHECK_CRC32 = 0x01;
constexpr std::size_t CRC32_SIZE = 4;
constexpr std::uint64_t FILTER_LZMA2 = 0x21;
constexpr std::uint32_t DICT_SIZE = 4096;
constexpr unsigned WANT_LC = 3, WANT_LP = 0, WANT_PB = 2;
// LZMA packs its three parameters into one byte as (pb * 5 + lp) * 9 + lc, here (2 * 5 + 0) * 9 +
// 3 = 93, or 0x5D. read_block undoes this with % 9, / 9 % 5 and / 45.
constexpr std::uint8_t WANT_PROPS = (WANT_PB * 5 + WANT_LP) * 9 + WANT_LC;

[[noreturn]] void bad(const std::string& text) { throw FormatError(text); }

std::string hex8(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "0x%02x", v & 0xFF);
    return b;
}
std::string hex32(std::uint32_t v) {
    char b[11];
    std::snprintf(b, sizeof b, "0x%08x", v);
    return b;
}
// Takes its separator from whether anything has been written yet, so the bytes 59 5A give "59 5A"
// and an empty view gives an empty string.
std::string hex_bytes(ByteView d) {
    std::string s;
    char b[4];
    for (std::uint8_t x : d) {
        std::snprintf(b, sizeof b, "%s%02X", s.empty() ? "" : " ", x);
        s += b;
    }
    return s;
}
std::string num(std::uint64_t v) { return std::to_string(v); }

std::string check_name(unsigned id) {
    switch (id) {
        case 0x00: return "none";
        case 0x01: return "CRC-32";
        case 0x04: return "CRC-64";
        case 0x0A: return "SHA-256";
        default: return "the reserved ID " + num(id);
    }
}

std::string filter_name(std::uint64_t id) {
    switch (id) {
        case 0x03: return "delta";
        case 0x04: return "x86 BCJ";
        case 0x05: return "PowerPC BCJ";
        case 0x06: return "IA-64 BCJ";
        case 0x07: return "ARM BCJ";
        case 0x08: return "ARM-Thumb BCJ";
        case 0x09: return "SPARC BCJ";
        case 0x0A: return "ARM64 BCJ";
        case 0x0B: return "RISC-V BCJ";
        case FILTER_LZMA2: return "LZMA2";
        default: return "filter ID " + hex32(static_cast<std::uint32_t>(id));
    }
}

// Bounded reads over the stream, each naming the part it reads so that a
// cut stream says where it ends.
struct Reader {
    ByteView d;
    // pos never passes end: each read checks the room left before it moves on. The subtraction end
    // - pos in need and skip depends on that, as both are unsigned.
    std::size_t pos = 0;
    std::size_t end = 0;  // reads stop here (the end of a header, or of the stream)

    // Compares n with the room left instead of adding it to pos, since the sum could wrap for a
    // huge n.
    void need(std::size_t n, const char* part) const {
        if (n > end - pos) bad("the xz stream ends inside its " + std::string(part) + " at stream offset " + num(pos));
    }
    std::uint8_t byte(const char* part) {
        need(1, part);
        return d[pos++];
    }
    // LZMA2 chunk headers store their sizes high byte first, unlike the little-endian CRC and size
    // fields of the xz framing around them.
    std::uint32_t be16(const char* part) {
        need(2, part);
        const std::uint32_t v = (std::uint32_t{d[pos]} << 8) | d[pos + 1];
        pos += 2;
        return v;
    }
    std::uint32_t le32(const char* part) {
        need(4, part);
        const std::uint32_t v = load_le32(d, pos);
        pos += 4;
        return v;
    }
    // Repeats the check of need because n is 64 bits wide here: it can come straight from a number
    // in the stream and must be compared before it is narrowed to size_t.
    void skip(std::uint64_t n, const char* part) {
        if (n > end - pos) bad("the xz stream ends inside its " + std::string(part) + " at stream offset " + num(pos));
        pos += static_cast<std::size_t>(n);
    }
    // A variable-length integer: seven bits a byte, low first, at most nine
    // bytes, and no needless zero byte at its end.
    std::uint64_t vli(const char* part) {
        const std::size_t at = pos;
        std::uint64_t v = 0;
        for (unsigned i = 0; i < 9; ++i) {
            const std::uint8_t b = byte(part);
            v |= std::uint64_t{b & 0x7Fu} << (7 * i);
            if (!(b & 0x80)) {
                if (i > 0 && b == 0) bad("field xz " + std::string(part) + " holds a number with a needless zero byte at stream offset " + num(at));
                return v;
            }
        }
        bad("field xz " + std::string(part) + " holds a number longer than nine bytes at stream offset " + num(at));
    }
};

// Checks the half-open range from..to and names the first byte that is not zero. The caller must
// already know that the range lies inside d.
void expect_zero_bytes(ByteView d, std::size_t from, std::size_t to, const char* part) {
    for (std::size_t i = from; i < to; ++i) {
        if (d[i] != 0) bad("field xz " + std::string(part) + " byte at stream offset " + num(i) + " is " + hex8(d[i]) + ", expected 0x00");
    }
}

// Even codes give a power of two and odd codes one and a half times that: 0 gives 2 << 11 = 4096,
// 1 gives 3 << 11 = 6144. Code 40 stands for 4 GiB - 1. The caller must refuse larger codes first,
// or the shift could grow past 64 bits.
std::uint64_t dict_size_of(std::uint8_t b) {
    if (b == 40) return 0xFFFFFFFFu;
    return std::uint64_t{2u | (b & 1u)} << (b / 2 + 11);
}

// What the chunk walk measured for the block, kept so that read_stream can hold the index record
// against it.
struct Block {
    std::uint64_t unpadded = 0;
    std::uint64_t uncompressed = 0;
};

// The sizes a block header may give.
struct BlockFields {
    std::size_t header_size = 0;
    std::optional<std::uint64_t> compressed, uncompressed;
};

// A block header with exactly the one filter, LZMA2 with the dictionary the
// device has; r is left at its end.
BlockFields read_block_header(Reader& r) {
    const std::size_t start = r.pos;
    BlockFields f;
    f.header_size = (std::size_t{r.d[start]} + 1) * 4;
    const std::size_t header_size = f.header_size;
    r.need(header_size, "block header");
    const ByteView header = r.d.subspan(start, header_size);
    const std::uint32_t stored = load_le32(header, header_size - 4);
    const std::uint32_t computed = crc32(header.first(header_size - 4));
    if (stored != computed) {
        bad("field xz block header CRC-32 is " + hex32(stored) + ", its bytes give " + hex32(computed));
    }
    Reader h{r.d, start + 2, start + header_size - 4};
    const std::uint8_t flags = r.d[start + 1];
    if (flags & 0x3C) bad("field xz block flags is " + hex8(flags) + ", whose reserved bits 2-5 must be 0");
    if (flags & 0x40) f.compressed = h.vli("block header");
    if (flags & 0x80) f.uncompressed = h.vli("block header");
    const unsigned filters = (flags & 0x03u) + 1;
    std::string names;
    std::uint64_t id = 0;
    std::uint64_t props_size = 0;
    std::size_t props_at = 0;
    for (unsigned i = 0; i < filters; ++i) {
        id = h.vli("block header");
        props_size = h.vli("block header");
        props_at = h.pos;
        h.skip(props_size, "block header");
        names += (i ? ", " : "") + filter_name(id);
    }
    expect_zero_bytes(r.d, h.pos, h.end, "block header padding");
    if (filters != 1 || id != FILTER_LZMA2) bad("field xz filters is " + names + ", expected LZMA2");
    if (props_size != 1) bad("field xz LZMA2 filter properties are " + num(props_size) + " bytes, expected 1");
    const std::uint8_t dict = r.d[props_at];
    if (dict > 40) bad("field xz LZMA2 dictionary byte is " + hex8(dict) + ", expected 0x00 (" + num(DICT_SIZE) + " bytes)");
    if (dict_size_of(dict) != DICT_SIZE) {
        bad("field xz LZMA2 dictionary is " + num(dict_size_of(dict)) + " bytes, expected " + num(DICT_SIZE));
    }
    r.pos = start + header_size;
    return f;
}

// An LZMA chunk's properties byte, read at stream offset at for its chunk.
void expect_chunk_props(std::uint8_t props, std::size_t at) {
    if (props == WANT_PROPS) return;
    const std::string want = "lc " + num(WANT_LC) + ", lp " + num(WANT_LP) + ", pb " + num(WANT_PB);
    if (props >= 9 * 5 * 5) {
        bad("field xz LZMA2 properties byte is " + hex8(props) + " (chunk at stream offset " + num(at) +
            "), expected " + hex8(WANT_PROPS) + " (" + want + ")");
    }
    bad("field xz LZMA2 properties are lc " + num(props % 9) + ", lp " + num(props / 9 % 5) + ", pb " +
        num(props / 45) + " (chunk at stream offset " + num(at) + "), expected " + want);
}

// The LZMA2 chunks up to their end marker (their headers only); answers the
// bytes they give.
//
// Control byte 0x00 ends the chunks; 0x01 and 0x02 start a stored chunk
// (0x01 resetting the dictionary); 0x80 and above an LZMA chunk, whose
// bits 5-6 say what it resets and, from 2 on, that a properties byte follows.
std::uint64_t read_chunks(Reader& r) {
    std::uint64_t uncompressed = 0;
    for (bool first = true;; first = false) {
        const std::size_t at = r.pos;
        const std::uint8_t control = r.byte("LZMA2 chunks");
        if (control == 0x00) break;
        // The chunks must start from an empty dictionary; anything else
        // decodes only with a preset dictionary, which the device has not.
        if (first && control != 0x01 && control < 0xE0) {
            bad("field xz first LZMA2 chunk control byte is " + hex8(control) +
                ", which keeps a preset dictionary, expected a dictionary reset (0x01 or 0xe0 and above)");
        }
        if (control == 0x01 || control == 0x02) {
            const std::uint32_t size = r.be16("LZMA2 chunk header") + 1;
            r.skip(size, "LZMA2 chunk");
            uncompressed += size;
            continue;
        }
        if (control < 0x80) {
            bad("field xz LZMA2 chunk control byte is " + hex8(control) + " at stream offset " + num(at) +
                ", which starts no chunk");
        }
        const std::uint32_t unpacked = ((std::uint32_t{control} & 0x1F) << 16) + r.be16("LZMA2 chunk header") + 1;
        const std::uint32_t packed = r.be16("LZMA2 chunk header") + 1;
        if (((control >> 5) & 3) >= 2) expect_chunk_props(r.byte("LZMA2 chunk header"), at);
        r.skip(packed, "LZMA2 chunk");
        uncompressed += unpacked;
    }
    return uncompressed;
}

// One block: its header with exactly the one filter, then the LZMA2 chunks
// (their headers only), the block padding and the CRC-32.
Block read_block(Reader& r) {
    const BlockFields f = read_block_header(r);
    const std::size_t data_start = r.pos;
    const std::uint64_t uncompressed = read_chunks(r);
    const std::uint64_t compressed = r.pos - data_start;
    if (f.compressed && *f.compressed != compressed) {
        bad("field xz block compressed size is " + num(*f.compressed) + ", the chunks take " + num(compressed));
    }
    if (f.uncompressed && *f.uncompressed != uncompressed) {
        bad("field xz block uncompressed size is " + num(*f.uncompressed) + ", the chunks give " + num(uncompressed));
    }
    const std::size_t pad = static_cast<std::size_t>((4 - compressed % 4) % 4);
    r.need(pad, "block padding");
    expect_zero_bytes(r.d, r.pos, r.pos + pad, "block padding");
    r.pos += pad;
    r.skip(CRC32_SIZE, "block check");
    return Block{f.header_size + compressed + CRC32_SIZE, uncompressed};
}

// The stream header; answers its two flag bytes.
ByteView read_stream_header(ByteView xz) {
    if (xz.size() < 2 * FRAME) {
        bad("the xz stream of " + num(xz.size()) + " bytes has no room for its 12-byte header and footer");
    }
    if (std::memcmp(xz.data(), STREAM_MAGIC, sizeof STREAM_MAGIC) != 0) {
        bad("field xz magic is " + hex_bytes(xz.first(6)) + ", expected " + hex_bytes(STREAM_MAGIC));
    }
    const ByteView flags = xz.subspan(6, 2);
    if (load_le32(xz, 8) != crc32(flags)) {
        bad("field xz stream header CRC-32 is " + hex32(load_le32(xz, 8)) + ", the stream flags give " +
            hex32(crc32(flags)));
    }
    if (flags[0] != 0 || (flags[1] & 0xF0) != 0) {
        bad("field xz stream flags is " + hex_bytes(flags) + ", whose reserved bits must be 0");
    }
    if (flags[1] != CHECK_CRC32) bad("field xz check is " + check_name(flags[1]) + ", expected CRC-32");
    return flags;
}

// The index after its indicator: the record count, one record of unpadded
// and uncompressed size per block, zero padding, CRC-32. Answers its size.
std::size_t read_index(Reader& r, const std::optional<Block>& block) {
    const std::size_t index_start = r.pos - 1;
    const std::uint64_t records = r.vli("index");
    if (records != (block ? 1u : 0u)) {
        bad("field xz index records is " + num(records) + ", the stream has " + num(block ? 1 : 0) + " blocks");
    }
    if (block) {
        const std::uint64_t unpadded = r.vli("index");
        const std::uint64_t uncompressed = r.vli("index");
        if (unpadded != block->unpadded) {
            bad("field xz index unpadded size is " + num(unpadded) + ", the block takes " + num(block->unpadded));
        }
        if (uncompressed != block->uncompressed) {
            bad("field xz index uncompressed size is " + num(uncompressed) + ", the block's chunks give " +
                num(block->uncompressed));
        }
    }
    const std::size_t pad = (4 - (r.pos - index_start) % 4) % 4;
    r.need(pad, "index padding");
    expect_zero_bytes(r.d, r.pos, r.pos + pad, "index padding");
    r.pos += pad;
    const std::uint32_t computed = crc32(r.d.subspan(index_start, r.pos - index_start));
    const std::uint32_t stored = r.le32("index");
    if (stored != computed) bad("field xz index CRC-32 is " + hex32(stored) + ", its bytes give " + hex32(computed));
    return r.pos - index_start;
}

// The stream footer, against the index's size and the header's flags.
void read_stream_footer(Reader& r, ByteView flags, std::size_t index_size) {
    r.need(FRAME, "stream footer");
    const ByteView footer = r.d.subspan(r.pos, FRAME);
    if (std::memcmp(footer.data() + 10, FOOTER_MAGIC, sizeof FOOTER_MAGIC) != 0) {
        bad("field xz footer magic is " + hex_bytes(footer.subspan(10)) + ", expected " + hex_bytes(FOOTER_MAGIC));
    }
    if (load_le32(footer, 0) != crc32(footer.subspan(4, 6))) {
        bad("field xz stream footer CRC-32 is " + hex32(load_le32(footer, 0)) + ", its fields give " +
            hex32(crc32(footer.subspan(4, 6))));
    }
    const std::uint64_t backward = (std::uint64_t{load_le32(footer, 4)} + 1) * 4;
    if (backward != index_size) {
        bad("field xz footer backward size is " + num(backward) + ", the index takes " + num(index_size));
    }
    if (footer[8] != flags[0] || footer[9] != flags[1]) {
        bad("field xz footer stream flags is " + hex_bytes(footer.subspan(8, 2)) + ", expected the header's " +
            hex_bytes(flags));
    }
    r.pos += FRAME;
}

// Nothing may follow the stream at pos: no stream padding, no second stream.
void expect_stream_end(ByteView xz, std::size_t pos) {
    if (pos == xz.size()) return;
    std::size_t zeros = 0;
    while (pos + zeros < xz.size() && xz[pos + zeros] == 0) ++zeros;
    if (zeros > 0) bad("field xz stream padding is " + num(zeros) + " bytes, expected none");
    const ByteView rest = xz.subspan(pos);
    if (rest.size() >= sizeof STREAM_MAGIC && std::memcmp(rest.data(), STREAM_MAGIC, sizeof STREAM_MAGIC) == 0) {
        bad("field xz streams is more than 1 (a second stream starts at stream offset " + num(pos) +
            "), expected 1");
    }
    bad(num(rest.size()) + " bytes follow the end of the xz stream at stream offset " + num(pos));
}

void read_stream(ByteView xz) {
    const ByteView flags = read_stream_header(xz);
    Reader r{xz, FRAME, xz.size()};
    std::optional<Block> block;
    while (r.byte("index") != 0x00) {
        --r.pos;
        if (block) {
            bad("field xz blocks is more than 1 (a second block starts at stream offset " + num(r.pos) +
                "), expected 1");
        }
        block = read_block(r);
    }
    const std::size_t index_size = read_index(r, block);
    read_stream_footer(r, flags, index_size);
    expect_stream_end(xz, r.pos);
}

}  // namespace

std::optional<std::string> xz_form_problem(ByteView xz) {
    try {
        read_stream(xz);
    } catch (const FormatError& e) {
        return e.what();
    }
    return std::nullopt;
}

void check_xz_form(ByteView xz) {
    if (auto problem = xz_form_problem(xz)) throw FormatError(*problem);
}

}  // namespace diffzop
