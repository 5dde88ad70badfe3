#include "check/device_units.hpp"

#include <algorithm>
#include <cstring>

#include "format/trailer.hpp"

namespace diffzop::device_view {

UnitRules unit_rules(std::int64_t buf_size, std::int64_t block_size, const DiffIgnore& ignore,
                     std::uint32_t ability, std::int64_t app_start) {
    UnitRules r;
    r.buf_size = buf_size;
    r.block_size = block_size;
    r.offest = ignore.offest;
    r.ignore_num = ignore.ignore_num;
    r.crc_flash = (ability & ABIL_CRC_FLASH) != 0;
    r.app_offset = (ability & ABIL_APP_OFFSET) != 0;
    r.app_start = app_start;
    return r;
}

namespace {

[[noreturn]] void cannot_cut(const std::string& why) {
    throw Error(ErrKind::unit_rules, "the device cannot cut write units: " + why);
}

}  // namespace

UnitCutter::UnitCutter(std::int64_t lnew, const UnitRules& rules) : r_(rules), left_(lnew) {
    // Trailer and header fields are 32-bit words and the check-byte counts
    // bytes; anything else is no geometry a device holds.
    if (r_.buf_size <= 0 || r_.buf_size > 0xFFFFFFFFLL) cannot_cut("buf_size " + std::to_string(r_.buf_size));
    if (r_.offest < 0 || r_.offest > 0xFF || r_.ignore_num < 0 || r_.ignore_num > 0xFF)
        cannot_cut("offest " + std::to_string(r_.offest) + ", ignore_num " + std::to_string(r_.ignore_num));
    if (r_.app_start < 0 || r_.app_start > 0xFFFFFFFFLL) cannot_cut("app start " + std::to_string(r_.app_start));
    if (lnew < 0) cannot_cut("target length " + std::to_string(lnew));
    // Both bits count in check groups, which need data bytes.
    if ((r_.crc_flash || r_.app_offset) && r_.offest == 0) cannot_cut("offest 0 with check-byte flash or application offset");
    if (!r_.app_offset) return;
    if (r_.block_size <= 0 || r_.block_size > 0xFFFFFFFFLL) cannot_cut("block_size " + std::to_string(r_.block_size));
    const std::int64_t group = r_.offest + r_.ignore_num;
    // The application's first check group starts this far into flash...
    const std::int64_t start_flash = floor_div(r_.app_start, r_.offest) * group;
    const std::int64_t into_block = floor_mod(start_flash, r_.block_size);
    // ...and the units after the remainder start at the next block boundary,
    // a whole block on when the start is itself on one.
    first_ = start_flash - into_block + r_.block_size;
    const std::int64_t remain_flash = into_block == 0 ? 0 : r_.block_size - into_block;
    remain_ = remain_flash - floor_div(remain_flash, group) * r_.ignore_num;
    remainder_due_ = remain_ != 0;
}

// Data bytes of the k-th stretch of B flash bytes after the first boundary:
// B less the check bytes of every group that ends inside it.
std::int64_t UnitCutter::flash_limit(std::int64_t k) const {
    const std::int64_t B = r_.buf_size;
    if (!r_.crc_flash) return B;
    const std::int64_t group = r_.offest + r_.ignore_num;
    const std::int64_t groups_ending = floor_div(first_ + B * k, group) - floor_div(first_ + B * (k - 1), group);
    return B - groups_ending * r_.ignore_num;
}

std::optional<std::int64_t> UnitCutter::next() {
    if (left_ <= 0) return std::nullopt;
    const std::int64_t limit = flash_limit(k_ + 1);
    if (limit <= 0) cannot_cut("write unit " + std::to_string(k_ + 1) + " would hold " + std::to_string(limit) + " bytes");
    std::int64_t unit;
    if (left_ < limit) {
        unit = left_;  // the rest of the target, shorter than a unit
        ++k_;
    } else if (remainder_due_ && k_ == 0) {
        // The remainder fills the flash up to the block boundary, only for a
        // target of at least one whole unit; the stretch count starts after it.
        // A target ending before the boundary ends the unit with it.
        unit = std::min(remain_, left_);
        remainder_due_ = false;
    } else {
        unit = limit;
        ++k_;
    }
    left_ -= unit;
    return unit;
}

std::vector<std::int64_t> write_units(std::int64_t lnew, const UnitRules& rules) {
    std::vector<std::int64_t> out;
    UnitCutter cut(lnew, rules);
    while (auto u = cut.next()) out.push_back(*u);
    return out;
}

namespace {

[[noreturn]] void bad_body(const std::string& what) { throw Error(ErrKind::bad_body, "in-place body: " + what); }

// 8 bytes: magnitude in 63 bits, least significant byte first, sign in bit 7 of the last.
std::int64_t int64_at(ByteView b, std::size_t at) {
    if (at > b.size() || b.size() - at < 8) bad_body("a number at offset " + std::to_string(at) + " runs past the end");
    std::uint64_t mag = 0;
    for (int k = 7; k >= 0; --k) mag = (mag << 8) | b[at + static_cast<std::size_t>(k)];
    const bool neg = (mag >> 63) != 0;
    const auto v = static_cast<std::int64_t>(mag & 0x7FFFFFFFFFFFFFFFULL);
    return neg ? -v : v;
}

}  // namespace

namespace {

// Where the reading of an only-diff body stands: the control-extra stream
// from 32 up to the diff block, the diff block to the end.
struct BodyCursor {
    ByteView body;
    std::size_t diff_start = 0;
    std::size_t pos = 32;   // in the control-extra stream
    std::size_t dpos = 0;   // in the diff block
    std::int64_t triples = 0;
};

// Decodes unit number count of len bytes against the flash's first old_len bytes.
void decode_unit(BodyCursor& b, const Bytes& flash, std::int64_t old_len, std::int64_t len, std::int64_t count,
                 std::int64_t w, Bytes& unit) {
    const ByteView body = b.body;
    unit.assign(static_cast<std::size_t>(len), 0);
    std::int64_t newpos = 0, oldpos = 0;
    while (newpos < len) {
        if (b.triples-- <= 0) bad_body("the triples end inside unit " + std::to_string(count) + " at " + std::to_string(w));
        if (b.diff_start - b.pos < 24) bad_body("a triple runs into the diff block");
        const std::int64_t x = int64_at(body, b.pos), y = int64_at(body, b.pos + 8), z = int64_at(body, b.pos + 16);
        b.pos += 24;
        if (x < 0 || y < 0 || x > len - newpos || y > len - newpos - x)
            bad_body("triple (" + std::to_string(x) + ", " + std::to_string(y) + ") does not fit unit " +
                     std::to_string(count) + " of " + std::to_string(len) + " bytes at " + std::to_string(newpos));
        if (static_cast<std::uint64_t>(x) > body.size() - b.dpos) bad_body("the diff block ends early");
        if (static_cast<std::uint64_t>(y) > b.diff_start - b.pos) bad_body("extra bytes run into the diff block");
        if (x > 0 && (oldpos < 0 || oldpos > old_len || x > old_len - oldpos))
            bad_body("unit " + std::to_string(count) + " reads " + std::to_string(x) + " bytes at " +
                     std::to_string(oldpos) + " of a window of " + std::to_string(old_len));
        for (std::int64_t k = 0; k < x; ++k)
            unit[static_cast<std::size_t>(newpos + k)] = static_cast<std::uint8_t>(
                flash[static_cast<std::size_t>(oldpos + k)] + body[b.dpos + static_cast<std::size_t>(k)]);
        b.dpos += static_cast<std::size_t>(x);
        std::copy_n(body.begin() + static_cast<std::ptrdiff_t>(b.pos), y,
                    unit.begin() + static_cast<std::ptrdiff_t>(newpos + x));
        b.pos += static_cast<std::size_t>(y);
        newpos += x + y;
        if ((z > 0 && oldpos + x > INT64_MAX - z) || (z < 0 && oldpos + x < INT64_MIN - z))
            bad_body("old position overflows");
        oldpos += x + z;
    }
}

}  // namespace

Bytes rebuild_in_place(ByteView src, ByteView body, const UnitRules& rules, std::int64_t* units) {
    if (body.size() < 32 || std::memcmp(body.data(), "DIFFZOP0", 8) != 0) bad_body("no DIFFZOP0 head");
    const std::int64_t ctrl = int64_at(body, 8);
    const std::int64_t diff_len = int64_at(body, 16);
    const std::int64_t lnew = int64_at(body, 24);
    const auto size = static_cast<std::int64_t>(body.size());
    if (ctrl < 0 || ctrl % 24 != 0) bad_body("control length " + std::to_string(ctrl));
    if (diff_len < 0 || diff_len > size - 32) bad_body("diff length " + std::to_string(diff_len));
    // Each target byte comes from a diff byte or an extra byte.
    if (lnew < 0 || lnew > 2 * size) bad_body("target length " + std::to_string(lnew));
    BodyCursor b;
    b.body = body;
    b.diff_start = body.size() - static_cast<std::size_t>(diff_len);
    b.dpos = b.diff_start;
    b.triples = ctrl / 24;

    const auto lold = static_cast<std::int64_t>(src.size());
    Bytes flash(src.begin(), src.end());
    if (lnew > lold) flash.resize(static_cast<std::size_t>(lnew), 0xFF);
    Bytes unit;
    std::int64_t w = 0, count = 0;
    UnitCutter cut(lnew, rules);
    while (auto len = cut.next()) {
        ++count;
        // The flash now holds the target below w and the source from w on.
        decode_unit(b, flash, std::max(w, lold), *len, count, w, unit);
        std::copy(unit.begin(), unit.end(), flash.begin() + static_cast<std::ptrdiff_t>(w));
        w += *len;
    }
    if (b.triples != 0) bad_body(std::to_string(b.triples) + " triples left after the last unit");
    if (b.pos != b.diff_start || b.dpos != body.size()) bad_body("bytes left over after the last unit");
    flash.resize(static_cast<std::size_t>(lnew));
    if (units) *units = count;
    return flash;
}

namespace {

std::uint16_t group_crc(const std::uint8_t* p) {
    std::uint16_t crc = 0xFFFF;
    for (int n = 0; n < 32; ++n) {
        crc = static_cast<std::uint16_t>(crc ^ (p[n] << 8));
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? ((crc << 1) ^ 0x8005) : (crc << 1));
    }
    return crc;
}

}  // namespace

Bytes flash_form(ByteView data) {
    Bytes out;
    out.reserve(data.size() + 2 * (data.size() / 32));
    std::size_t at = 0;
    for (; data.size() - at >= 32; at += 32) {
        out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                   data.begin() + static_cast<std::ptrdiff_t>(at + 32));
        const std::uint16_t c = group_crc(data.data() + at);
        out.push_back(static_cast<std::uint8_t>(c >> 8));
        out.push_back(static_cast<std::uint8_t>(c));
    }
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(at), data.end());
    return out;
}

}  // namespace diffzop::device_view
