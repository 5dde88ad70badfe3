// The one xz stream form the boot loader's decoder accepts. The settings are
// fixed by the loader (its 4 KiB dictionary is all the RAM it can spare), so
// none of them may follow liblzma's defaults.
#include "container/xz.hpp"

#include <lzma.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.hpp"
#include "base/threads.hpp"

namespace diffzop {

namespace {

constexpr std::uint32_t DICT_SIZE = 4096;
constexpr std::size_t MAX_SEGMENTS = 8;
// What one reset of the coder state may cost in stream bytes: firmware
// bodies have shown 300 to 700.
constexpr std::size_t RESET_COST = 1000;
// The compressed size is estimated from one sample of this length per MiB.
constexpr std::size_t SAMPLE_LEN = 32 << 10;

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


// The fixed LZMA2 options. A preset dictionary (the 4 KiB before a segment)
// lets a segment's matches reach back across its start, as they would in one
// pass, without making the decoder's work any different.
lzma_options_lzma fixed_options(ByteView preset) {
    lzma_options_lzma opt;
    if (lzma_lzma_preset(&opt, LZMA_PRESET_DEFAULT)) {
        throw Error(ErrKind::failed, "xz: the default LZMA2 preset is not available");
    }
    opt.dict_size = DICT_SIZE;
    opt.preset_dict = preset.empty() ? nullptr : preset.data();
    opt.preset_dict_size = static_cast<std::uint32_t>(preset.size());
    opt.lc = 3;
    opt.lp = 0;
    opt.pb = 2;
    opt.mode = LZMA_MODE_NORMAL;
    opt.nice_len = 273;
    opt.mf = LZMA_MF_BT4;
    opt.depth = 0;
    return opt;
}

void stream_compress_append(Bytes& out, ByteView raw) {
    lzma_options_lzma opt = fixed_options({});
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};

    lzma_stream strm = LZMA_STREAM_INIT;
    lzma_ret r = lzma_stream_encoder(&strm, filters, LZMA_CHECK_CRC32);
    if (r != LZMA_OK) throw Error(ErrKind::failed, "xz: encoder setup failed: " + lzma_ret_text(r));
    StreamGuard guard{&strm};

