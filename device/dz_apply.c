/* In-place applier of diffzop patches; see dz_apply.h. */
#include "device/dz_apply.h"

#include <string.h>

enum { SEG_DIFF = 1, SEG_LZ = 2, SEG_RAW = 3, SEG_HEAD = 4 };
enum { PH_NONE = 0, PH_RUN = 1, PH_DONE = 2 };

#define MAGIC_MMM 0x004D4D4Du
#define BIN_SING 0x53494E47u
#define BIN_LZCP 0x4C5A4350u
#define BIN_ABSI 0x41425349u
#define BIN_LZCR 0x4C5A4352u
#define BIN_ABR8 0x41425238u
#define BIN_LZCQ 0x4C5A4351u

/* Progress record of the power-safe mode, in its own erase block: a header
 * written once before the first erase, then one 8-byte slot per flushed block
 * (block address, staged flag, done flag), each byte written once. */
#define REC_MAGIC 0x53505A44u /* "DZPS" */
#define REC_CFG 12u /* the dz_config the run began with, as it lies in RAM */
#define REC_HDR (REC_CFG + (uint32_t)sizeof(dz_config) + 4u)
#define REC_FINISHED REC_HDR
#define REC_SLOTS ((REC_HDR + 8u) & ~7u)

/* DZ_NO_POWER_SAFE builds the library without its power-safe mode, for a
 * device that keeps its own journal: dz_begin then refuses power_safe. */
#ifdef DZ_NO_POWER_SAFE
#define POWER_SAFE(c) 0
#else
#define POWER_SAFE(c) ((c)->power_safe)
#endif
#if defined(__GNUC__)
#define PS_FN static __attribute__((unused))
#else
#define PS_FN static
#endif

#define TRY(x) do { dz_ret r_ = (x); if (r_ < 0) return r_; } while (0)

/* Forced inline: a call costs more code than the load it stands for. */
#if defined(__GNUC__)
#define INL static inline __attribute__((always_inline))
#else
#define INL static
#endif
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
INL uint32_t le32(const uint8_t *p) { uint32_t v; memcpy(&v, p, 4); return v; }
INL void put_le32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }
#else
INL uint32_t le32(const uint8_t *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
INL void put_le32(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)v; p[1] = (uint8_t)(v >> 8); p[2] = (uint8_t)(v >> 16); p[3] = (uint8_t)(v >> 24);
}
#endif
INL uint32_t be32(const uint8_t *p) {
    return (uint32_t)p[3] | (uint32_t)p[2] << 8 | (uint32_t)p[1] << 16 | (uint32_t)p[0] << 24;
}
/* The generator's integer coding: magnitude in 63 bits, sign in the top bit.
 * 0 for a magnitude past 2^30, which no image, unit or window reaches. */
static int num(const uint8_t *p, int32_t *v) {
    uint32_t m = le32(p);
    if (m > 0x40000000u || (le32(p + 4) & 0x7FFFFFFFu)) return 0;
    *v = (p[7] & 0x80) ? -(int32_t)m : (int32_t)m;
    return 1;
}

static dz_ret fl_read(dz_ctx *c, uint32_t a, uint8_t *b, uint32_t n) {
    return n && c->io->flash_read(c->io->user, a, b, n) ? DZ_E_IO : DZ_OK;
}
static dz_ret fl_write(dz_ctx *c, uint32_t a, const uint8_t *b, uint32_t n) {
    return n && c->io->flash_write(c->io->user, a, b, n) ? DZ_E_IO : DZ_OK;
}
static dz_ret fl_erase(dz_ctx *c, uint32_t a, uint32_t n) {
    return c->io->flash_erase(c->io->user, a, n) ? DZ_E_IO : DZ_OK;
}
static dz_ret pt_read(dz_ctx *c, uint32_t off, uint8_t *b, uint32_t n) {
    if (off > c->patch_len || n > c->patch_len - off) return DZ_E_HEADER;
    return n && c->io->patch_read(c->io->user, off, b, n) ? DZ_E_IO : DZ_OK;
}

/* CRC-32 of n bytes at a of the flash, or of the patch when patch is set. */
static dz_ret crc_of(dz_ctx *c, int patch, uint32_t a, uint32_t n, uint32_t *crc) {
    uint8_t t[64];
    uint32_t v = 0;
    while (n) {
        uint32_t k = n < sizeof t ? n : (uint32_t)sizeof t;
        TRY(patch ? pt_read(c, a, t, k) : fl_read(c, a, t, k));
        v = dz_crc32(v, t, k);
        a += k; n -= k;
    }
    *crc = v;
    return DZ_OK;
}
#define flash_crc(c, a, n, crc) crc_of(c, 0, a, n, crc)
#define patch_crc(c, a, n, crc) crc_of(c, 1, a, n, crc)

/* ---- flash geometry: data addresses and erase blocks ---- */

static uint32_t flash_of(const dz_ctx *c, uint32_t d) {
    return c->crc_map ? d / c->o * c->g + d % c->o : d;
}
/* First data address at or after flash byte f. */
static uint32_t data_of(const dz_ctx *c, uint32_t f) {
    if (!c->crc_map) return f;
    uint32_t r = f % c->g;
    return f / c->g * c->o + (r < c->o ? r : c->o);
}
static uint32_t blk_start(const dz_ctx *c, uint32_t d) {
    return data_of(c, flash_of(c, d) / c->blk * c->blk);
}
static uint32_t blk_end(const dz_ctx *c, uint32_t d) {
    return data_of(c, (flash_of(c, d) / c->blk + 1) * c->blk);
}

/* ---- trailer ---- */

typedef char dz_config_words[offsetof(dz_config, extend_len) == 36 ? 1 : -1];

