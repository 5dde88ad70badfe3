#include "chip/cn_patch.hpp"

#include <cstdio>

#include "base/log.hpp"
#include "base/process.hpp"
#include "format/image_pair_reader.hpp"
#include "chip/scratch.hpp"

namespace diffzop {
namespace {

struct PatternByte {
    std::size_t offset;
    std::uint8_t value;
};
constexpr PatternByte CN_PATTERN[] = {{0, 'B'},  {2, 'P'},  {4, '_'},  {6, 'R'},  {8, '1'}, {52, 'U'},
                                      {54, 'I'}, {56, 'X'}, {58, '8'}, {60, '9'}, {62, '1'}};

// Magic of a trailer that ends the image; an image too short has none.
std::uint32_t last_trailer_magic(ByteView image) {
    if (image.size() < TRAILER_SIZE) return 0;
    return read_trailer(image, static_cast<std::int64_t>(image.size() - TRAILER_SIZE)).magic;
}

ByteView without_trailer(ByteView image) { return image.first(image.size() - TRAILER_SIZE); }

}  // namespace

int check_info(ByteView head) {
    for (const auto& p : CN_PATTERN) {
        if (p.offset >= head.size() || head[p.offset] != p.value) return 1;
    }
    return 0;
}

int find_cn_bin(ByteView src, ByteView dst) {
    int ret = (check_info(slice(src, 0, 64)) == 0 && check_info(slice(dst, 0, 64)) == 0) ? 0 : 1;
    std::printf("magic ret:%d.\n", ret);
    std::fflush(stdout);
    return ret;
}

std::optional<Bytes> make_cn_patch(ByteView src, ByteView dst, std::uint32_t magic_src, std::uint32_t magic_dst) {
    std::printf("magic magic_src:%u, magic_dst:%u.\n", magic_src, magic_dst);
    std::printf("magic len(src_data):%zu, len(dst_data):%zu.\n", src.size(), dst.size());
    std::fflush(stdout);

    ScratchFolder scratch("cn_patch");
    const RunScratch run_files(scratch, "cn_patch");
    const std::string old_path = run_files.file("cn_old.bin");
    const std::string new_path = run_files.file("cn_new.bin");
    const std::string patch_path = run_files.file("cn_patch.bin");

    if (magic_src == MAGIC_VEXB && magic_dst == MAGIC_VEXB) {
        std::uint32_t src_word = last_trailer_magic(src);
        std::uint32_t dst_word = last_trailer_magic(dst);
        if (dst_word == magic_dst) {
            if (src_word == MAGIC_VEXB) {
                run_files.write_new("cn_old.bin", without_trailer(src));
            } else {
                std::printf("magic len(src_data):%zu, len(file_data):%zu.\n", src.size(), src.size());
                std::fflush(stdout);
                run_files.write_new("cn_old.bin", src);
            }
            run_files.write_new("cn_new.bin", without_trailer(dst));
        }
    } else {
        std::printf("len src_data:%zu\nlen dst_data:%zu\n", src.size(), dst.size());
        std::fflush(stdout);
        run_files.write_new("cn_old.bin", src);
        run_files.write_new("cn_new.bin", dst);
    }

    if (!run_files.has("cn_old.bin") || !run_files.has("cn_new.bin")) {
        std::printf("err\n");
        std::fflush(stdout);
        return std::nullopt;
    }

    const std::string tool_dir = program_folder() + "/dev_proc/cn_patch";
    ProcessResult run = run_program(tool_dir + "/fota.sh", {old_path, new_path, patch_path}, tool_dir);
    if (!run.started) logFactory::get().error("{}", run.error);
    // The run's folder goes with run_files, the three files in it.
    return run_files.read_if_present("cn_patch.bin");
}

}  // namespace diffzop
