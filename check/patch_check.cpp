#include "check/patch_check.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <system_error>
#include <thread>

#include "base/crc32.hpp"
#include "base/errors.hpp"
#include "base/threads.hpp"
#include "container/container_reader.hpp"
#include "format/trailer.hpp"
#include "container/xz_form.hpp"
#include "check/check_fault.hpp"
#include "check/device_units.hpp"
#include "check/ota_unwrap.hpp"
#include "engine/apply.hpp"
#include "engine/streams.hpp"
#include "format/attr2.hpp"
#include "format/patch_header.hpp"
#include "format/bitmap.hpp"
#include "format/tail_header.hpp"
#include "format/zone_table.hpp"

namespace diffzop {

using namespace check_detail;

namespace {

bool is_ab_type(std::uint32_t t) {
    return t == bin_type_ab_1 || t == bin_type_ab_2 || t == bin_type_ab_3 || t == bin_type_ab_4;
}
// Overlaps with is_ab_type: ab_3 and ab_4 are both A/B and compress-only, while ab_1 and ab_2 are
// A/B alone.
bool is_compress_type(std::uint32_t t) {
    return t == bin_type_compress || t == bin_type_ab_3 || t == bin_type_ab_4;
}

// Set only by a test build before main, so every check reads it unchanged.
constinit CheckDamage g_damage{};

// The changed-block bitmap the pair calls for, computed independently of the
// builder's own code so that a fault there shows here.
Bytes expected_bitmap(const PatchPlan& plan, ByteView src, ByteView dst) {
    Bytes s(src.begin(), src.end()), d(dst.begin(), dst.end());
    if (plan.dst_ability & ABIL_CRC_FLASH) {
        s = device_view::flash_form(src);
        d = device_view::flash_form(dst);
        if (plan.dst_ability & ABIL_APP_OFFSET) {
            const std::int64_t remain =
                floor_mod(floor_div(plan.dst_attr3, 32) * 34, plan.block_size, "block_size");
            ByteView prefix = slice(src, 0, static_cast<std::size_t>(remain));
            s.insert(s.begin(), prefix.begin(), prefix.end());
            d.insert(d.begin(), prefix.begin(), prefix.end());
        }
    }
    if (plan.block_size <= 0) throw GeometryError("block_size " + std::to_string(plan.block_size) + " is not positive");
    Bytes bits(bitmap_size(BITMAP_MAX_BYTES), 0);
    std::int64_t last = -1;
    const auto ld = static_cast<std::int64_t>(d.size());
    const auto ls = static_cast<std::int64_t>(s.size());
    for (std::int64_t i = 0; i < ld; ++i) {
        if (i < ls && s[static_cast<std::size_t>(i)] == d[static_cast<std::size_t>(i)]) continue;
        const std::int64_t k = i / plan.block_size;
        if (k >= BITMAP_MAX_BLOCKS) return {};  // the builder cannot have made one
        bitmap_mark(bits, k);
        last = k;
        i = (k + 1) * plan.block_size - 1;  // the rest of the block decides nothing more
    }
    const std::size_t n = last < 0 ? 1 : bitmap_byte(last);
    bits[BITMAP_LEN_POS] = static_cast<std::uint8_t>(n);
    bits.resize(bitmap_size(n));
    return bits;
}

// Which forms the target's ability allows.
void check_form(const PatchPlan& plan, int zone, const std::string& form, const ContainerView& c, bool ab) {
    // Tested in both directions: a double-zone plan takes nothing but bin_type 0 with mode 0, and
    // a plan with trailers refuses that combination.
    if (plan.double_zone != (c.bin_type == 0 && c.mode == 0)) {
        fault(zone, form, std::string("form ") + form + " does not fit " +
                              (plan.double_zone ? "images without trailers (double zone)" : "images with trailers"));
    }
    if (c.bin_type == 0 && c.mode == MODE_DIFF_FILE &&
        (plan.dst_ability & (ABIL_CRC_FLASH | ABIL_CRC_SIZE))) {
        fault(zone, form, "field mode is 20 (diff file), which the target's ability " +
                              std::to_string(plan.dst_ability) + " does not allow");
    }
    // Also an equality of two conditions, so a compress form without the ability bit fails just as
    // a difference form with it does.
    if (c.bin_type != 0 && is_compress_type(c.bin_type) != ((plan.dst_ability & ABIL_COMPRESS_ONLY) != 0)) {
        fault(zone, form, "field bin_type " + hex32(c.bin_type) + " does not match ABIL_COMPRESS_ONLY of the target");
    }
    if (ab && !(plan.dst_ability & (ABIL_AB1 | ABIL_AB2))) {
        fault(zone, form, "field bin_type " + hex32(c.bin_type) + " is an A/B form for a target without A/B bits");
    }
    // The previous test lets an A/B form pass with either bit. ab_2 and ab_4 need ABIL_AB2 itself,
    // so a target with ABIL_AB1 alone is refused here.
    if ((c.bin_type == bin_type_ab_2 || c.bin_type == bin_type_ab_4) && !(plan.dst_ability & ABIL_AB2)) {
        fault(zone, form, "field bin_type " + hex32(c.bin_type) + " is the second A/B form without ABIL_AB2");
    }
}

// The source and target the container names: the whole zone, or part A of it.
void check_pair_fields(int zone, const std::string& form, const ContainerView& c, ByteView src_part,
                       ByteView dst_part) {
    // Comes before the target fields and the rebuild. A wrong source would also spoil the rebuilt
    // bytes, and the report should blame the base image, not the patch.
    if (c.src_len != src_part.size() || c.src_crc != crc32(src_part)) {
        fault(zone, form,
              "the patch is for a source of " + std::to_string(c.src_len) + " bytes with CRC-32 " +
                  hex32(c.src_crc) + ", the source has " + std::to_string(src_part.size()) + " bytes with CRC-32 " +
                  hex32(crc32(src_part)),
              std::nullopt, PatchProblem::Kind::wrong_base);
    }
    expect_field(zone, form, "dst_len", c.dst_len, dst_part.size());
    if (c.dst_crc != crc32(dst_part)) {
        fault(zone, form, "field dst_crc is " + hex32(c.dst_crc) + ", the target's CRC-32 is " + hex32(crc32(dst_part)));
    }
}

// The extend header's fields and its zero reserved bytes.
void check_extend_header(const PatchPlan& plan, int zone, const std::string& form, const ContainerView& c,
                         ByteView patch) {
    const std::string f = form + " extend header";
    expect_field(zone, f, "patch_bin_ability", c.extend->patch_bin_ability,
                 plan.dst_ability & (ABIL_CRC_FLASH | ABIL_CRC_SIZE));
    expect_field(zone, f, "src_bin_len", c.extend->src_bin_len, static_cast<std::uint64_t>(plan.len_src));
    expect_field(zone, f, "dst_bin_len", c.extend->dst_bin_len, static_cast<std::uint64_t>(plan.len_dst));
    if (c.extend->part_b_crc != crc32(plan.dst_attach)) {
        fault(zone, f, "field part_b_crc is " + hex32(c.extend->part_b_crc) + ", part B's CRC-32 is " +
                           hex32(crc32(plan.dst_attach)));
    }
    const ByteView reserved = patch.subspan(PATCH_HEADER_SIZE + extend_off::reserved,
                                            EXTEND_HEADER_SIZE - extend_off::reserved);
    if (std::any_of(reserved.begin(), reserved.end(), [](std::uint8_t b) { return b != 0; }))
        fault(zone, f, "reserved bytes 20-143 are not zero");
}

// The header fields, extend header and bitmap of an image-form container.
void check_header_fields(const PatchPlan& plan, int zone, const std::string& form, const ContainerView& c,
                         ByteView patch, bool ab, ByteView src_part, ByteView dst_part) {
    // Fields with fixed values in every patch this generator builds.
    const ByteView h = patch.first(PATCH_HEADER_SIZE);
    if (c.bin_type == 0) {
        // From step on the header is zero but for the mode byte, which names the form.
        for (std::size_t i = header_off::step; i < PATCH_HEADER_SIZE; ++i) {
            if (i != header_off::mode && h[i] != 0)
                fault(zone, form, "header byte " + std::to_string(i) + " is not zero");
        }
    } else {
        expect_field(zone, form, "step", c.step, 0);
        expect_field(zone, form, "buf_size", c.buf_size, static_cast<std::uint64_t>(plan.buf_size));
        expect_field(zone, form, "file_index", c.file_index, 0);
        expect_field(zone, form, "verSuppMinDiffNum", c.ver_supp_min_diff_num,
                     static_cast<std::uint64_t>(VerCode{}.verSuppMinDiffNum));
        expect_field(zone, form, "attr1", c.attr1, ab ? plan.dst_attr1 : 0);
        const std::uint32_t attr2 = ab && (plan.dst_ability & ABIL_CRC_FLASH) ? attr2_from_diff_ignore(plan.ignore) : 0;
        expect_field(zone, form, "attr2", c.attr2, attr2);

        // Bitmap and extend header come only with equal abilities (A/B bits aside).
        constexpr std::uint32_t ab_mask = ~(ABIL_AB1 | ABIL_AB2);
        const bool same = (plan.src_ability & ab_mask) == (plan.dst_ability & ab_mask);
        const bool want_bitmap = same && (plan.dst_ability & ABIL_SPEED_UPDATE);
        const bool want_extend = same && (plan.dst_ability & ABIL_EXTEND_HEAD);
        expect_field(zone, form, "mode", c.mode, want_bitmap ? MODE_BITMAP_ADD : 0);
        if (c.extend.has_value() != want_extend) {
            fault(zone, form, std::string("field extend_len ") + std::to_string(c.extend_len) +
                                  (want_extend ? ": the extend header is missing" : ": an extend header is not expected"));
        }
        if (c.extend) check_extend_header(plan, zone, form, c, patch);
        if (!c.bitmap.empty()) {
            const Bytes want = expected_bitmap(plan, src_part, dst_part);
            if (auto at = first_difference(c.bitmap, want)) {
                const auto i = static_cast<std::size_t>(*at);
                const std::string got = i < c.bitmap.size() ? std::to_string(c.bitmap[i]) : "missing";
                const std::string exp = i < want.size() ? std::to_string(want[i]) : "missing";
                fault(zone, form + " bitmap",
                      "bitmap byte " + std::to_string(i) + " is " + got + ", the changed blocks give " + exp);
            }
        }
    }
}

// The body, applied to the source part; fills the report's unit count.
void check_body(const PatchPlan& plan, int zone, const std::string& form, const ContainerView& c, ByteView src_part,
                ByteView dst_part, const CheckDamage& dmg, bool first_zone, ZoneReport& rep) {
    // The body, decompressed and applied as the device does, from a stream
    // in the one form its decoder takes.
    if (const auto bad = xz_form_problem(c.xz)) fault(zone, form, *bad);
    // The device cuts an in-place body by its own reading of the unit rules,
    // not the builder's, so a fault in the builder's cutting cannot hide;
    // buf_size comes from the container header.
    const device_view::UnitRules rules =
        device_view::unit_rules(c.buf_size, plan.block_size, plan.ignore, plan.dst_ability, plan.dst_attr3);
    if (c.kind == BodyKind::only_diff) {
        // Rules the device cannot cut by are refused before the body is read.
        try {
            const device_view::UnitCutter probe(c.dst_len, rules);
        } catch (const Error& e) {
            if (e.kind() != ErrKind::unit_rules) throw;
            fault(zone, form, e.what());
        }
    }
    Bytes body;
    try {
        body = container_body(c, body_limit(c));
    } catch (const std::exception& e) {
        fault(zone, form, std::string("xz stream: ") + e.what());
    }
    if (dmg.body && first_zone && !body.empty()) body.back() ^= 0x01;
    Bytes target;
    try {
        switch (c.kind) {
            case BodyKind::compress_only: target = std::move(body); break;
            case BodyKind::bsdiff40: target = engine::patch(src_part, body); break;
            case BodyKind::plain_double: target = engine::apply_plain_body(src_part, body); break;
            case BodyKind::only_diff: target = device_view::rebuild_in_place(src_part, body, rules, &rep.units); break;
        }
    } catch (const std::exception& e) {
        fault(zone, form, std::string("body: ") + e.what());
    }
    if (c.kind != BodyKind::only_diff) rep.units = 1;
    if (auto at = first_difference(target, dst_part)) {
        fault(zone, form,
              "rebuilt target of " + std::to_string(target.size()) + " bytes differs first at offset " +
                  std::to_string(*at),
              *at);
    }
}

// What follows the payload.
void check_after_payload(const PatchPlan& plan, int zone, const std::string& form, const ContainerView& c, bool ab,
                         ByteView dst_part) {
    // After the payload: nothing, or for A/B part B and maybe a tail header.
    if (!ab) {
        if (!c.trailing.empty()) {
            fault(zone, form, std::to_string(c.trailing.size()) + " bytes after the payload (payload_len " +
                                  std::to_string(c.payload_len) + ")");
        }
        return;
    }
    // Part B is the attach data of the whole target body, the same after every
    // A/B zone of a multi-zone image, not the rest of this zone.
    const ByteView part_b = plan.dst_attach;
    // Turns an index within part B into an offset in the target. If part A has 800 bytes, a
    // difference at index 5 of part B is reported at 805. A multi-zone plan takes dst_attr1, since
    // its part B does not start at the end of this zone's part.
    const std::int64_t part_b_at =
        plan.multi_zone ? static_cast<std::int64_t>(plan.dst_attr1) : static_cast<std::int64_t>(dst_part.size());
    ByteView attach = c.trailing;
    const bool want_tail = c.extend.has_value();
    // The builder stores a tail header only along with an extend header.
    if (!want_tail && c.trailing.size() == part_b.size() + TAIL_HEADER_SIZE && split_trailing(c.trailing).tail) {
        fault(zone, form + " tail header",
              "a tail header follows part B, which a patch without an extend header never carries");
    }
    // "At least" rather than "exactly": surplus bytes before the tail header stay in attach, and
    // the comparison with part B then reports where they begin.
    if (want_tail && c.trailing.size() >= part_b.size() + TAIL_HEADER_SIZE) {
        const ByteView tail = c.trailing.last(TAIL_HEADER_SIZE);
        const std::string f = form + " tail header";
        const std::optional<TailHeader> th = parse_tail_header(tail);
        if (!th) {
            // Which of the two words that make a tail header is wrong.
            const std::uint32_t magic = load_le32(tail, tail_off::magic);
            if (magic != PATCH_MAGIC) fault(zone, f, "field magic is " + hex32(magic));
            fault(zone, f, "field check is " + hex32(load_le32(tail, tail_off::check)) + ", bytes 8-63 give " +
                               hex32(crc32(tail.subspan(tail_off::check_from))));
        }
        expect_field(zone, f, "platform_ability", th->platform_ability, (plan.dst_ability & ABIL_CRC_SIZE) ? 1 : 0);
        if (th->part_b_crc != crc32(plan.dst_attach)) {
            fault(zone, f, "field part_b_crc is " + hex32(th->part_b_crc) + ", part B's CRC-32 is " +
                               hex32(crc32(plan.dst_attach)));
        }
        // Without its tail header, what is left must equal part B exactly.
        attach = c.trailing.first(c.trailing.size() - TAIL_HEADER_SIZE);
    } else if (want_tail) {
        fault(zone, form + " tail header", "the tail header is missing after part B");
    }
    if (auto at = first_difference(attach, part_b)) {
        const std::int64_t off = part_b_at + *at;
        fault(zone, form + " part B",
              "part B of " + std::to_string(attach.size()) + " bytes differs first at offset " + std::to_string(off),
              off);
    }
}

// Checks one container (and for A/B its attach data and tail header) against
// one zone; fills rep.
void check_container(const PatchPlan& plan, int zone, const ZonePair& zp, ByteView patch, const CheckDamage& dmg,
                     bool first_zone, ZoneReport& rep) {
    rep.patch_len = static_cast<std::int64_t>(patch.size());
    rep.form = "container";
    ContainerView c;
    try {
        c = read_container(patch);
    } catch (const std::exception& e) {
        fault(zone, rep.form, e.what());
    }
    const std::string form = container_form(c.bin_type, c.mode);
    rep.form = form;
    const bool ab = is_ab_type(c.bin_type);
    rep.src_len = c.src_len;
    rep.dst_len = c.dst_len;

    // What the container must cover: the whole zone, or part A of it.
    ByteView src_part = zp.src;
    ByteView dst_part = zp.dst;
    if (ab) {
        src_part = zp.src.first(std::min<std::size_t>(plan.src_attr1, zp.src.size()));
        dst_part = zp.dst.first(std::min<std::size_t>(plan.dst_attr1, zp.dst.size()));
    }

    check_form(plan, zone, form, c, ab);
    check_pair_fields(zone, form, c, src_part, dst_part);
    check_header_fields(plan, zone, form, c, patch, ab, src_part, dst_part);
    check_body(plan, zone, form, c, src_part, dst_part, dmg, first_zone, rep);
    check_after_payload(plan, zone, form, c, ab, dst_part);
}

// The zones are independent, so they are checked side by side; the problem
// reported is still the one of the lowest zone.
void check_side_by_side(const PatchPlan& plan, ByteView patch, const std::vector<std::size_t>& starts,
                        const std::vector<std::uint32_t>& sizes, const CheckDamage& dmg, const ThreadCount& threads,
                        PatchReport& r) {
    const std::size_t n = starts.size();
    r.zones.resize(n);
    std::vector<std::exception_ptr> errors(n);
    auto check_one = [&](std::size_t k) {
        try {
            check_container(plan, static_cast<int>(k), plan.zones[k], patch.subspan(starts[k], sizes[k]), dmg,
                            k == 0, r.zones[k]);
        } catch (...) {
            errors[k] = std::current_exception();
        }
    };
    std::vector<std::thread> workers;
    const std::size_t count = std::min<std::size_t>(n, threads.now());
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t k; (k = next++) < n;) check_one(k);
    };
    try {
        for (std::size_t t = 1; t < count; ++t) workers.emplace_back(work);
    } catch (const std::system_error&) {
        // Fewer threads still check every zone.
    }
    work();
    for (auto& t : workers) t.join();
    for (std::size_t k = 0; k < n; ++k) {
        if (errors[k]) {
            r.zones.resize(k + 1);
            std::rethrow_exception(errors[k]);
        }
    }
}

