"""Seeded image pairs for the regression sweep, and what diffzop must answer for each.

The generator writes its own trailers (big-endian words, 64 bytes) and zone tables
and never calls format_up_bin or the project's encoders, so a fault shared by those
and diffzop cannot hide itself. The oracle reads the bytes it wrote back the way the
trailer, budget and zone rules read them and names the codes that may come out.
Python standard library only.
"""

import hashlib
import random
import struct

VEXA = 0x76657861  # "vexa"

ABIL_ZIGBEE = 0x0004
ABIL_AB1 = 0x0008
ABIL_AB2 = 0x0010
ABIL_CRC_FLASH = 0x0020
ABIL_CRC_SIZE = 0x0040
ABIL_MATTER = 0x0080
ABIL_APP_OFFSET = 0x0100
ABIL_SPEED_UPDATE = 0x0200
ABIL_TEST_MODE = 0x0400
ABIL_EXTEND_HEAD = 0x0800
ABIL_COMPRESS_ONLY = 0x1000
ALL_BITS = [1 << b for b in range(13)]

ZIGBEE_VENDORS = [(0x1002, 0x1602), (0x1141, 0xD3A3), (0x1111, 0x1D1C)]

# Error lines, as the run logs them at error level.
LINE_MAGIC = "file magic err..."
LINE_ATTR2 = "src_ability_attr2 != dst_ability err..."
LINE_ZONES = "do multi zone patch err..."
LINE_OVER = "create patch file fail..."
LINE_ZIGBEE = "add zigbee head err"
LINE_INPUT = "image input err"
# The project's own lines for trailers whose divisors are 0 (README: unusable input).
LINE_BLOCK0 = "block_size == 0 err..."
LINE_OFFEST0 = "offest == 0 err..."

EMPTY_SHA = hashlib.sha256(b"").hexdigest()


def be32(b, off=0):
    return struct.unpack_from(">I", b, off)[0]


def le32(b, off=0):
    return struct.unpack_from("<I", b, off)[0]


def roundup(x, m):
    # Next multiple of m, a multiple unchanged; m > 0.
    return x if x % m == 0 else x + m - x % m


# ---------------------------------------------------------------- image contents

WORDS = [b"lamp", b"ctrl", b"zone", b"flash", b"boot", b"error", b"timeout", b"sensor",
         b"retry", b"config", b"update", b"version", b"ota", b"mesh", b"dimmer", b"node"]
FORMATS = [b" %d\x00", b": %s\n\x00", b" ok\x00", b" 0x%08x\x00", b"=%u;\x00", b"\x00"]


def _code(rng, n):
    # Thumb-like half-words: a small vocabulary of opcodes with varying low bits.
    out = bytearray()
    ops = [0x4600, 0x6800, 0x2000, 0xB500, 0xBD00, 0xF000, 0xE000, 0xD000, 0x4770, 0x1C00]
    while len(out) < n:
        op = rng.choice(ops) | rng.randrange(0x100)
        out += struct.pack("<H", op & 0xFFFF)
        if rng.random() < 0.05:  # a literal word of an address
            out += struct.pack("<I", 0x08000000 + rng.randrange(0x40000) * 4)
    return bytes(out[:n])


def _strings(rng, n):
    out = bytearray()
    while len(out) < n:
        out += rng.choice(WORDS) + b"_" + rng.choice(WORDS) + rng.choice(FORMATS)
    return bytes(out[:n])


def firmware(rng, size):
    """A firmware-like body: vector table, code, literal data, strings, padding."""
    if size <= 0:
        return b""
    out = bytearray()
    # Vector table: stack top and handler addresses, binary bytes only.
    vt = struct.pack("<I", 0x20008000) + b"".join(
        struct.pack("<I", 0x08000101 + 2 * rng.randrange(0x2000)) for _ in range(15))
    out += vt
    while len(out) < size:
        r = rng.random()
        n = rng.randrange(16, 1024)
        if r < 0.55:
            out += _code(rng, n)
        elif r < 0.7:
            out += _strings(rng, n)
        elif r < 0.8:
            out += b"\xff" * rng.randrange(4, 512)
        elif r < 0.87:
            out += b"\x00" * rng.randrange(4, 128)
        else:
            out += bytes(rng.randrange(256) for _ in range(min(n, 256)))
    return bytes(out[:size])


def mutate(rng, body, target_size=None):
    """A later release of body: edits, insertions, deletions and moved blocks."""
    b = bytearray(body)
    r = rng.random()
    if r < 0.04:
        return bytes(b)  # unchanged
    if r < 0.08:
        return firmware(rng, len(b) if target_size is None else target_size)  # unrelated
    for _ in range(rng.randrange(1, 12)):
        op = rng.random()
        n = len(b)
        if n < 8:
            b += _code(rng, rng.randrange(1, 64))
            continue
        pos = rng.randrange(n)
        if op < 0.35:  # edit a small cluster of bytes
            for j in range(pos, min(n, pos + rng.randrange(1, 24))):
                b[j] = rng.randrange(256)
        elif op < 0.55:  # insert new code or strings
            ins = _code(rng, rng.randrange(1, 600)) if rng.random() < 0.6 else _strings(rng, rng.randrange(1, 200))
            b[pos:pos] = ins
        elif op < 0.7:  # delete
            del b[pos:pos + rng.randrange(1, 400)]
        elif op < 0.85:  # move a block
            ln = rng.randrange(1, min(2048, n))
            blk = b[pos:pos + ln]
            del b[pos:pos + ln]
            to = rng.randrange(len(b) + 1)
            b[to:to] = blk
        else:  # shift addresses in literal words (a relink)
            for j in range(pos & ~3, min(n - 3, pos + 256), 4):
                w = struct.unpack_from("<I", b, j)[0]
                if 0x08000000 <= w < 0x08100000:
                    struct.pack_into("<I", b, j, w + 4 * rng.randrange(1, 64))
    if target_size is not None:
        if len(b) > target_size:
            del b[target_size:]
        elif len(b) < target_size:
            b += firmware(rng, target_size - len(b))
    return bytes(b)