static dz_ret parse_trailer(dz_config *cfg, const uint8_t *t) {
    /* where max_flash, ability, ... extend_len, the first ten words of
     * dz_config, stand in the trailer */
    static const uint8_t at[10] = {8, 12, 16, 20, 24, 36, 40, 44, 48, 60};
    if (be32(t) != 0x76657861u) return DZ_E_TRAILER; /* "vexa" */
    for (uint32_t i = 0; i < 10; i++) {
        uint32_t v = be32(t + at[i]);
        memcpy((uint8_t *)cfg + 4 * i, &v, 4);
    }
    memcpy(cfg->trailer, t, 64);
    return DZ_OK;
}

static dz_ret locate(dz_config *cfg, uint32_t file_len) {
    uint32_t e = cfg->extend_len;
    if (e != 0 && e != 0xFFFFFFFFu && e > cfg->trailer_pos) return DZ_E_TRAILER;
    cfg->file_len = file_len;
    cfg->ext_data_len = (e == 0 || e == 0xFFFFFFFFu) ? file_len : e;
    return DZ_OK;
}

dz_ret dz_config_read(dz_config *cfg, const dz_io *io, uint32_t image_addr, uint32_t file_len) {
    uint8_t t[64];
    memset(cfg, 0, sizeof *cfg);
    if (file_len < 64) return DZ_E_TRAILER;
    if (io->flash_read(io->user, image_addr + file_len - 4, t, 4)) return DZ_E_IO;
    uint32_t tail = be32(t);
    /* A tail longer than the file leaves none; the trailer is then last. */
    if (tail > file_len - 64) tail = 0;
    cfg->trailer_pos = file_len - 64 - tail;
    if (io->flash_read(io->user, image_addr + cfg->trailer_pos, t, 64)) return DZ_E_IO;
    TRY(parse_trailer(cfg, t));
    cfg->image_addr = image_addr;
    return locate(cfg, file_len);
}

/* ---- xz stream readers ---- */

#if defined(__GNUC__)
__attribute__((noinline))
#endif
static void rd_init(dz_rd *r, uint32_t off, uint32_t len) {
    dz_xz_init(&r->xz);
    /* The stream's own CRC-32 would be met only after its bytes are written:
     * the payload CRC proves the stored bytes before the first erase and the
     * target CRC the result, so it is not computed. */
    dz_xz_skip_check(&r->xz);
    r->in_off = off;
    r->in_end = off + len;
    r->ip = r->il = r->op = r->ol = 0;
}

/* Decodes more output; at_end: 1 when the caller expects the stream to end here. */
static dz_ret rd_fill(dz_ctx *c, dz_rd *r, int at_end) {
    for (;;) {
        if (r->ip == r->il && r->in_off < r->in_end) {
            uint32_t k = r->in_end - r->in_off;
            if (k > sizeof r->in) k = sizeof r->in;
            TRY(pt_read(c, r->in_off, r->in, k));
            r->in_off += k;
            r->ip = 0;
            r->il = (uint16_t)k;
        }
        size_t ip = r->ip, op = 0;
        dz_xz_ret x = dz_xz_run(&r->xz, r->in, &ip, r->il, r->out, &op, sizeof r->out);
        r->ip = (uint16_t)ip;
        if (x < 0) return DZ_E_XZ;
        if (op) {
            if (at_end) return DZ_E_BODY; /* bytes past the body's end */
            r->op = 0;
            r->ol = (uint16_t)op;
            return DZ_OK;
        }
        if (x == DZ_XZ_STREAM_END) return at_end ? DZ_OK : DZ_E_BODY;
        if (r->ip == r->il && r->in_off >= r->in_end) return DZ_E_XZ; /* truncated */
    }
}

/* Copies n bytes out (dst NULL: skips them). */
static dz_ret rd_get(dz_ctx *c, dz_rd *r, uint8_t *dst, uint32_t n) {
    while (n) {
        if (r->op == r->ol) TRY(rd_fill(c, r, 0));
        uint32_t k = (uint32_t)(r->ol - r->op);
        if (k > n) k = n;
        if (dst) { memcpy(dst, r->out + r->op, k); dst += k; }
        r->op = (uint16_t)(r->op + k);
        n -= k;
    }
    return DZ_OK;
}

static dz_ret rd_end(dz_ctx *c, dz_rd *r) {
    if (r->op != r->ol) return DZ_E_BODY;
    return rd_fill(c, r, 1);
}

/* ---- unit cutting ---- */

static uint32_t unit_limit(const dz_ctx *c, uint32_t k) {
    if (!c->crc_flash) return c->B;
    uint32_t hi = (c->B * k + c->A) / c->g, lo = (c->B * (k - 1) + c->A) / c->g;
    return c->B - (hi - lo) * c->ig;
}

/* Size of the next write unit; lcnt > 0. */
static uint32_t next_unit(uint32_t *lcnt, uint32_t *count, uint32_t *first, const dz_ctx *c) {
    *count += 1;
    uint32_t lim = unit_limit(c, *count);
    if (*lcnt < lim) return *lcnt;
    if (c->app_off && *count == 1 && c->R != 0 && *first) {
        *count -= 1;
        *first = 0;
        return c->R < *lcnt ? c->R : *lcnt; /* the remainder unit ends with the target */
    }
    return lim;
}

/* ---- sink: target bytes buffered until their erase block is complete ---- */

/* Slot i of the progress record: block address (4), tail length (2), staged
 * flag (1), done flag (1). The staged write puts the flag last, so a write
 * that a cut leaves half done never reads as staged. */
PS_FN uint32_t slot_at(const dz_ctx *c, uint32_t i) { return c->scr_rec + REC_SLOTS + 8u * i; }

PS_FN dz_ret slot_write(dz_ctx *c, uint32_t addr, uint32_t tail, int staged) {
    uint8_t s[8];
    if (REC_SLOTS + 8u * (c->rec_slots + 1) > c->scr_cap) return DZ_E_SCRATCH;
    put_le32(s, addr);
    s[4] = (uint8_t)tail;
    s[5] = (uint8_t)(tail >> 8);
    s[6] = staged ? 0x00 : 0xFF;
    s[7] = 0x00;
    return fl_write(c, slot_at(c, c->rec_slots), s, staged ? 7 : 8);
}

