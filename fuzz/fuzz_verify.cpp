// diffzop-verify on arbitrary patch bytes: the --info walker and the check
// against the example pair must end in a verdict, never a crash or a read
// outside a buffer. Byte 0 picks the path: bit 0 the check (else --info),
// bit 1 makes the source fields and the payload CRC-32 right so that the
// fuzzer gets past them.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <sstream>

#include "base/crc32.hpp"
#include "base/file_io.hpp"
#include "base/log.hpp"
#include "container/container.hpp"
#include "verify/verify.hpp"

namespace {

diffzop::Bytes read(const char* name) {
    return diffzop::file_io::read_file(std::string(DIFFZOP_SOURCE_DIR) + "/examples/" + name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace diffzop;
    static const bool quiet = [] {
        LogOptions o;
        o.console = false;
        logFactory::configure(o);
        return true;
    }();
    (void)quiet;
    static const Bytes src = read("src.bin"), dst = read("dst.bin");
    if (size < 1) return 0;
    Bytes patch(data + 1, data + size);
    if ((data[0] & 2) && patch.size() >= PATCH_HEADER_SIZE && src.size() >= 64) {
        const ByteView body = ByteView(src).first(src.size() - 64);
        store_le32(patch, 8, crc32(body));
        store_le32(patch, 16, static_cast<std::uint32_t>(body.size()));
        const std::size_t len = std::min<std::size_t>(load_le32(patch, 32), patch.size() - PATCH_HEADER_SIZE);
        store_le32(patch, 32, static_cast<std::uint32_t>(len));
        store_le32(patch, 36, crc32(ByteView(patch).subspan(PATCH_HEADER_SIZE, len)));
    }
    std::ostringstream out, err;
    if (data[0] & 1) {
        verify::verify_files(src, dst, patch, "dst.bin", Settings{}, out, err);
    } else {
        verify::print_info(patch, out, err);
    }
    return 0;
}
