// Patch streams: the BSDIFF40 stream with three bzip2 blocks, the plain
// "DIFFZOP0" body and the only-diff "DIFFZOP0" body; the engine's operations
// on byte strings and files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "engine/core.hpp"

namespace diffzop::engine {

struct PatchStream {
    std::int64_t len_dst = 0;
    std::vector<core::Triple> ctrl;
    Bytes diff;
    Bytes extra;
};
struct PatchStreamHeader {
    std::int64_t ctrl_len = 0;  // compressed lengths as stored
    std::int64_t diff_len = 0;
    std::int64_t len_dst = 0;
    std::vector<core::Triple> ctrl;
};

void write_patch(Bytes& fo, std::int64_t len_dst, const std::vector<core::Triple>& tcontrol, ByteView bdiff,
                 ByteView bextra);
PatchStream read_patch(ByteView fi);
PatchStreamHeader read_patch_header(ByteView fi);  // read_patch with header_only

void write_patch_no_compress_double(Bytes& fo, std::int64_t len_dst, const std::vector<core::Triple>& tcontrol,
                                    ByteView bdiff, ByteView bextra);
void write_patch_no_compress(Bytes& fo, std::int64_t len_dst, ByteView fctrl, ByteView fdiff, ByteView fextra);
void write_patch_no_compress_only_diff(Bytes& fo, std::int64_t len_dst, ByteView fctrl, ByteView fdiff,
                                       ByteView fextra);

std::int64_t offtin(ByteView eight_bytes);
Bytes read_data(const std::string& path);

Bytes diff(ByteView src_bytes, ByteView dst_bytes);    // BSDIFF40 stream
Bytes patch(ByteView src_bytes, ByteView patch_bytes);  // target
void file_diff(const std::string& src_path, const std::string& dst_path, const std::string& patch_path);
void file_patch(const std::string& src_path, const std::string& dst_path, const std::string& patch_path);
void file_patch_inplace(const std::string& path, const std::string& patch_path);
Bytes bk_calc_crc(ByteView src_bytes, ByteView dst_bytes);

}  // namespace diffzop::engine