// The zone head: the target's head region but for the zone size fields,
// whose values it returns.
std::vector<std::uint32_t> check_zone_head(const PatchPlan& plan, ByteView patch, const std::string& form) {
    const std::size_t head_len = plan.dst_head.size();
    if (patch.size() < head_len) {
        fault(0, form, "patch of " + std::to_string(patch.size()) + " bytes is shorter than the " +
                           std::to_string(head_len) + "-byte zone head");
    }
    std::vector<std::uint32_t> sizes;
    for (std::size_t k = 0; k < plan.zones.size(); ++k) {
        sizes.push_back(read_zone_size(patch, static_cast<std::uint32_t>(k)));
    }
    // Every head byte but the size fields is the target's.
    for (std::size_t i = 0; i < head_len; ++i) {
        const bool size_field =
            in_zone_size_field(static_cast<std::int64_t>(i), static_cast<std::uint32_t>(plan.zones.size()));
        if (!size_field && patch[i] != plan.dst_head[i]) {
            fault(0, form,
                  std::string(static_cast<std::int64_t>(i) < ZONE_COUNT_POS + ZONE_FIELD_LEN &&
                                      static_cast<std::int64_t>(i) >= ZONE_COUNT_POS
                                  ? "zone count"
                                  : "head byte") +
                      " at offset " + std::to_string(i) + " is not the target's",
                  static_cast<std::int64_t>(i));
        }
    }
    return sizes;
}

