/* diffzop-apply SRC PATCH OUT: applies a patch to a copy of an image the way a
 * device does, in place on a simulated NOR flash with the geometry of the
 * source trailer, and writes the rebuilt image. Exit 0 rebuilt, 1 refused,
 * 2 usage. */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "device/dz_apply.h"

#ifndef DIFFZOP_VERSION
#define DIFFZOP_VERSION "0"
#endif

/* Scratch blocks of the power-safe mode sit far above any image. */
#define SCRATCH_FLASH 0x80000000u

typedef struct {
    uint8_t *mem;
    size_t size;
    uint8_t *scr;
    uint32_t scr_lo, scr_len;
    const uint8_t *patch;
    size_t patch_len;
    long ops, cut_at; /* power is cut when ops reaches cut_at (0: never) */
    int cut;
    int fault;
} sim;

static int grow(sim *s, size_t end) {
    if (end <= s->size) return 0;
    size_t n = s->size ? s->size : 65536;
    while (n < end) n *= 2;
    uint8_t *m = realloc(s->mem, n);
    if (!m) return -1;
    memset(m + s->size, 0xFF, n - s->size);
    s->mem = m;
    s->size = n;
    return 0;
}

static uint8_t *at(sim *s, uint32_t a, uint32_t n) {
    if (a >= s->scr_lo) {
        if (a - s->scr_lo > s->scr_len || n > s->scr_len - (a - s->scr_lo)) return NULL;
        return s->scr + (a - s->scr_lo);
    }
    if (grow(s, (size_t)a + n)) return NULL;
    return s->mem + a;
}

static sim *flash_of_run;
static void release_flash(void) {
    if (flash_of_run) free(flash_of_run->mem);
}

static int cb_read(void *u, uint32_t a, uint8_t *b, uint32_t n) {
    sim *s = u;
    uint8_t *p = at(s, a, n);
    if (!p) return -1;
    memcpy(b, p, n);
    return 0;
}

/* Counts an operation; at the cut point, does half of it and fails. */
static int power(sim *s, uint32_t *n) {
    if (s->cut) return -1;
    s->ops++;
    if (s->cut_at && s->ops == s->cut_at) {
        s->cut = 1;
        *n /= 2;
        return 1;
    }
    return 0;
}

static int cb_erase(void *u, uint32_t a, uint32_t n) {
    sim *s = u;
    uint8_t *p = at(s, a, n);
    if (!p) return -1;
    int c = power(s, &n);
    if (c < 0) return -1;
    memset(p, 0xFF, n);
    return c ? -1 : 0;
}

static int cb_write(void *u, uint32_t a, const uint8_t *b, uint32_t n) {
    sim *s = u;
    uint8_t *p = at(s, a, n);
    if (!p) return -1;
    for (uint32_t i = 0; i < n; i++)
        if (p[i] != 0xFF) {
            s->fault = 1; /* NOR flash cannot set bits: an applier fault */
            return -1;
        }
    int c = power(s, &n);
    if (c < 0) return -1;
    memcpy(p, b, n);
    return c ? -1 : 0;
}

static int cb_patch(void *u, uint32_t off, uint8_t *b, uint32_t n) {
    sim *s = u;
    if (off > s->patch_len || n > s->patch_len - off) return -1;
    memcpy(b, s->patch + off, n);
    return 0;
}

static uint8_t *read_all(const char *path, size_t *len) {
    FILE *f = fopen(path, "rb");
    if (!f) return NULL;
    size_t cap = 1 << 16, n = 0;
    uint8_t *b = malloc(cap);
    for (;;) {
        if (!b) break;
        n += fread(b + n, 1, cap - n, f);
        if (n < cap) break;
        uint8_t *nb = realloc(b, cap *= 2);
        if (!nb) { free(b); b = NULL; break; }
        b = nb;
    }
    if (ferror(f)) { free(b); b = NULL; }
    fclose(f);
    *len = n;
    return b;
}

/* Everything the run holds, released however it ends. */
static void *held[8];
static void release(void) {
    for (size_t i = 0; i < sizeof held / sizeof held[0]; i++) free(held[i]);
}

