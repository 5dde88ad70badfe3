#include "engine/streams.hpp"

#include <bzlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>

#include "base/errors.hpp"
#include "base/file_io.hpp"

namespace diffzop::engine {
namespace {

constexpr char kBsdiffMagic[] = "BSDIFF40";
constexpr char kPlainMagic[] = "DIFFZOP0";
constexpr std::size_t kHeaderSize = 32;

void append_int64(Bytes& out, std::int64_t v) {
    const auto coded = core::encode_int64(v);
    out.insert(out.end(), coded.begin(), coded.end());
}

void append_magic(Bytes& out, const char* magic) { out.insert(out.end(), magic, magic + 8); }

Bytes code_triples(const std::vector<core::Triple>& ctrl) {
    Bytes out;
    out.reserve(ctrl.size() * 24);
    for (const core::Triple& t : ctrl) {
        append_int64(out, t.x);
        append_int64(out, t.y);
        append_int64(out, t.z);
    }
    return out;
}

void print_size(const char* text, std::size_t n) { std::cout << text << ' ' << n << '\n'; }

Bytes bz_compress(ByteView in) {
    if (in.size() > UINT_MAX / 2) {
        throw std::length_error("bzip2 block of " + std::to_string(in.size()) + " bytes is too large");
    }
    // libbz2 asks for room of the input plus 1 % plus 600 bytes.
    unsigned int cap = static_cast<unsigned int>(in.size() + in.size() / 100 + 600);
    Bytes out(cap);
    // libbz2 refuses a null source even for no bytes.
    char empty = 0;
    char* src = in.empty() ? &empty : const_cast<char*>(reinterpret_cast<const char*>(in.data()));
    const int rc = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &cap, src,
                                            static_cast<unsigned int>(in.size()), 9, 0, 0);
    if (rc != BZ_OK) throw std::runtime_error("bzip2 compression failed with code " + std::to_string(rc));
    out.resize(cap);
    return out;
}

// Inflates one bzip2 stream that must end within `in` and yield at most
// `limit` bytes; the output grows only as the data really inflates.
Bytes bz_decompress(ByteView in, std::int64_t limit, const char* what) {
    bz_stream s{};
    if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) throw std::runtime_error("bzip2 decompressor did not start");
    struct End {
        bz_stream* s;
        ~End() { BZ2_bzDecompressEnd(s); }
    } end{&s};

    Bytes out;
    // One byte of room past the limit tells "exactly the limit" from "more".
    const std::size_t cap = static_cast<std::size_t>(std::min<std::int64_t>(limit, (std::int64_t{1} << 46))) + 1;
    out.resize(std::min<std::size_t>(cap, std::max<std::size_t>(in.size() * 4, 1 << 16)));
    std::size_t in_pos = 0, out_pos = 0;
    for (;;) {
        const std::size_t in_chunk = std::min<std::size_t>(in.size() - in_pos, 1u << 30);
        const std::size_t out_chunk = std::min<std::size_t>(out.size() - out_pos, 1u << 30);
        s.next_in = const_cast<char*>(reinterpret_cast<const char*>(in.data() + in_pos));
        s.avail_in = static_cast<unsigned int>(in_chunk);
        s.next_out = reinterpret_cast<char*>(out.data() + out_pos);
        s.avail_out = static_cast<unsigned int>(out_chunk);
        const int rc = BZ2_bzDecompress(&s);
        in_pos += in_chunk - s.avail_in;
        out_pos += out_chunk - s.avail_out;
        if (out_pos > static_cast<std::size_t>(limit)) {
            throw FormatError(std::string("the ") + what + " block inflates past the " + std::to_string(limit) +
                              " bytes that the header allows");
        }
        if (rc == BZ_STREAM_END) break;
        if (rc != BZ_OK) {
            throw FormatError(std::string("damaged bzip2 data in the ") + what + " block (libbz2 code " +
                              std::to_string(rc) + ")");
        }
        if (in_pos == in.size() && s.avail_out > 0) {
            throw FormatError(std::string("the ") + what + " block is truncated: its bzip2 stream ends after " +
                              std::to_string(in.size()) + " bytes without an end mark");
        }
        if (out_pos == out.size()) out.resize(std::min(cap, out.size() * 2));
    }
    out.resize(out_pos);
    return out;
}

// The header fields and the decoded control block, shared by both readers.
struct Head {
    PatchStreamHeader h;
    ByteView rest;  // diff block and extra block, still compressed
};

