#include "chip/cn_patch.hpp"

#include "base/console.hpp"
#include "base/log.hpp"
#include "format/trailer.hpp"

namespace diffzop {
namespace {

struct PatternByte {
    std::size_t offset;
    std::uint8_t value;
};
constexpr PatternByte CN_PATTERN[] = {{0, 'B'},  {2, 'P'},  {4, '_'},  {6, 'R'},  {8, '1'}, {52, 'U'},
                                      {54, 'I'}, {56, 'X'}, {58, '8'}, {60, '9'}, {62, '1'}};

constexpr VendorTool CN_TOOL{"cn_patch", "dev_proc/cn_patch", "fota.sh", "cn_old.bin", "cn_new.bin", "cn_patch.bin"};

// Needs an image of at least TRAILER_SIZE bytes, as the unsigned subtraction would wrap below
// that. Both calls come after last_trailer_magic has found MAGIC_VEXB at the end.
ByteView without_trailer(ByteView image) { return image.first(image.size() - TRAILER_SIZE); }

struct CnImages {
    ByteView old_image;
    ByteView new_image;
};

// The two images the tool gets: with "vexb" trailers both without the trailer
// in their last 64 bytes (a source with data behind its trailer whole), none
// when the target has data behind its trailer.
std::optional<CnImages> cn_images(const ChipPair& p) {
    if (p.magic_src != MAGIC_VEXB || p.magic_dst != MAGIC_VEXB) {
        console::out() << "len src_data:" << p.src.size() << "\nlen dst_data:" << p.dst.size() << "\n";
        console::flush();
        return CnImages{p.src, p.dst};
    }
    const std::uint32_t src_word = p.src_end ? p.src_end->magic : 0;
    const std::uint32_t dst_word = p.dst_end ? p.dst_end->magic : 0;
    if (dst_word != p.magic_dst) return std::nullopt;
    if (src_word == MAGIC_VEXB) return CnImages{without_trailer(p.src), without_trailer(p.dst)};
    console::out() << "magic len(src_data):" << p.src.size() << ", len(file_data):" << p.src.size() << ".\n";
    console::flush();
    return CnImages{p.src, without_trailer(p.dst)};
}

}  // namespace

int check_info(ByteView head) {
    for (const auto& p : CN_PATTERN) {
        // The length test goes first, so a short head is a mismatch and is not read past its end:
        // 10 bytes can match up to offset 8, then fail at 52.
        if (p.offset >= head.size() || head[p.offset] != p.value) return 1;
    }
    return 0;
}

int find_cn_bin(ByteView src, ByteView dst) {
    int ret = (check_info(slice(src, 0, 64)) == 0 && check_info(slice(dst, 0, 64)) == 0) ? 0 : 1;
    console::out() << "magic ret:" << ret << ".\n";
    console::flush();
    return ret;
}

std::optional<Bytes> make_cn_patch(const ChipPair& p, const std::string& scratch_root) {
    console::out() << "magic magic_src:" << p.magic_src << ", magic_dst:" << p.magic_dst << ".\n";
    console::out() << "magic len(src_data):" << p.src.size() << ", len(dst_data):" << p.dst.size() << ".\n";
    console::flush();

    ScratchFolder scratch(scratch_root, CN_TOOL.route);
    const std::optional<CnImages> images = cn_images(p);
    if (!images) {
        console::out() << "err\n";
        console::flush();
        return std::nullopt;
    }
    return run_vendor_tool(CN_TOOL, scratch, images->old_image, images->new_image);
}

}  // namespace diffzop
