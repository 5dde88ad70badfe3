"""The device's view of a patch, written apart from the C++ code it checks.

Given the two files diffzop was given and the patch it wrote, rebuild every
zone's target from the source and the patch alone, the way the boot loader
does (in place, one write unit at a time, reading only what the flash still
holds), and compare it with the target. Every fault raises DeviceError naming
the zone, the part and the field.
"""

import bz2
import lzma
import struct
import zlib

VEXA = 0x76657861
PATCH_MAGIC = 0x004D4D4D

ABIL_ZIGBEE = 0x0004
ABIL_AB1 = 0x0008
ABIL_AB2 = 0x0010
ABIL_CRC_FLASH = 0x0020
ABIL_CRC_SIZE = 0x0040
ABIL_APP_OFFSET = 0x0100
ABIL_SPEED_UPDATE = 0x0200
ABIL_EXTEND_HEAD = 0x0800
ABIL_COMPRESS_ONLY = 0x1000

SING, LZCP, ABSI, LZCR, ABR8, LZCQ = 0x53494E47, 0x4C5A4350, 0x41425349, 0x4C5A4352, 0x41425238, 0x4C5A4351
AB_TYPES = {ABSI, LZCR, ABR8, LZCQ}
COMPRESS_TYPES = {LZCP, LZCR, LZCQ}


class DeviceError(Exception):
    pass


def crc32(b):
    return zlib.crc32(b) & 0xFFFFFFFF


def fdiv(a, b):
    if b == 0:
        raise DeviceError("division by zero in the unit geometry")
    return a // b  # Python's // rounds toward minus infinity


def fmod(a, b):
    if b == 0:
        raise DeviceError("division by zero in the unit geometry")
    return a % b  # the remainder takes the divisor's sign


def be32(b, off):
    return struct.unpack_from(">I", b, off)[0]


def le32(b, off):
    if off + 4 > len(b):
        raise DeviceError("read of 4 bytes at %d past the end of %d bytes" % (off, len(b)))
    return struct.unpack_from("<I", b, off)[0]


def int64(b, off):
    if off + 8 > len(b):
        raise DeviceError("int64 at %d past the end of %d bytes" % (off, len(b)))
    mag = int.from_bytes(b[off:off + 8], "little") & 0x7FFFFFFFFFFFFFFF
    return -mag if b[off + 7] & 0x80 else mag


# ---------------------------------------------------------------- images

class Trailer:
    FIELDS = ("magic", "_4", "max_flash", "ability", "buf_size", "part_num", "block_size", "_28",
              "up_bin_crc", "attr0", "attr1", "attr2", "attr3", "_52", "_56", "extend_len")

    def __init__(self, raw):
        for name, v in zip(self.FIELDS, struct.unpack(">16I", raw)):
            setattr(self, name, v)


class Side:
    pass


def read_pair(src, dst):
    """The two files cut around their trailers, with the tail rule of the pair."""
    if len(src) < 64 or len(dst) < 64:
        raise DeviceError("a file is shorter than its trailer")
    tails = [be32(src, len(src) - 4), be32(dst, len(dst) - 4)]
    if tails[0] > len(src) - 64 or tails[1] > len(dst) - 64:
        tails = [0, 0]
    sides = []
    for f, tail in ((src, tails[0]), (dst, tails[1])):
        s = Side()
        s.file = f
        s.pos = len(f) - 64 - tail
        s.t = Trailer(f[s.pos:s.pos + 64])
        e = s.t.extend_len
        s.cut_error = None
        if e not in (0, 0xFFFFFFFF) and e > s.pos:
            # only the normal route cuts slices; files without "vexa" go whole
            s.cut_error = "extend_len past the trailer"
            s.extend = f
            s.body = f[:s.pos]
        elif e not in (0, 0xFFFFFFFF):
            s.extend = f[s.pos - e:s.pos]
            s.body = f[:s.pos - e]
        else:
            s.extend = f
            s.body = f[:s.pos]
        s.attach = s.body[min(s.t.attr1, len(s.body)):]
        sides.append(s)
    return sides


