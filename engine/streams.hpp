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
// The stream comes from outside. A magic whose first 7 bytes are not
// "BSDIFF4" (the eighth is not compared), a negative length, lengths past the
// end, damaged or truncated bzip2 data, or a block that inflates past what the
// target length allows (control 24 * (target + 1), diff and extra together the
// target) or a control block that is not a whole number of triples raise
// FormatError.
PatchStream read_patch(ByteView fi);
// read_patch with header_only: the control block is still inflated and
// decoded, the diff and extra blocks are not read.
PatchStreamHeader read_patch_header(ByteView fi);

void write_patch_no_compress_double(Bytes& fo, std::int64_t len_dst, const std::vector<core::Triple>& tcontrol,
                                    ByteView bdiff, ByteView bextra);
void write_patch_no_compress(Bytes& fo, std::int64_t len_dst, ByteView fctrl, ByteView fdiff, ByteView fextra);
// The control-extra stream goes out one encode_int32_1 per byte value (the
// byte itself), so a reader takes it byte for byte. An extra block shorter than
// the triples' y values raises ErrKind::bad_value.
void write_patch_no_compress_only_diff(Bytes& fo, std::int64_t len_dst, ByteView fctrl, ByteView fdiff,
                                       ByteView fextra);

std::int64_t offtin(ByteView eight_bytes);
Bytes read_data(const std::string& path);

Bytes diff(ByteView src_bytes, ByteView dst_bytes);    // BSDIFF40 stream
Bytes patch(ByteView src_bytes, ByteView patch_bytes);  // target; see read_patch and core::patch
void file_diff(const std::string& src_path, const std::string& dst_path, const std::string& patch_path);
// In place (file_patch_inplace) when both paths are equal once made absolute
// and lexically normalised; links are not resolved.
void file_patch(const std::string& src_path, const std::string& dst_path, const std::string& patch_path);
// The whole target is built before the first write: a bad patch leaves the
// file untouched. The file is cut after the target's last byte.
void file_patch_inplace(const std::string& path, const std::string& patch_path);
Bytes bk_calc_crc(ByteView src_bytes, ByteView dst_bytes);

}  // namespace diffzop::engine