    // The bound covers incompressible input, so one pass writes the whole
    // stream straight behind whatever the caller has already put in out.
    const std::size_t start = out.size();
    const std::size_t bound = lzma_stream_buffer_bound(raw.size());
    if (bound == 0) throw Error(ErrKind::too_large, "xz: input of " + std::to_string(raw.size()) + " bytes is too large");
    out.resize(start + bound);
    strm.next_in = raw.data();
    strm.avail_in = raw.size();
    strm.next_out = out.data() + start;
    strm.avail_out = bound;
    for (;;) {
        r = lzma_code(&strm, LZMA_FINISH);
        if (r == LZMA_STREAM_END) break;
        if (r != LZMA_OK) throw Error(ErrKind::failed, "xz: compression failed: " + lzma_ret_text(r));
        if (strm.avail_out == 0) throw Error(ErrKind::failed, "xz: output exceeded the stream bound");
    }
    out.resize(start + static_cast<std::size_t>(strm.total_out));
}

// The LZMA2 chunks of one segment, its end marker included. The first
// segment resets the dictionary; a later one starts from the bytes before it
// and resets only the coder state.
Bytes compress_segment(ByteView raw, std::size_t begin, std::size_t end) {
    const std::size_t back = std::min<std::size_t>(begin, DICT_SIZE);
    lzma_options_lzma opt = fixed_options(raw.subspan(begin - back, back));
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream strm = LZMA_STREAM_INIT;
    lzma_ret r = lzma_raw_encoder(&strm, filters);
    if (r != LZMA_OK) throw Error(ErrKind::failed, "xz: encoder setup failed: " + lzma_ret_text(r));
    StreamGuard guard{&strm};

    Bytes chunks(std::max<std::size_t>(4096, (end - begin) / 4));
    strm.next_in = raw.data() + begin;
    strm.avail_in = end - begin;
    strm.next_out = chunks.data();
    strm.avail_out = chunks.size();
    for (;;) {
        r = lzma_code(&strm, LZMA_FINISH);
        if (r == LZMA_STREAM_END) break;
        if (r != LZMA_OK) throw Error(ErrKind::failed, "xz: compression failed: " + lzma_ret_text(r));
        if (strm.avail_out == 0) {
            const std::size_t done = chunks.size();
            chunks.resize(done * 2);
            strm.next_out = chunks.data() + done;
            strm.avail_out = chunks.size() - done;
        }
    }
    chunks.resize(static_cast<std::size_t>(strm.total_out));
    return chunks;
}

// The stream length of raw, roughly: one sample at the start of every MiB
// compressed with the fixed settings, scaled up.
std::size_t estimated_stream_size(ByteView raw) {
    std::size_t sampled = 0;
    std::size_t packed = 0;
    for (std::size_t at = 0; at < raw.size(); at += XZ_SEGMENT_MIN) {
        const std::size_t end = std::min(raw.size(), at + SAMPLE_LEN);
        packed += compress_segment(raw, at, end).size();
        sampled += end - at;
    }
    if (sampled == 0) return 0;
    return static_cast<std::size_t>(static_cast<double>(packed) * static_cast<double>(raw.size()) /
                                    static_cast<double>(sampled));
}

// `count` segments of equal length (one byte apart at most) of a non-empty
// body compressed on up to `threads` threads; the body's CRC-32 is taken on
// the calling thread meanwhile.
std::vector<Bytes> compress_segments(ByteView raw, std::size_t count, unsigned threads, std::uint32_t& check) {
    std::vector<std::size_t> bounds(count + 1);
    for (std::size_t k = 0; k <= count; ++k) bounds[k] = raw.size() / count * k + std::min(k, raw.size() % count);

    std::vector<Bytes> parts(count);
    std::vector<std::exception_ptr> errors(count);
    auto work = [&](std::size_t k) {
        try {
            parts[k] = compress_segment(raw, bounds[k], bounds[k + 1]);
        } catch (...) {
            errors[k] = std::current_exception();
        }
    };
    // Thread t takes segments t, t + n, ...; the calling thread is one of them.
    const std::size_t n = std::max<std::size_t>(1, std::min<std::size_t>(threads, count));
    std::vector<std::thread> pool;
    auto stride = [&](std::size_t t) {
        for (std::size_t k = t; k < count; k += n) work(k);
    };
    for (std::size_t t = 1; t < n; ++t) {
        try {
            pool.emplace_back(stride, t);
        } catch (const std::system_error&) {
            // A thread that cannot start leaves its segments to the caller.
            for (std::size_t k = t; k < count; k += n) work(k);
        }
    }
    stride(0);
    check = lzma_crc32(raw.data(), raw.size(), 0);
    for (auto& t : pool) t.join();
    for (const auto& e : errors)
        if (e) std::rethrow_exception(e);
    return parts;
}

// The segments' chunks joined into one block's data, each segment freed once
// copied; answers their size.
std::size_t append_chunks(Bytes& out, std::vector<Bytes>& parts) {
    std::size_t compressed = 0;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        ByteView chunks = parts[k];
        // Every segment but the last gives up its end marker.
        if (k + 1 < parts.size()) {
            if (chunks.empty() || chunks.back() != 0x00) throw Error(ErrKind::failed, "xz: a segment lacks its end marker");
            chunks = chunks.first(chunks.size() - 1);
        }
        out.insert(out.end(), chunks.begin(), chunks.end());
        compressed += chunks.size();
        Bytes().swap(parts[k]);
    }
    return compressed;
}

// The index with the block's one record, and the stream footer.
void append_index_and_footer(Bytes& out, lzma_stream_flags& flags, lzma_vli unpadded, std::size_t raw_size) {
    lzma_index* idx = lzma_index_init(nullptr);
    if (idx == nullptr) throw Error(ErrKind::failed, "xz: index failed: " + lzma_ret_text(LZMA_MEM_ERROR));
    std::unique_ptr<lzma_index, void (*)(lzma_index*)> idx_guard(idx, [](lzma_index* i) { lzma_index_end(i, nullptr); });
    lzma_ret r = lzma_index_append(idx, nullptr, unpadded, raw_size);
    if (r != LZMA_OK) throw Error(ErrKind::failed, "xz: index failed: " + lzma_ret_text(r));
    const std::size_t index_size = static_cast<std::size_t>(lzma_index_size(idx));
    const std::size_t at = out.size();
    out.resize(at + index_size);
    std::size_t pos = at;
    r = lzma_index_buffer_encode(idx, out.data(), &pos, out.size());
    if (r != LZMA_OK) throw Error(ErrKind::failed, "xz: index failed: " + lzma_ret_text(r));

    std::uint8_t buf[LZMA_STREAM_HEADER_SIZE];
    flags.backward_size = index_size;
    r = lzma_stream_footer_encode(&flags, buf);
    if (r != LZMA_OK) throw Error(ErrKind::failed, "xz: stream footer failed: " + lzma_ret_text(r));
    out.insert(out.end(), buf, buf + LZMA_STREAM_HEADER_SIZE);
}