static int usage(FILE *o, int code) {
    fprintf(o,
            "usage: diffzop-apply [options] SRC PATCH OUT\n\n"
            "Applies PATCH to the image SRC as a device does, in place on a simulated\n"
            "NOR flash with the geometry of SRC's trailer, and writes the rebuilt image\n"
            "to OUT. Exit status 0 rebuilt, 1 refused, 2 usage.\n\n"
            "options:\n"
            "  -h, --help       show this help and end\n"
            "  --version        show the version and end\n"
            "  --power-safe     keep each block in scratch before its erase\n"
            "  --power-cut N    cut power at the N-th erase or write (half done), then\n"
            "                   start again from the flash as left (implies --power-safe)\n");
    return code;
}

/* Flash byte f as a data address, for flash with check bytes. */
static uint32_t data_of(const dz_config *c, uint32_t f) {
    uint32_t o = (c->attr2 >> 16) & 0xFF, g = o + (c->attr2 & 0xFF);
    if (!(c->ability & DZ_ABIL_CRC_FLASH) || !o) return f;
    uint32_t r = f % g;
    return f / g * o + (r < o ? r : o);
}

/* From flash byte f on, the first erase block that holds as many data bytes as
 * any (with check bytes, blocks differ by a few). */
static uint32_t roomiest(const dz_config *c, uint32_t f) {
    uint32_t blk = c->block_size, best = f, most = 0;
    for (uint32_t j = 0; j < 512; j++) {
        uint32_t a = f + j * blk, n = data_of(c, a + blk) - data_of(c, a);
        if (n > most) { most = n; best = a; }
    }
    return best;
}

static dz_ret run(sim *s, dz_io *io, const dz_config *cfg, int safe, uint8_t *buf, uint32_t cap, dz_ctx *c) {
    uint32_t f = roomiest(cfg, SCRATCH_FLASH);
    uint32_t sd = data_of(cfg, f), sr = data_of(cfg, f + cfg->block_size), st = data_of(cfg, f + 2 * cfg->block_size);
    dz_ret r = dz_begin(c, io, cfg, (uint32_t)s->patch_len, buf, cap, safe, sd, sr, st);
    if (r == DZ_E_BUFFER && dz_buffer_need(c) > cap) return r; /* the caller grows the buffer */
    while (r >= 0 && r != DZ_DONE) r = dz_step(c);
    return r;
}

