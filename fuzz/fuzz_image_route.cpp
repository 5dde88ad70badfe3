// The whole image route over a pair cut from the input: whatever the
// trailers, zone tables and bodies say, it answers a result code or raises an
// error for the run's catch-all; it never crashes. The chip routes find no
// vendor tool here, so they answer -1 without running anything.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/errors.hpp"
#include "base/process.hpp"
#include "image/image_pair.hpp"

namespace {
std::string run_root;
// The folder is this program's own; it goes when the program ends.
void remove_run_root() {
    std::error_code ec;
    std::filesystem::remove_all(run_root, ec);
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char dir[] = "/tmp/diffzop-fuzz-route-XXXXXX";
    if (!::mkdtemp(dir)) return 0;
    const std::string root(dir);
    run_root = root;
    std::atexit(remove_run_root);
    // No log files (the logs "folder" is not a folder) and no console noise.
    ::setenv("HOME", "/dev/null", 1);
    ::setenv("DIFFZOP_SCRATCH_DIR", (root + "/scratch").c_str(), 1);
    diffzop::set_program_folder(root + "/no-tools");
    const int null_fd = ::open("/dev/null", O_WRONLY);
    if (null_fd >= 0) ::dup2(null_fd, 1);
    return 0;
}

namespace {
// The names and versions a run of the task service would give the route.
const diffzop::ImageRun g_run{"lamp_ctrl", "lamp_ctrl", "1.0.10", "1.0.11", {}};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t cut = 1 + (static_cast<std::size_t>(data[0]) * (size - 1)) / 255;
    diffzop::ByteView all(data, size);
    try {
        diffzop::MakeDiffRes r = diffzop::do_bsdiffzop(0, all.subspan(1, cut - 1), all.subspan(cut), 0, g_run);
        if (r.diff_code == diffzop::ErrCode::OK && !r.str_io) __builtin_trap();
    } catch (const diffzop::FormatError&) {
        // Damaged outside bytes end a real run in its catch-all; any other
        // kind of error would be a fault of the route itself.
    } catch (const diffzop::GeometryError&) {
    }
    return 0;
}
