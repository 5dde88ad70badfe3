#include "chip/nbiot.hpp"

#include "base/log.hpp"
#include "format/trailer.hpp"

namespace diffzop {
namespace {

constexpr std::uint32_t WORD_HEAD = 0x48454144;  // "HEAD"
constexpr std::uint32_t WORD_PASS = 0x50415353;  // "PASS"
constexpr std::uint32_t WORD_SOFT = 0x736F6674;  // "soft"

// A word past the end of a short image is no mark.
std::uint32_t word_at(ByteView image, std::size_t offset) {
    // The first test keeps the subtraction from wrapping. With 46 bytes and offset 44 only 2 are
    // left, so the answer is 0, which equals none of the three marker words.
    if (offset > image.size() || image.size() - offset < 4) return 0;
    return load_be32(image, offset);
}

bool is_head_word(std::uint32_t w) { return w == WORD_HEAD || w == WORD_PASS; }

bool has_soft(ByteView image) {
    // The place of the "soft" word depends on the first word: offset 12 after "HEAD", otherwise
    // 44, which for callers here means after "PASS".
    std::size_t at = word_at(image, 0) == WORD_HEAD ? 12 : 44;
    return word_at(image, at) == WORD_SOFT;
}

struct NbSide {
    ByteView image;
    std::uint32_t attr0 = 0;
};

constexpr VendorTool NB_TOOL{"nbiot", "dev_proc/nbiot/XY1100/PyDownload", "Diff", "nb_old.mimgx", "nb_new.mimgx",
                             "nb_patch.bin", "do xy1100 patch", "not get patch file"};

NbSide cut_vx_head(ByteView image, const std::optional<ImageTrailer>& end, const char* side) {
    auto& log = logFactory::get();
    if (end && end->magic == MAGIC_VEXC) {
        log.info("==> {} has vx head", side);
        return {image.first(image.size() - TRAILER_SIZE), end->attr0};
    }
    log.info("==> {} has NO vx head", side);
    return {image, 0};
}

}  // namespace

bool check_is_xy1100(ByteView src, ByteView dst) {
    if (!is_head_word(word_at(src, 0)) || !is_head_word(word_at(dst, 0))) return false;
    logFactory::get().info("FireWare for XY1100, nbiot");
    return has_soft(src) && has_soft(dst);
}

bool check_is_nbiot(ByteView src, ByteView dst) {
    bool r = check_is_xy1100(src, dst);
    if (!r) logFactory::get().info("Another NBIOT can define here");
    return r;
}

std::optional<Bytes> make_nb_patch(const ChipPair& p, const std::string& scratch_root) {
    auto& log = logFactory::get();
    ScratchFolder scratch(scratch_root, NB_TOOL.route);

    NbSide s = cut_vx_head(p.src, p.src_end, "src");
    NbSide d = cut_vx_head(p.dst, p.dst_end, "dst");
    bool xy1100 = (s.attr0 == 1 && d.attr0 == 1) || check_is_xy1100(p.src, p.dst);
    if (!xy1100) {
        // XY1100 is the only chip with a tool; any other pair gets no patch.
        log.error("==> chip is not XY1100, no tool for it");
        return std::nullopt;
    }
    log.info("==> chip is {}", "XY1100");
    // This run's own folder goes with everything in it when the route ends,
    // after a failure too: no later run would ever find its images.
    return run_vendor_tool(NB_TOOL, scratch, s.image, d.image);
}

}  // namespace diffzop
