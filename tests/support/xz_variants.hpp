// xz streams that liblzma writes with other options than the builder's fixed
// ones: each decodes with liblzma, and none is the form the boot loader takes.
// Header-only so that it links with the layers of the test that uses it.
#pragma once

#include <lzma.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "base/bytes.hpp"

namespace diffzop::testing {

struct XzOptions {
    lzma_check check = LZMA_CHECK_CRC32;
    std::uint32_t dict = 4096;
    std::uint32_t lc = 3, lp = 0, pb = 2;
    bool delta = false;   // a delta filter ahead of LZMA2
    ByteView preset = {};  // a preset dictionary
    std::size_t flush_at = 0;  // a full flush after this many bytes ends the first block
};

inline Bytes xz_encode(ByteView raw, const XzOptions& o = {}) {
    lzma_options_lzma opt;
    if (lzma_lzma_preset(&opt, LZMA_PRESET_DEFAULT)) throw std::runtime_error("no LZMA2 preset");
    opt.dict_size = o.dict;
    opt.lc = o.lc;
    opt.lp = o.lp;
    opt.pb = o.pb;
    opt.preset_dict = o.preset.empty() ? nullptr : o.preset.data();
    opt.preset_dict_size = static_cast<std::uint32_t>(o.preset.size());
    lzma_options_delta delta{};
    delta.type = LZMA_DELTA_TYPE_BYTE;
    delta.dist = 4;
    lzma_filter filters[3] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (o.delta) {
        filters[0] = {LZMA_FILTER_DELTA, &delta};
        filters[1] = {LZMA_FILTER_LZMA2, &opt};
    }
    lzma_stream s = LZMA_STREAM_INIT;
    lzma_ret r = lzma_stream_encoder(&s, filters, o.check);
    if (r != LZMA_OK) throw std::runtime_error("encoder setup failed: " + std::to_string(r));
    Bytes out(lzma_stream_buffer_bound(raw.size()) + 4096);
    s.next_out = out.data();
    s.avail_out = out.size();
    auto feed = [&](ByteView part, lzma_action action) {
        s.next_in = part.data();
        s.avail_in = part.size();
        do {
            r = lzma_code(&s, action);
            if (r != LZMA_OK && r != LZMA_STREAM_END) throw std::runtime_error("encoding failed: " + std::to_string(r));
            if (r == LZMA_OK && s.avail_out == 0) throw std::runtime_error("encoder output exceeds its bound");
        } while (r != LZMA_STREAM_END);
    };
    if (o.flush_at > 0 && o.flush_at < raw.size()) {
        feed(raw.first(o.flush_at), LZMA_FULL_FLUSH);
        feed(raw.subspan(o.flush_at), LZMA_FINISH);
    } else {
        feed(raw, LZMA_FINISH);
    }
    out.resize(static_cast<std::size_t>(s.total_out));
    lzma_end(&s);
    return out;
}

}  // namespace diffzop::testing