# ---------------------------------------------------------------- trailers and files

def trailer(rng, t):
    """64 bytes: every field big-endian, the unread words random."""
    w = [0] * 16
    w[0] = t.get("magic", VEXA)
    w[1] = rng.getrandbits(32)
    w[2] = t["max_flash"] & 0xFFFFFFFF
    w[3] = t["ability"] & 0xFFFFFFFF
    w[4] = t["buf_size"]
    w[5] = t["part_num"]
    w[6] = t["block_size"]
    w[7] = rng.getrandbits(32)
    w[8] = t["up_bin_crc"]
    w[9] = t["attr0"]
    w[10] = t["attr1"]
    w[11] = t["attr2"]
    w[12] = t["attr3"]
    w[13] = rng.getrandbits(32)
    w[14] = rng.getrandbits(32)
    w[15] = t["extend_len"]
    return struct.pack(">16I", *w)


def image_file(rng, body, t, extend=b"", tail_len=0):
    """body, extend data, trailer, then a tail whose last 4 bytes give its length."""
    out = bytearray(body) + extend + trailer(rng, t)
    if tail_len:
        out += bytes(rng.randrange(256) for _ in range(tail_len - 4)) + struct.pack(">I", tail_len)
    return bytes(out)


# ---------------------------------------------------------------- the oracle

def parse_trailer(b, pos):
    w = struct.unpack_from(">16I", b, pos)
    return {"magic": w[0], "max_flash": w[2], "ability": w[3], "buf_size": w[4], "part_num": w[5],
            "block_size": w[6], "up_bin_crc": w[8], "attr0": w[9], "attr1": w[10], "attr2": w[11],
            "attr3": w[12], "extend_len": w[15]}


def read_pair(src, dst):
    """Trailer positions, trailers and cut bodies (None: extend_len past the trailer)."""
    ts, td = be32(src, len(src) - 4), be32(dst, len(dst) - 4)
    if ts > len(src) - 64 or td > len(dst) - 64:
        ts = td = 0
    sides = []
    for f, tl in ((src, ts), (dst, td)):
        pos = len(f) - 64 - tl
        t = parse_trailer(f, pos)
        e = t["extend_len"]
        if e in (0, 0xFFFFFFFF):
            body = f[:pos]
        elif e > pos:
            body = None
        else:
            body = f[:pos - e]
        sides.append((t, body))
    return sides