PS_FN dz_ret slot_done(dz_ctx *c) {
    uint8_t z = 0;
    TRY(fl_write(c, slot_at(c, c->rec_slots) + 7, &z, 1));
    c->rec_slots++;
    return DZ_OK;
}

/* The tail block: bytes after a flushed block that a unit made together with
 * it, kept under the slot number whose flush they follow. */
PS_FN dz_ret tail_write(dz_ctx *c, const uint8_t *p, uint32_t n) {
    uint8_t h[12];
    put_le32(h, c->rec_slots);
    put_le32(h + 4, n);
    put_le32(h + 8, dz_crc32(0, p, n));
    TRY(fl_erase(c, c->scr_tail, blk_end(c, c->scr_tail) - c->scr_tail));
    TRY(fl_write(c, c->scr_tail + 12, p, n));
    return fl_write(c, c->scr_tail, h, 12);
}

/* Whether the tail block holds slot i's tail of n bytes; read into p. */
PS_FN dz_ret tail_read(dz_ctx *c, uint32_t i, uint8_t *p, uint32_t n, int *ok) {
    uint8_t h[12];
    *ok = 0;
    if (c->scr_tail == 0xFFFFFFFFu) return DZ_OK;
    TRY(fl_read(c, c->scr_tail, h, 12));
    if (le32(h) != i || le32(h + 4) != n || n > c->cap) return DZ_OK;
    TRY(fl_read(c, c->scr_tail + 12, p, n));
    *ok = dz_crc32(0, p, n) == le32(h + 8);
    return DZ_OK;
}

static dz_ret flush(dz_ctx *c, uint32_t len) {
    uint8_t t[64];
    uint32_t tail = c->pos > c->base + len ? c->pos - c->base - len : 0;
    int same = tail == 0 || !POWER_SAFE(c);
    for (uint32_t i = 0; i < len && same; i += sizeof t) {
        uint32_t k = len - i < sizeof t ? len - i : (uint32_t)sizeof t;
        TRY(fl_read(c, c->base + i, t, k));
        same = memcmp(t, c->buf + i, k) == 0;
    }
    if (same) {
        if (POWER_SAFE(c)) TRY(slot_write(c, c->base, 0, 0));
        if (POWER_SAFE(c)) c->rec_slots++;
    } else if (!POWER_SAFE(c) || (!c->src_dep && !tail)) {
        /* Bytes that come from the patch alone are made again after a cut. */
        TRY(fl_erase(c, c->base, len));
        TRY(fl_write(c, c->base, c->buf, len));
        if (POWER_SAFE(c)) TRY(slot_write(c, c->base, 0, 0));
        if (POWER_SAFE(c)) c->rec_slots++;
    } else {
        /* The block's new bytes were made from its old ones: keep them in
         * scratch first, so that a cut after the erase loses nothing; and keep
         * the bytes its last unit made past it before that unit's window goes. */
        if (tail > 0xFFFFu) return DZ_E_SCRATCH;
        TRY(fl_erase(c, c->scr_data, blk_end(c, c->scr_data) - c->scr_data));
        TRY(fl_write(c, c->scr_data, c->buf, len));
        TRY(slot_write(c, c->base, tail, 1));
        if (tail) TRY(tail_write(c, c->buf + len, tail));
        TRY(fl_erase(c, c->base, len));
        TRY(fl_write(c, c->base, c->buf, len));
        TRY(slot_done(c));
    }
    memmove(c->buf, c->buf + len, tail);
    c->base += len;
    c->nflush++;
    c->src_dep = tail ? c->src_dep : 0;
    return DZ_OK;
}

static dz_ret commit(dz_ctx *c) {
    while (c->pos >= c->skip_to && c->pos > c->base) {
        uint32_t be = blk_end(c, c->base);
        if (c->pos < be) break;
        TRY(flush(c, be - c->base));
    }
    return DZ_OK;
}

/* Room for n more bytes at pos in the buffer, or NULL while skipping. */
static dz_ret room(dz_ctx *c, uint32_t n, uint8_t **p) {
    *p = 0;
    if (c->pos < c->skip_to) return DZ_OK;
    if (c->pos - c->base + n > c->cap) return DZ_E_BUFFER;
    *p = c->buf + (c->pos - c->base);
    return DZ_OK;
}

/* ---- window of the current difference unit ---- */

static dz_ret win_read(dz_ctx *c, const dz_seg *s, uint32_t p, uint8_t *d, uint32_t n) {
    while (n) {
        uint32_t k = n;
        if (p < c->wrcnt) {
            uint32_t a = s->dst + p;
            if (k > c->wrcnt - p) k = c->wrcnt - p;
            if (a >= c->base) {
                memcpy(d, c->buf + (a - c->base), k);
            } else {
                if (k > c->base - a) k = c->base - a;
                TRY(fl_read(c, a, d, k));
            }
        } else {
            TRY(fl_read(c, s->src + p, d, k));
        }
        p += k; d += k; n -= k;
    }
    return DZ_OK;
}

/* Walks the control-extra stream of body s with reader 0, checking every
 * triple against the unit cutting and its window; leaves reader 0 at the
 * start of the diff block. */
