#include "format/bitmap.hpp"

#include <stdexcept>
#include <string>

#include "base/errors.hpp"

namespace diffzop {

void bitmap_mark(std::span<std::uint8_t> bitmap, std::int64_t k) {
    if (k < 0 || bitmap_byte(k) >= bitmap.size()) {
        throw Error(ErrKind::out_of_range, "block " + std::to_string(k) + " has no bit in a bitmap of " +
                    std::to_string(bitmap.size()) + " bytes");
    }
    bitmap[bitmap_byte(k)] |= bitmap_mask(k);
}

std::vector<std::int64_t> bitmap_blocks(ByteView bitmap) {
    std::vector<std::int64_t> blocks;
    // The view's size ends the loop: 3 bytes give blocks 0 to 15.
    for (std::int64_t k = 0; bitmap_byte(k) < bitmap.size(); ++k) {
        if (bitmap[bitmap_byte(k)] & bitmap_mask(k)) blocks.push_back(k);
    }
    return blocks;
}

}  // namespace diffzop
