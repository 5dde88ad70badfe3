// What the two vendor-tool routes share: the pair as the image route hands it
// over, and one run of a tool over two scratch images.
#pragma once

#include <cstdint>
#include <optional>

#include "base/bytes.hpp"
#include "chip/scratch.hpp"
#include "format/trailer.hpp"

namespace diffzop {

// The two whole files, the magics the image route read at their trailer
// positions, and the trailer in each file's last 64 bytes (none in a file
// shorter than that): the place of a trailer with nothing behind it, which is
// where both vendor routes look for theirs.
struct ChipPair {
    ByteView src;
    ByteView dst;
    std::uint32_t magic_src = 0;
    std::uint32_t magic_dst = 0;
    std::optional<ImageTrailer> src_end;
    std::optional<ImageTrailer> dst_end;
};
ChipPair read_chip_pair(ByteView src, ByteView dst, std::uint32_t magic_src, std::uint32_t magic_dst);

// A vendor tool and the names of its three scratch files.
struct VendorTool {
    const char* route;     // scratch folder and run folder name
    const char* tool_dir;  // under the program's own folder
    const char* program;
    const char* old_name;
    const char* new_name;
    const char* patch_name;
    const char* ready_line = nullptr;    // logged (info) once both images are written
    const char* missing_line = nullptr;  // logged (error) when the tool left no patch file
};

// Writes the two images into this run's own folder inside the route's scratch
// folder (see RunScratch: new files only, never through a link), runs the tool
// from its folder with the three paths and answers the patch file it left.
// The run's folder goes on every path out.
std::optional<Bytes> run_vendor_tool(const VendorTool& tool, const ScratchFolder& scratch, ByteView old_image,
                                     ByteView new_image);

}  // namespace diffzop