// The segments' chunks joined into one block with the end marker once,
// behind the stream header; then the block's padding and CRC-32, the index
// with its one record, and the footer.
void segmented_compress_append(Bytes& out, ByteView raw, std::size_t count, unsigned threads) {
    // The stream encoder writes no block at all for an empty body.
    if (raw.empty()) {
        stream_compress_append(out, raw);
        return;
    }
    count = std::min(count, raw.size());
    std::uint32_t check = 0;
    std::vector<Bytes> parts = compress_segments(raw, count, threads, check);

    lzma_options_lzma opt = fixed_options({});
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};

    std::uint8_t buf[LZMA_BLOCK_HEADER_SIZE_MAX];
    lzma_stream_flags flags{};
    flags.version = 0;
    flags.check = LZMA_CHECK_CRC32;
    lzma_ret r = lzma_stream_header_encode(&flags, buf);
    if (r != LZMA_OK) throw Error(ErrKind::failed, "xz: stream header failed: " + lzma_ret_text(r));
    out.insert(out.end(), buf, buf + LZMA_STREAM_HEADER_SIZE);

    // Sizes left out of the block header, as the stream encoder leaves them.
    lzma_block block{};
    block.version = 0;
    block.check = LZMA_CHECK_CRC32;
    block.compressed_size = LZMA_VLI_UNKNOWN;
    block.uncompressed_size = LZMA_VLI_UNKNOWN;
    block.filters = filters;
    r = lzma_block_header_size(&block);
    if (r == LZMA_OK) r = lzma_block_header_encode(&block, buf);
    if (r != LZMA_OK) throw Error(ErrKind::failed, "xz: block header failed: " + lzma_ret_text(r));
    out.insert(out.end(), buf, buf + block.header_size);

    const std::size_t compressed = append_chunks(out, parts);
    out.insert(out.end(), (4 - compressed % 4) % 4, 0x00);
    append_le32(out, check);
    append_index_and_footer(out, flags, block.header_size + compressed + lzma_check_size(LZMA_CHECK_CRC32), raw.size());
}

}  // namespace

void xz_compress_append(Bytes& out, ByteView raw, const ThreadCount& threads) {
    xz_compress_append(out, raw, threads.now());
}

std::size_t xz_segment_count(ByteView raw) {
    // Each segment after the first costs one reset; there are only as many as
    // keep that cost within a tenth of a percent of the estimated stream.
    std::size_t segments = std::min(MAX_SEGMENTS, raw.size() / XZ_SEGMENT_MIN);
    if (segments > 1) segments = std::min(segments, 1 + estimated_stream_size(raw) / (1000 * RESET_COST));
    return std::max<std::size_t>(1, segments);
}

void xz_compress_append(Bytes& out, ByteView raw, unsigned threads) {
    // The cut depends on the body alone, never on the threads: one thread
    // compresses the same segments one after another, so a patch has the
    // same bytes on every machine and at every setting.
    const std::size_t segments = xz_segment_count(raw);
    if (segments <= 1) {
        stream_compress_append(out, raw);
        return;
    }
    segmented_compress_append(out, raw, segments, threads);
}

Bytes xz_compress(ByteView raw, const ThreadCount& threads) {
    Bytes out;
    xz_compress_append(out, raw, threads);
    return out;
}

Bytes xz_compress_segmented(ByteView raw, std::size_t segments, unsigned threads) {
    Bytes out;
    segmented_compress_append(out, raw, std::max<std::size_t>(1, segments), threads);
    return out;
}

Bytes xz_decompress(ByteView xz, std::size_t max_out) {
    lzma_stream strm = LZMA_STREAM_INIT;
    // A 4 KiB dictionary needs little memory; the limit stops a forged header
    // from asking for a huge one.
    lzma_ret r = lzma_stream_decoder(&strm, 64u << 20, 0);
    if (r != LZMA_OK) throw Error(ErrKind::failed, "xz: decoder setup failed: " + lzma_ret_text(r));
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
