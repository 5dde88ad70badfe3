/*
 * Feeds libarchive from a file or a block of memory, with an xz decoder placed in between when
 * asked. open() registers the object itself as callback data, so it must outlive the reader's use
 * of it. From then on the reader pulls: read_cb takes bytes from raw(), or from decode_some(),
 * which calls raw() for its own input. raw(), skip_cb and seek_cb share pos_ and work up to end_,
 * while read_at() uses neither. For a decoded stream finish() comes last, because it goes on from
 * where the reader stopped pulling.
 */
#include "archive/archive_source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "base/errors.hpp"

namespace diffzop {

namespace {

const char* xz_problem(lzma_ret r) {
    switch (r) {
        case LZMA_BUF_ERROR: return "xz: the compressed data is cut short";
        case LZMA_DATA_ERROR: return "xz: the compressed data is corrupt";
        case LZMA_FORMAT_ERROR: return "xz: the data is not in the xz format";
        case LZMA_OPTIONS_ERROR: return "xz: unsupported compression options";
        case LZMA_MEMLIMIT_ERROR:
        case LZMA_MEM_ERROR: return "xz: decoding needs more than 1 GiB of memory";
        default: return "xz: the integrity check of the compressed data failed";
    }
}

}  // namespace

ArchiveSource::ArchiveSource(const std::string& path) : fd_(file_io::open_fd(path, O_RDONLY, 0, "cannot open the archive")) {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) throw Error(errno, "cannot read " + path);
    // A negative size cast to unsigned would become a huge length, so it counts as 0.
    size_ = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    end_ = size_;
    // raw() reads at most 1 << 16 bytes at a time into this buffer, so the two sizes must stay in
    // step.
    in_.resize(1 << 16);
}

