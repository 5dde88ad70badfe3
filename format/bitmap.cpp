#include "format/bitmap.hpp"

namespace diffzop {

std::vector<std::int64_t> bitmap_blocks(ByteView bitmap) {
    std::vector<std::int64_t> blocks;
    for (std::int64_t k = 0; bitmap_byte(k) < bitmap.size(); ++k) {
        if (bitmap[bitmap_byte(k)] & bitmap_mask(k)) blocks.push_back(k);
    }
    return blocks;
}

}  // namespace diffzop
