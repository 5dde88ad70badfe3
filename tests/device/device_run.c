/* Applies a list of patches with the device library, as a boot loader would,
 * and compares each rebuilt image with the expected target. Built for the host
 * and for a Cortex-M3 under qemu, where the files come through semihosting.
 *
 *   device_run LIST     LIST: lines "NAME SRC PATCH EXPECTED" (paths)
 *
 * Prints one line per case, then "N passed, N failed"; on the board also the
 * RAM the library used (context, buffer, deepest stack) and, with qemu's
 * -icount shift=0, guest instructions per MiB of target (counted by SysTick). */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "device/dz_apply.h"

#ifndef FLASH_SIZE
#define FLASH_SIZE (2304u * 1024u)
#endif
#ifndef PATCH_SIZE
#define PATCH_SIZE (1024u * 1024u)
#endif
#define SCRATCH (3u * 65536u) /* three erase blocks of up to 64 KiB */
#define BUF_SIZE (2u * 65536u)

static uint8_t flash[FLASH_SIZE + SCRATCH];
static uint8_t patch[PATCH_SIZE];
static uint8_t buf[BUF_SIZE];
static dz_ctx ctx;
static uint32_t patch_len;

static int f_read(void *u, uint32_t a, uint8_t *b, uint32_t n) {
    (void)u;
    if (a > sizeof flash || n > sizeof flash - a) return -1;
    memcpy(b, flash + a, n);
    return 0;
}
static int f_erase(void *u, uint32_t a, uint32_t n) {
    (void)u;
    if (a > sizeof flash || n > sizeof flash - a) return -1;
    memset(flash + a, 0xFF, n);
    return 0;
}
static int f_write(void *u, uint32_t a, const uint8_t *b, uint32_t n) {
    (void)u;
    if (a > sizeof flash || n > sizeof flash - a) return -1;
    /* NOR: only erased bytes take a write (checked a word at a time where it can be) */
    uint32_t i = 0;
    for (; i < n && ((a + i) & 3); i++)
        if (flash[a + i] != 0xFF) return -1;
    for (; i + 4 <= n; i += 4) {
        uint32_t w;
        memcpy(&w, flash + a + i, 4);
        if (w != 0xFFFFFFFFu) return -1;
    }
    for (; i < n; i++)
        if (flash[a + i] != 0xFF) return -1;
    memcpy(flash + a, b, n);
    return 0;
}
static int p_read(void *u, uint32_t off, uint8_t *b, uint32_t n) {
    (void)u;
    if (off > patch_len || n > patch_len - off) return -1;
    memcpy(b, patch + off, n);
    return 0;
}

static long load(const char *path, uint8_t *dst, size_t cap) {
    FILE *f = fopen(path, "rb");
    if (!f) return -1;
    size_t n = fread(dst, 1, cap, f);
    int more = fgetc(f) != EOF;
    fclose(f);
    return more ? -2 : (long)n;
}

/* Compares flash[at, at + n) with a file, chunk by chunk. */
static int same_as(const char *path, uint32_t at, uint32_t n) {
    static uint8_t chunk[512];
    FILE *f = fopen(path, "rb");
    if (!f) return 0;
    uint32_t done = 0;
    int ok = 1;
    for (;;) {
        size_t k = fread(chunk, 1, sizeof chunk, f);
        if (!k) break;
        if (done + k > n || memcmp(chunk, flash + at + done, k)) { ok = 0; break; }
        done += (uint32_t)k;
    }
    fclose(f);
    return ok && done == n;
}

#if defined(__arm__)
/* Guest instructions: under qemu -icount shift=0 the virtual clock advances one
 * nanosecond an instruction, and SysTick counts that clock (semihosting's
 * SYS_ELAPSED would count host time). A calibration loop of known length gives
 * the instructions a tick. */
#define SYST_CSR (*(volatile uint32_t *)0xE000E010u)
#define SYST_RVR (*(volatile uint32_t *)0xE000E014u)
#define SYST_CVR (*(volatile uint32_t *)0xE000E018u)
static volatile uint32_t wraps;
void arm_systick_isr(void) { wraps++; }
static uint64_t ticks(void) {
    uint32_t w, v;
    do {
        w = wraps;
        v = SYST_CVR;
    } while (w != wraps);
    return (uint64_t)w << 24 | (0xFFFFFFu - v);
}
static void ticks_start(void) {
    SYST_RVR = 0xFFFFFFu;
    SYST_CVR = 0;
    SYST_CSR = 3u; /* reference clock, interrupt on wrap, enabled */
    while (SYST_CVR == 0) {
    } /* the first reload */
}
/* 2 instructions an iteration (subs, bne). */
static void __attribute__((noinline)) spin(uint32_t n) {
    __asm__ volatile("1: subs %0, %0, #1\n bne 1b" : "+r"(n) : : "cc");
}
static uint64_t insn_per_ktick; /* instructions per 1000 ticks */
static void calibrate(void) {
    uint64_t a = ticks();
    spin(5000000u);
    uint64_t d = ticks() - a;
    insn_per_ktick = d ? 10000000ull * 1000u / d : 0;
}
static uint64_t elapsed_ticks(void) { return ticks(); }
#define STACK_PAINT 4096u
static uint32_t *paint_lo;
/* Fills the stack below the caller with a pattern; stack_used() finds how deep it went. */
static void __attribute__((noinline)) stack_paint(void) {
    uint32_t here;
    uintptr_t top = (uintptr_t)&here - 64; /* clear of this frame */
    paint_lo = (uint32_t *)(top - STACK_PAINT);
    for (uint32_t *p = paint_lo; (uintptr_t)p < top; p++) *p = 0xDEADBEEFu;
}
static uint32_t deepest;
static uint64_t apply_ticks;
static uint32_t stack_used(void) {
    uint32_t *p = paint_lo;
    while (*p == 0xDEADBEEFu) p++;
    return STACK_PAINT + 64 - (uint32_t)((uintptr_t)p - (uintptr_t)paint_lo);
}