// A multi-zone patch: the target's head region with each zone's patch length
// in its size field, then the zone patches.
void check_zones(const PatchPlan& plan, ByteView patch, const CheckDamage& dmg, const ThreadCount& threads,
                 PatchReport& r) {
    const std::string form = "multi-zone head";
    const std::size_t head_len = plan.dst_head.size();
    const std::vector<std::uint32_t> sizes = check_zone_head(plan, patch, form);
    // Zones whose size fields fit, in order; the first that does not is
    // reported after the zones before it, as a check zone by zone would.
    std::vector<std::size_t> starts;
    std::size_t pos = head_len;
    std::optional<Fault> size_fault;
    for (std::size_t k = 0; k < plan.zones.size(); ++k) {
        if (sizes[k] > patch.size() - pos) {
            size_fault = Fault{PatchProblem{PatchProblem::Kind::bad_patch, static_cast<int>(k), form,
                                            "size field of zone " + std::to_string(k) + " says " +
                                                std::to_string(sizes[k]) + " bytes, " +
                                                std::to_string(patch.size() - pos) + " are left",
                                            std::nullopt}};
            break;
        }
        starts.push_back(pos);
        pos += sizes[k];
    }
    check_side_by_side(plan, patch, starts, sizes, dmg, threads, r);
    if (size_fault) {
        r.zones.emplace_back();
        throw *size_fault;
    }
    if (pos != patch.size()) {
        fault(static_cast<int>(plan.zones.size()) - 1, form,
              std::to_string(patch.size() - pos) + " bytes after the last zone's patch");
    }
}

}  // namespace