static dz_ret body_scan(dz_ctx *c, const dz_seg *s) {
    dz_rd *r = &c->rd[0];
    uint8_t h[32];
    rd_init(r, s->off, s->olen);
    TRY(rd_get(c, r, h, 32));
    int32_t clen, dlen, lnew;
    if (memcmp(h, "DIFFZOP0", 8) != 0 || !num(h + 8, &clen) || !num(h + 16, &dlen) || !num(h + 24, &lnew) ||
        clen < 0 || clen % 24 || dlen < 0 || lnew != (int32_t)s->len)
        return DZ_E_BODY;
    uint32_t lcnt = s->len, count = 0, first = 1, ctrl = 0, sumx = 0;
    while (lcnt) {
        uint32_t w = next_unit(&lcnt, &count, &first, c);
        uint32_t wrcnt = s->len - lcnt;
        uint32_t win = wrcnt > s->src_len ? wrcnt : s->src_len;
        int32_t old = 0, left = (int32_t)w, x = 0, y = 0, z = 0;
        while (left > 0) {
            if (ctrl + 24 > (uint32_t)clen) return DZ_E_BODY;
            TRY(rd_get(c, r, h, 24));
            ctrl += 24;
            if (!num(h, &x) || !num(h + 8, &y) || !num(h + 16, &z)) return DZ_E_BODY;
            if (x < 0 || y < 0 || x > left || y > left - x) return DZ_E_BODY;
            if (x && (old < 0 || (uint32_t)old + (uint32_t)x > win)) return DZ_E_BODY;
            TRY(rd_get(c, r, 0, (uint32_t)y));
            sumx += (uint32_t)x;
            /* |old| and |z| within 2^30 and 2^29 keep the sum within 31 bits */
            if (z < -0x20000000 || z > 0x20000000) return DZ_E_BODY;
            old += x + z;
            if (old < -0x40000000 || old > 0x40000000) return DZ_E_BODY;
            left -= x + y;
        }
        lcnt -= w;
    }
    if (ctrl != (uint32_t)clen || sumx != (uint32_t)dlen) return DZ_E_BODY;
    return DZ_OK;
}

/* One write unit of difference segment s. */
static dz_ret diff_unit(dz_ctx *c, const dz_seg *s) {
    uint32_t w = next_unit(&c->lcnt, &c->count, &c->first_pack, c);
    c->wrcnt = s->len - c->lcnt;
    int skip = s->dst + c->wrcnt + w <= c->skip_to;
    uint32_t left = w;
    int32_t old = 0, x = 0, y = 0, z = 0;
    uint8_t h[24], a[32], b[32];
    while (left) {
        TRY(rd_get(c, &c->rd[1], h, 24));
        /* body_scan has checked every triple */
        num(h, &x);
        num(h + 8, &y);
        num(h + 16, &z);
        if (skip) {
            TRY(rd_get(c, &c->rd[0], 0, (uint32_t)x));
            TRY(rd_get(c, &c->rd[1], 0, (uint32_t)y));
            c->pos += (uint32_t)(x + y);
        } else {
            uint32_t o = (uint32_t)old;
            for (uint32_t i = 0; i < (uint32_t)x;) {
                uint32_t k = (uint32_t)x - i < sizeof a ? (uint32_t)x - i : (uint32_t)sizeof a;
                uint8_t *p;
                TRY(win_read(c, s, o + i, a, k));
                TRY(rd_get(c, &c->rd[0], b, k));
                TRY(room(c, k, &p));
                uint32_t j = 0;
                /* four byte sums a word, carries kept inside each byte */
                for (; j + 4 <= k; j += 4) {
                    uint32_t u, v;
                    memcpy(&u, a + j, 4);
                    memcpy(&v, b + j, 4);
                    u = ((u & 0x7F7F7F7Fu) + (v & 0x7F7F7F7Fu)) ^ ((u ^ v) & 0x80808080u);
                    memcpy(p + j, &u, 4);
                }
                for (; j < k; j++) p[j] = (uint8_t)(a[j] + b[j]);
                c->pos += k;
                i += k;
            }
            uint8_t *p;
            TRY(room(c, (uint32_t)y, &p));
            TRY(rd_get(c, &c->rd[1], p, (uint32_t)y));
            c->pos += (uint32_t)y;
        }
        old += x + z;
        left -= (uint32_t)(x + y);
    }
    c->lcnt -= w;
    c->src_dep = 1;
    return DZ_OK;
}

/* Bytes of a compress-only or copied segment, up to the next block end. */
static dz_ret plain_chunk(dz_ctx *c, const dz_seg *s, uint32_t done) {
    uint32_t left = s->len - done, n;
    if (c->pos < c->skip_to) n = c->skip_to - c->pos;
    else n = blk_end(c, c->pos) - c->pos;
    if (n > left) n = left;
    uint8_t *p;
    TRY(room(c, n, &p));
    if (s->kind == SEG_LZ) {
        TRY(rd_get(c, &c->rd[0], p, n));
    } else if (p) {
        TRY(pt_read(c, s->off + done, p, n));
        if (s->kind == SEG_HEAD)
            for (uint32_t k = 0; k < c->zones; k++)
                for (uint32_t i = 0; i < 4; i++) {
                    uint32_t at = 168 + 208 * k + i;
                    if (at >= done && at < done + n) p[at - done] = (uint8_t)(c->head_zone_size[k] >> (8 * i));
                }
    }
    c->pos += n;
    return DZ_OK;
}

/* ---- containers ---- */

typedef struct {
    uint32_t kind, ab, src_len, dst_len, src_crc, dst_crc, xz_off, xz_len;
    uint32_t b_off, b_len, b_crc, has_b_crc, end;
} form;

