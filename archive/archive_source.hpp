// The bytes an archive reader takes: a file or bytes in memory, read up to
// an end, so that a zip can be read as if its long archive comment were not
// there. An xz stream is decoded here rather than by libarchive, so that its
// end is decoded and checked too: the tar reader stops at its end-of-archive
// blocks, before the last block check of the xz stream.
#pragma once

#include <archive.h>
#include <lzma.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "base/file_io.hpp"

namespace diffzop {

class ArchiveSource {
public:
    explicit ArchiveSource(ByteView mem) : mem_(mem), size_(mem.size()), end_(mem.size()) {}
    explicit ArchiveSource(const std::string& path);
    ~ArchiveSource() { lzma_end(&xz_); }
    ArchiveSource(const ArchiveSource&) = delete;
    ArchiveSource& operator=(const ArchiveSource&) = delete;

    std::uint64_t size() const { return size_; }
    void set_end(std::uint64_t end) { end_ = std::min(end, size_); }

    // Up to n bytes at offset off, fewer at the end; false on a read error.
    bool read_at(std::uint64_t off, std::size_t n, Bytes& out) const;

    // Hands the bytes to the reader from the start, xz-decoded when asked.
    void open(archive* a, bool decode_xz);

    // Decodes what the tar reader left of the xz stream; raises
    // archive_damaged unless the stream ends whole with every check passed.
    void finish();

private:
    static constexpr std::uint64_t kXzMemory = std::uint64_t{1} << 30;

    la_ssize_t raw(const void** out, std::string& why);
    la_ssize_t decode_some(std::string& why);
    static la_ssize_t read_cb(archive* a, void* self, const void** out);
    static la_int64_t skip_cb(archive*, void* self, la_int64_t request);
    static la_int64_t seek_cb(archive*, void* self, la_int64_t offset, int whence);

    ByteView mem_;
    file_io::Fd fd_;
    std::uint64_t size_ = 0;
    std::uint64_t end_ = 0;
    std::uint64_t pos_ = 0;
    Bytes in_;
    bool decode_ = false;
    lzma_stream xz_ = LZMA_STREAM_INIT;
    bool xz_done_ = false;
    bool raw_done_ = false;
    std::string pending_;
    Bytes out_;
};

}  // namespace diffzop