def plan_units(lnew, B, blk, o, i, ability, S, sizes=None):
    """Write units of a target slice as the windowed difference cuts them.
    Returns the unit count, 'bad' for a geometry that cuts no units, 'offest0' when a
    check-byte or offset geometry has offest 0 (the rules divide by it). The unit
    sizes go to the list sizes when one is given."""
    crc = bool(ability & ABIL_CRC_FLASH)
    app = bool(ability & ABIL_APP_OFFSET)
    if B <= 0:
        return "bad"
    if (crc or app) and o <= 0:
        return "offest0"
    g = o + i
    A = R = 0
    if app:
        if blk <= 0:
            return "bad"
        sp = (S // o) * g
        rem = sp % blk
        A = sp + blk - rem
        rc = blk - rem if rem else 0
        R = rc - (rc // g) * i
    lcnt, count, first, units = lnew, 0, True, 0
    while lcnt > 0:
        count += 1
        limit = B if not crc else B - ((B * count + A) // g - (B * (count - 1) + A) // g) * i
        if lcnt >= limit:
            if app and count == 1 and R != 0 and first:
                w = R
                count -= 1
                first = False
            else:
                w = limit
        else:
            w = lcnt
        if w <= 0:
            return "bad"
        lcnt -= w
        units += 1
        if sizes is not None:
            sizes.append(w)
    return units


def last_changed(src, dst):
    """Index of the last target byte that differs from the source (or lies past it), or -1."""
    n = len(dst)
    m = min(len(src), n)
    if n > m:
        return n - 1
    for j in range(m - 1, -1, -1):
        if src[j] != dst[j]:
            return j
    return -1


class Expect:
    """The outcomes diffzop may give: codes, and for a failure code the error-line texts."""

    def __init__(self):
        # code -> texts of which error.log must hold one; None: no text asked for
        self.codes = {}
        self.notes = []
        # The container forms an OK patch may start with (see sweep.patch_form).
        self.forms = set()

    def allow(self, code, *lines):
        if not lines:
            self.codes[code] = None
        elif code not in self.codes:
            self.codes[code] = list(lines)
        elif self.codes[code] is not None:
            self.codes[code] += [t for t in lines if t not in self.codes[code]]
        return self

    def merge(self, other):
        for c, lines in other.codes.items():
            self.allow(c, *(lines or []))
        self.notes += other.notes
        self.forms |= other.forms
        return self

    def describe(self):
        return "|".join(sorted(self.codes))


def _max_data(ls, ld, ability, o, i, blk):
    m = max(ls, ld)
    if ability & ABIL_CRC_SIZE:
        m = roundup(m, o)
        m += (m // o) * i
    return roundup(m, blk)


def container_bounds(ld, units, ability, blk):
    """Smallest and largest rounded length a container of ld target bytes can have."""
    lo = roundup(96, blk)
    hi = 4 * ld + 24 * max(units, 1) + 16384
    if ability & ABIL_SPEED_UPDATE:
        hi += 256
    if ability & ABIL_EXTEND_HEAD:
        hi += 144
    return lo, roundup(hi, blk)


def slice_expect(s, d, st, dt, state):
    """What the budget loop answers for one slice pair (a body, or a zone), in the
    order of its steps: a geometry can only fail a build that is attempted.
    state["ab"] carries whether the target ability still has its A/B bits."""
    ex = Expect()
    A = dt["ability"]
    B, blk = st["buf_size"], st["block_size"]
    o, i = (st["attr2"] >> 16) & 0xFF, st["attr2"] & 0xFF
    max_flash = dt["max_flash"]
    ab_target = bool(A & (ABIL_AB1 | ABIL_AB2)) and state["ab"]
    param = dt["up_bin_crc"] if A & ABIL_TEST_MODE else 0
    ab_mode, mode, step = (param >> 24) & 0xFF, (param >> 16) & 0xFF, (param >> 8) & 0xFF
    compress = bool(A & ABIL_COMPRESS_ONLY)
    if compress:
        ex.notes.append("compress-only")

    # The budget divides by block_size (and by offest with ABIL_CRC_SIZE) before anything.
    if blk <= 0:
        ex.notes.append("zero-geometry")
        return ex.allow("INVAL_PARAM_ERR", LINE_INPUT, LINE_BLOCK0)
    if (A & ABIL_CRC_SIZE) and o == 0:
        ex.notes.append("offest0-size")
        return ex.allow("INVAL_PARAM_ERR", LINE_INPUT, LINE_OFFEST0)

    def over(reason):
        ex.notes.append(reason)
        ex.allow("PATCH_LEN_OVER_ERR", LINE_OVER)
        return ex

    def attempt(ss, dd):
        """A build over ss, dd: 'fail' when it cannot be made, 'maybe' when the cut
        is left open, else 'ok'. Records the codes of a failed build."""
        status = "ok"
        if not compress:
            units = plan_units(len(dd), B, blk, o, i, A, dt["attr3"])
            if units == "bad":
                ex.notes.append("bad-units")
                ex.allow("INVAL_PARAM_ERR", LINE_INPUT)
                return "fail", 0
            if units == "offest0":
                # The unit rules divide by offest; whether this cut is refused is open.
                ex.notes.append("offest0")
                ex.allow("INVAL_PARAM_ERR", LINE_INPUT)
                status, units = "maybe", len(dd)
        else:
            units = 1
        bm = bitmap_state(ss, dd)
        if bm == "over":
            ex.notes.append("bitmap-over")
            ex.allow("INVAL_PARAM_ERR")
            return "fail", units
        if bm == "edge":
            ex.notes.append("bitmap-edge")
            ex.allow("INVAL_PARAM_ERR")
            status = "maybe"
        return status, units

    # Changed-block bitmap: blocks 0..2039 only.
    def bitmap_state(ss, dd):
        if not (A & ABIL_SPEED_UPDATE) or (state["src_ability"] & ~0x18) != (A & ~0x18):
            return "none"
        lc = last_changed(ss, dd)
        if lc < 0:
            return "fits"
        if A & ABIL_CRC_FLASH:
            pos = lc + 2 * (lc // 32) + 2
            if A & ABIL_APP_OFFSET:
                pos += ((dt["attr3"] // 32) * 34) % blk
            k = pos // blk
            if abs(k - 2040) <= 2 + 66 // blk:
                return "edge"
        else:
            k = lc // blk
        return "over" if k >= 2040 else "fits"

    md = _max_data(len(s), len(d), A, o, i, blk)
    max_patch = max_flash - md - B - 2 * blk - 64

    # Bitmap and extend header come only with abilities equal but for the A/B bits.
    same = (state["src_ability"] & ~0x18) == (A & ~0x18)
    suffix = ("+bitmap" if same and A & ABIL_SPEED_UPDATE else "") + ("+ext" if same and A & ABIL_EXTEND_HEAD else "")
    whole_form = ("LZCP" if compress else "SING") + suffix

    if ab_mode:
        mode_eff = 2
    else:
        mode_eff = mode
    if mode_eff == 0:
        if step:
            ex.notes.append("preset-step")
            return ex.allow("INVAL_PARAM_ERR", "mode == 0 and step == %d err..." % step)
        status, units = attempt(s, d)
        if status == "fail":
            return ex
        lo, hi = container_bounds(len(d), units, A, blk)
        if hi <= max_patch:
            ex.allow("OK")
            ex.forms.add(whole_form)
            if ab_target:
                state["ab"] = False
            return ex
        if lo <= max_patch:
            ex.allow("OK")  # may fit
            ex.forms.add(whole_form)
            ex.notes.append("tight")
        # The whole image may not fit: the fallback.
        if not (A & (ABIL_CRC_FLASH | ABIL_CRC_SIZE)) and not ab_target:
            if max_patch >= 96:
                ex.allow("OK")  # a diff file exactly as long as the budget
                ex.forms.add("diff-file")
                ex.notes.append("diff-file-possible")
            return over("over-budget")
        if not ab_target:
            return over("over-budget")
    elif not ab_target:
        return over("preset-skips-whole")

    # The A/B route; it restores the A/B bits whatever it answers.
    state["ab"] = True
    if mode != 0:
        return over("ab-preset-mode")
    pa_s = s[:st["attr1"]]
    pa_d = d[:dt["attr1"]]
    status, units_a = attempt(pa_s, pa_d)
    if status == "fail":
        return ex
    mpa = max_flash - _max_data(len(pa_s), len(pa_d), A, o, i, blk) - B - 2 * blk - 64
    alo, ahi = container_bounds(len(pa_d), units_a, A, blk)
    ab2 = bool(A & ABIL_AB2)

    def form_ok(r):
        first = r <= mpa and r < max_patch and ab_mode != 2
        second = ab2 and r < mpa
        return first or second

    if form_ok(alo):
        if ab_mode != 2:
            ex.forms.add(("LZCR" if compress else "ABSI") + suffix)
        if ab2:
            ex.forms.add(("LZCQ" if compress else "ABR8") + suffix)
    if form_ok(ahi) and form_ok(alo):
        ex.allow("OK")
        ex.notes.append("ab-route")
    elif form_ok(alo):
        ex.allow("OK")
        ex.notes.append("ab-route-tight")
        over("ab-over")
    else:
        over("ab-over")
    return ex


def zigbee_name_ok(dst_name):
    base = dst_name.split("/")[-1]
    pieces = base.split("_")
    fname = "_".join(pieces[:-2]) if len(pieces) > 2 else ""
    fname = fname.split("-")[-1]
    return len(fname) <= 32


def oracle(src, dst, dst_name):
    ex = Expect()
    if len(src) < 64 or len(dst) < 64:
        ex.notes.append("short-file")
        return ex.allow("INVAL_PARAM_ERR", LINE_INPUT)
    (st, sbody), (dt, dbody) = read_pair(src, dst)
    ms, md = st["magic"] == VEXA, dt["magic"] == VEXA
    if not ms and not md:
        ex.notes.append("double-zone")
        ex.forms.add("double-zone")
        return ex.allow("OK")
    if ms != md:
        ex.notes.append("one-magic")
        return ex.allow("MAGIC_ERR", LINE_MAGIC)
    if sbody is None or dbody is None:
        ex.notes.append("extend-past-trailer")
        return ex.allow("INVAL_PARAM_ERR", LINE_INPUT)
    if st["attr2"] != dt["attr2"]:
        ex.notes.append("attr2-mismatch")
        return ex.allow("INVAL_PARAM_ERR", LINE_ATTR2)
    state = {"ab": True, "src_ability": st["ability"]}
    if st["part_num"] == 0:
        res = slice_expect(sbody, dbody, st, dt, state)
    else:
        if len(sbody) < 100 or len(dbody) < 100:
            ex.notes.append("zone-count-outside")
            return ex.allow("INVAL_PARAM_ERR", LINE_INPUT)
        ns, nd = le32(sbody, 96), le32(dbody, 96)
        if ns != nd or nd == 0 or nd > 10:
            ex.notes.append("zone-count")
            return ex.allow("ZONE_NUM_ERR", LINE_ZONES)
        blk = st["block_size"]
        head = blk + 260
        if 168 + 208 * (nd - 1) + 4 > head or head > len(dbody) or head > len(sbody):
            ex.notes.append("zone-table-outside")
            return ex.allow("INVAL_PARAM_ERR", LINE_INPUT)
        res = Expect()
        sp = dp = head
        ok_so_far = True
        for k in range(nd):
            ss, ds = le32(sbody, 168 + 208 * k), le32(dbody, 168 + 208 * k)
            if sp + ss > len(sbody) or dp + ds > len(dbody):
                res.notes.append("zone-past-body")
                res.allow("INVAL_PARAM_ERR", LINE_INPUT)
                ok_so_far = False
                break
            z = slice_expect(sbody[sp:sp + ss], dbody[dp:dp + ds], st, dt, state)
            for c, lines in z.codes.items():
                if c != "OK":
                    res.allow(c, *(lines or []))
            res.notes += z.notes
            if "OK" not in z.codes:
                ok_so_far = False
                break
            sp += ss
            dp += ds
        if ok_so_far:
            res.allow("OK")
        res.forms = {"zones"}
        res.notes.append("multi-zone")
    if "OK" in res.codes and dt["ability"] & ABIL_ZIGBEE:
        pair = (dt["attr0"] >> 16, dt["attr0"] & 0xFFFF)
        if pair not in ZIGBEE_VENDORS or not zigbee_name_ok(dst_name):
            del res.codes["OK"]
            res.notes.append("zigbee-refused")
            res.allow("ZIGBEE_HEAD_ERR", LINE_ZIGBEE)
        res.forms = {"zigbee"}
    return ex.merge(res)


def probe_budget(case, patch_len):
    st = read_pair(case.src, case.dst)[0][0]
    return roundup(patch_len, st["block_size"]) + case.probe


def with_budget_for(case, patch_len):
    """The target file with its max_flash set for the probe's budget."""
    (st, sbody), (dt, dbody) = read_pair(case.src, case.dst)
    o, i = (st["attr2"] >> 16) & 0xFF, st["attr2"] & 0xFF
    blk, B = st["block_size"], st["buf_size"]
    md = _max_data(len(sbody), len(dbody), dt["ability"], o, i, blk)
    max_flash = md + B + 2 * blk + 64 + probe_budget(case, patch_len)
    max_flash = max(0, min(0xFFFFFFFF, max_flash))
    td = be32(case.dst, len(case.dst) - 4)
    ts = be32(case.src, len(case.src) - 4)
    if td > len(case.dst) - 64 or ts > len(case.src) - 64:
        td = 0
    pos = len(case.dst) - 64 - td
    out = bytearray(case.dst)
    struct.pack_into(">I", out, pos + 8, max_flash)
    case.desc.append("max_flash %d" % max_flash)
    return bytes(out)


def probe_expect(case, form):
    ex = Expect()
    dt = read_pair(case.src, case.dst)[1][0]
    if case.probe >= 0:
        ex.notes.append("probe-fits")
        ex.forms.add(form)
        return ex.allow("OK")
    ex.notes.append("probe-below")
    ex.allow("PATCH_LEN_OVER_ERR", LINE_OVER)
    if not dt["ability"] & (ABIL_CRC_FLASH | ABIL_CRC_SIZE):
        ex.allow("OK")  # only a diff file exactly as long as the budget
        ex.forms.add("diff-file")
    return ex


def self_check():
    """The oracle's arithmetic on the worked examples of the unit, budget and trailer
    rules; a sweep whose oracle is off would judge diffzop wrongly."""
    def units(*args):
        sizes = []
        plan_units(*args, sizes=sizes)
        return sizes
    assert units(10500, 4096, 4096, 0, 0, 0, 0) == [4096, 4096, 2308]
    assert units(20000, 4096, 4096, 32, 2, ABIL_CRC_FLASH, 0) == [3856, 3856, 3854, 3856, 3854, 724]
    assert units(20000, 4096, 4096, 32, 2, ABIL_CRC_FLASH | ABIL_APP_OFFSET, 69632) == [
        3616, 3854, 3856, 3854, 3856, 964]
    assert units(100, 4096, 4096, 32, 2, ABIL_APP_OFFSET, 69632) == [100]  # shorter than a unit: no remainder
    assert units(8192, 4096, 4096, 0, 0, 0, 0) == [4096, 4096]
    assert plan_units(0, 4096, 4096, 0, 0, 0, 0) == 0
    assert plan_units(100, 0, 4096, 0, 0, 0, 0) == "bad"
    assert plan_units(100, 4096, 4096, 0, 0, ABIL_CRC_FLASH, 0) == "offest0"
    assert plan_units(100, 1, 4096, 1, 7, ABIL_CRC_FLASH, 0) == "bad"
    # The boundary cases' edges: u(1) from A and R of the worked example.
    assert _unit_edges(4096, 4096, 32, 2, ABIL_CRC_FLASH | ABIL_APP_OFFSET, 69632) == (3854, 3616)
    assert _unit_edges(4096, 4096, 32, 2, ABIL_CRC_FLASH, 0) == (3856, 0)
    # Budget: max_data and max_patch.
    assert _max_data(300000, 310000, 0, 0, 0, 4096) == 311296
    assert 1048576 - 311296 - 4096 - 2 * 4096 - 64 == 724928
    assert _max_data(300000, 310000, ABIL_CRC_SIZE, 32, 2, 4096) == 331776
    # Trailer geometry: bits 8-15 and 24-31 of attr2 are not read.
    for a2 in (0x00200002, 0xFF20FF02):
        assert ((a2 >> 16) & 0xFF, a2 & 0xFF) == (32, 2)
    # Pair reading: a tail beside a 0xFFFFFFFF target drops both tails.
    rng = random.Random(1)
    t = {"max_flash": 1, "ability": 0, "buf_size": 1, "part_num": 0, "block_size": 1, "up_bin_crc": 0,
         "attr0": 0, "attr1": 0, "attr2": 0, "attr3": 0, "extend_len": 0}
    src = image_file(rng, b"s" * 500, t, tail_len=100)
    dst = image_file(rng, b"d" * 500, dict(t, extend_len=0xFFFFFFFF))
    (st, sbody), (dt, dbody) = read_pair(src, dst)
    assert st["magic"] != VEXA and dt["magic"] == VEXA and dbody == b"d" * 500
    src = image_file(rng, b"s" * 500, dict(t, extend_len=40), extend=b"e" * 40, tail_len=100)
    (st, sbody), _ = read_pair(src, image_file(rng, b"d", t))
    assert st["magic"] == VEXA and sbody == b"s" * 500
    assert zigbee_name_ok("k7-lamp_ctrl_QIO_1.0.11.bin") and not zigbee_name_ok("x" * 33 + "_QIO_1.0.11.bin")


# ---------------------------------------------------------------- the generator

KINDS = [("single", 42), ("ab", 10), ("preset", 8), ("multizone", 11), ("zigbee", 6),
         ("budget", 8), ("probe", 5), ("mismatch", 5), ("double", 4), ("unusable", 4)]


def _pick_kind(rng):
    total = sum(w for _, w in KINDS)
    r = rng.randrange(total)
    for k, w in KINDS:
        if r < w:
            return k
        r -= w
    return KINDS[-1][0]


def _size_class(rng, cap=65536):
    r = rng.random()
    if r < 0.06:
        n = rng.randrange(0, 200)
    elif r < 0.45:
        n = rng.randrange(200, 4096)
    elif r < 0.8:
        n = rng.randrange(4096, 24576)
    else:
        n = rng.randrange(24576, 65536)
    return min(n, cap)


def _geometry_size(rng):
    """A buffer or erase size from 1 to 64 KiB: powers of two, odd sizes, 1."""
    r = rng.random()
    if r < 0.45:
        return 1 << rng.choice([8, 9, 10, 11, 12, 12, 12, 13, 14, 15, 16])
    if r < 0.55:
        return rng.choice([1, 2, 3, 4, 7, 16, 32, 64])
    if r < 0.9:
        return (rng.randrange(1, 65536) | 1) if rng.random() < 0.6 else rng.randrange(64, 65537)
    return rng.choice([4095, 4097, 65535, 65536, 1000, 3000, 1784, 1785])


def _ability(rng):
    """Every ability combination: each bit half the time, with some common pairs forced."""
    a = 0
    for bit in ALL_BITS:
        if rng.random() < 0.35:
            a |= bit
    r = rng.random()
    if r < 0.1:
        a |= ABIL_SPEED_UPDATE | ABIL_EXTEND_HEAD
    elif r < 0.2:
        a |= ABIL_CRC_FLASH | ABIL_CRC_SIZE
    elif r < 0.25:
        a |= ABIL_CRC_FLASH | ABIL_APP_OFFSET
    elif r < 0.3:
        a |= ABIL_AB2 | ABIL_EXTEND_HEAD
    elif r < 0.35:
        a = 0
    if rng.random() < 0.03:
        a |= rng.choice([0x2000, 0x10000, 0x80000000])
    return a


def _attr2(rng):
    r = rng.random()
    if r < 0.3:
        return 0x00200002  # 32 data bytes, 2 check bytes
    if r < 0.4:
        return 0
    if r < 0.5:
        return rng.randrange(1, 256)  # offest 0
    if r < 0.6:
        return (rng.randrange(1, 256) << 16)  # ignore_num 0
    if r < 0.7:
        return 0xFF20FF02
    return (rng.randrange(1, 256) << 16) | rng.randrange(0, 8) | (rng.getrandbits(8) << 24 if rng.random() < 0.2 else 0)


def _names(rng, zigbee):
    if zigbee or rng.random() < 0.3:
        r = rng.random()
        if r < 0.1:
            stem = "k7-" + "a_very_long_product_name_for_zigbee_hdr"
        else:
            stem = rng.choice(["lamp_ctrl", "k7-lamp_ctrl", "dimmer", "sensor_node", "plug"])
        mid = rng.choice(["QIO", "DIO", "v"])
        maj, mi, pa = rng.randrange(1, 4), rng.randrange(0, 4), rng.randrange(0, 20)
        src = "%s_%s_%d.%d.%d.bin" % (stem, mid, maj, mi, pa)
        dst = "%s_%s_%d.%d.%d.bin" % (stem, mid, maj, mi, pa + 1)
        return src, dst
    return "src.bin", "dst.bin"


def _fits_budget(ls, ld, B, blk, ability, attr2, rng, cls=None):
    """A max_flash of a budget class: roomy, tight, at the edge, or below zero."""
    o, i = (attr2 >> 16) & 0xFF, attr2 & 0xFF
    if (ability & ABIL_CRC_SIZE) and o == 0:
        md = roundup(max(ls, ld), max(blk, 1))
    else:
        md = _max_data(ls, ld, ability, o, i, max(blk, 1))
    base = md + B + 2 * blk + 64
    cls = cls or rng.choices(["roomy", "tight", "edge", "negative"], [80, 10, 6, 4])[0]
    if cls == "roomy":
        extra = 28 * ld + 40000 + 2 * blk + rng.randrange(0, 100000)
    elif cls == "tight":
        extra = rng.randrange(0, max(2, ld // 2 + 512))
    elif cls == "edge":
        extra = rng.choice([0, 1, 63, 64, 95, 96, 127, 128, blk - 1, blk, blk + 1, 2 * blk])
    else:
        extra = -rng.randrange(1, 5000)
    return max(0, min(0xFFFFFFFF, base + extra)), cls


class Case:
    def __init__(self, cid, kind):
        self.cid = cid
        self.kind = kind
        self.src_name = "src.bin"
        self.dst_name = "dst.bin"
        self.src = b""
        self.dst = b""
        self.desc = []
        # A budget probe: after a roomy run, the target's max_flash is set so that the
        # budget is the patch's own rounded length plus this many bytes.
        self.probe = None

    def input_sha(self):
        h = hashlib.sha256()
        for part in (self.src_name.encode(), b"\0", self.dst_name.encode(), b"\0", self.src, b"\0", self.dst):
            h.update(part)
        return h.hexdigest()[:16]


def _pair_bodies(rng, cap=65536):
    n = _size_class(rng, cap)
    s = firmware(rng, n)
    d = mutate(rng, s)
    if len(d) > cap:
        d = d[:cap]
    return s, d


def _cap_for_units(B):
    # Tiny write units cost one difference each: keep their count moderate.
    if B < 64:
        return 6000 * B if B > 1 else 4000
    return 65536


# Case ids from RANDOM_CASES on are boundary cases: targets cut at a write-unit edge.
RANDOM_CASES = 3000
BOUNDARY_CASES = 240


def _unit_edges(B, blk, o, i, ability, S):
    """(limit, R): the data bytes of the first whole unit and of the remainder unit (0: none)."""
    g = o + i
    A = R = 0
    if ability & ABIL_APP_OFFSET:
        sp = (S // o) * g
        rem = sp % blk
        A = sp + blk - rem
        rc = blk - rem if rem else 0
        R = rc - (rc // g) * i
    limit = B if not ability & ABIL_CRC_FLASH else B - ((B + A) // g - A // g) * i
    return limit, R


def _boundary_case(rng, c):
    """A single-zone pair whose target ends at, one byte before or one byte past a
    write-unit edge: one whole unit, the remainder unit, the remainder and a unit,
    with and without check bytes and an application offset."""
    geo = ["plain", "check bytes", "offset", "check bytes and offset"][c.cid % 4]
    ability = {"plain": 0, "check bytes": ABIL_CRC_FLASH, "offset": ABIL_APP_OFFSET,
               "check bytes and offset": ABIL_CRC_FLASH | ABIL_APP_OFFSET}[geo]
    for bit in (ABIL_SPEED_UPDATE, ABIL_EXTEND_HEAD, ABIL_CRC_SIZE):
        if rng.random() < 0.25:
            ability |= bit
    B = rng.choice([256, 512, 1000, 1024, 1024, 4096, 4096, 4097])
    # Erase blocks larger than a unit give remainder units of more than one unit.
    blk = rng.choice([B, B, 4096, 8192, 2 * B if B < 4096 else 16384])
    attr2 = rng.choice([0x00200002, 0x00200002, 0x00100004, 0x00200000, 0x00400001])
    o, i = (attr2 >> 16) & 0xFF, attr2 & 0xFF
    S = rng.choice([69632, 256, 0x1000, 0x10000 + 32 * rng.randrange(0, 2048), rng.randrange(1, 1 << 20),
                    blk * rng.randrange(1, 16)])
    limit, R = _unit_edges(B, blk, o, i, ability, S)
    edges = [("one unit", limit)]
    if R:
        # After the remainder unit the stretches start again at u(1).
        edges += [("the remainder unit", R), ("remainder and one unit", R + limit)]
    what, edge = rng.choice(edges)
    delta = rng.choice([-1, 0, 0, 1])
    lnew = max(1, edge + delta)
    n_src = max(1, lnew + rng.choice([0, 0, -rng.randrange(1, 300), rng.randrange(1, 300)]))
    sbody = firmware(rng, n_src)
    dbody = mutate(rng, sbody, target_size=lnew)
    max_flash, _ = _fits_budget(len(sbody), len(dbody), B, blk, ability, attr2, rng, "roomy")
    t = {"magic": VEXA, "max_flash": max_flash, "ability": ability, "buf_size": B, "part_num": 0,
         "block_size": blk, "up_bin_crc": 0, "attr0": 0, "attr1": 0, "attr2": attr2, "attr3": S, "extend_len": 0}
    c.src = image_file(rng, sbody, t)
    c.dst = image_file(rng, dbody, t)
    c.desc = ["ability 0x%04x B %d blk %d attr2 0x%08x attr3 %d body %d/%d" %
              (ability, B, blk, attr2, S, len(sbody), len(dbody)),
              "boundary: %s, %s %+d (limit %d, remainder %d)" % (geo, what, delta, limit, R)]
    return c


def make_case(seed, cid):
    rng = random.Random(seed * 1000003 + cid)
    if cid >= RANDOM_CASES:
        return _boundary_case(rng, Case(cid, "boundary"))
    kind = _pick_kind(rng)
    c = Case(cid, kind)
    zigbee = kind == "zigbee"
    c.src_name, c.dst_name = _names(rng, zigbee)

    if kind == "double":
        s, d = _pair_bodies(rng)
        if rng.random() < 0.1:
            d = d[:rng.randrange(0, 64)]  # shorter than a trailer
            c.desc.append("short")
        elif len(s) < 64 or len(d) < 64:
            s += firmware(rng, 64)
            d += firmware(rng, 64)
        c.src, c.dst = s, d
        c.desc.append("no trailers %d/%d" % (len(s), len(d)))
        return c

    ability = _ability(rng)
    if kind == "probe":
        ability &= ~(ABIL_AB1 | ABIL_AB2 | ABIL_TEST_MODE | ABIL_ZIGBEE)
    if kind in ("ab",):
        ability |= rng.choice([ABIL_AB1, ABIL_AB2, ABIL_AB1 | ABIL_AB2])
    if kind == "preset":
        ability |= ABIL_TEST_MODE
        if rng.random() < 0.6:
            ability |= rng.choice([ABIL_AB1, ABIL_AB2, ABIL_AB1 | ABIL_AB2])
    elif kind == "multizone" and rng.random() < 0.3:
        # A preset that sends every zone of an A/B target down the A/B route.
        ability |= ABIL_TEST_MODE | rng.choice([ABIL_AB1, ABIL_AB2, ABIL_AB1 | ABIL_AB2])
    elif kind != "single":
        ability &= ~ABIL_TEST_MODE
    if zigbee:
        ability |= ABIL_ZIGBEE
    elif ability & ABIL_ZIGBEE and (rng.random() < 0.5 or kind == "probe"):
        ability &= ~ABIL_ZIGBEE
    if ability & ABIL_ZIGBEE:
        c.src_name, c.dst_name = _names(rng, True)

    B = _geometry_size(rng)
    blk = _geometry_size(rng)
    attr2 = _attr2(rng)
    if ability & ABIL_CRC_FLASH and rng.random() < 0.5:
        attr2 = 0x00200002
    attr3 = rng.choice([0, 0, 69632, 0x1000, 0x10000 + 32 * rng.randrange(0, 2048), rng.getrandbits(20)])
    part_num = 0
    cap = _cap_for_units(B)

    if kind == "multizone":
        part_num = rng.choice([1, 1, 2, 3, rng.getrandbits(32) | 1])
        zones = rng.randrange(1, 11)
        need = 208 * zones - 296
        if blk < need:
            blk = rng.choice([need, need + 1, 4096 if need <= 4096 else need, roundup(max(need, 1), 1024)])
        zs = []
        for _ in range(zones):
            n = min(_size_class(rng, max(64, cap // zones)), max(64, 65536 // zones))
            a = firmware(rng, n)
            zs.append((a, mutate(rng, a)))
        head_s = bytearray(firmware(rng, blk + 260))
        head_d = bytearray(mutate(rng, bytes(head_s), blk + 260))
        bad = rng.random()
        cnt_s = cnt_d = zones
        if bad < 0.06:
            cnt_d = zones + 1 if zones < 10 else zones - 1
            c.desc.append("zone counts differ")
        elif bad < 0.09:
            cnt_s = cnt_d = 0
            c.desc.append("zone count 0")
        elif bad < 0.12:
            cnt_s = cnt_d = rng.randrange(11, 300)
            c.desc.append("zone count > 10")
        struct.pack_into("<I", head_s, 96, cnt_s)
        struct.pack_into("<I", head_d, 96, cnt_d)
        for k, (a, b) in enumerate(zs):
            struct.pack_into("<I", head_s, 168 + 208 * k, len(a))
            struct.pack_into("<I", head_d, 168 + 208 * k, len(b))
        pad = b"\xff" * rng.choice([0, 0, 0, 16, 300])
        sbody = bytes(head_s) + b"".join(a for a, _ in zs) + pad
        dbody = bytes(head_d) + b"".join(b for _, b in zs) + pad
        ls, ld = max(len(a) for a, _ in zs), max(len(b) for _, b in zs)
        c.desc.append("%d zones" % zones)
    else:
        sbody, dbody = _pair_bodies(rng, cap)
        ls, ld = len(sbody), len(dbody)

    if kind == "unusable":
        u = rng.randrange(6)
        if u == 0:
            blk = 0
            c.desc.append("block_size 0")
        elif u == 1:
            B = 0
            c.desc.append("buf_size 0")
        elif u == 2:
            ability |= ABIL_CRC_FLASH
            ability &= ~ABIL_COMPRESS_ONLY
            B, attr2 = rng.choice([1, 2, 3]), (1 << 16) | rng.randrange(4, 9)
            c.desc.append("units of no bytes")
        elif u == 3:
            ability |= rng.choice([ABIL_CRC_FLASH, ABIL_APP_OFFSET, ABIL_CRC_SIZE])
            attr2 = rng.choice([0, 2, 0xFF00FF02 & 0xFF00FFFF])
            c.desc.append("offest 0")
        else:
            c.desc.append("extend past trailer" if u == 4 else "short file")

    # Budget.
    if kind == "budget":
        cls = rng.choice(["tight", "edge", "edge", "negative", "roomy"])
    elif kind in ("single",) and rng.random() < 0.1:
        cls = None
    else:
        cls = "roomy"
    max_flash, bcls = _fits_budget(ls, ld, B, blk, ability, attr2, rng, cls)
    c.desc.append("budget " + bcls)

    # A/B part A lengths.
    attr1_s = attr1_d = 0
    if kind == "probe":
        c.probe = rng.choice([0, 0, 1, -1, -1, -blk])
        c.desc.append("budget probe %+d" % c.probe)
    if ability & (ABIL_AB1 | ABIL_AB2) or rng.random() < 0.2:
        r = rng.random()
        if r < 0.6:
            attr1_d = rng.randrange(0, max(1, len(dbody)))
        elif r < 0.8:
            attr1_d = len(dbody)
        else:
            attr1_d = len(dbody) + rng.randrange(1, 5000)
        attr1_s = attr1_d if rng.random() < 0.7 else rng.randrange(0, max(1, len(sbody) + 10))
        c.desc.append("attr1 %d/%d of %d" % (attr1_s, attr1_d, len(dbody)))
        if kind == "budget" and ability & (ABIL_AB1 | ABIL_AB2) and rng.random() < 0.6:
            # A small part A and a budget around the whole image's edge: the A/B
            # forms decide, and the second form fits when part B is large.
            attr1_d = rng.randrange(0, max(1, len(dbody) // 4))
            attr1_s = attr1_d if rng.random() < 0.8 else rng.randrange(0, max(1, len(sbody) // 4))
            base, _ = _fits_budget(ls, ld, B, blk, ability, attr2, rng, "edge")
            max_flash = max(0, base + rng.randrange(-3000, 300))
            c.desc.append("part-A budget attr1 %d/%d" % (attr1_s, attr1_d))

    up_bin_crc = rng.getrandbits(32)
    if ability & ABIL_TEST_MODE and kind == "multizone":
        up_bin_crc = (rng.choice([0, 1, 1, 1, 2]) << 24) | rng.randrange(256)
        c.desc.append("preset 0x%08x" % up_bin_crc)
    elif ability & ABIL_TEST_MODE:
        ab_mode = rng.choice([0, 0, 1, 1, 2, 3])
        mode = rng.choice([0, 0, 0, 1, 2])
        step = rng.choice([0, 0, 0, 1, 16, 255])
        up_bin_crc = (ab_mode << 24) | (mode << 16) | (step << 8) | rng.randrange(256)
        c.desc.append("preset ab_mode %d mode %d step %d" % (ab_mode, mode, step))

    attr0 = rng.getrandbits(32)
    if ability & ABIL_ZIGBEE:
        if rng.random() < 0.9:
            m, t = rng.choice(ZIGBEE_VENDORS)
        else:
            m, t = rng.choice([(0x1002, 0xD3A3), (0x1234, 0x5678)])
        attr0 = (m << 16) | t

    dt = {"magic": VEXA, "max_flash": max_flash, "ability": ability, "buf_size": B, "part_num": part_num,
          "block_size": blk, "up_bin_crc": up_bin_crc, "attr0": attr0, "attr1": attr1_d, "attr2": attr2,
          "attr3": attr3, "extend_len": 0}
    st = dict(dt)
    st["attr1"] = attr1_s
    # Fields of the other side that differ without effect, or with a warning only.
    if rng.random() < 0.15:
        st["max_flash"] = rng.getrandbits(24)
    if rng.random() < 0.15:
        st["ability"] = ability ^ rng.choice([ABIL_AB1, ABIL_AB2, ABIL_SPEED_UPDATE, ABIL_EXTEND_HEAD, 0x0001])
        c.desc.append("abilities differ")
    if rng.random() < 0.1:
        dt["buf_size"], dt["block_size"], dt["part_num"] = rng.getrandbits(16), rng.getrandbits(16), rng.getrandbits(2)
    if not (st["ability"] & ABIL_TEST_MODE):
        st["up_bin_crc"] = rng.getrandbits(32)

    if kind == "mismatch":
        m = rng.randrange(3)
        if m == 0:
            dt["attr2"] = attr2 ^ rng.choice([1, 1 << 16, 1 << 9, 1 << 30])
            c.desc.append("attr2 differ")
        elif m == 1:
            (st if rng.random() < 0.5 else dt)["magic"] = rng.choice([0x76657862, 0x76657863, 0, 0x61786576])
            c.desc.append("one magic")
        else:
            dt["ability"] |= ABIL_TEST_MODE
            dt["up_bin_crc"] = rng.randrange(1, 256) << 8
            c.desc.append("preset step, mode 0")

    # Extend data and tails.
    ext_s = ext_d = b""
    tail_s = tail_d = 0
    r = rng.random()
    if r < 0.15:
        ext_s = firmware(rng, rng.randrange(1, 300))
        ext_d = mutate(rng, ext_s) or b"\x01"
        tail_s, tail_d = rng.randrange(4, 200), rng.randrange(4, 200)
        c.desc.append("extend %d/%d" % (len(ext_s), len(ext_d)))
    elif r < 0.22:
        tail_s, tail_d = rng.randrange(4, 300), rng.randrange(4, 300)
        c.desc.append("tails")
    elif r < 0.25:
        st["extend_len"] = dt["extend_len"] = 0xFFFFFFFF
        c.desc.append("extend_len 0xFFFFFFFF")
    elif r < 0.27:
        # Extend data without a tail: the trailer's own extend_len reads as a tail.
        ext_s = firmware(rng, rng.randrange(1, 100))
        ext_d = ext_s
        c.desc.append("extend without tail")
    elif r < 0.29:
        tail_s = rng.randrange(4, 100)
        st["extend_len"] = dt["extend_len"] = 0xFFFFFFFF
        c.desc.append("tail beside 0xFFFFFFFF")
    if ext_s:
        st["extend_len"] = len(ext_s)
    if ext_d:
        dt["extend_len"] = len(ext_d)
    if kind == "unusable" and "extend past trailer" in c.desc:
        dt["extend_len"] = len(dbody) + rng.randrange(1, 100)
        tail_d = tail_d or 8
        tail_s = tail_s or 8

    c.src = image_file(rng, sbody, st, ext_s, tail_s)
    c.dst = image_file(rng, dbody, dt, ext_d, tail_d)
    if kind == "unusable" and "short file" in c.desc:
        c.dst = c.dst[:rng.randrange(0, 64)]
    c.desc.insert(0, "ability 0x%04x B %d blk %d attr2 0x%08x attr3 %d body %d/%d" %
                  (ability, B, blk, attr2, attr3, len(sbody), len(dbody)))
    return c
