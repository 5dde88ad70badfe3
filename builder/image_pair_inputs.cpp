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
#include "builder/image_pair.hpp"
#include "builder/trailer.hpp"
#include "engine/diff_raw.hpp"

namespace diffzop {

namespace {

constexpr std::uint64_t kDefaultMaxImageBytes = std::uint64_t{256} << 20;

void refuse(const std::string& detail) {
    logFactory::get().error("image input err...res:{}, {}", errcode_num(ErrCode::INVAL_PARAM_ERR), detail);
}

std::string side_len(const char* side, std::uint64_t len) {
    return std::string(side) + " image: file of " + std::to_string(len) + " bytes is shorter than its 64-byte trailer";
}

// The write units of a target of len bytes, as the windowed difference will
// cut them from these trailers. A unit's size repeats with a period of at most
// offest + ignore_num units, so a prefix of that many units (after the one
// remainder unit, shorter than an erase block) shows every size the whole
// target would get, and the check stays small for any image.
std::optional<std::string> geometry_refusal(const ImageTrailer& st, const ImageTrailer& dt, std::int64_t len) {
    const engine::UnitGeometry g =
        engine::unit_geometry(st.buf_size, st.block_size, diff_ignore_from_attr2(st.attr2), dt.ability, dt.attr3);
    const std::int64_t period = g.ignore.offest + g.ignore.ignore_num + 3;
    const std::int64_t prefix = std::min<std::int64_t>(len, g.block_size + g.buf_size * period);
    try {
        (void)engine::plan_units(std::max<std::int64_t>(prefix, 0), g);
    } catch (const GeometryError& e) {
        return "source buf_size:" + std::to_string(st.buf_size) + ", block_size:" + std::to_string(st.block_size) +
               ", attr2:" + std::to_string(st.attr2) + " and target ability:" + std::to_string(dt.ability) +
               ", attr3:" + std::to_string(dt.attr3) + " admit no write units: " + e.what();
    }
    return std::nullopt;
}

}  // namespace

std::uint64_t max_image_bytes() {
    return whole_number_setting("DIFFZOP_MAX_IMAGE_BYTES").value_or(kDefaultMaxImageBytes);
}

bool image_sizes_within_limit(std::uint64_t src_len, std::uint64_t dst_len) {
    const std::uint64_t max = max_image_bytes();
    if (src_len <= max && dst_len <= max) return true;
    refuse("images larger than DIFFZOP_MAX_IMAGE_BYTES...src_data_len:" + std::to_string(src_len) +
           ", dst_data_len:" + std::to_string(dst_len) + ", max_image_bytes:" + std::to_string(max));
    return false;
}

bool image_pair_usable(ByteView src_data, ByteView dst_data) {
    if (src_data.size() < TRAILER_SIZE) {
        refuse(side_len("source", src_data.size()));
        return false;
    }
    if (dst_data.size() < TRAILER_SIZE) {
        refuse(side_len("target", dst_data.size()));
        return false;
    }
    return image_sizes_within_limit(src_data.size(), dst_data.size());
}

bool normal_route_inputs_usable(const ImageSide& src, const ImageSide& dst,
                                const std::optional<std::string>& cut_error) {
    if (cut_error) {
        refuse(*cut_error);
        return false;
    }
    const ImageTrailer& st = src.trailer;
    const ImageTrailer& dt = dst.trailer;
    auto longest_cut = static_cast<std::int64_t>(dst.body.size());
    if (st.part_num != 0) {
        ZoneTable table;
        try {
            table = read_zone_table(src.body, dst.body, st.block_size);
        } catch (const FormatError& e) {
            refuse(e.what());
            return false;
        }
        // Unusable counts have their own code, answered by the zone build.
        if (!table.counts_usable()) return true;
        longest_cut = 0;
        for (const ZoneSpan& z : table.dst) longest_cut = std::max(longest_cut, z.size);
    }
    if (auto why = geometry_refusal(st, dt, longest_cut)) {
        refuse(*why);
        return false;
    }
    return true;
}

}  // namespace diffzop
