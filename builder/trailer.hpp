// The 64-byte big-endian trailer at the end of every firmware image, its
// ability bits, and the reader that locates and cuts an image pair.
#pragma once

#include <cstdint>
#include <utility>

#include "base/bytes.hpp"
#include "driver/records.hpp"

namespace diffzop {

inline constexpr std::uint32_t ABIL_ZIGBEE = 0x0004;
inline constexpr std::uint32_t ABIL_AB1 = 0x0008;
inline constexpr std::uint32_t ABIL_AB2 = 0x0010;
inline constexpr std::uint32_t ABIL_CRC_FLASH = 0x0020;
inline constexpr std::uint32_t ABIL_CRC_SIZE = 0x0040;
inline constexpr std::uint32_t ABIL_MATTER = 0x0080;
inline constexpr std::uint32_t ABIL_APP_OFFSET = 0x0100;
inline constexpr std::uint32_t ABIL_SPEED_UPDATE = 0x0200;
inline constexpr std::uint32_t ABIL_TEST_MODE = 0x0400;
inline constexpr std::uint32_t ABIL_EXTEND_HEAD = 0x0800;
inline constexpr std::uint32_t ABIL_COMPRESS_ONLY = 0x1000;

inline constexpr std::uint32_t MAGIC_VEXA = 0x76657861;  // "vexa"
inline constexpr std::uint32_t MAGIC_VEXB = 0x76657862;  // "vexb": cn route
inline constexpr std::uint32_t MAGIC_VEXC = 0x76657863;  // "vexc": NB-IoT route

inline constexpr std::size_t TRAILER_SIZE = 64;

struct ImageTrailer {
    std::uint32_t magic = 0;
    std::uint32_t max_flash = 0;
    std::uint32_t ability = 0;
    std::uint32_t buf_size = 0;
    std::uint32_t part_num = 0;
    std::uint32_t block_size = 0;
    std::uint32_t up_bin_crc = 0;  // the test parameter under ABIL_TEST_MODE
    std::uint32_t attr0 = 0;
    std::uint32_t attr1 = 0;
    std::uint32_t attr2 = 0;
    std::uint32_t attr3 = 0;
    std::uint32_t extend_len = 0;

    bool has_extend() const { return extend_len != 0 && extend_len != 0xFFFFFFFFu; }
};

// Check-byte geometry from attribute word 2.
DiffIgnore diff_ignore_from_attr2(std::uint32_t attr2);

struct TestParam {
    std::uint32_t ab_mode = 0;  // bits 24-31
    std::uint32_t mode = 0;     // bits 16-23
    std::uint32_t step = 0;     // bits 8-15
};
TestParam split_test_param(std::uint32_t up_bin_crc);

struct ImageSide {
    std::uint32_t tail_len = 0;
    std::int64_t trailer_pos = 0;
    ImageTrailer trailer;
    ByteView extend_data;  // the whole file when the trailer declares none
    ByteView body;
    ByteView attach_data;
};

// Parses the 64 bytes at pos; pos + 64 must lie inside the image.
ImageTrailer read_trailer(ByteView image, std::int64_t pos);

// Locates and cuts the trailers of a source and a target file. The sides view
// the callers' buffers. A file under 64 bytes, or an extend_len beyond its
// trailer position, raises FormatError naming the side.
std::pair<ImageSide, ImageSide> read_image_pair(ByteView src, ByteView dst);

}  // namespace diffzop