static dz_ret parse_container(dz_ctx *c, uint32_t off, uint32_t len, form *f) {
    uint8_t h[64], e[20];
    memset(f, 0, sizeof *f);
    if (len < 64) return DZ_E_HEADER;
    TRY(pt_read(c, off, h, 64));
    if (le32(h) != MAGIC_MMM) return DZ_E_HEADER;
    uint32_t bt = le32(h + 4), plen = le32(h + 32), mode = h[48], xl = le32(h + 60);
    if (bt == 0) return mode == 20 ? DZ_E_FORM_BSDIFF : DZ_E_FORM_DOUBLE;
    switch (bt) {
    case BIN_SING: f->kind = SEG_DIFF; break;
    case BIN_LZCP: f->kind = SEG_LZ; break;
    case BIN_ABSI: case BIN_ABR8: f->kind = SEG_DIFF; f->ab = 1; break;
    case BIN_LZCR: case BIN_LZCQ: f->kind = SEG_LZ; f->ab = 1; break;
    default: return DZ_E_HEADER;
    }
    if (le32(h + 24) != 64 || plen > len - 64 || le32(h + 40) != 0 || xl > plen ||
        (mode != 0 && mode != 10))
        return DZ_E_HEADER;
    if (le32(h + 44) != c->B) return DZ_E_PATCH_GEOMETRY;
    uint32_t crc;
    TRY(patch_crc(c, off + 64, plen, &crc));
    if (crc != le32(h + 36)) return DZ_E_PAYLOAD_CRC;
    f->src_crc = le32(h + 8);
    f->dst_crc = le32(h + 12);
    f->src_len = le32(h + 16);
    f->dst_len = le32(h + 20);
    /* What precedes the xz stream: an extend header, a changed-block bitmap, both. */
    int ext = 0;
    if (mode == 0) {
        if (xl != 0 && xl != 144) return DZ_E_HEADER;
        ext = xl == 144;
    } else {
        uint8_t n;
        if (xl < 2) return DZ_E_HEADER;
        TRY(pt_read(c, off + 64, &n, 1));
        if (n != 0 && n == xl - 1) {
            ext = 0;
        } else {
            if (xl < 146) return DZ_E_HEADER;
            TRY(pt_read(c, off + 64 + 144, &n, 1));
            if (n == 0 || n != xl - 145) return DZ_E_HEADER;
            ext = 1;
        }
    }
    if (ext) {
        TRY(pt_read(c, off + 64, e, 20));
        /* src_bin_len: the source's trailer position, with or without a tail. */
        if (le32(e) != 0 || (le32(e + 4) & ~0x60u) ||
            (le32(e + 8) != c->cfg.trailer_pos && le32(e + 8) != c->cfg.file_len - 64))
            return DZ_E_HEADER;
        f->b_crc = le32(e + 16);
        f->has_b_crc = 1;
    }
    f->xz_off = off + 64 + xl;
    f->xz_len = plen - xl;
    f->end = off + 64 + plen;
    if (!f->ab) return DZ_OK;
    if (f->dst_len > le32(h + 52)) return DZ_E_HEADER;
    uint32_t rest = off + len - f->end;
    if (ext) {
        uint8_t t[64];
        if (rest < 64) return DZ_E_PART_B;
        TRY(pt_read(c, off + len - 64, t, 64));
        if (le32(t) != MAGIC_MMM || dz_crc32(0, t + 8, 56) != le32(t + 4) || le32(t + 12) != f->b_crc)
            return DZ_E_PART_B;
        rest -= 64;
    }
    f->b_off = f->end;
    f->b_len = rest;
    if (f->has_b_crc) {
        TRY(patch_crc(c, f->b_off, f->b_len, &crc));
        if (crc != f->b_crc) return DZ_E_PART_B;
    }
    f->end = off + len;
    return DZ_OK;
}

/* A new segment of the plan: len target bytes at dst, from the patch at off. */
static dz_seg *add_seg(dz_ctx *c, uint8_t kind, uint32_t dst, uint32_t off, uint32_t len) {
    dz_seg *s = &c->seg[c->nseg++];
    memset(s, 0, sizeof *s);
    s->kind = kind; s->dst = dst; s->len = len; s->off = off; s->olen = len;
    return s;
}

static dz_ret add_form(dz_ctx *c, const form *f, uint32_t at, uint32_t src_at) {
    if (c->nseg + 2 > DZ_MAX_SEGS) return DZ_E_ZONES;
    dz_seg *s = add_seg(c, (uint8_t)f->kind, at, f->xz_off, f->dst_len);
    s->olen = f->xz_len; s->src = src_at; s->src_len = f->src_len;
    s->crc = f->dst_crc; s->has_crc = 1; s->src_crc = f->src_crc;
    if (f->ab) {
        s = add_seg(c, SEG_RAW, at + f->dst_len, f->b_off, f->b_len);
        s->crc = f->b_crc; s->has_crc = (uint8_t)f->has_b_crc;
    }
    return DZ_OK;
}

static dz_ret plan(dz_ctx *c, uint32_t off, uint32_t len);

/* The patch inside a Zigbee OTA file. */
static dz_ret unwrap(dz_ctx *c, uint32_t *off, uint32_t *len) {
    uint8_t h[100];
    uint32_t n = c->patch_len, manu = c->cfg.attr0 >> 16, type = c->cfg.attr0 & 0xFFFF, crc;
    if (n < 100) return DZ_E_WRAPPER;
    TRY(pt_read(c, 0, h, 100));
    if (le32(h) != 0x0BEEF11Eu || le32(h + 52) != n) return DZ_E_WRAPPER;
    if (manu == 0x1111 && type == 0x1D1C) {
        uint32_t m = le32(h + 76);
        if (memcmp(h + 56, "SOIF", 4) || m != n - 100 || le32(h + 84) != m || le32(h + 88) != le32(h + 80) ||
            dz_crc32(0, h + 56, 40) != le32(h + 96))
            return DZ_E_WRAPPER;
        TRY(patch_crc(c, 100, m, &crc));
        if (crc != le32(h + 80)) return DZ_E_WRAPPER;
        /* Source extend data, target extend data, patch: the patch is the
         * first place from which the rest of the file plans as one patch. */
        dz_ret why = DZ_E_WRAPPER;
        for (uint32_t p = 100 + c->cfg.ext_data_len; p + 64 <= n; p++) {
            c->nseg = c->zones = 0;
            dz_ret r = plan(c, p, n - p);
            if (r == DZ_OK) return DZ_OK;
            /* A patch of a form that has no place here is named as it is outside a wrapper. */
            if (why == DZ_E_WRAPPER && r <= DZ_E_FORM_DOUBLE && r >= DZ_E_ZONE_PLACE) why = r;
        }
        c->nseg = 0;
        return why;
    }
    /* header length 56, then the upgrade-image sub-element of the rest */
    if ((h[6] | h[7] << 8) != 56 || le32(h + 58) != n - 62 || h[56] || h[57]) return DZ_E_WRAPPER;
    if (manu == 0x1002 && type == 0x1602) {
        uint8_t g[24];
        if (n < 62 + 36) return DZ_E_WRAPPER;
        TRY(pt_read(c, 62, g, 24));
        uint32_t pl = le32(g + 20);
        if (le32(g) != 0x03A617EBu || le32(g + 16) != 0xF60808F6u || pl != n - 62 - 36) return DZ_E_WRAPPER;
        TRY(pt_read(c, 62 + 24 + pl, g, 12));
        TRY(patch_crc(c, 62, 32 + pl, &crc));
        if (le32(g) != 0xFC0404FCu || le32(g + 4) != 4 || le32(g + 8) != crc) return DZ_E_WRAPPER;
        *off = 62 + 24;
        *len = pl;
        return DZ_OK;
    }
    *off = 62;
    *len = n - 62;
    return DZ_OK;
}