# ---------------------------------------------------------------- unit cutting

def unit_sizes(lnew, buf, blk, offest, ignore, crc_flash, app_offset, app_start):
    """Write-unit sizes from the front of the target."""
    if lnew <= 0:
        return []
    B = buf
    if B <= 0:
        raise DeviceError("buf_size %d cuts no units" % B)
    g = offest + ignore
    A = R = 0
    if app_offset:
        s_flash = fdiv(app_start, offest) * g
        rem = fmod(s_flash, blk)
        A = s_flash + blk - rem
        r_crc = blk - rem if rem != 0 else 0
        R = r_crc - fdiv(r_crc, g) * ignore if r_crc else 0
    if crc_flash:
        L = lnew - R if app_offset else lnew
        # the progress count divides by offest even where no unit needs it
        fdiv(L, offest)

    def limit(k):
        if not crc_flash:
            return B
        return B - (fdiv(B * k + A, g) - fdiv(B * (k - 1) + A, g)) * ignore

    sizes = []
    lcnt = lnew
    count = 0
    first = True
    while lcnt > 0:
        count += 1
        lim = limit(count)
        if lim <= 0:
            raise DeviceError("write unit %d would hold %d bytes" % (count, lim))
        if lcnt >= lim:
            if app_offset and count == 1 and R != 0 and first:
                # the remainder unit is cut from what is left of the target
                w = min(R, lcnt)
                count -= 1
                first = False
            else:
                w = lim
        else:
            w = lcnt
        sizes.append(w)
        lcnt -= w
    return sizes


# ---------------------------------------------------------------- bodies

def apply_triples(old, triples, diff, extra, new_len, where):
    out = bytearray()
    op = dp = ep = 0
    for x, y, z in triples:
        if x < 0 or y < 0:
            raise DeviceError("%s: negative run in a triple" % where)
        if op < 0 or op + x > len(old) or dp + x > len(diff):
            raise DeviceError("%s: triple reads outside its window" % where)
        out += bytes((old[op + i] + diff[dp + i]) & 0xFF for i in range(x))
        op += x
        dp += x
        if ep + y > len(extra):
            raise DeviceError("%s: extra run past the body" % where)
        out += extra[ep:ep + y]
        ep += y
        op += z
    if len(out) != new_len:
        raise DeviceError("%s: triples give %d bytes, expected %d" % (where, len(out), new_len))
    return bytes(out), dp, ep