Head read_head(ByteView fi) {
    if (fi.size() < 8 || std::memcmp(fi.data(), kBsdiffMagic, 7) != 0) {
        throw FormatError("not a BSDIFF40 stream: the first 7 bytes are not \"BSDIFF4\"");
    }
    if (fi.size() < kHeaderSize) {
        throw FormatError("BSDIFF40 stream of " + std::to_string(fi.size()) + " bytes is shorter than its " +
                          std::to_string(kHeaderSize) + "-byte header");
    }
    Head head;
    PatchStreamHeader& h = head.h;
    h.ctrl_len = core::decode_int64(fi.subspan(8, 8));
    h.diff_len = core::decode_int64(fi.subspan(16, 8));
    h.len_dst = core::decode_int64(fi.subspan(24, 8));
    const std::int64_t body = static_cast<std::int64_t>(fi.size() - kHeaderSize);
    if (h.ctrl_len < 0 || h.diff_len < 0 || h.len_dst < 0) {
        throw FormatError("BSDIFF40 header holds a negative length (control " + std::to_string(h.ctrl_len) +
                          ", diff " + std::to_string(h.diff_len) + ", target " + std::to_string(h.len_dst) + ")");
    }
    if (h.ctrl_len > body || h.diff_len > body - h.ctrl_len) {
        throw FormatError("BSDIFF40 header declares control " + std::to_string(h.ctrl_len) + " and diff " +
                          std::to_string(h.diff_len) + " bytes, but only " + std::to_string(body) + " follow it");
    }
    // Every triple but the last covers at least one target byte.
    const std::int64_t max_triples = std::min<std::int64_t>(h.len_dst, std::numeric_limits<std::int64_t>::max() / 48) + 1;
    const Bytes ctrl = bz_decompress(fi.subspan(kHeaderSize, static_cast<std::size_t>(h.ctrl_len)),
                                     24 * max_triples, "control");
    h.ctrl.reserve(ctrl.size() / 24 + 1);
    const ByteView cv(ctrl);
    if (ctrl.size() % 24 != 0) {
        throw FormatError("the control block of " + std::to_string(ctrl.size()) +
                          " bytes is not a whole number of 24-byte triples");
    }
    for (std::size_t off = 0; off < ctrl.size(); off += 24) {
        h.ctrl.push_back(core::Triple{core::decode_int64(slice(cv, off, 8)), core::decode_int64(slice(cv, off + 8, 8)),
                                      core::decode_int64(slice(cv, off + 16, 8))});
    }
    head.rest = fi.subspan(kHeaderSize + static_cast<std::size_t>(h.ctrl_len));
    return head;
}

[[noreturn]] void throw_errno(const std::string& what, const std::string& path) {
    throw std::system_error(errno, std::generic_category(), what + " " + path);
}

void write_file(const std::string& path, ByteView data) { file_io::write_file(path, data, 0644); }

Bytes read_fd(int fd, const std::string& path) { return file_io::read_all(fd, path); }

}  // namespace

void write_patch(Bytes& fo, std::int64_t len_dst, const std::vector<core::Triple>& tcontrol, ByteView bdiff,
                 ByteView bextra) {
    const Bytes ctrl = bz_compress(code_triples(tcontrol));
    const Bytes diff = bz_compress(bdiff);
    const Bytes extra = bz_compress(bextra);
    append_magic(fo, kBsdiffMagic);
    append_int64(fo, static_cast<std::int64_t>(ctrl.size()));
    append_int64(fo, static_cast<std::int64_t>(diff.size()));
    append_int64(fo, len_dst);
    append(fo, ctrl);
    append(fo, diff);
    append(fo, extra);
}

PatchStream read_patch(ByteView fi) {
    Head head = read_head(fi);
    PatchStream out;
    out.len_dst = head.h.len_dst;
    out.ctrl = std::move(head.h.ctrl);
    // Diff and extra bytes together build the target, so neither may pass it.
    out.diff = bz_decompress(head.rest.first(static_cast<std::size_t>(head.h.diff_len)), out.len_dst, "diff");
    out.extra = bz_decompress(head.rest.subspan(static_cast<std::size_t>(head.h.diff_len)),
                              out.len_dst - static_cast<std::int64_t>(out.diff.size()), "extra");
    return out;
}

PatchStreamHeader read_patch_header(ByteView fi) { return read_head(fi).h; }

void write_patch_no_compress_double(Bytes& fo, std::int64_t len_dst, const std::vector<core::Triple>& tcontrol,
                                    ByteView bdiff, ByteView bextra) {
    write_patch_no_compress(fo, len_dst, code_triples(tcontrol), bdiff, bextra);
}

// Both "DIFFZOP0" bodies begin alike: magic, control and diff lengths, target length.
static void write_plain_head(Bytes& fo, std::int64_t len_dst, ByteView fctrl, ByteView fdiff, ByteView fextra) {
    append_magic(fo, kPlainMagic);
    append_int64(fo, static_cast<std::int64_t>(fctrl.size()));
    append_int64(fo, static_cast<std::int64_t>(fdiff.size()));
    append_int64(fo, len_dst);
    print_size("bcontrol size:", fctrl.size());
    print_size("bdiff size:", fdiff.size());
    print_size("bextra size:", fextra.size());
}