static dz_ret plan(dz_ctx *c, uint32_t off, uint32_t len) {
    form f;
    uint32_t base = c->cfg.image_addr;
    if (c->cfg.part_num == 0) {
        TRY(parse_container(c, off, len, &f));
        if (f.end != off + len) return DZ_E_HEADER;
        return add_form(c, &f, base, base);
    }
    uint32_t head = c->blk + 260;
    uint8_t t[4];
    if (len < head) return DZ_E_ZONES;
    TRY(pt_read(c, off + 96, t, 4));
    uint32_t z = le32(t);
    if (z == 0 || z > 10 || 168 + 208 * (z - 1) + 4 > head) return DZ_E_ZONES;
    c->zones = (uint8_t)z;
    add_seg(c, SEG_HEAD, base, off, head);
    uint32_t q = off + head, dst = base + head, src = base + head;
    for (uint32_t k = 0; k < z; k++) {
        TRY(pt_read(c, off + 168 + 208 * k, t, 4));
        uint32_t l = le32(t);
        if (l > off + len - q) return DZ_E_ZONES;
        TRY(parse_container(c, q, l, &f));
        if (f.ab) return DZ_E_FORM_AB_ZONE;
        if (f.end != q + l) return DZ_E_HEADER;
        if (dst > src) return DZ_E_ZONE_PLACE; /* would overwrite source not yet read */
        TRY(add_form(c, &f, dst, src));
        c->head_zone_size[k] = f.dst_len;
        q += l;
        dst += f.dst_len;
        src += f.src_len;
    }
    return q == off + len ? DZ_OK : DZ_E_ZONES;
}

/* ---- power-safe record ---- */

PS_FN void rec_header(const dz_ctx *c, uint8_t *h, uint32_t pcrc) {
    put_le32(h, REC_MAGIC);
    put_le32(h + 4, c->patch_len);
    put_le32(h + 8, pcrc);
    memcpy(h + REC_CFG, &c->cfg, sizeof c->cfg);
    put_le32(h + REC_HDR - 4, dz_crc32(0, h, REC_HDR - 4));
}

/* Picks up the record of an interrupted run of this patch; 1 when found. */
PS_FN dz_ret resume(dz_ctx *c, uint32_t pcrc, int *found, int *finished) {
    uint8_t h[REC_HDR + 1];
    *found = *finished = 0;
    TRY(fl_read(c, c->scr_rec, h, sizeof h));
    if (le32(h) != REC_MAGIC || le32(h + REC_HDR - 4) != dz_crc32(0, h, REC_HDR - 4) ||
        le32(h + 4) != c->patch_len || le32(h + 8) != pcrc)
        return DZ_OK;
    memcpy(&c->cfg, h + REC_CFG, sizeof c->cfg);
    *found = 1;
    *finished = h[REC_FINISHED] == 0;
    return DZ_OK;
}

/* Where an interrupted run stands: the last block known written, the bytes
 * made past it, and a staged block whose write may have been cut. */
PS_FN dz_ret resume_slots(dz_ctx *c) {
    uint8_t s[8];
    uint32_t last = 0, last_tail = 0, last_i = 0, any = 0, from_j0 = 0;
    c->rec_slots = 0;
    for (uint32_t i = 0; REC_SLOTS + 8u * (i + 1) <= c->scr_cap; i++) {
        TRY(fl_read(c, slot_at(c, i), s, 8));
        uint32_t a = le32(s), t = (uint32_t)s[4] | (uint32_t)s[5] << 8;
        int blank = 1;
        for (int k = 0; k < 8; k++) blank &= s[k] == 0xFF;
        if (blank) break;
        c->rec_slots = i + 1;
        if (s[7] == 0x00) {
            last = a; last_tail = t; last_i = i; any = 1; from_j0 = 0;
        } else if (s[6] == 0x00) {
            int ok = t == 0;
            if (t) TRY(tail_read(c, i, c->buf, t, &ok));
            if (!ok) {
                /* Cut before the tail was kept: the block was not erased yet,
                 * and the tail of the slot before opens the staged copy. */
                from_j0 = 1;
                break;
            }
            uint32_t n = blk_end(c, a) - a;
            if (n > c->cap) return DZ_E_SCRATCH;
            TRY(fl_read(c, c->scr_data, c->buf, n));
            TRY(fl_erase(c, a, n));
            TRY(fl_write(c, a, c->buf, n));
            s[7] = 0x00;
            TRY(fl_write(c, slot_at(c, i) + 7, s + 7, 1));
            last = a; last_tail = t; last_i = i; any = 1;
        } /* else a slot half written by a cut: left as it is */
    }
    if (!any) return DZ_OK;
    c->base = blk_end(c, last);
    c->skip_to = c->base + last_tail;
    c->resumed = 1;
    if (last_tail) {
        int ok = 0;
        if (last_tail > c->cap) return DZ_E_SCRATCH;
        if (from_j0) {
            TRY(fl_read(c, c->scr_data, c->buf, last_tail));
            ok = 1;
        }
        else TRY(tail_read(c, last_i, c->buf, last_tail, &ok));
        if (!ok) return DZ_E_SCRATCH;
    }
    return DZ_OK;
}

