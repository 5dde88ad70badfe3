#include "chip/vendor_tool.hpp"

#include <string>

#include "base/log.hpp"
#include "base/process.hpp"

namespace diffzop {

namespace {

std::optional<ImageTrailer> end_trailer(ByteView file) {
    if (file.size() < TRAILER_SIZE) return std::nullopt;
    return read_trailer(file, static_cast<std::int64_t>(file.size() - TRAILER_SIZE));
}

}  // namespace

ChipPair read_chip_pair(ByteView src, ByteView dst, std::uint32_t magic_src, std::uint32_t magic_dst) {
    return {src, dst, magic_src, magic_dst, end_trailer(src), end_trailer(dst)};
}

std::optional<Bytes> run_vendor_tool(const VendorTool& tool, const ScratchFolder& scratch, ByteView old_image,
                                     ByteView new_image) {
    auto& log = logFactory::get();
    const RunScratch run_files(scratch, tool.route);
    run_files.write_new(tool.old_name, old_image);
    run_files.write_new(tool.new_name, new_image);
    if (tool.ready_line != nullptr) log.info("{}", tool.ready_line);

    const std::string tool_dir = program_folder() + "/" + tool.tool_dir;
    ProcessResult run = run_program(tool_dir + "/" + tool.program,
                                    {run_files.file(tool.old_name), run_files.file(tool.new_name),
                                     run_files.file(tool.patch_name)},
                                    tool_dir);
    if (!run.started) log.error("{}", run.error);

    std::optional<Bytes> patch = run_files.read_if_present(tool.patch_name);
    if (!patch && tool.missing_line != nullptr) log.error("{}", tool.missing_line);
    return patch;
}

}  // namespace diffzop
