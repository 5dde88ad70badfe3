// The checks that answer an unusable image pair with INVAL_PARAM_ERR and one
// error line naming the side, the field and the value, before anything is built.
#include <algorithm>
#include <optional>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "base/errors.hpp"
#include "base/log.hpp"
#include "base/settings.hpp"
#include "image/image_pair.hpp"
#include "format/image_pair_reader.hpp"
#include "container/container.hpp"
#include "base/refuse.hpp"
#include "engine/diff_raw.hpp"

namespace diffzop {

namespace {

// 256 shifted by 20 bits is 268435456 bytes.
constexpr std::uint64_t kDefaultMaxImageBytes = std::uint64_t{256} << 20;

// The detail goes in as an argument and not as part of the format text, so braces in an
// exception's message are printed as they are.
MakeDiffRes refuse_input(const std::string& detail) {
    return refuse(ErrCode::INVAL_PARAM_ERR, "image input err...res:{}, {}", errcode_num(ErrCode::INVAL_PARAM_ERR),
                  detail);
}

std::string side_len(const char* side, std::uint64_t len) {
    return std::string(side) + " image: file of " + std::to_string(len) + " bytes is shorter than its 64-byte trailer";
}

}  // namespace

std::uint64_t max_image_bytes(const Settings& settings) {
    // The default stands in only when the setting gives no value.
    return settings.whole_number("DIFFZOP_MAX_IMAGE_BYTES").value_or(kDefaultMaxImageBytes);
}

MakeDiffRes check_image_sizes(std::uint64_t src_len, std::uint64_t dst_len, const Settings& settings) {
    const std::uint64_t max = max_image_bytes(settings);
    // The limit is inclusive and holds for each image alone, not for their sum: under the default,
    // two images of exactly 268435456 bytes pass.
    if (src_len <= max && dst_len <= max) return {};
    return refuse_input("images larger than DIFFZOP_MAX_IMAGE_BYTES...src_data_len:" + std::to_string(src_len) +
                        ", dst_data_len:" + std::to_string(dst_len) + ", max_image_bytes:" + std::to_string(max));
}

MakeDiffRes check_image_pair(ByteView src_data, ByteView dst_data, const Settings& settings) {
    // A file of 63 bytes is refused and one of 64 goes on. The source is judged first, so when
    // both are short only the source is named.
    if (src_data.size() < TRAILER_SIZE) return refuse_input(side_len("source", src_data.size()));
    if (dst_data.size() < TRAILER_SIZE) return refuse_input(side_len("target", dst_data.size()));
    return check_image_sizes(src_data.size(), dst_data.size(), settings);
}

MakeDiffRes check_normal_route_inputs(const ImageRoute& route) {
    // At most one of the two errors is set, because plan_pair returns on a cut error before it
    // reads a zone table.
    if (route.cut_error) return refuse_input(*route.cut_error);
    // Unusable counts have their own code, answered by the zone build.
    if (route.zone_error) return refuse_input(*route.zone_error);
    return {};
}

MakeDiffRes refuse_build_geometry(const ImageTrailer& st, const ImageTrailer& dt, const GeometryError& e) {
    // This kind concerns the bitmap and not the write units, so it gets its own wording and skips
    // the unit geometry.
    if (e.kind() == ErrKind::bitmap_geometry) {
        return refuse_input("source block_size:" + std::to_string(st.block_size) + " and target ability:" +
                            std::to_string(dt.ability) + ", attr3:" + std::to_string(dt.attr3) +
                            " admit no changed-block bitmap of the image: " + e.what());
    }
    std::string what = e.what();
    if (e.kind() == ErrKind::unit_geometry) {
        // Worked out again from the trailers, with buf_size, block_size and attr2 from the source
        // and ability and attr3 from the target, to show the derived numbers beside the reason.
        const engine::UnitGeometry g = engine::unit_geometry(st.buf_size, st.block_size,
                                                             diff_ignore_from_attr2(st.attr2), dt.ability, dt.attr3);
        what = "write units cannot be cut: " + e.reason() + " (" + engine::unit_geometry_text(g) + ")";
    }
    return refuse_input("source buf_size:" + std::to_string(st.buf_size) + ", block_size:" +
                        std::to_string(st.block_size) + ", attr2:" + std::to_string(st.attr2) +
                        " and target ability:" + std::to_string(dt.ability) + ", attr3:" +
                        std::to_string(dt.attr3) + " admit no write units: " + what);
}

}  // namespace diffzop
