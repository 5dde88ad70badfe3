/*
 * Decides whether a pair of images is for the XY1100 and has an outside program build the patch
 * for it. A pair qualifies by marker words near the start of both images or, in make_nb_patch,
 * also by the attr0 value of both trailers. The images go to the program as files in a scratch
 * folder, without their MAGIC_VEXC trailers, and the patch comes back as a file that is read into
 * memory.
 */
#include "chip/nbiot.hpp"

#include "base/file_io.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "format/image_pair_reader.hpp"
#include "chip/scratch.hpp"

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

// The result is a view into the caller's bytes, so the image must outlive it. Without the trailer
// attr0 is 0, which can't pass the test for 1 in make_nb_patch.
NbSide cut_vx_head(ByteView image, const char* side) {
    auto& log = logFactory::get();
    if (image.size() >= TRAILER_SIZE) {
        ImageTrailer t = read_trailer(image, static_cast<std::int64_t>(image.size() - TRAILER_SIZE));
        if (t.magic == MAGIC_VEXC) {
            log.info("==> {} has vx head", side);
            return {image.first(image.size() - TRAILER_SIZE), t.attr0};
        }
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

std::optional<Bytes> make_nb_patch(ByteView src, ByteView dst) {
    auto& log = logFactory::get();
    ScratchFolder scratch("nbiot");
    const std::string old_path = scratch.file("nb_old.mimgx");
    const std::string new_path = scratch.file("nb_new.mimgx");
    const std::string patch_path = scratch.file("nb_patch.bin");

    NbSide s = cut_vx_head(src, "src");
    NbSide d = cut_vx_head(dst, "dst");
    // Two trailers with attr0 of 1 settle it without a look at the marker words. If just one side
    // has it, both images must pass the word test.
    bool xy1100 = (s.attr0 == 1 && d.attr0 == 1) || check_is_xy1100(src, dst);
    if (!xy1100) {
        // XY1100 is the only chip with a tool; any other pair gets no patch.
        log.error("==> chip is not XY1100, no tool for it");
        return std::nullopt;
    }
    log.info("==> chip is {}", "XY1100");
    file_io::write_file(old_path, s.image);
    file_io::write_file(new_path, d.image);
    log.info("do xy1100 patch");
    // A patch file left by a run that ended in an error must not pass for this run's.
    remove_if_present(patch_path);

    const std::string tool_dir = program_folder() + "/dev_proc/nbiot/XY1100/PyDownload";
    ProcessResult run = run_program(tool_dir + "/Diff", {old_path, new_path, patch_path}, tool_dir);
    if (!run.started) log.error("{}", run.error);

    std::optional<Bytes> result = read_file_if_present(patch_path);
    if (!result) {
        log.error("not get patch file");
        return std::nullopt;
    }
    remove_if_present(old_path);
    remove_if_present(new_path);
    remove_if_present(patch_path);
    return result;
}

}  // namespace diffzop