int main(int argc, char **argv) {
    const char *paths[3];
    int np = 0, safe = 0;
    long cut = 0;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (!strcmp(a, "-h") || !strcmp(a, "--help")) return usage(stdout, 0);
        if (!strcmp(a, "--version")) { printf("diffzop-apply %s\n", DIFFZOP_VERSION); return 0; }
        if (!strcmp(a, "--power-safe")) { safe = 1; continue; }
        if (!strcmp(a, "--power-cut")) {
            char *e;
            if (++i >= argc) return usage(stderr, 2);
            errno = 0;
            cut = strtol(argv[i], &e, 10);
            if (errno || *e || cut < 1) {
                fprintf(stderr, "diffzop-apply: --power-cut takes a whole number from 1\n");
                return 2;
            }
            safe = 1;
            continue;
        }
        if (a[0] == '-' && a[1]) { fprintf(stderr, "diffzop-apply: unknown option %s\n", a); return usage(stderr, 2); }
        if (np == 3) return usage(stderr, 2);
        paths[np++] = a;
    }
    if (np != 3) return usage(stderr, 2);
    size_t slen, plen;
    atexit(release);
    uint8_t *src = held[0] = read_all(paths[0], &slen);
    if (!src) { fprintf(stderr, "diffzop-apply: cannot read %s: %s\n", paths[0], strerror(errno)); return 1; }
    uint8_t *patch = held[1] = read_all(paths[1], &plen);
    if (!patch) { fprintf(stderr, "diffzop-apply: cannot read %s: %s\n", paths[1], strerror(errno)); return 1; }
    if (slen > 0x40000000u || plen > 0x40000000u) { fprintf(stderr, "diffzop-apply: input larger than 1 GiB\n"); return 1; }

    static sim s;
    flash_of_run = &s;
    atexit(release_flash);
    s.patch = patch;
    s.patch_len = plen;
    s.scr_lo = 0xFFFFFFFFu;
    dz_io io = {&s, cb_read, cb_erase, cb_write, cb_patch};
    dz_config cfg;
    /* The trailer says where the application starts; place the image there. */
    if (grow(&s, slen)) return 1;
    memcpy(s.mem, src, slen);
    dz_ret r = dz_config_read(&cfg, &io, 0, (uint32_t)slen);
    uint32_t addr = 0;
    if (r == DZ_OK && (cfg.ability & DZ_ABIL_APP_OFFSET) && cfg.attr3 < 0x40000000u) addr = cfg.attr3;
    memset(s.mem, 0xFF, s.size);
    if (grow(&s, (size_t)addr + slen)) return 1;
    memcpy(s.mem + addr, src, slen);
    if (r == DZ_OK) r = dz_config_read(&cfg, &io, addr, (uint32_t)slen);
    if (r != DZ_OK) {
        /* Images without trailers get the double-zone form; name it. */
        if (r == DZ_E_TRAILER && plen >= 64 && !memcmp(patch, "MMM\0", 4) && !memcmp(patch + 4, "\0\0\0\0", 4)) {
            r = patch[48] == 20 ? DZ_E_FORM_BSDIFF : DZ_E_FORM_DOUBLE;
            fprintf(stderr, "diffzop-apply: patch refused: %s (code %d)\n", dz_ret_name(r), (int)r);
            return 1;
        }
        fprintf(stderr, "diffzop-apply: %s: %s; SRC must be an image that ends in its trailer\n", paths[0], dz_ret_name(r));
        return 1;
    }
    uint32_t blk = cfg.block_size ? cfg.block_size : 1, cap = blk > cfg.buf_size ? blk : cfg.buf_size;
    if (blk > 0x1000000u || cfg.buf_size > 0x1000000u) { fprintf(stderr, "diffzop-apply: block or buffer above 16 MiB\n"); return 1; }
    /* One block, and a unit that starts late in a block: the most any cutting needs. */
    cap = cap + (cfg.buf_size > blk ? blk : cfg.buf_size);
    uint8_t *buf = held[2] = malloc(cap);
    s.scr_lo = data_of(&cfg, SCRATCH_FLASH);
    s.scr_len = data_of(&cfg, SCRATCH_FLASH + 514 * blk) - s.scr_lo;
    s.scr = held[3] = malloc(s.scr_len);
    if (!buf || !s.scr) return 1;
    memset(s.scr, 0xFF, s.scr_len);
    static dz_ctx c;
    s.cut_at = cut;
    r = run(&s, &io, &cfg, safe, buf, cap, &c);
    if (r == DZ_E_BUFFER && dz_buffer_need(&c) > cap && !s.ops) {
        cap = dz_buffer_need(&c);
        free(buf);
        if (!(buf = held[2] = malloc(cap))) return 1;
        r = run(&s, &io, &cfg, safe, buf, cap, &c);
    }
    if (s.cut) {
        fprintf(stderr, "diffzop-apply: power cut at flash operation %ld; starting again\n", cut);
        s.cut = 0;
        s.cut_at = 0;
        dz_config again;
        dz_ret cr = dz_config_read(&again, &io, addr, (uint32_t)slen);
        r = run(&s, &io, cr == DZ_OK ? &again : NULL, safe, buf, cap, &c);
    } else if (cut) {
        fprintf(stderr, "diffzop-apply: the update took fewer than %ld flash operations; no cut\n", cut);
    }
    if (s.fault) { fprintf(stderr, "diffzop-apply: applier wrote over flash that was not erased\n"); return 1; }
    if (r != DZ_DONE) {
        fprintf(stderr, "diffzop-apply: patch refused: %s (code %d)\n", dz_ret_name(r), (int)r);
        return 1;
    }
    uint32_t t0 = dz_target_start(&c), t1 = dz_target_end(&c);
    struct stat st;
    if (stat(paths[2], &st) == 0 && !S_ISREG(st.st_mode)) {
        fprintf(stderr, "diffzop-apply: %s exists and is not a regular file; name another output\n", paths[2]);
        return 1;
    }
    FILE *o = fopen(paths[2], "wb");
    if (!o || grow(&s, t1) || fwrite(s.mem + t0, 1, t1 - t0, o) != t1 - t0 || fclose(o)) {
        fprintf(stderr, "diffzop-apply: cannot write %s: %s\n", paths[2], strerror(errno));
        return 1;
    }
    fprintf(stderr, "diffzop-apply: rebuilt %u bytes, %ld flash operations\n", t1 - t0, s.ops);
    return 0;
}