void write_patch_no_compress(Bytes& fo, std::int64_t len_dst, ByteView fctrl, ByteView fdiff, ByteView fextra) {
    write_plain_head(fo, len_dst, fctrl, fdiff, fextra);
    append(fo, fctrl);
    append(fo, fdiff);
    append(fo, fextra);
}

void write_patch_no_compress_only_diff(Bytes& fo, std::int64_t len_dst, ByteView fctrl, ByteView fdiff,
                                       ByteView fextra) {
    write_plain_head(fo, len_dst, fctrl, fdiff, fextra);
    const std::size_t ctrl_num = fctrl.size() / 24;
    print_size("write_patch_no_compress_only_diff, ctrl_num:", ctrl_num);

    // Each triple is followed by its own extra run, so the device can apply a
    // unit while it reads it.
    Bytes ctrl_extra;
    ctrl_extra.reserve(fctrl.size() + fextra.size());
    std::size_t p = 0;
    for (std::size_t j = 0; j < ctrl_num; ++j) {
        const ByteView triple = fctrl.subspan(24 * j, 24);
        const std::int64_t y = offtin(triple.subspan(8, 8));
        append(ctrl_extra, triple);
        if (y > 0) {
            if (static_cast<std::uint64_t>(y) > fextra.size() - p) {
                throw std::invalid_argument("triple " + std::to_string(j) + " takes " + std::to_string(y) +
                                            " extra bytes at " + std::to_string(p) + ", but the extra block has " +
                                            std::to_string(fextra.size()));
            }
            append(ctrl_extra, fextra.subspan(p, static_cast<std::size_t>(y)));
            p += static_cast<std::size_t>(y);
        }
    }
    print_size("write_patch_no_compress_only_diff, len(ctrl_extra):", ctrl_extra.size());
    print_size("write_patch_no_compress_only_diff, len(bdiff):", fdiff.size());
    fo.reserve(fo.size() + ctrl_extra.size() + fdiff.size());
    // The value coding is looked up once per byte value, not built per byte.
    std::array<Bytes, 256> coded;
    for (int v = 0; v < 256; ++v) coded[static_cast<std::size_t>(v)] = core::encode_int32_1(v);
    for (std::uint8_t b : ctrl_extra) append(fo, coded[b]);
    append(fo, fdiff);
}

std::int64_t offtin(ByteView eight_bytes) { return core::decode_int64(eight_bytes); }

Bytes read_data(const std::string& path) { return file_io::read_file(path); }

Bytes diff(ByteView src_bytes, ByteView dst_bytes) {
    const core::Difference d = core::diff(src_bytes, dst_bytes);
    Bytes out;
    write_patch(out, static_cast<std::int64_t>(dst_bytes.size()), d.ctrl, d.diff, d.extra);
    return out;
}

Bytes patch(ByteView src_bytes, ByteView patch_bytes) {
    const PatchStream p = read_patch(patch_bytes);
    return core::patch(src_bytes, p.len_dst, p.ctrl, p.diff, p.extra);
}

void file_diff(const std::string& src_path, const std::string& dst_path, const std::string& patch_path) {
    const Bytes src = read_data(src_path);
    const Bytes dst = read_data(dst_path);
    write_file(patch_path, diff(src, dst));
}

void file_patch(const std::string& src_path, const std::string& dst_path, const std::string& patch_path) {
    namespace fs = std::filesystem;
    // Links are not resolved: only the spelling is normalised.
    if (fs::absolute(src_path).lexically_normal() == fs::absolute(dst_path).lexically_normal()) {
        file_patch_inplace(src_path, patch_path);
        return;
    }
    const Bytes patch_bytes = read_data(patch_path);
    const Bytes src = read_data(src_path);
    write_file(dst_path, patch(src, patch_bytes));
}

void file_patch_inplace(const std::string& path, const std::string& patch_path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) throw_errno("cannot open for reading and writing", path);
    struct Closer {
        int fd;
        ~Closer() {
            if (fd >= 0) ::close(fd);
        }
    } closer{fd};
    const Bytes src = read_fd(fd, path);
    // The whole target is built before the first write, so a bad patch leaves
    // the file as it was.
    const Bytes target = patch(src, read_data(patch_path));
    std::size_t done = 0;
    while (done < target.size()) {
        const ssize_t n = ::pwrite(fd, target.data() + done, target.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw_errno("cannot write", path);
        done += static_cast<std::size_t>(n);
    }
    if (::ftruncate(fd, static_cast<off_t>(target.size())) != 0) throw_errno("cannot truncate", path);
    closer.fd = -1;
    if (::close(fd) != 0) throw_errno("cannot close", path);
}

Bytes bk_calc_crc(ByteView src_bytes, ByteView dst_bytes) { return core::bk_calc_crc(src_bytes, dst_bytes); }

}  // namespace diffzop::engine
