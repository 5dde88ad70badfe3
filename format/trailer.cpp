/*
 * Reads, writes and addresses the trailer's big-endian words through one table that pairs each
 * offset with a member of ImageTrailer. Parsing, encoding and lookup by offset all walk it, so
 * they agree on the layout.
 */
#include "format/trailer.hpp"

#include <string>

#include "base/errors.hpp"

namespace diffzop {

namespace {

// Every field with its offset, the one table parse and encode both walk.
struct TrailerField {
    std::size_t offset;
    std::uint32_t ImageTrailer::*field;
};
// A new ImageTrailer field needs a row here; without one it would be neither parsed nor encoded,
// and trailer_word would not find it.
constexpr TrailerField kFields[] = {
    {trailer_off::magic, &ImageTrailer::magic},           {trailer_off::max_flash, &ImageTrailer::max_flash},
    {trailer_off::ability, &ImageTrailer::ability},       {trailer_off::buf_size, &ImageTrailer::buf_size},
    {trailer_off::part_num, &ImageTrailer::part_num},     {trailer_off::block_size, &ImageTrailer::block_size},
    {trailer_off::up_bin_crc, &ImageTrailer::up_bin_crc}, {trailer_off::attr0, &ImageTrailer::attr0},
    {trailer_off::attr1, &ImageTrailer::attr1},           {trailer_off::attr2, &ImageTrailer::attr2},
    {trailer_off::attr3, &ImageTrailer::attr3},           {trailer_off::extend_len, &ImageTrailer::extend_len},
};

}  // namespace

// The pointer aims into t and lasts only as long as t. Offsets must match exactly: 12 gives
// ability, 13 gives nullptr.
std::uint32_t* trailer_word(ImageTrailer& t, std::size_t offset) {
    for (const auto& f : kFields) {
        if (f.offset == offset) return &(t.*f.field);
    }
    return nullptr;
}

ImageTrailer read_trailer(ByteView image, std::int64_t pos) {
    // The sign is tested before the cast: pos = -64 would become a huge unsigned number, and
    // adding 64 would wrap it to 0 and pass.
    if (pos < 0 || static_cast<std::uint64_t>(pos) + TRAILER_SIZE > image.size()) {
        throw FormatError("trailer at offset " + std::to_string(pos) + " does not fit in an image of " +
                          std::to_string(image.size()) + " bytes");
    }
    const ByteView b = image.subspan(static_cast<std::size_t>(pos), TRAILER_SIZE);
    ImageTrailer t;
    for (const auto& f : kFields) t.*f.field = load_be32(b, f.offset);
    return t;
}

std::array<std::uint8_t, TRAILER_SIZE> encode_trailer(const ImageTrailer& t) {
    // Zeroed first, since no row covers bytes 4-7, 28-31 and 52-59.
    std::array<std::uint8_t, TRAILER_SIZE> b{};
    for (const auto& f : kFields) store_be32(b, f.offset, t.*f.field);
    return b;
}

}  // namespace diffzop
