/*
 * Works out where the compressed bytes of each zone's patch go and, for in-place bodies, which
 * literal bytes already exist in the source or earlier in the target. explain_patch runs
 * explain_zone for each zone of the report: open_zone checks and unpacks the container, walk_units
 * cuts the body into write units and literal runs, measure_parts shares out the compressed size,
 * classify sorts the literals and advise words the result. The figures gather in one ZoneExplain
 * passed by reference, and later steps read what earlier ones left there, so their order matters.
 * A container or body that does not fit its zone ends in FormatError.
 */
#include "verify/explain.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <ostream>
#include <string>
#include <utility>

#include "base/errors.hpp"
#include "container/container_reader.hpp"
#include "container/xz.hpp"
#include "engine/core.hpp"
#include "engine/suffix.hpp"

namespace diffzop::verify {

namespace {

// Offset of the first triple in an in-place body. explain_zone reads three 8-byte integers from
// this head, at 8, 16 and 24.
constexpr std::size_t kHead = 32;

[[noreturn]] void unreadable(int zone, const std::string& what) {
    throw FormatError("zone " + std::to_string(zone) + ": " + what);
}

// What an xz stream of the container's settings adds around its data, so a
// small part is not charged for the framing every stream carries.
std::int64_t xz_framing() {
    // Measured once, on first use, by compressing a single byte and taking that byte off again: if
    // the stream came to 60 bytes, the framing would be 59.
    static const std::int64_t framing = [] {
        const std::uint8_t one[1] = {0};
        Bytes out;
        xz_compress_append(out, ByteView(one, 1), 1);
        return static_cast<std::int64_t>(out.size()) - 1;
    }();
    return framing;
}

std::int64_t compressed_alone(ByteView part) {
    // An absent part must cost 0, so that it gets no share in share_out and no height in its
    // unit's column.
    if (part.empty()) return 0;
    Bytes out;
    xz_compress_append(out, part, 1);
    // Kept at 1 or more, since a tiny part can compress to no more than the measured framing and
    // would otherwise count as absent or negative.
    return std::max<std::int64_t>(static_cast<std::int64_t>(out.size()) - xz_framing(), 1);
}

// First place in the text of every 16-byte string that occurs there, found by
// its bytes in an open-addressed table.
class GramTable {
public:
    explicit GramTable(ByteView text) : text_(text) {
        // Positions are stored as int32 with -1 for an empty slot, so a larger text could not be
        // indexed.
        if (text.size() >= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
            throw FormatError("target of " + std::to_string(text.size()) + " bytes is too large to explain");
        // Number of places where 16 whole bytes start: 5 in a text of 20 bytes, none in one of 15.
        // This bound also keeps hash and same from reading past the end.
        const std::size_t n = text.size() >= kLen ? text.size() - kLen + 1 : 0;
        // A power of two at least twice n, so that masking replaces the modulo and at least half
        // the slots stay empty. Probing relies on meeting an empty slot to stop. For n = 100 the
        // table has 256 slots.
        std::size_t cap = 16;
        while (cap < 2 * n) cap <<= 1;
        mask_ = cap - 1;
        slot_.assign(cap, -1);
        // Ascending order makes the lowest position claim the slot; a later repeat of the same
        // string finds it taken and changes nothing.
        for (std::size_t p = 0; p < n; ++p) {
            std::size_t i = hash(p) & mask_;
            while (slot_[i] >= 0 && !same(static_cast<std::size_t>(slot_[i]), p)) i = (i + 1) & mask_;
            if (slot_[i] < 0) slot_[i] = static_cast<std::int32_t>(p);
        }
    }
    // Where the 16 bytes at q first occur; q itself when nowhere before.
    std::int64_t first(std::size_t q) const {
        // Needs 16 bytes of text from q on, because hash reads them all. The probe takes the same
        // path as the constructor's, so it reaches the string's first place before any empty slot.
        std::size_t i = hash(q) & mask_;
        while (slot_[i] >= 0) {
            if (same(static_cast<std::size_t>(slot_[i]), q)) return slot_[i];
            i = (i + 1) & mask_;
        }
        return static_cast<std::int64_t>(q);
    }

private:
    static constexpr std::size_t kLen = static_cast<std::size_t>(EXPLAIN_MIN_RUN);
    // The upper half is folded into the lower because the mask keeps only low bits. A collision
    // costs extra probes but no wrong answer, as same compares the bytes themselves.
    std::size_t hash(std::size_t p) const {
        std::uint64_t a, b;
        std::memcpy(&a, text_.data() + p, 8);
        std::memcpy(&b, text_.data() + p + 8, 8);
        std::uint64_t h = a * 0x9E3779B97F4A7C15ull ^ (b + 0x632BE59BD9B4E019ull) * 0xC2B2AE3D27D4EB4Full;
        return static_cast<std::size_t>(h ^ (h >> 31));
    }
    bool same(std::size_t a, std::size_t b) const { return std::memcmp(text_.data() + a, text_.data() + b, kLen) == 0; }

    // Slots hold positions and no copies of the strings, so the bytes behind this view must
    // outlive the table.
    ByteView text_;
    std::vector<std::int32_t> slot_;
    std::size_t mask_ = 0;
};

// A stretch of adjoining literal bytes that stays inside one write unit; unit is the index into
// both the units and the kinds vectors.
struct LiteralRun {
    std::size_t unit;
    std::int64_t start;  // in the zone's target
    std::int64_t len;
};

struct ShiftTally {
    std::int64_t bytes = 0;
    std::int64_t runs = 0;
    // Starts at the maximum so that the first run's position replaces it through std::min.
    std::int64_t first_target = std::numeric_limits<std::int64_t>::max();
};

// A unit's literal bytes of each kind, for measuring its column.
struct UnitLiterals {
    // Runs from different places in the unit are joined end to end, so each kind is compressed as
    // one piece.
    Bytes earlier, unreachable, fresh;
};

// Sorts one stretch of literal bytes into source, earlier target or new,
// tallying the distance of each run found in the source.
void sort_run(ZoneExplain& z, const core::SuffixIndex& index, const GramTable& grams, ByteView dst, const LiteralRun& r,
              std::vector<UnitLoss>& units, std::vector<UnitLiterals>& kinds, std::map<std::int64_t, ShiftTally>& shifts) {
    std::int64_t q = r.start;
    const std::int64_t end = r.start + r.len;
    while (q < end) {
        // The query ends with the stretch, so a match cannot spill into bytes that the patch does
        // not carry as literals.
        const core::Match m = index.longest_match(dst.subspan(static_cast<std::size_t>(q), static_cast<std::size_t>(end - q)));
        // The source is asked first: a run found there counts as unreachable even if the same
        // bytes also stand earlier in the target.
        if (m.len >= EXPLAIN_MIN_RUN) {
            z.unreachable += m.len;
            units[r.unit].unreachable += m.len;
            append(kinds[r.unit].unreachable, dst.subspan(static_cast<std::size_t>(q), static_cast<std::size_t>(m.len)));
            // Positive when the content moved to a higher address: bytes at 0x1000 in the source
            // and 0x1040 in the target give 64. Zero and negative distances are tallied too, and
            // name_shifts leaves them out of its list.
            ShiftTally& t = shifts[q - m.pos];
            t.bytes += m.len;
            ++t.runs;
            t.first_target = std::min(t.first_target, q);
            // Moving past the whole match counts each byte once, so unreachable, in_target and
            // fresh add up to the literal bytes of the zone.
            q += m.len;
            continue;
        }
        // A shorter rest could not reach the minimum run, and grams.first would need bytes beyond
        // the stretch.
        if (end - q >= EXPLAIN_MIN_RUN) {
            const std::int64_t p = grams.first(static_cast<std::size_t>(q));
            // A p equal to q means the string has not occurred before. The earlier copy may
            // overlap the run it explains, and only the first occurrence is extended, which need
            // not be the longest one.
            if (p < q) {
                std::int64_t len = EXPLAIN_MIN_RUN;
                while (q + len < end && dst[static_cast<std::size_t>(p + len)] == dst[static_cast<std::size_t>(q + len)]) ++len;
                z.in_target += len;
                units[r.unit].earlier += len;
                append(kinds[r.unit].earlier, dst.subspan(static_cast<std::size_t>(q), static_cast<std::size_t>(len)));
                q += len;
                continue;
            }
        }
        // Only one byte is given up as new before both searches are tried again. If only the last
        // 17 bytes of a 20-byte stretch match the source, three bytes are new and a run of 17
        // follows.
        ++z.fresh;
        ++units[r.unit].fresh;
        kinds[r.unit].fresh.push_back(dst[static_cast<std::size_t>(q)]);
        ++q;
    }
}

// The largest forward shifts of the tally, each with where its moved
// content starts.
void name_shifts(ZoneExplain& z, ByteView src, ByteView dst, const std::map<std::int64_t, ShiftTally>& shifts) {
    // Counts every distance, including zero and backward ones, although only forward shifts are
    // listed below.
    z.distances = static_cast<std::int64_t>(shifts.size());
    // Holds pointers into the map's nodes, which stay valid because the map is not changed while
    // they are in use.
    std::vector<std::pair<std::int64_t, const ShiftTally*>> forward;
    for (const auto& [distance, t] : shifts)
        if (distance > 0) forward.emplace_back(distance, &t);
    // Most bytes first; of equal ones the shorter distance, so the order is fixed.
    std::stable_sort(forward.begin(), forward.end(),
                     [](const auto& a, const auto& b) { return a.second->bytes > b.second->bytes; });
    if (forward.size() > EXPLAIN_TOP_SHIFTS) forward.resize(EXPLAIN_TOP_SHIFTS);
    const auto lold = static_cast<std::int64_t>(src.size());
    for (const auto& [distance, t] : forward) {
        // The moved content starts where the shifted copy stops agreeing with
        // the source, walking down from the first unreachable run that carries it.
        std::int64_t a = t->first_target;
        // With a distance above 0, a source index of at least 0 also keeps a - 1 inside the
        // target. For distance 64 and a = 0x1050 the first pair compared is target 0x104f and
        // source 0x100f.
        while (a - 1 - distance >= 0 && a - 1 - distance < lold &&
               dst[static_cast<std::size_t>(a - 1)] == src[static_cast<std::size_t>(a - 1 - distance)])
            --a;
        z.shifts.push_back(ForwardShift{distance, t->bytes, t->runs, a - distance, a});
    }
    if (!z.shifts.empty()) z.shift = z.shifts.front();
}

// Sorts every literal byte into source, earlier target or new, and finds the
// forward shifts of those in the source, the largest first.
void classify(ZoneExplain& z, ByteView src, ByteView dst, const std::vector<LiteralRun>& runs,
              std::vector<UnitLoss>& units, std::vector<UnitLiterals>& kinds) {
    // Without literals there is nothing to sort, and building two indexes over the zone would be
    // wasted.
    if (runs.empty()) return;
    // Both indexes are built once per zone and shared by all its runs; the tally also spans the
    // runs, so that one shift is summed across units.
    const core::SuffixIndex index(src);
    const GramTable grams(dst);
    std::map<std::int64_t, ShiftTally> shifts;
    for (const LiteralRun& r : runs) sort_run(z, index, grams, dst, r, units, kinds, shifts);
    name_shifts(z, src, dst, shifts);
}

// The advice on the layout: how much of the unreachable bytes the largest
// shift holds, and the slack that would let the patch copy them; or, when no
// one shift holds most, the largest few and what slack for all of them would
// recover at most.
void advise(ZoneExplain& z) {
    // Speaks up only above a fifth: of 1000 literal bytes, 200 unreachable ones give no advice and
    // 201 do. Zones without a forward shift get none either, as slack would not help them.
    if (z.shifts.empty() || z.unreachable * 5 <= z.literal.bytes) return;
    const ForwardShift& top = z.shifts.front();
    const std::string all = std::to_string(z.unreachable);
    // Strictly more than half: of 300 unreachable bytes, a shift with 151 is named alone, while
    // one with 150 goes to the summary of several shifts below.
    if (top.bytes * 2 > z.unreachable) {
        const std::string n = std::to_string(top.distance);
        std::string a = "the content moved forward by about " + n + " bytes (" + shift_place(top) + "), " +
                        explain_percent(top.bytes, z.unreachable) + " of the " + all +
                        " unreachable bytes; leaving " + n +
                        " bytes of slack after that point in the new layout (or keeping the old start addresses) "
                        "would let the patch copy those " + std::to_string(top.bytes) + " bytes";
        if (z.shifts.size() > 1) {
            a += "; the next shifts are smaller:";
            for (std::size_t i = 1; i < z.shifts.size(); ++i)
                a += std::string(i > 1 ? "," : "") + " " + std::to_string(z.shifts[i].distance) + " bytes (" +
                     explain_percent(z.shifts[i].bytes, z.unreachable) + ")";
        }
        z.advice = a;
        z.advice_recovers = top.bytes;
        return;
    }
    // A byte belongs to one distance only, so this sum counts nothing twice and cannot exceed the
    // unreachable bytes.
    std::int64_t named = 0;
    std::string list;
    for (std::size_t i = 0; i < z.shifts.size(); ++i) {
        const ForwardShift& s = z.shifts[i];
        named += s.bytes;
        // Joins the entries as in a sentence: three of them read "a, b and c", two read "a and b".
        list += std::string(i == 0 ? "" : i + 1 == z.shifts.size() ? " and " : ", ") + std::to_string(s.distance) +
                " bytes from " + shift_place(s) + " (" + explain_percent(s.bytes, z.unreachable) + ")";
    }
    // Indexed by the number of shifts. Entry 0 is only a filler, since an empty list has already
    // returned; the numeric wording after it serves a larger EXPLAIN_TOP_SHIFTS.
    static const char* const words[] = {"", "the one", "both", "all three"};
    const std::string count = z.shifts.size() < 4 ? words[z.shifts.size()] : "all " + std::to_string(z.shifts.size());
    z.advice = "no single change of layout would recover most of the " + all + " unreachable bytes: they are spread over " +
               std::to_string(z.distances) + " distances; the largest forward shift" +
               (z.shifts.size() == 1 ? " is " : "s are ") + list + "; slack for " + count + " would let the patch copy " +
               explain_percent(named, z.unreachable) + " of them at most";
    z.advice_recovers = named;
}

// Each unit's parts compressed alone, scaled to the zone's compressed size.
void measure_units(std::vector<UnitLoss>& units, const std::vector<UnitLiterals>& kinds, ByteView control,
                   const std::vector<std::size_t>& control_at, ByteView diff, const std::vector<std::size_t>& diff_at,
                   std::int64_t compressed) {
    double sum = 0;
    for (std::size_t i = 0; i < units.size(); ++i) {
        UnitCost& c = units[i].cost;
        const auto d = [&](ByteView v) { return static_cast<double>(compressed_alone(v)); };
        // Unit i ends where unit i + 1 starts, which is why both offset vectors need one entry
        // more than there are units.
        c.control = d(control.subspan(control_at[i], control_at[i + 1] - control_at[i]));
        c.diff = d(diff.subspan(diff_at[i], diff_at[i + 1] - diff_at[i]));
        c.earlier = d(kinds[i].earlier);
        c.unreachable = d(kinds[i].unreachable);
        c.fresh = d(kinds[i].fresh);
        sum += c.total();
    }
    // All costs are zero here, and dividing by the sum would spoil them.
    if (sum <= 0) return;
    // Parts compressed separately do not add up to the real stream, so one factor corrects them
    // all: a stream of 500 bytes against a sum of 2000 gives 0.25, and a part measured at 80
    // becomes 20.
    const double k = static_cast<double>(compressed) / sum;
    for (UnitLoss& u : units) {
        u.cost.control *= k;
        u.cost.diff *= k;
        u.cost.earlier *= k;
        u.cost.unreachable *= k;
        u.cost.fresh *= k;
    }
}

// A zone's container read from the patch, the front of the zone it covers,
// and its decompressed body.
struct OpenZone {
    ContainerView c;
    ByteView src, dst;
    Bytes body;
};

OpenZone open_zone(ZoneExplain& z, const PatchPlan& plan, ByteView patch, const ZoneReport& zr, int k) {
    // The signs come first, then the start, then the length against what is left after it. In this
    // order the unsigned subtraction cannot wrap and no sum can overflow.
    if (zr.at < 0 || zr.patch_len < 0 || static_cast<std::uint64_t>(zr.at) > patch.size() ||
        static_cast<std::uint64_t>(zr.patch_len) > patch.size() - static_cast<std::uint64_t>(zr.at))
        unreadable(k, "the zone's container lies outside the patch");
    // k comes from the report's zone list, and the plan may hold fewer zones than that.
    if (static_cast<std::size_t>(k) >= plan.zones.size()) unreadable(k, "the pair has no such zone");
    z.patch_len = zr.patch_len;
    OpenZone o;
    o.c = read_container(patch.subspan(static_cast<std::size_t>(zr.at), static_cast<std::size_t>(zr.patch_len)));
    z.compressed = static_cast<std::int64_t>(o.c.xz.size());
    const ZonePair& zp = plan.zones[static_cast<std::size_t>(k)];
    // Must precede the two cuts below, which require lengths within the zone.
    if (o.c.src_len > zp.src.size() || o.c.dst_len > zp.dst.size()) unreadable(k, "the container is longer than the zone");
    // A/B containers cover part A, the front of the zone.
    o.src = zp.src.first(o.c.src_len);
    o.dst = zp.dst.first(o.c.dst_len);
    {
        // The whole target zone is compressed, even when the container covers only its front. The
        // framing is left in, because this figure is set against complete patch sizes.
        Bytes alone;
        xz_compress_append(alone, zp.dst, 1);
        z.target_xz = static_cast<std::int64_t>(alone.size());
    }
    o.body = container_body(o.c, body_limit(o.c));
    z.body_len = static_cast<std::int64_t>(o.body.size());
    return o;
}

// An in-place body cut at its write units: the control and literal bytes,
// the literal stretches, and where each unit's triples start in control and
// its diff bytes in the diff part (one more entry closes the last unit).
struct UnitWalk {
    // Triples and literal bytes alternate in the body, so each kind is gathered here to be
    // compressed as one piece. The diff bytes already lie together at the body's end and need no
    // copy.
    Bytes control, literal;
    std::vector<LiteralRun> runs;
    std::vector<UnitLoss> units;
    // Entries count from the start of the gathered control bytes and of the diff part, whereas pos
    // and dpos are offsets in the whole body.
    std::vector<std::size_t> control_at, diff_at;
    std::size_t pos = 0, dpos = 0;  // the next triple, the next diff byte
};

// Reads the triples of one unit of len bytes starting at w in the target.
void read_unit(ZoneExplain& z, UnitWalk& u, ByteView b, std::size_t diff_at, std::int64_t w, std::int64_t len, int k) {
    std::int64_t newpos = 0;
    while (newpos < len) {
        // pos never exceeds diff_at, because every accepted triple ends at or before it; without
        // that this unsigned difference would wrap.
        if (diff_at - u.pos < 24) unreadable(k, "the triples end inside a unit");
        const std::int64_t x = core::decode_int64(b.subspan(u.pos, 8));
        const std::int64_t y = core::decode_int64(b.subspan(u.pos + 8, 8));
        // x is the count of diff bytes and y that of literal bytes. Each is compared with the room
        // left instead of being added up, so a huge value cannot overflow past the check.
        if (x < 0 || y < 0 || x > len - newpos || y > len - newpos - x ||
            static_cast<std::uint64_t>(y) > diff_at - u.pos - 24 || static_cast<std::uint64_t>(x) > b.size() - u.dpos)
            unreadable(k, "a triple runs past its unit or the body");
        append(u.control, b.subspan(u.pos, 24));
        u.units.back().control += 24;
        u.units.back().diff += x;
        append(u.literal, b.subspan(u.pos + 24, static_cast<std::size_t>(y)));
        for (std::size_t i = 0; i < static_cast<std::size_t>(x); ++i) z.diff_nonzero += b[u.dpos + i] != 0;
        if (y > 0) {
            // A triple covers x diffed target bytes and then y literal ones. With w = 4096, newpos
            // = 100, x = 50 and y = 20, the literals start at 4246 and newpos becomes 170.
            const std::int64_t start = w + newpos + x;
            // Back-to-back runs of one unit are one stretch of literal bytes.
            if (!u.runs.empty() && u.runs.back().unit + 1 == u.units.size() && u.runs.back().start + u.runs.back().len == start)
                u.runs.back().len += y;
            else
                u.runs.push_back(LiteralRun{u.units.size() - 1, start, y});
            u.units.back().literal += y;
        }
        newpos += x + y;
        // Even a triple that covers no target bytes uses up 24 body bytes, so the loop ends at the
        // check above at the latest.
        u.pos += 24 + static_cast<std::size_t>(y);
        u.dpos += static_cast<std::size_t>(x);
        ++z.triples;
    }
}

UnitWalk walk_units(ZoneExplain& z, ByteView b, std::size_t diff_at, std::int64_t len_dst, const engine::UnitGeometry& geo,
                    int k) {
    UnitWalk u;
    u.pos = kHead;
    u.dpos = diff_at;
    std::int64_t w = 0;
    // The body does not mark unit borders, so they are recomputed from the geometry; a triple that
    // crosses one is refused in read_unit.
    for (const std::int64_t len : engine::cut_units(len_dst, geo)) {
        UnitLoss unit;
        unit.unit = static_cast<std::int64_t>(u.units.size());
        unit.offset = w;
        unit.length = len;
        u.units.push_back(unit);
        // Noted before the unit's triples are read, so that the entry marks its start.
        u.control_at.push_back(u.control.size());
        u.diff_at.push_back(u.dpos - diff_at);
        read_unit(z, u, b, diff_at, w, len, k);
        w += len;
    }
    // Both cursors must end exactly on their limits; only then do head, control, literal and diff
    // add up to the body.
    if (u.pos != diff_at || u.dpos != b.size()) unreadable(k, "bytes are left over after the last unit");
    u.control_at.push_back(u.control.size());
    u.diff_at.push_back(u.dpos - diff_at);
    return u;
}

// The body's parts, each compressed alone, and their shares of the zone's
// compressed size.
void measure_parts(ZoneExplain& z, ByteView b, std::size_t diff_at, std::int64_t diff_len, const UnitWalk& u) {
    z.head = {static_cast<std::int64_t>(kHead), compressed_alone(b.first(kHead)), 0};
    z.control = {static_cast<std::int64_t>(u.control.size()), compressed_alone(u.control), 0};
    z.diff = {diff_len, compressed_alone(b.subspan(diff_at)), 0};
    z.literal = {static_cast<std::int64_t>(u.literal.size()), compressed_alone(u.literal), 0};
    BodyPart* parts[] = {&z.head, &z.control, &z.diff, &z.literal};
    std::vector<std::int64_t> alone;
    for (const BodyPart* p : parts) alone.push_back(p->alone);
    // The shares come back in the order of parts, which lets them be written through the same
    // pointers.
    const std::vector<std::int64_t> shares = share_out(z.compressed, alone);
    for (std::size_t i = 0; i < shares.size(); ++i) parts[i]->share = shares[i];
}

ZoneExplain explain_zone(const PatchPlan& plan, ByteView patch, const ZoneReport& zr, int k, bool measure) {
    ZoneExplain z;
    z.zone = k;
    z.form = zr.form;
    const OpenZone o = open_zone(z, plan, patch, zr, k);
    const ContainerView& c = o.c;
    // The other kinds have no triples to walk. They keep the sizes that open_zone has already
    // filled in.
    if (c.kind != BodyKind::only_diff) return z;
    z.in_place = true;

    if (o.body.size() < kHead) unreadable(k, "the body is shorter than its head");
    const ByteView b(o.body);
    const std::int64_t ctrl_len = core::decode_int64(b.subspan(8, 8));
    const std::int64_t diff_len = core::decode_int64(b.subspan(16, 8));
    const std::int64_t len_dst = core::decode_int64(b.subspan(24, 8));
    // Limiting diff_len to what follows the head keeps diff_at at 32 or more, which is where
    // walk_units starts reading.
    if (len_dst != static_cast<std::int64_t>(o.dst.size()) || ctrl_len < 0 || ctrl_len % 24 != 0 || diff_len < 0 ||
        static_cast<std::uint64_t>(diff_len) > b.size() - kHead)
        unreadable(k, "the body's head does not fit the zone");
    const std::size_t diff_at = b.size() - static_cast<std::size_t>(diff_len);

    const engine::UnitGeometry geo =
        engine::unit_geometry(c.buf_size, plan.block_size, plan.ignore, plan.dst_ability, plan.dst_attr3);
    UnitWalk u = walk_units(z, b, diff_at, len_dst, geo, k);
    z.units = static_cast<std::int64_t>(u.units.size());
    // Has to run before advise, which compares the unreachable bytes with the literal size set
    // here.
    measure_parts(z, b, diff_at, diff_len, u);

    std::vector<UnitLiterals> kinds(u.units.size());
    classify(z, o.src, o.dst, u.runs, u.units, kinds);
    // Needs the bytes that classify collected in kinds, so it cannot move above that call.
    if (measure) measure_units(u.units, kinds, u.control, u.control_at, b.subspan(diff_at), u.diff_at, z.compressed);
    // Copied once the losses and costs are in, and before the units are moved away and sorted by
    // loss.
    z.unit_list = u.units;
    std::vector<UnitLoss> units = std::move(u.units);
    std::stable_sort(units.begin(), units.end(),
                     [](const UnitLoss& a, const UnitLoss& b) { return a.unreachable > b.unreachable; });
    for (const UnitLoss& l : units) {
        // The list is in falling order, so the first unit without a loss ends it.
        if (l.unreachable == 0 || z.top_units.size() == EXPLAIN_TOP_UNITS) break;
        z.top_units.push_back(l);
    }
    advise(z);
    return z;
}

}  // namespace

// Pads to eight hex digits, 4096 becoming 0x00001000; larger values simply grow wider, and 24
// characters hold the full 64 bits.
std::string explain_address(std::int64_t v) {
    char b[24];
    std::snprintf(b, sizeof b, "0x%08llx", static_cast<unsigned long long>(v));
    return b;
}

// Where the moved content lies, as the advice and the picture name it.
std::string shift_place(const ForwardShift& s) {
    return "source address " + explain_address(s.source_address) + ", target address " +
           explain_address(s.target_address);
}

// A whole of zero or less gives "0.0 %" instead of a division by zero; 1 of 3 gives "33.3 %".
std::string explain_percent(std::int64_t part, std::int64_t whole) {
    char b[32];
    std::snprintf(b, sizeof b, "%.1f %%", whole > 0 ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0);
    return b;
}

std::string target_xz_line(const ExplainReport& r) {
    std::string line = "target alone with xz (the device's stream settings): " + std::to_string(r.target_xz) +
                       " bytes; the patch is " + std::to_string(r.patch_len) + " bytes, " +
                       explain_percent(r.patch_len, r.target_xz) + " of that";
    if (r.larger()) line += ": the patch is larger";
    return line;
}

// Total 100 over costs 50, 30 and 41 gives quotients 41, 24 and 33 with remainders 39, 96 and 107
// of 121. The two bytes left go to the third and second part, making 41, 25 and 34. Costs must not
// be negative. When all are zero, or total is not positive, every share stays 0.
std::vector<std::int64_t> share_out(std::int64_t total, const std::vector<std::int64_t>& alone) {
    std::vector<std::int64_t> share(alone.size(), 0);
    unsigned __int128 sum = 0;
    for (std::int64_t a : alone) sum += static_cast<unsigned __int128>(a);
    if (sum == 0 || total <= 0) return share;
    std::vector<std::pair<unsigned __int128, std::size_t>> rest;
    std::int64_t given = 0;
    for (std::size_t i = 0; i < alone.size(); ++i) {
        // The product of two 64-bit sizes can exceed 64 bits, hence the wider type.
        const unsigned __int128 scaled = static_cast<unsigned __int128>(total) * static_cast<unsigned __int128>(alone[i]);
        share[i] = static_cast<std::int64_t>(scaled / sum);
        given += share[i];
        rest.emplace_back(scaled % sum, i);
    }
    std::stable_sort(rest.begin(), rest.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
    // Fewer bytes are left than there are parts with a remainder, so a part that costs nothing is
    // never given one.
    for (std::size_t k = 0; given < total && k < rest.size(); ++k, ++given) ++share[rest[k].second];
    return share;
}

ExplainReport explain_patch(const PatchPlan& plan, ByteView patch, const PatchReport& report, bool measure_units) {
    ExplainReport r;
    r.summary = summary_line(report);
    // The size of the whole patch, so it also counts bytes outside the zones' containers.
    r.patch_len = static_cast<std::int64_t>(patch.size());
    for (std::size_t k = 0; k < report.zones.size(); ++k) {
        r.zones.push_back(explain_zone(plan, patch, report.zones[k], static_cast<int>(k), measure_units));
        r.target_xz += r.zones.back().target_xz;
    }
    return r;
}

}  // namespace diffzop::verify