/* ---- API ---- */

/* Only the unit cutting of a difference needs buf_size and the check-byte
 * geometry; compress-only forms are applied whatever they hold. */
static dz_ret check_geometry(dz_ctx *c, int diff) {
    const dz_config *g = &c->cfg;
    c->B = g->buf_size;
    c->blk = g->block_size;
    c->o = (g->attr2 >> 16) & 0xFF;
    c->ig = g->attr2 & 0xFF;
    c->g = c->o + c->ig;
    c->crc_flash = (g->ability & DZ_ABIL_CRC_FLASH) != 0;
    c->crc_map = c->crc_flash && c->o != 0;
    c->app_off = (g->ability & DZ_ABIL_APP_OFFSET) != 0;
    c->A = c->R = 0;
    if (c->blk == 0 || c->blk > 0x1000000u || c->B > 0x1000000u) return DZ_E_GEOMETRY;
    if (c->cap < c->blk) return DZ_E_BUFFER;
    if (!diff) return DZ_OK;
    if (c->B == 0 || ((c->crc_flash || c->app_off) && c->o == 0)) return DZ_E_GEOMETRY;
    if (c->crc_flash && c->B <= (c->B / c->g + 1) * c->ig) return DZ_E_GEOMETRY;
    if (c->app_off) {
        if (g->attr3 > 0x40000000u) return DZ_E_GEOMETRY;
        uint32_t s1 = g->attr3 / c->o * c->g, rem = s1 % c->blk;
        uint32_t rc = rem ? c->blk - rem : 0;
        c->A = s1 + c->blk - rem;
        c->R = rc - rc / c->g * c->ig;
        /* The application starts where the trailer says, in this area's terms. */
        if (g->image_addr != g->attr3) return DZ_E_GEOMETRY;
    }
    return DZ_OK;
}

/* Buffer need and power-safe limits of the unit cutting, from arithmetic alone. */
static dz_ret check_units(dz_ctx *c) {
    /* Every segment ends below 2^30 in flash terms, so that no address sum
     * below wraps (a wrapped one would walk the blocks for ever). */
    uint32_t lim = c->crc_map ? 0x40000000u / c->g * c->o : 0x40000000u;
    for (uint32_t i = 0; i < c->nseg; i++) {
        const dz_seg *s = &c->seg[i];
        if (s->dst > lim || s->len > lim - s->dst) return DZ_E_SPACE;
        if (s->kind != SEG_DIFF) continue;
        uint32_t lcnt = s->len, count = 0, first = 1;
        while (lcnt) {
            uint32_t w = next_unit(&lcnt, &count, &first, c);
            uint32_t a = s->dst + (s->len - lcnt), e = a + w;
            if (w == 0) return DZ_E_GEOMETRY;
            if (e - blk_start(c, a) > c->need) c->need = e - blk_start(c, a);
            /* Bytes a unit makes past a block it completes wait in the tail block. */
            if (POWER_SAFE(c) && e > blk_end(c, a)) {
                uint32_t t = e - blk_end(c, a);
                if (t > c->max_tail) c->max_tail = t;
            }
            lcnt -= w;
        }
    }
    return c->need > c->cap ? DZ_E_BUFFER : DZ_OK;
}

uint32_t dz_buffer_need(const dz_ctx *c) { return c->need; }

uint32_t dz_target_start(const dz_ctx *c) { return c->nseg ? c->seg[0].dst : 0; }

uint32_t dz_target_end(const dz_ctx *c) {
    uint32_t e = 0;
    for (uint32_t i = 0; i < c->nseg; i++)
        if (c->seg[i].dst + c->seg[i].len > e) e = c->seg[i].dst + c->seg[i].len;
    return e;
}

static int overlaps(uint32_t a, uint32_t n, uint32_t b, uint32_t m) { return a < b + m && b < a + n; }

