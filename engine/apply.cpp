/*
 * Rebuilds a target from a source and a body of triples, and throws FormatError as soon as the
 * body contradicts itself. Both appliers check the head first, then draw bytes through bounded
 * cursors and hand each triple to apply_triple, which carries the old and new positions from one
 * triple to the next. They differ in layout and in what counts as old: the plain applier reads an
 * unchanging source, while the in-place one reads a buffer that its own finished units have partly
 * overwritten.
 */
#include "engine/apply.hpp"

#include <cstring>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "engine/body_format.hpp"
#include "engine/core.hpp"

namespace diffzop::engine {
namespace {

using body_format::kHeadSize;
using body_format::kTripleSize;

[[noreturn]] void damaged(const std::string& what) { throw FormatError("damaged DIFFZOP0 body: " + what); }

// Checks what both layouts have in common; whether the blocks fit the body is left to each
// applier, since the layouts differ. The target length is bounded here because both appliers
// allocate from it before they decode a triple: a 100-byte body may announce at most 200 bytes.
body_format::Head read_head(ByteView body) {
    if (body.size() < kHeadSize)
        damaged("it has " + std::to_string(body.size()) + " bytes, less than its " + std::to_string(kHeadSize) +
                "-byte head");
    if (!body_format::has_magic(body, body_format::kPlainMagic)) damaged("no DIFFZOP0 magic");
    const body_format::Head h = body_format::decode_head(body);
    if (h.ctrl_len < 0 || h.ctrl_len % static_cast<std::int64_t>(kTripleSize) != 0)
        damaged("control length " + std::to_string(h.ctrl_len) + " is not a multiple of 24");
    if (h.diff_len < 0) damaged("diff length " + std::to_string(h.diff_len) + " is negative");
    // Every target byte comes from a diff byte or an extra byte of the body.
    if (h.len_dst < 0 || static_cast<std::uint64_t>(h.len_dst) > 2 * static_cast<std::uint64_t>(body.size()))
        damaged("target length " + std::to_string(h.len_dst) + " cannot come from a body of " +
                std::to_string(body.size()) + " bytes");
    return h;
}

// A reader that refuses to go past its buffer.
class Cursor {
public:
    // Needs pos <= end <= data.size(), which both appliers establish before they build one. The
    // cursor only borrows the body, so the views it hands out live no longer than the body does.
    Cursor(ByteView data, std::size_t pos, std::size_t end, const char* name)
        : data_(data), pos_(pos), end_(end), name_(name) {}
    ByteView take(std::int64_t n) {
        // The sign is tested first because a negative n would turn into a huge unsigned number.
        // end_ - pos_ cannot wrap, as pos_ never passes end_.
        if (n < 0 || static_cast<std::uint64_t>(n) > end_ - pos_)
            damaged(std::string(name_) + " needs " + std::to_string(n) + " bytes at offset " + std::to_string(pos_) +
                    ", " + std::to_string(end_ - pos_) + " left");
        ByteView v = data_.subspan(pos_, static_cast<std::size_t>(n));
        pos_ += static_cast<std::size_t>(n);
        return v;
    }
    core::Triple triple() { return body_format::decode_triple(take(kTripleSize)); }
    std::size_t pos() const { return pos_; }
    std::size_t left() const { return end_ - pos_; }

private:
    ByteView data_;
    std::size_t pos_;
    std::size_t end_;
    const char* name_;
};

// Applies one triple: x bytes of old + diff, then y extra bytes, then moves
// the old position by z. Every range is checked first.
void apply_triple(const core::Triple& t, ByteView old, std::int64_t& oldpos, std::uint8_t* out, std::int64_t out_len,
                  std::int64_t& newpos, ByteView diff, ByteView extra) {
    // diff must hold x bytes and extra y bytes; the callers get both from take with these same
    // lengths.
    if (t.x < 0 || t.y < 0) damaged("triple (" + std::to_string(t.x) + ", " + std::to_string(t.y) + ", " +
                                    std::to_string(t.z) + ") has a negative length");
    // Subtracting from the room left avoids the overflow that newpos + x + y could hit with huge
    // lengths. The second test relies on the first: only when x fits is out_len - newpos - x not
    // negative.
    if (t.x > out_len - newpos || t.y > out_len - newpos - t.x)
        damaged("triple (" + std::to_string(t.x) + ", " + std::to_string(t.y) + ") runs past its " +
                std::to_string(out_len) + "-byte unit at " + std::to_string(newpos));
    const auto lold = static_cast<std::int64_t>(old.size());
    // The old position is checked only when bytes are read, so a triple with x = 0 may start from
    // a position outside old.
    if (t.x > 0 && (oldpos < 0 || oldpos > lold || t.x > lold - oldpos))
        damaged("triple reads " + std::to_string(t.x) + " old bytes at " + std::to_string(oldpos) + " of " +
                std::to_string(lold));
    // The sum wraps modulo 256, the inverse of a byte-wise subtraction: old 250 plus diff 10 gives
    // 4.
    for (std::int64_t k = 0; k < t.x; ++k)
        out[newpos + k] = static_cast<std::uint8_t>(old[static_cast<std::size_t>(oldpos + k)] + diff[static_cast<std::size_t>(k)]);
    // With y = 0 the view may have a null pointer, which memcpy must not get even for no bytes.
    if (t.y > 0) std::memcpy(out + newpos + t.x, extra.data(), static_cast<std::size_t>(t.y));
    newpos += t.x + t.y;
    // A z that would overflow is as damaged as one that points nowhere.
    if ((t.z > 0 && oldpos + t.x > INT64_MAX - t.z) || (t.z < 0 && oldpos + t.x < INT64_MIN - t.z))
        damaged("old position overflows at z " + std::to_string(t.z));
    // z counts from the end of the bytes just read: from 100, x = 20 and z = -50 lead to 70.
    oldpos += t.x + t.z;
}

}  // namespace

Bytes apply_only_diff_inplace(ByteView src_zone, ByteView body, const UnitGeometry& g) {
    const body_format::Head h = read_head(body);
    const std::vector<std::int64_t> units = cut_units(h.len_dst, g);
    const auto lold = static_cast<std::int64_t>(src_zone.size());
    // Must come before the subtraction below, which would otherwise wrap and put the diff block
    // outside the body.
    if (static_cast<std::uint64_t>(h.diff_len) > body.size() - kHeadSize)
        damaged("diff length " + std::to_string(h.diff_len) + " exceeds the body");
    const std::size_t diff_at = body.size() - static_cast<std::size_t>(h.diff_len);
    // Here the extra bytes are interleaved with the control data: each triple is followed at once
    // by its own y extra bytes. The diff block is found from the end of the body, since the length
    // of this mixed stream is not stored.
    Cursor ctrl_extra(body, kHeadSize, diff_at, "control-extra stream");
    Cursor diff(body, diff_at, body.size(), "diff block");
    std::int64_t triples_left = h.ctrl_len / static_cast<std::int64_t>(kTripleSize);

    // The flash: the source, overwritten by one whole unit after another.
    Bytes flash(src_zone.begin(), src_zone.end());
    // Makes room for every unit up front, so the buffer does not move while views point into it.
    // The 0xFF filling is not readable as old data: the view below ends at the source length or at
    // w, whichever is larger.
    if (h.len_dst > lold) flash.resize(static_cast<std::size_t>(h.len_dst), 0xFF);
    Bytes unit;
    std::int64_t w = 0;
    for (std::int64_t len : units) {
        // What the flash holds now: the target below w, the source from w on.
        ByteView old(flash.data(), static_cast<std::size_t>(std::max(w, lold)));
        // The unit is built apart from the flash because its later triples may still read old
        // bytes in the range it will replace.
        unit.assign(static_cast<std::size_t>(len), 0);
        // Both positions restart with each unit, so the z of a unit's last triple moves nothing
        // that is read later.
        std::int64_t newpos = 0, oldpos = 0;
        while (newpos < len) {
            // Also ends the loop for triples that produce no bytes, since each one uses up the
            // count.
            if (triples_left-- <= 0) damaged("the triples end inside the unit at " + std::to_string(w));
            core::Triple t = ctrl_extra.triple();
            if (t.x < 0 || t.y < 0) damaged("triple with negative length " + std::to_string(t.x) + ", " + std::to_string(t.y));
            ByteView d = diff.take(t.x);
            ByteView e = ctrl_extra.take(t.y);
            apply_triple(t, old, oldpos, unit.data(), len, newpos, d, e);
        }
        std::memcpy(flash.data() + w, unit.data(), unit.size());
        w += len;
    }
    // Everything must be used up exactly. A triple of (0, 0, z) after the last unit is full is
    // never fetched and so counts as left over.
    if (triples_left != 0) damaged(std::to_string(triples_left) + " triples left after the last unit");
    if (ctrl_extra.left() != 0) damaged(std::to_string(ctrl_extra.left()) + " control-extra bytes left over");
    if (diff.left() != 0) damaged(std::to_string(diff.left()) + " diff bytes left over");
    // A target shorter than the source leaves old source bytes behind it, which are cut off here.
    flash.resize(static_cast<std::size_t>(h.len_dst));
    return flash;
}

Bytes apply_plain_body(ByteView src, ByteView body) {
    const body_format::Head h = read_head(body);
    // The second comparison is reached only when the control block fits, so its subtraction cannot
    // wrap.
    if (static_cast<std::uint64_t>(h.ctrl_len) > body.size() - kHeadSize ||
        static_cast<std::uint64_t>(h.diff_len) > body.size() - kHeadSize - static_cast<std::size_t>(h.ctrl_len))
        damaged("control length " + std::to_string(h.ctrl_len) + " and diff length " + std::to_string(h.diff_len) +
                " exceed the body of " + std::to_string(body.size()) + " bytes");
    const std::size_t diff_at = kHeadSize + static_cast<std::size_t>(h.ctrl_len);
    const std::size_t extra_at = diff_at + static_cast<std::size_t>(h.diff_len);
    Cursor ctrl(body, kHeadSize, diff_at, "control block");
    Cursor diff(body, diff_at, extra_at, "diff block");
    Cursor extra(body, extra_at, body.size(), "extra block");
    Bytes out(static_cast<std::size_t>(h.len_dst));
    std::int64_t newpos = 0, oldpos = 0;
    // The control block, not the output length, ends this loop, so a closing triple of (0, 0, z)
    // is accepted here.
    while (ctrl.left() > 0) {
        core::Triple t = ctrl.triple();
        if (t.x < 0 || t.y < 0) damaged("triple with negative length " + std::to_string(t.x) + ", " + std::to_string(t.y));
        ByteView d = diff.take(t.x);
        ByteView e = extra.take(t.y);
        apply_triple(t, src, oldpos, out.data(), h.len_dst, newpos, d, e);
    }
    // Too many bytes already fail in apply_triple; this catches too few, which would leave zeros
    // at the end of out.
    if (newpos != h.len_dst)
        damaged("the triples rebuild " + std::to_string(newpos) + " of " + std::to_string(h.len_dst) + " bytes");
    if (diff.left() != 0 || extra.left() != 0)
        damaged(std::to_string(diff.left()) + " diff and " + std::to_string(extra.left()) + " extra bytes left over");
    return out;
}

}  // namespace diffzop::engine