bool ArchiveSource::read_at(std::uint64_t off, std::size_t n, Bytes& out) const {
    out.clear();
    if (off >= size_) return true;
    // With 100 bytes in all, offset 90 and n 64, this gives 10. The subtraction cannot wrap, as
    // off is below size_ here.
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - off));
    // A negative descriptor marks a source held in memory; raw() tells the two apart in the same
    // way.
    if (fd_.get() < 0) {
        out.assign(mem_.begin() + static_cast<std::ptrdiff_t>(off),
                   mem_.begin() + static_cast<std::ptrdiff_t>(off + n));
        return true;
    }
    out.resize(n);
    std::size_t got = 0;
    // pread may return less than asked, so it is repeated until n bytes are there or the file ends
    // early. It takes its own offset and so leaves a read in progress undisturbed.
    while (got < n) {
        ssize_t r = ::pread(fd_.get(), out.data() + got, n - got, static_cast<off_t>(off + got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return true;
}

void ArchiveSource::open(archive* a, bool decode_xz) {
    pos_ = 0;
    // Frees the decoder of an earlier open(), so that the same source can be read again from the
    // start.
    lzma_end(&xz_);
    xz_ = LZMA_STREAM_INIT;
    decode_ = decode_xz;
    xz_done_ = false;
    raw_done_ = false;
    pending_.clear();
    // With LZMA_CONCATENATED the decoder reports the stream's end only once it is told
    // LZMA_FINISH, which decode_some() does after the raw bytes run out.
    if (decode_ && lzma_stream_decoder(&xz_, kXzMemory, LZMA_CONCATENATED) != LZMA_OK)
        throw Error(ErrKind::failed, "cannot start the xz decoder");
    if (decode_) out_.resize(1 << 16);
    archive_read_set_callback_data(a, this);
    archive_read_set_read_callback(a, &ArchiveSource::read_cb);
    // The reader counts decoded bytes but pos_ counts compressed ones, so skipping and seeking are
    // offered only without decoding.
    if (!decode_) {
        archive_read_set_skip_callback(a, &ArchiveSource::skip_cb);
        archive_read_set_seek_callback(a, &ArchiveSource::seek_cb);
    }
}

void ArchiveSource::finish() {
    if (!decode_) return;
    // The decoded bytes are dropped, since each round writes over out_. Every round makes bytes,
    // reaches the end or fails, so the loop ends.
    while (!xz_done_) {
        std::string why;
        if (decode_some(why) < 0)
            throw FormatError("the archive is damaged after its last member: " + why, ErrKind::archive_damaged);
    }
}

// The next raw bytes from pos_ up to end_; 0 at the end, -1 on an error.
la_ssize_t ArchiveSource::raw(const void** out, std::string& why) {
    // The inner min keeps the subtraction from wrapping should pos_ lie beyond end_, as after a
    // later set_end().
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(1 << 16, end_ - std::min(pos_, end_)));
    if (n == 0) return 0;
    if (fd_.get() < 0) {
        *out = mem_.data() + pos_;
    } else {
        ssize_t r;
        do r = ::pread(fd_.get(), in_.data(), n, static_cast<off_t>(pos_));
        while (r < 0 && errno == EINTR);
        if (r < 0) {
            why = std::string("read error: ") + std::strerror(errno);
            return -1;
        }
        n = static_cast<std::size_t>(r);
        *out = in_.data();
    }
    pos_ += n;
    return static_cast<la_ssize_t>(n);
}

// Decodes into out_; the bytes made, or -1 with why. Bytes decoded before
// an error are handed on first, so that the error is told with the
// member it damages.
la_ssize_t ArchiveSource::decode_some(std::string& why) {
    if (!pending_.empty()) {
        why = pending_;
        return -1;
    }
    xz_.next_out = out_.data();
    xz_.avail_out = out_.size();
    // Goes on until at least one byte is made, because 0 tells libarchive that the data has ended,
    // and input such as an xz header yields no output.
    while (xz_.avail_out == out_.size() && !xz_done_) {
        if (xz_.avail_in == 0 && !raw_done_) {
            const void* p = nullptr;
            la_ssize_t n = raw(&p, why);
            if (n < 0) return -1;
            if (n == 0) raw_done_ = true;
            xz_.next_in = static_cast<const std::uint8_t*>(p);
            xz_.avail_in = static_cast<std::size_t>(n);
        }
        lzma_ret r = lzma_code(&xz_, raw_done_ ? LZMA_FINISH : LZMA_RUN);
        if (r == LZMA_STREAM_END) {
            xz_done_ = true;
        } else if (r != LZMA_OK) {
            pending_ = xz_problem(r);
            // If 300 bytes were made before the error, this call returns 300 and the next one
            // returns -1 with the kept message.
            if (xz_.avail_out != out_.size()) break;
            why = pending_;
            return -1;
        }
    }
    return static_cast<la_ssize_t>(out_.size() - xz_.avail_out);
}

la_ssize_t ArchiveSource::read_cb(archive* a, void* self, const void** out) {
    auto* s = static_cast<ArchiveSource*>(self);
    std::string why;
    la_ssize_t n;
    if (s->decode_) {
        n = s->decode_some(why);
        *out = s->out_.data();
    } else {
        n = s->raw(out, why);
    }
    // The "%s" keeps a percent sign in the message from being taken as a format.
    if (n < 0) archive_set_error(a, EIO, "%s", why.c_str());
    return n;
}

la_int64_t ArchiveSource::skip_cb(archive*, void* self, la_int64_t request) {
    auto* s = static_cast<ArchiveSource*>(self);
    if (request <= 0) return 0;
    std::uint64_t left = s->end_ - std::min(s->pos_, s->end_);
    // At position 900 of 1000, a request for 500 skips 100 and reports 100.
    std::uint64_t n = std::min<std::uint64_t>(static_cast<std::uint64_t>(request), left);
    s->pos_ += n;
    return static_cast<la_int64_t>(n);
}

la_int64_t ArchiveSource::seek_cb(archive*, void* self, la_int64_t offset, int whence) {
    auto* s = static_cast<ArchiveSource*>(self);
    // Seeking from the end counts from end_, not size_: with end_ at 900 of 1000 bytes, an offset
    // of -100 leads to 800.
    la_int64_t base = whence == SEEK_SET   ? 0
                      : whence == SEEK_CUR ? static_cast<la_int64_t>(s->pos_)
                                           : static_cast<la_int64_t>(s->end_);
    la_int64_t to = base + offset;
    if (to < 0 || to > static_cast<la_int64_t>(s->end_)) return ARCHIVE_FATAL;
    s->pos_ = static_cast<std::uint64_t>(to);
    return to;
}

}  // namespace diffzop