#endif

/* Runs one case: source at the address its trailer names, then the patch. */
static dz_ret run_case(const char *src, const char *pat, uint32_t *t0, uint32_t *t1) {
    static dz_io io = {0, f_read, f_erase, f_write, p_read};
    /* Bytes past the image keep what an earlier case left: every write
     * lands on a block the applier erased first, as on a device. */
    long n = load(src, flash, FLASH_SIZE);
    long p = load(pat, patch, sizeof patch);
    if (n < 64 || p < 0) return DZ_E_IO;
    patch_len = (uint32_t)p;
    dz_config cfg;
    dz_ret r = dz_config_read(&cfg, &io, 0, (uint32_t)n);
    if (r != DZ_OK) return r;
    if ((cfg.ability & DZ_ABIL_APP_OFFSET) && cfg.attr3 != 0) {
        if (cfg.attr3 > FLASH_SIZE - (uint32_t)n) return DZ_E_SPACE;
        memmove(flash + cfg.attr3, flash, (size_t)n);
        memset(flash, 0xFF, cfg.attr3);
        r = dz_config_read(&cfg, &io, cfg.attr3, (uint32_t)n);
        if (r != DZ_OK) return r;
    }
#if defined(__arm__)
    stack_paint();
    uint64_t a = elapsed_ticks();
#endif
    r = dz_begin(&ctx, &io, &cfg, patch_len, buf, sizeof buf, 0, 0, 0, 0);
    while (r == DZ_OK || r == DZ_MORE) r = dz_step(&ctx);
#if defined(__arm__)
    apply_ticks = elapsed_ticks() - a;
    if (stack_used() > deepest) deepest = stack_used();
#endif
    *t0 = dz_target_start(&ctx);
    *t1 = dz_target_end(&ctx);
    return r;
}

int main(int argc, char **argv) {
    const char *list = argc > 1 ? argv[1] : "device_cases.txt";
    static char line[1024];
    FILE *f = fopen(list, "r");
    if (!f) {
        printf("device_run: cannot open %s\n", list);
        return 2;
    }
    unsigned passed = 0, failed = 0;
#if defined(__arm__)
    uint64_t insns = 0, bytes = 0;
    ticks_start();
    calibrate();
    printf("calibration: %lu instructions per 1000 SysTick ticks\n", (unsigned long)insn_per_ktick);
    printf("RAM: context %u bytes (two xz decoders %u), buffer %u bytes\n", (unsigned)sizeof ctx,
           (unsigned)(2 * sizeof(dz_xz)), (unsigned)BUF_SIZE);
#endif
    while (fgets(line, sizeof line, f)) {
        char name[256], src[256], pat[256], exp[256];
        if (sscanf(line, "%255s %255s %255s %255s", name, src, pat, exp) != 4 || name[0] == '#') continue;
        uint32_t t0 = 0, t1 = 0;
        dz_ret r = run_case(src, pat, &t0, &t1);
#if defined(__arm__)
        uint64_t d = apply_ticks;
#endif
        if (r == DZ_DONE && same_as(exp, t0, t1 - t0)) {
            passed++;
#if defined(__arm__)
            /* Work per MiB of target, from dz_begin to the last dz_step. */
            uint64_t i = d * insn_per_ktick / 1000u;
            insns += i;
            bytes += t1 - t0;
            printf("%s: ok, %u bytes, %lu M instructions per MiB\n", name, (unsigned)(t1 - t0),
                   (unsigned long)(t1 > t0 ? i * 1024 * 1024 / (t1 - t0) / 1000000 : 0));
#else
            printf("%s: ok, %u bytes\n", name, (unsigned)(t1 - t0));
#endif
        } else {
            failed++;
            printf("%s: FAILED: %s\n", name, r == DZ_DONE ? "differs from the target" : dz_ret_name(r));
        }
    }
    fclose(f);
#if defined(__arm__)
    printf("stack: deepest %u bytes\n", (unsigned)deepest);
    if (bytes) printf("work: %lu M instructions per MiB over all cases\n",
                      (unsigned long)(insns * 1024 * 1024 / bytes / 1000000));
#endif
    printf("%u passed, %u failed\n", passed, failed);
#if defined(__arm__)
    /* SYS_EXIT_EXTENDED: ends qemu with this status. */
    static uint32_t block[2];
    block[0] = 0x20026; /* ADP_Stopped_ApplicationExit */
    block[1] = failed ? 1 : 0;
    register uint32_t r0 __asm__("r0") = 0x20;
    register uint32_t *r1 __asm__("r1") = block;
    __asm__ volatile("bkpt 0xab" : "+r"(r0) : "r"(r1) : "memory");
#endif
    return failed ? 1 : 0;
}
