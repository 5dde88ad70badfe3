// The one xz stream form the boot loader's decoder accepts. The settings are
// fixed by the loader (its 4 KiB dictionary is all the RAM it can spare), so
// none of them may follow liblzma's defaults.
#include <lzma.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "base/errors.hpp"
#include "builder/container.hpp"

namespace diffzop {

namespace {

struct StreamGuard {
    lzma_stream* s;
    ~StreamGuard() { lzma_end(s); }
};

std::string lzma_ret_text(lzma_ret r) {
    switch (r) {
        case LZMA_MEM_ERROR: return "out of memory";
        case LZMA_MEMLIMIT_ERROR: return "memory limit reached";
        case LZMA_FORMAT_ERROR: return "not an xz stream";
        case LZMA_OPTIONS_ERROR: return "unsupported options";
        case LZMA_DATA_ERROR: return "corrupt data";
        case LZMA_BUF_ERROR: return "truncated stream";
        case LZMA_PROG_ERROR: return "programming error";
        default: return "liblzma code " + std::to_string(static_cast<int>(r));
    }
}

}  // namespace

void xz_compress_append(Bytes& out, ByteView raw) {
    lzma_options_lzma opt;
    if (lzma_lzma_preset(&opt, LZMA_PRESET_DEFAULT)) {
        throw std::runtime_error("xz: the default LZMA2 preset is not available");
    }
    opt.dict_size = 4096;
    opt.preset_dict = nullptr;
    opt.preset_dict_size = 0;
    opt.lc = 3;
    opt.lp = 0;
    opt.pb = 2;
    opt.mode = LZMA_MODE_NORMAL;
    opt.nice_len = 273;
    opt.mf = LZMA_MF_BT4;
    opt.depth = 0;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};

    lzma_stream strm = LZMA_STREAM_INIT;
    lzma_ret r = lzma_stream_encoder(&strm, filters, LZMA_CHECK_CRC32);
    if (r != LZMA_OK) throw std::runtime_error("xz: encoder setup failed: " + lzma_ret_text(r));
    StreamGuard guard{&strm};

    // The bound covers incompressible input, so one pass writes the whole
    // stream straight behind whatever the caller has already put in out.
    const std::size_t start = out.size();
    const std::size_t bound = lzma_stream_buffer_bound(raw.size());
    if (bound == 0) throw std::length_error("xz: input of " + std::to_string(raw.size()) + " bytes is too large");
    out.resize(start + bound);
    strm.next_in = raw.data();
    strm.avail_in = raw.size();
    strm.next_out = out.data() + start;
    strm.avail_out = bound;
    for (;;) {
        r = lzma_code(&strm, LZMA_FINISH);
        if (r == LZMA_STREAM_END) break;
        if (r != LZMA_OK) throw std::runtime_error("xz: compression failed: " + lzma_ret_text(r));
        if (strm.avail_out == 0) throw std::runtime_error("xz: output exceeded the stream bound");
    }
    out.resize(start + static_cast<std::size_t>(strm.total_out));
}

Bytes xz_compress(ByteView raw) {
    Bytes out;
    xz_compress_append(out, raw);
    return out;
}

Bytes xz_decompress(ByteView xz, std::size_t max_out) {
    lzma_stream strm = LZMA_STREAM_INIT;
    // A 4 KiB dictionary needs little memory; the limit stops a forged header
    // from asking for a huge one.
    lzma_ret r = lzma_stream_decoder(&strm, 64u << 20, 0);
    if (r != LZMA_OK) throw std::runtime_error("xz: decoder setup failed: " + lzma_ret_text(r));
    StreamGuard guard{&strm};

    // One byte of room past the limit tells a stream of exactly max_out bytes
    // from a longer one.
    const std::size_t hard = max_out == SIZE_MAX ? max_out : max_out + 1;
    Bytes out;
    std::size_t cap = std::min<std::size_t>(hard, std::max<std::size_t>(4096, xz.size() * 4));
    out.resize(cap);
    strm.next_in = xz.data();
    strm.avail_in = xz.size();
    strm.next_out = out.data();
    strm.avail_out = cap;
    for (;;) {
        r = lzma_code(&strm, LZMA_FINISH);
        if (r == LZMA_STREAM_END) break;
        if (r != LZMA_OK) {
            throw FormatError("xz: decompression failed after " + std::to_string(strm.total_out) +
                              " bytes: " + lzma_ret_text(r));
        }
        if (strm.total_out > max_out) {
            throw FormatError("xz: decompressed data exceeds the limit of " + std::to_string(max_out) + " bytes");
        }
        if (strm.avail_out == 0) {
            std::size_t done = out.size();
            std::size_t grown = done > hard / 2 ? hard : done * 2;
            out.resize(grown);
            strm.next_out = out.data() + done;
            strm.avail_out = grown - done;
        }
    }
    if (strm.total_out > max_out) {
        throw FormatError("xz: decompressed data exceeds the limit of " + std::to_string(max_out) + " bytes");
    }
    if (strm.avail_in != 0) {
        throw FormatError("xz: " + std::to_string(strm.avail_in) + " bytes follow the end of the stream");
    }
    out.resize(static_cast<std::size_t>(strm.total_out));
    return out;
}

std::uint64_t xz_uncompressed_size(ByteView xz) {
    // Footer: CRC-32, backward size, flags, "YZ"; the index ends where it starts.
    constexpr std::size_t footer = LZMA_STREAM_HEADER_SIZE;
    if (xz.size() < 2 * footer) {
        throw FormatError("xz: a stream of " + std::to_string(xz.size()) + " bytes has no room for header and footer");
    }
    lzma_stream_flags flags;
    lzma_ret r = lzma_stream_footer_decode(&flags, xz.data() + xz.size() - footer);
    if (r != LZMA_OK) throw FormatError("xz: stream footer unreadable: " + lzma_ret_text(r));
    if (flags.backward_size > xz.size() - 2 * footer) {
        throw FormatError("xz: index of " + std::to_string(flags.backward_size) + " bytes does not fit the stream");
    }
    const std::size_t index_pos = xz.size() - footer - static_cast<std::size_t>(flags.backward_size);
    lzma_index* idx = nullptr;
    std::uint64_t memlimit = 1u << 20;
    std::size_t pos = index_pos;
    r = lzma_index_buffer_decode(&idx, &memlimit, nullptr, xz.data(), &pos, xz.size() - footer);
    if (r != LZMA_OK) throw FormatError("xz: stream index unreadable: " + lzma_ret_text(r));
    std::uint64_t n = lzma_index_uncompressed_size(idx);
    lzma_index_end(idx, nullptr);
    return n;
}

}  // namespace diffzop
