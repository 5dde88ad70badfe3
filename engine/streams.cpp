#include "engine/streams.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>

#include "base/console.hpp"
#include "base/errors.hpp"
#include "base/file_io.hpp"
#include "engine/body_format.hpp"
#include "engine/bzip2.hpp"

namespace diffzop::engine {
namespace {

using body_format::kHeadSize;

void print_size(const char* text, std::size_t n) { console::out() << text << ' ' << n << '\n'; }

// The header fields and the decoded control block, shared by both readers.
struct Head {
    PatchStreamHeader h;
    ByteView rest;  // diff block and extra block, still compressed
};

Head read_head(ByteView fi) {
    // The magic is tested before the full head length, so a short file of another kind is reported
    // as not a stream, and only a real stream cut short gets the second message.
    if (fi.size() < 8 || !body_format::has_magic(fi, body_format::kBsdiffMagic, 7)) {
        throw FormatError("not a BSDIFF40 stream: the first 7 bytes are not \"BSDIFF4\"");
    }
    if (fi.size() < kHeadSize) {
        throw FormatError("BSDIFF40 stream of " + std::to_string(fi.size()) + " bytes is shorter than its " +
                          std::to_string(kHeadSize) + "-byte header");
    }
    Head head;
    PatchStreamHeader& h = head.h;
    const body_format::Head lengths = body_format::decode_head(fi);
    h.ctrl_len = lengths.ctrl_len;
    h.diff_len = lengths.diff_len;
    h.len_dst = lengths.len_dst;
    const std::int64_t after_head = static_cast<std::int64_t>(fi.size() - kHeadSize);
    if (h.ctrl_len < 0 || h.diff_len < 0 || h.len_dst < 0) {
        throw FormatError("BSDIFF40 header holds a negative length (control " + std::to_string(h.ctrl_len) +
                          ", diff " + std::to_string(h.diff_len) + ", target " + std::to_string(h.len_dst) + ")");
    }
    // Subtracting from the bytes available avoids the overflow that ctrl_len + diff_len could
    // cause. With 100 bytes after the head, control 60 and diff 41 are refused because only 40
    // remain. The subspan and first calls on these lengths rely on this check.
    if (h.ctrl_len > after_head || h.diff_len > after_head - h.ctrl_len) {
        throw FormatError("BSDIFF40 header declares control " + std::to_string(h.ctrl_len) + " and diff " +
                          std::to_string(h.diff_len) + " bytes, but only " + std::to_string(after_head) + " follow it");
    }
    // Every triple but the last covers at least one target byte.
    const std::int64_t max_triples = std::min<std::int64_t>(h.len_dst, std::numeric_limits<std::int64_t>::max() / 48) + 1;
    // The target length bounds the inflated size: a target of 1000 bytes allows 1001 triples, or
    // 24024 bytes. Capping the count at a 48th of the int64 range keeps the product with the
    // 24-byte triple size from overflowing.
    const Bytes ctrl = bz_decompress(fi.subspan(kHeadSize, static_cast<std::size_t>(h.ctrl_len)),
                                     static_cast<std::int64_t>(body_format::kTripleSize) * max_triples, "control");
    h.ctrl.reserve(ctrl.size() / body_format::kTripleSize + 1);
    // This must come before the loop, which decodes a full triple at every offset it visits.
    if (ctrl.size() % body_format::kTripleSize != 0) {
        throw FormatError("the control block of " + std::to_string(ctrl.size()) +
                          " bytes is not a whole number of 24-byte triples");
    }
    for (std::size_t off = 0; off < ctrl.size(); off += body_format::kTripleSize)
        h.ctrl.push_back(body_format::decode_triple(ctrl, off));
    head.rest = fi.subspan(kHeadSize + static_cast<std::size_t>(h.ctrl_len));
    return head;
}

[[noreturn]] void throw_errno(const std::string& what, const std::string& path) {
    throw Error(errno, what + " " + path);
}

void write_file(const std::string& path, ByteView data) { file_io::write_file(path, data, 0644); }

Bytes read_fd(int fd, const std::string& path) { return file_io::read_all(fd, path); }

}  // namespace

// Appends to fo. All three blocks are compressed first because the head, which precedes them,
// holds the compressed lengths of control and diff. The extra block's length is not stored: it is
// whatever follows the diff block.
void write_patch(Bytes& fo, std::int64_t len_dst, const std::vector<core::Triple>& tcontrol, ByteView bdiff,
                 ByteView bextra) {
    const Bytes ctrl = bz_compress(body_format::code_triples(tcontrol));
    const Bytes diff = bz_compress(bdiff);
    const Bytes extra = bz_compress(bextra);
    body_format::append_head(fo, body_format::kBsdiffMagic,
                      {static_cast<std::int64_t>(ctrl.size()), static_cast<std::int64_t>(diff.size()), len_dst});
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
    // The diff block has used part of the target, so extra may only fill the rest: with a target
    // of 1000 and 900 diff bytes the limit is 100. It cannot go negative, since diff was held to
    // len_dst.
    out.extra = bz_decompress(head.rest.subspan(static_cast<std::size_t>(head.h.diff_len)),
                              out.len_dst - static_cast<std::int64_t>(out.diff.size()), "extra");
    return out;
}

PatchStreamHeader read_patch_header(ByteView fi) { return read_head(fi).h; }

void write_patch_no_compress_double(Bytes& fo, std::int64_t len_dst, const std::vector<core::Triple>& tcontrol,
                                    ByteView bdiff, ByteView bextra) {
    // Only the triples need coding here; the shared writer takes all three blocks as bytes and
    // stores them uncompressed.
    write_patch_no_compress(fo, len_dst, body_format::code_triples(tcontrol), bdiff, bextra);
}

// Both "DIFFZOP0" bodies begin alike: magic, control and diff lengths, target length.
static void write_plain_head(Bytes& fo, std::int64_t len_dst, ByteView fctrl, ByteView fdiff, ByteView fextra) {
    // These lengths are the plain block sizes, as nothing is compressed in this form.
    body_format::append_head(fo, body_format::kPlainMagic,
                      {static_cast<std::int64_t>(fctrl.size()), static_cast<std::int64_t>(fdiff.size()), len_dst});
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
    const std::size_t ctrl_num = fctrl.size() / body_format::kTripleSize;
    print_size("write_patch_no_compress_only_diff, ctrl_num:", ctrl_num);

    // Each triple is followed by its own extra run, so the device can apply a
    // unit while it reads it. The value coding of a byte is the byte itself,
    // so the runs go straight into fo.
    fo.reserve(fo.size() + fctrl.size() + fextra.size() + fdiff.size());
    const std::size_t ctrl_extra_at = fo.size();
    std::size_t p = 0;
    for (std::size_t j = 0; j < ctrl_num; ++j) {
        const ByteView triple = fctrl.subspan(body_format::kTripleSize * j, body_format::kTripleSize);
        const std::int64_t y = offtin(triple.subspan(8, 8));
        append(fo, triple);
        if (y > 0) {
            if (static_cast<std::uint64_t>(y) > fextra.size() - p) {
                throw Error(ErrKind::bad_value, "triple " + std::to_string(j) + " takes " + std::to_string(y) +
                            " extra bytes at " + std::to_string(p) + ", but the extra block has " +
                            std::to_string(fextra.size()));
            }
            append(fo, fextra.subspan(p, static_cast<std::size_t>(y)));
            p += static_cast<std::size_t>(y);
        }
    }
    print_size("write_patch_no_compress_only_diff, len(ctrl_extra):", fo.size() - ctrl_extra_at);
    print_size("write_patch_no_compress_only_diff, len(bdiff):", fdiff.size());
    append(fo, fdiff);
}

// Raises std::invalid_argument unless the view is exactly 8 bytes, as core::decode_int64 does.
std::int64_t offtin(ByteView eight_bytes) { return core::decode_int64(eight_bytes); }

Bytes read_data(const std::string& path) { return file_io::read_file(path); }

Bytes diff(ByteView src_bytes, ByteView dst_bytes) {
    const core::Difference d = core::diff(src_bytes, dst_bytes);
    Bytes out;
    // The target length goes into the head, where read_patch uses it to limit how far each block
    // may inflate.
    write_patch(out, static_cast<std::int64_t>(dst_bytes.size()), d.ctrl, d.diff, d.extra);
    return out;
}

Bytes patch(ByteView src_bytes, ByteView patch_bytes) {
    const PatchStream p = read_patch(patch_bytes);
    // read_patch only bounds the block sizes; whether the triples fit the source and the blocks is
    // checked in core::patch.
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
    // One descriptor serves reading and writing, so a file that may not be written fails here,
    // before any work. Without O_CREAT a missing file is an error too.
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) throw_errno("cannot open for reading and writing", path);
    // Closes the descriptor when a read, the patch or a write throws.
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
        // pwrite takes its own offset, so the position left behind by reading the file does not
        // matter.
        const ssize_t n = ::pwrite(fd, target.data() + done, target.size() - done, static_cast<off_t>(done));
        // An interrupted call wrote nothing and is repeated. A short write is no error: done moves
        // on and the loop writes the rest. A result of 0 is treated as a failure, since retrying
        // it could loop forever.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw_errno("cannot write", path);
        done += static_cast<std::size_t>(n);
    }
    // Cutting comes after the last write and matters when the target is shorter than the old file,
    // whose tail would otherwise remain.
    if (::ftruncate(fd, static_cast<off_t>(target.size())) != 0) throw_errno("cannot truncate", path);
    // The guard is disarmed before the explicit close, so a throw on the next line cannot close
    // the same number twice. Closing by hand lets a late write error reach the caller, which the
    // destructor would drop.
    closer.fd = -1;
    if (::close(fd) != 0) throw_errno("cannot close", path);
}

// dst_bytes is the buffer of core::bk_calc_crc, and only its length is checked there; the output
// bytes are built from src_bytes.
Bytes bk_calc_crc(ByteView src_bytes, ByteView dst_bytes) { return core::bk_calc_crc(src_bytes, dst_bytes); }

}  // namespace diffzop::engine