def apply_only_diff_inplace(src, body, sizes, where):
    if body[:8] != b"DIFFZOP0":
        raise DeviceError("%s: body magic %r" % (where, body[:8]))
    c, d, lnew = int64(body, 8), int64(body, 16), int64(body, 24)
    if c < 0 or c % 24 or d < 0:
        raise DeviceError("%s: body lengths %d, %d" % (where, c, d))
    if sum(sizes) != lnew:
        raise DeviceError("%s: body target length %d, units give %d" % (where, lnew, sum(sizes)))
    pos = 32
    triples = []
    extras = []
    for _ in range(c // 24):
        x, y, z = int64(body, pos), int64(body, pos + 8), int64(body, pos + 16)
        pos += 24
        if y < 0 or pos + y > len(body):
            raise DeviceError("%s: extra run past the body" % where)
        triples.append((x, y, z))
        extras.append(body[pos:pos + y])
        pos += y
    diff = body[pos:]
    if len(diff) != d:
        raise DeviceError("%s: diff block of %d bytes, header says %d" % (where, len(diff), d))
    # The flash starts as the source; each unit is built in RAM from what the
    # flash holds, then written over it.
    flash = bytearray(src)
    lold = len(src)
    t = 0
    dpos = 0
    wrcnt = 0
    for k, w in enumerate(sizes):
        window = bytes(flash[:max(wrcnt, lold)])
        unit_triples = []
        unit_extra = b""
        got = 0
        while got < w:
            if t >= len(triples):
                raise DeviceError("%s: unit %d runs out of triples" % (where, k))
            x, y, z = triples[t]
            unit_triples.append((x, y, z))
            unit_extra += extras[t]
            got += x + y
            t += 1
        if got != w:
            raise DeviceError("%s: unit %d triples cover %d bytes, unit is %d" % (where, k, got, w))
        data, used, _ = apply_triples(window, unit_triples, diff[dpos:], unit_extra, w, "%s unit %d" % (where, k))
        dpos += used
        end = wrcnt + w
        if end > len(flash):
            flash += bytes(end - len(flash))
        flash[wrcnt:end] = data
        wrcnt = end
    if t != len(triples):
        raise DeviceError("%s: %d triples left after the last unit" % (where, len(triples) - t))
    if dpos != len(diff):
        raise DeviceError("%s: %d diff bytes left after the last unit" % (where, len(diff) - dpos))
    return bytes(flash[:lnew])


def apply_plain(src, body, where):
    if body[:8] != b"DIFFZOP0":
        raise DeviceError("%s: body magic %r" % (where, body[:8]))
    c, d, lnew = int64(body, 8), int64(body, 16), int64(body, 24)
    if c < 0 or c % 24 or d < 0 or 32 + c + d > len(body):
        raise DeviceError("%s: body lengths %d, %d" % (where, c, d))
    triples = [(int64(body, 32 + i), int64(body, 40 + i), int64(body, 48 + i)) for i in range(0, c, 24)]
    diff = body[32 + c:32 + c + d]
    extra = body[32 + c + d:]
    out, _, _ = apply_triples(src, triples, diff, extra, lnew, where)
    return out


def apply_bsdiff40(src, body, where):
    if body[:7] != b"BSDIFF4":
        raise DeviceError("%s: BSDIFF40 magic %r" % (where, body[:8]))
    a, b, lnew = int64(body, 8), int64(body, 16), int64(body, 24)
    try:
        ctrl = bz2.decompress(body[32:32 + a])
        diff = bz2.decompress(body[32 + a:32 + a + b])
        extra = bz2.decompress(body[32 + a + b:])
    except (OSError, ValueError) as e:
        raise DeviceError("%s: bzip2 block: %s" % (where, e))
    triples = [(int64(ctrl, i), int64(ctrl, i + 8), int64(ctrl, i + 16)) for i in range(0, len(ctrl), 24)]
    out, _, _ = apply_triples(src, triples, diff, extra, lnew, where)
    return out


def xz_body(stream, where):
    try:
        d = lzma.LZMADecompressor(format=lzma.FORMAT_XZ)
        out = d.decompress(stream)
    except lzma.LZMAError as e:
        raise DeviceError("%s: xz stream: %s" % (where, e))
    if not d.eof or d.unused_data:
        raise DeviceError("%s: xz stream is cut short or followed by more bytes" % where)
    if d.check != lzma.CHECK_CRC32:
        raise DeviceError("%s: xz check %d, expected CRC-32" % (where, d.check))
    return out


# ---------------------------------------------------------------- containers

def changed_blocks(s, d, blk):
    blocks = set()
    for i in range(len(d)):
        if i >= len(s) or s[i] != d[i]:
            blocks.add(i // blk)
    return blocks


def check_bitmap(bitmap, src_part, dst_part, plan, where):
    n = bitmap[0]
    if n < 1 or len(bitmap) != n + 1:
        raise DeviceError("%s: bitmap length byte %d" % (where, n))
    marked = {k for k in range(8 * n) if bitmap[1 + k // 8] >> (k % 8) & 1}
    blk = plan.block_size
    if plan.dst_ability & ABIL_CRC_FLASH:
        # A changed data byte lands in flash at its group's place, and its
        # group's check bytes follow it; both blocks must be rewritten.
        pre = 0
        if plan.dst_ability & ABIL_APP_OFFSET:
            # the prefix is cut from the source data, so a short source gives a short one
            pre = min((plan.attr3 // 32) * 34 % blk, len(src_part))
        need = set()
        for i in range(len(dst_part)):
            if i >= len(src_part) or src_part[i] != dst_part[i]:
                f = pre + (i // 32) * 34 + i % 32
                need.add(f // blk)
                need.add((pre + (i // 32) * 34 + 32) // blk)
                need.add((pre + (i // 32) * 34 + 33) // blk)
        # a last group that is not whole has no check bytes in the flash form
        last = (pre + len(dst_part) + 2 * (len(dst_part) // 32) - 1) // blk
        need = {k for k in need if k <= last}
    else:
        need = changed_blocks(src_part, dst_part, blk)
    missing = sorted(need - marked)
    if missing:
        raise DeviceError("%s: bitmap leaves changed block %d unmarked" % (where, missing[0]))


def rebuild_container(plan, zone, src_zone, dst_zone, patch):
    """Checks one container (with A/B part B and tail header); returns nothing."""
    where = "zone %d" % zone
    if len(patch) < 64:
        raise DeviceError("%s: container of %d bytes" % (where, len(patch)))
    h = patch[:64]
    if le32(h, 0) != PATCH_MAGIC:
        raise DeviceError("%s: container magic %#x" % (where, le32(h, 0)))
    bin_type, src_crc, dst_crc, src_len, dst_len = (le32(h, o) for o in (4, 8, 12, 16, 20))
    payload_len, payload_crc = le32(h, 32), le32(h, 36)
    mode = h[48]
    extend_len = le32(h, 60) if bin_type else 0
    if le32(h, 24) != 64:
        raise DeviceError("%s: bin_offset %d" % (where, le32(h, 24)))
    payload = patch[64:64 + payload_len]
    if len(payload) != payload_len or crc32(payload) != payload_crc:
        raise DeviceError("%s: payload length or CRC-32 does not match" % where)
    trailing = patch[64 + payload_len:]
    ab = bin_type in AB_TYPES
    src_part, dst_part = src_zone, dst_zone
    if ab:
        src_part = src_zone[:plan.src_attr1]
        dst_part = dst_zone[:plan.dst_attr1]
    if src_len != len(src_part) or src_crc != crc32(src_part):
        raise DeviceError("%s: patch is for another source" % where)
    if dst_len != len(dst_part) or dst_crc != crc32(dst_part):
        raise DeviceError("%s: dst_len or dst_crc does not match the target" % where)

    extend = None
    bitmap = b""
    if bin_type:
        if extend_len > len(payload):
            raise DeviceError("%s: extend_len %d past the payload" % (where, extend_len))
        head = payload[:extend_len]
        # Mode 10 says a bitmap is there; an extend header starts with the
        # word 0, which no bitmap length byte is.
        if mode == 10:
            if head and head[0] >= 1 and extend_len == head[0] + 1:
                bitmap = head
            elif extend_len > 144:
                extend, bitmap = head[:144], head[144:]
            else:
                raise DeviceError("%s: mode 10 with extend_len %d holds no bitmap" % (where, extend_len))
        elif mode == 0:
            if extend_len == 144:
                extend = head
            elif extend_len != 0:
                raise DeviceError("%s: extend_len %d with mode 0" % (where, extend_len))
        else:
            raise DeviceError("%s: mode %d" % (where, mode))
        if extend is not None and le32(extend, 0) != 0:
            raise DeviceError("%s: extend_type %d" % (where, le32(extend, 0)))
    stream = payload[extend_len:]

    if extend is not None:
        want = plan.dst_ability & (ABIL_CRC_FLASH | ABIL_CRC_SIZE)
        if le32(extend, 4) != want:
            raise DeviceError("%s: patch_bin_ability %#x, expected %#x" % (where, le32(extend, 4), want))
        if le32(extend, 8) != plan.len_src or le32(extend, 12) != plan.len_dst:
            raise DeviceError("%s: extend header lengths" % where)
        if le32(extend, 16) != crc32(plan.attach):
            raise DeviceError("%s: extend header part_b_crc" % where)
    if bitmap:
        check_bitmap(bitmap, src_part, dst_part, plan, where)

    body = xz_body(stream, where)
    if bin_type == 0 and mode == 20:
        target = apply_bsdiff40(src_part, body, where)
    elif bin_type == 0:
        target = apply_plain(src_part, body, where)
    elif bin_type in COMPRESS_TYPES:
        target = body
    else:
        buf = le32(h, 44)
        crc_flash = bool(plan.dst_ability & ABIL_CRC_FLASH)
        app_offset = bool(plan.dst_ability & ABIL_APP_OFFSET)
        sizes = unit_sizes(len(dst_part), buf, plan.block_size, plan.offest, plan.ignore_num, crc_flash,
                           app_offset, plan.attr3)
        target = apply_only_diff_inplace(src_part, body, sizes, where)
    if target != dst_part:
        first = next((i for i in range(min(len(target), len(dst_part))) if target[i] != dst_part[i]),
                     min(len(target), len(dst_part)))
        raise DeviceError("%s: rebuilt target differs first at offset %d" % (where, first))

    if not ab:
        if trailing:
            raise DeviceError("%s: %d bytes after the payload" % (where, len(trailing)))
        return
    part_b = plan.attach
    if extend is not None:
        if len(trailing) != len(part_b) + 64:
            raise DeviceError("%s: part B and tail header of %d bytes, expected %d" %
                              (where, len(trailing), len(part_b) + 64))
        tail = trailing[-64:]
        if le32(tail, 0) != PATCH_MAGIC or le32(tail, 4) != crc32(tail[8:]):
            raise DeviceError("%s: tail header magic or check" % where)
        if le32(tail, 8) != (1 if plan.dst_ability & ABIL_CRC_SIZE else 0) or le32(tail, 12) != crc32(part_b):
            raise DeviceError("%s: tail header fields" % where)
        trailing = trailing[:-64]
    if trailing != part_b:
        raise DeviceError("%s: part B after the container is not the target's attach data" % where)


# ---------------------------------------------------------------- Zigbee

def unwrap_zigbee(ota, plan):
    manu, itype = plan.attr0 >> 16, plan.attr0 & 0xFFFF
    if len(ota) < 62 or le32(ota, 0) != 0x0BEEF11E:
        raise DeviceError("OTA file identifier")
    if le32(ota, 52) != len(ota):
        raise DeviceError("OTA total image size %d, file is %d bytes" % (le32(ota, 52), len(ota)))
    if (manu, itype) == (0x1002, 0x1602):
        gbl = ota[62:]
        if le32(ota, 58) != len(gbl) or len(gbl) < 36:
            raise DeviceError("OTA sub-element length")
        n = le32(gbl, 20)
        if 36 + n != len(gbl) or le32(gbl, 32 + n) != crc32(gbl[:32 + n]):
            raise DeviceError("GBL length or CRC-32")
        return gbl[24:24 + n]
    if (manu, itype) == (0x1141, 0xD3A3):
        if le32(ota, 58) != len(ota) - 62:
            raise DeviceError("OTA sub-element length")
        return ota[62:]
    if (manu, itype) == (0x1111, 0x1D1C):
        ext = plan.src_extend + plan.dst_extend
        rest = ota[100:]
        if not rest.startswith(ext) or le32(ota, 76) != len(rest) or le32(ota, 80) != crc32(rest):
            raise DeviceError("PhyPlus SOIF block")
        if le32(ota, 96) != crc32(ota[56:96]):
            raise DeviceError("PhyPlus SOIF CRC-32")
        return rest[len(ext):]
    raise DeviceError("no vendor for manufacturer code %#x and image type %#x" % (manu, itype))


# ---------------------------------------------------------------- the whole patch

class Plan:
    pass


def check(src, dst, patch):
    """Rebuild the target of diffzop's patch from src and the patch; DeviceError on any fault."""
    s, d = read_pair(src, dst)
    if s.t.magic != VEXA and d.t.magic != VEXA:
        if len(patch) < 64 or le32(patch, 4) != 0 or patch[48] != 0:
            raise DeviceError("double-zone header")
        plan = Plan()
        plan.dst_ability = 0
        rebuild_double(src, dst, patch)
        return "double zone"
    if s.cut_error or d.cut_error:
        raise DeviceError(s.cut_error or d.cut_error)
    plan = Plan()
    plan.dst_ability = d.t.ability
    plan.src_attr1, plan.dst_attr1 = s.t.attr1, d.t.attr1
    plan.block_size = s.t.block_size
    plan.offest = (s.t.attr2 >> 16) & 0xFF
    plan.ignore_num = s.t.attr2 & 0xFF
    plan.attr3 = d.t.attr3
    plan.attr0 = d.t.attr0
    plan.len_src, plan.len_dst = s.pos, d.pos
    plan.attach = d.attach
    plan.src_extend, plan.dst_extend = s.extend, d.extend
    if d.t.ability & ABIL_ZIGBEE:
        patch = unwrap_zigbee(patch, plan)
    if s.t.part_num == 0:
        rebuild_container(plan, 0, s.body, d.body, patch)
        return "one zone"
    blk = s.t.block_size
    head_len = blk + 260
    count = le32(d.body, 96)
    if count != le32(s.body, 96) or not 1 <= count <= 10:
        raise DeviceError("zone counts")
    head = patch[:head_len]
    if len(head) != head_len:
        raise DeviceError("patch shorter than its zone head")
    sizes = [le32(head, 168 + 208 * k) for k in range(count)]
    expect_head = bytearray(d.body[:head_len])
    for k in range(count):
        struct.pack_into("<I", expect_head, 168 + 208 * k, sizes[k])
    if head != bytes(expect_head):
        raise DeviceError("zone head differs from the target's head region")
    sp = dp = head_len
    at = head_len
    for k in range(count):
        ss, ds = le32(s.body, 168 + 208 * k), le32(d.body, 168 + 208 * k)
        zone_patch = patch[at:at + sizes[k]]
        if len(zone_patch) != sizes[k]:
            raise DeviceError("zone %d patch cut short" % k)
        rebuild_container(plan, k, s.body[sp:sp + ss], d.body[dp:dp + ds], zone_patch)
        at += sizes[k]
        sp += ss
        dp += ds
    if at != len(patch):
        raise DeviceError("%d bytes after the last zone" % (len(patch) - at))
    return "%d zones" % count


def rebuild_double(src, dst, patch):
    h = patch[:64]
    if le32(h, 0) != PATCH_MAGIC or le32(h, 24) != 64:
        raise DeviceError("double-zone header")
    if le32(h, 8) != crc32(src) or le32(h, 16) != len(src):
        raise DeviceError("double zone: patch is for another source")
    if le32(h, 12) != crc32(dst) or le32(h, 20) != len(dst):
        raise DeviceError("double zone: target length or CRC-32")
    payload = patch[64:]
    if le32(h, 32) != len(payload) or le32(h, 36) != crc32(payload) or any(h[40:64]):
        raise DeviceError("double zone: payload fields")
    if apply_plain(src, xz_body(payload, "double zone"), "double zone") != dst:
        raise DeviceError("double zone: rebuilt target differs")


if __name__ == "__main__":
    import sys
    files = [open(p, "rb").read() for p in sys.argv[1:4]]
    try:
        print("OK", check(*files))
    except DeviceError as e:
        print("FAILED:", e)
        sys.exit(1)