void install_check_damage(const CheckDamage& damage) { g_damage = damage; }

// A zone applied in place adds its number of write units; the other forms add 1 once their body
// has been applied.
std::int64_t PatchReport::units() const {
    std::int64_t n = 0;
    for (const ZoneReport& z : zones) n += z.units;
    return n;
}

std::string container_form(std::uint32_t bin_type, std::uint8_t mode) {
    if (bin_type == 0) return mode == MODE_DIFF_FILE ? "diff file" : "double zone";
    std::string s;
    for (int i = 3; i >= 0; --i) {
        // Takes the highest byte first and replaces unprintable ones: 0x41420031 becomes "AB?1".
        const char ch = static_cast<char>((bin_type >> (8 * i)) & 0xFF);
        s += (ch >= 0x20 && ch < 0x7F) ? ch : '?';
    }
    return s;
}

PatchReport check_patch(const PatchPlan& plan, ByteView patch_in, const ThreadCount& threads) {
    PatchReport r;
    const CheckDamage& dmg = g_damage;
    Bytes damaged;
    ByteView patch = patch_in;
    if (dmg.patch_byte && *dmg.patch_byte < patch_in.size()) {
        damaged.assign(patch_in.begin(), patch_in.end());
        damaged[*dmg.patch_byte] ^= 0x01;
        patch = damaged;
    }
    r.patch_len = static_cast<std::int64_t>(patch.size());
    for (const ZonePair& z : plan.zones) {
        r.src_len += static_cast<std::int64_t>(z.src.size());
        r.dst_len += static_cast<std::int64_t>(z.dst.size());
    }
    std::string vendor;
    try {
        ByteView inner = patch;
        if (plan.zigbee) inner = unwrap_zigbee(plan, patch, vendor);
        if (plan.zones.empty()) fault(0, "plan", "no zone to check");
        if (plan.multi_zone) {
            r.zones.reserve(plan.zones.size());
            check_zones(plan, inner, dmg, threads, r);
        } else {
            r.zones.emplace_back();
            check_container(plan, 0, plan.zones[0], inner, dmg, true, r.zones.back());
        }
        // The zone containers lie back to back behind the wrapper and the zone head.
        std::int64_t at = inner.data() - patch.data() + (plan.multi_zone ? static_cast<std::int64_t>(plan.dst_head.size()) : 0);
        for (ZoneReport& z : r.zones) {
            z.at = at;
            at += z.patch_len;
        }
    } catch (const Fault& f) {
        r.problem = f.p;
    } catch (const std::exception& e) {
        // A reader's own check that the fields above did not foresee.
        r.problem = PatchProblem{PatchProblem::Kind::bad_patch, 0, "patch", e.what(), {}};
    }
    // The form as far as it was read.
    if (plan.multi_zone) {
        r.form = "multi-zone (" + std::to_string(plan.zones.size()) + " zones";
        for (std::size_t k = 0; k < r.zones.size(); ++k) r.form += (k ? ", " : ": ") + r.zones[k].form;
        r.form += ")";
    } else {
        r.form = r.zones.empty() ? "unread" : r.zones[0].form;
    }
    if (plan.zigbee) r.form = (vendor.empty() ? std::string("Zigbee OTA") : vendor) + " of " + r.form;
    return r;
}

std::string summary_line(const PatchReport& r) {
    char ratio[32];
    // A 250-byte patch for a 1000-byte target prints "25.00 %"; an empty target prints 0.00
    // instead of dividing by zero.
    std::snprintf(ratio, sizeof ratio, "%.2f %%",
                  r.dst_len > 0 ? 100.0 * static_cast<double>(r.patch_len) / static_cast<double>(r.dst_len) : 0.0);
    return "form " + r.form + ", source " + std::to_string(r.src_len) + " bytes, target " +
           std::to_string(r.dst_len) + " bytes, patch " + std::to_string(r.patch_len) + " bytes, " +
           std::to_string(r.units()) + " units, ratio " + ratio;
}

std::string problem_text(const PatchProblem& p) {
    std::string s = p.kind == PatchProblem::Kind::wrong_base ? "wrong base image: " : "";
    s += "zone:" + std::to_string(p.zone) + ", form:" + p.form + ", ";
    // Tests whether an offset is present, not its value, so a difference at offset 0 is printed
    // too.
    if (p.offset) s += "first differing offset:" + std::to_string(*p.offset) + ", ";
    return s + p.what;
}

}  // namespace diffzop