dz_ret dz_begin(dz_ctx *c, const dz_io *io, const dz_config *cfg, uint32_t patch_len,
                uint8_t *buf, uint32_t buf_cap, int power_safe,
                uint32_t scratch_data, uint32_t scratch_rec, uint32_t scratch_tail) {
    int found = 0, finished = 0;
    uint32_t pcrc = 0, off = 0, len = patch_len;
    memset(c, 0, sizeof *c);
    c->io = io;
    if (cfg) c->cfg = *cfg;
    c->buf = buf;
    c->cap = buf_cap;
    c->patch_len = patch_len;
    c->power_safe = (uint8_t)(power_safe != 0);
#ifdef DZ_NO_POWER_SAFE
    if (power_safe) return DZ_E_SCRATCH;
#endif
    c->scr_data = scratch_data;
    c->scr_rec = scratch_rec;
    c->scr_tail = scratch_tail;
    c->rd0_seg = -1;
    if (POWER_SAFE(c)) {
        /* The trailer may be overwritten by now: an interrupted run's record
         * holds the copy that the run began with. */
        TRY(patch_crc(c, 0, patch_len, &pcrc));
        TRY(resume(c, pcrc, &found, &finished));
    }
    if (!found && !cfg) return DZ_E_TRAILER;
    c->need = c->cfg.block_size;
    TRY(check_geometry(c, 0));
    if (c->cfg.ability & DZ_ABIL_ZIGBEE) TRY(unwrap(c, &off, &len));
    if (!c->nseg) TRY(plan(c, off, len));
    for (uint32_t i = 0; i < c->nseg; i++)
        if (c->seg[i].kind == SEG_DIFF) {
            TRY(check_geometry(c, 1));
            break;
        }
    TRY(check_units(c));
    uint32_t first = c->seg[0].dst, end = dz_target_end(c);
    uint32_t area_end = end > first ? blk_end(c, end - 1) : first;
    if (POWER_SAFE(c)) {
        uint32_t nb = 0, mx = 0;
        for (uint32_t a = blk_start(c, first); a < end; a = blk_end(c, a)) {
            uint32_t l = blk_end(c, a) - a;
            if (l > mx) mx = l;
            nb++;
        }
        c->scr_cap = blk_end(c, scratch_rec) - scratch_rec;
        uint32_t dcap = blk_end(c, scratch_data) - scratch_data, lo = blk_start(c, first);
        if (blk_start(c, scratch_data) != scratch_data || blk_start(c, scratch_rec) != scratch_rec ||
            scratch_data == scratch_rec || mx > dcap || REC_SLOTS + 8u * (nb + 8) > c->scr_cap ||
            overlaps(scratch_data, dcap, lo, area_end - lo) || overlaps(scratch_rec, c->scr_cap, lo, area_end - lo))
            return DZ_E_SCRATCH;
        if (c->max_tail) {
            uint32_t tcap;
            if (scratch_tail == 0xFFFFFFFFu || blk_start(c, scratch_tail) != scratch_tail) return DZ_E_SCRATCH;
            tcap = blk_end(c, scratch_tail) - scratch_tail;
            if (c->max_tail + 12 > tcap || c->max_tail > 0xFFFFu || overlaps(scratch_tail, tcap, lo, area_end - lo) ||
                scratch_tail == scratch_data || scratch_tail == scratch_rec)
                return DZ_E_SCRATCH;
        }
    }
    if (!found) {
        for (uint32_t i = 0; i < c->nseg; i++) {
            const dz_seg *s = &c->seg[i];
            uint32_t crc;
            if (s->kind != SEG_DIFF && s->kind != SEG_LZ) continue;
            TRY(flash_crc(c, s->src, s->src_len, &crc));
            if (crc != s->src_crc) return DZ_E_SOURCE_CRC;
        }
        /* Every difference body is read through once before anything is erased;
         * the first one stays positioned at its diff block. */
        for (uint32_t i = c->nseg; i-- > 0;)
            if (c->seg[i].kind == SEG_DIFF) {
                TRY(body_scan(c, &c->seg[i]));
                c->rd0_seg = (int8_t)i;
            }
        if (POWER_SAFE(c)) {
            uint8_t h[REC_HDR];
            rec_header(c, h, pcrc);
            TRY(fl_erase(c, scratch_rec, c->scr_cap));
            TRY(fl_write(c, scratch_rec, h, REC_HDR));
        }
    } 
    if (found) {
        TRY(resume_slots(c));
        if (finished) {
            c->skip_to = 0xFFFFFFFFu;
            c->resumed = 1;
        }
    }
    c->phase = PH_RUN;
    c->cur = 0xFF;
    return DZ_OK;
}

static dz_ret seg_start(dz_ctx *c, uint8_t i) {
    dz_seg *s = &c->seg[i];
    c->done = 0;
    if (s->kind == SEG_DIFF) {
        if (c->rd0_seg != (int8_t)i) TRY(body_scan(c, s));
        c->rd0_seg = -1;
        rd_init(&c->rd[1], s->off, s->olen);
        TRY(rd_get(c, &c->rd[1], 0, 32));
        c->lcnt = s->len;
        c->count = 0;
        c->first_pack = 1;
    } else if (s->kind == SEG_LZ) {
        rd_init(&c->rd[0], s->off, s->olen);
    }
    return DZ_OK;
}

static dz_ret finish(dz_ctx *c) {
    if (c->pos > c->base && c->pos >= c->skip_to) {
        uint32_t be = blk_end(c, c->base), n = be - c->base;
        if (n > c->cap) return DZ_E_BUFFER;
        /* The rest of the last block keeps what it held. */
        TRY(fl_read(c, c->pos, c->buf + (c->pos - c->base), be - c->pos));
        c->pos = be;
        TRY(flush(c, n));
    }
    for (uint32_t i = 0; i < c->nseg; i++) {
        const dz_seg *s = &c->seg[i];
        uint32_t crc;
        if (!s->has_crc) continue;
        TRY(flash_crc(c, s->dst, s->len, &crc));
        if (crc != s->crc) return DZ_E_TARGET_CRC;
    }
    if (POWER_SAFE(c)) {
        uint8_t z = 0, h;
        TRY(fl_read(c, c->scr_rec + REC_FINISHED, &h, 1));
        if (h == 0xFF) TRY(fl_write(c, c->scr_rec + REC_FINISHED, &z, 1));
    }
    return DZ_DONE;
}

dz_ret dz_step(dz_ctx *c) {
    if (c->phase != PH_RUN) return DZ_E_STATE;
    dz_ret r = DZ_OK;
    if (c->cur == 0xFF) {
        uint32_t a = c->seg[0].dst;
        c->pos = a;
        if (c->resumed || c->skip_to > a) {
            /* resume_slots set base and read the tail into the buffer */
        } else {
            /* Bytes of the first block in front of the image stay as they are. */
            c->base = blk_start(c, a);
            if (a - c->base > c->cap) r = DZ_E_BUFFER;
            else r = fl_read(c, c->base, c->buf, a - c->base);
        }
        c->cur = 0;
        if (r == DZ_OK) r = seg_start(c, 0);
    }
    while (r == DZ_OK && c->cur < c->nseg) {
        dz_seg *s = &c->seg[c->cur];
        int over = s->kind == SEG_DIFF ? c->lcnt == 0 : c->done == s->len;
        if (over) {
            if (s->kind != SEG_RAW && s->kind != SEG_HEAD) r = rd_end(c, &c->rd[0]);
            if (r == DZ_OK && ++c->cur < c->nseg) r = seg_start(c, c->cur);
            continue;
        }
        if (s->kind == SEG_DIFF) {
            r = diff_unit(c, s);
        } else {
            uint32_t p0 = c->pos;
            r = plain_chunk(c, s, c->done);
            c->done += c->pos - p0;
        }
        if (r == DZ_OK) r = commit(c);
        if (r == DZ_OK) return DZ_MORE;
    }
    if (r == DZ_OK) r = finish(c);
    c->phase = r == DZ_DONE ? PH_DONE : PH_NONE;
    return r;
}
