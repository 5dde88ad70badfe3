/* Freestanding in-place applier of diffzop patches, for a device's boot loader.
 *
 * The device owns every byte of state: a dz_ctx, one RAM buffer of at least one
 * erase block (and one write unit where units are larger), and the callbacks of
 * dz_io. Nothing here allocates, blocks or uses floating point; the only calls
 * out are the callbacks, memcpy, memset and memmove.
 *
 * Addresses given to the flash callbacks are data addresses counted from the
 * start of the flash area whose erase blocks (and check groups, on flash with
 * check bytes) are aligned to 0. On flash with check bytes the callbacks see
 * data bytes only; an erase names the data bytes of whole erase blocks.
 *
 * Use: dz_config_read (the source trailer), dz_begin (every check that can be
 * made before the first erase: a patch that cannot be applied is refused
 * here, with flash untouched), then dz_step until it answers DZ_DONE. */
#ifndef DZ_APPLY_H
#define DZ_APPLY_H

#include <stddef.h>
#include <stdint.h>

#include "device/dz_xz.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    DZ_OK = 0,
    DZ_MORE = 1,               /* dz_step: call again */
    DZ_DONE = 2,               /* dz_step: target written and its CRC-32 checked */
    DZ_E_IO = -1,              /* a callback answered non-zero */
    DZ_E_TRAILER = -2,         /* no "vexa" trailer at the end of the source image */
    DZ_E_GEOMETRY = -3,        /* trailer geometry that no unit cutting can serve */
    DZ_E_HEADER = -4,          /* container header wrong or truncated */
    DZ_E_PAYLOAD_CRC = -5,     /* stored patch damaged */
    DZ_E_SOURCE_CRC = -6,      /* flash does not hold the source this patch was made from */
    DZ_E_BODY = -7,            /* patch body does not fit the unit cutting or the window */
    DZ_E_XZ = -8,              /* compressed stream damaged */
    DZ_E_TARGET_CRC = -9,      /* rebuilt target differs: must not happen to a checked patch */
    DZ_E_PART_B = -10,         /* A/B attach data or tail header wrong */
    DZ_E_ZONES = -11,          /* multi-zone table wrong */
    DZ_E_FORM_DOUBLE = -12,    /* double-zone form: needs a second flash area */
    DZ_E_FORM_BSDIFF = -13,    /* diff-file (BSDIFF40) form: needs a second flash area */
    DZ_E_FORM_AB_ZONE = -14,   /* A/B container inside a multi-zone image: no placement */
    DZ_E_ZONE_PLACE = -15,     /* a target zone starts after its source zone */
    DZ_E_BUFFER = -16,         /* RAM buffer smaller than this geometry needs */
    DZ_E_SPACE = -17,          /* target would run past the flash area */
    DZ_E_SCRATCH = -18,        /* power-safe mode cannot serve this geometry or image */
    DZ_E_WRAPPER = -19,        /* Zigbee OTA wrapper wrong or missing */
    DZ_E_STATE = -20,          /* API called out of order */
    DZ_E_PATCH_GEOMETRY = -21  /* patch made for another write buffer size */
} dz_ret;

/* Ability bits of the trailer that the device side reads. */
#define DZ_ABIL_ZIGBEE 0x0004u
#define DZ_ABIL_CRC_FLASH 0x0020u
#define DZ_ABIL_APP_OFFSET 0x0100u

typedef struct dz_io {
    void *user;
    int (*flash_read)(void *user, uint32_t addr, uint8_t *buf, uint32_t len);
    int (*flash_erase)(void *user, uint32_t addr, uint32_t len);
    int (*flash_write)(void *user, uint32_t addr, const uint8_t *buf, uint32_t len);
    int (*patch_read)(void *user, uint32_t off, uint8_t *buf, uint32_t len);
} dz_io;

/* The source trailer's words, as the generator read them. */
typedef struct dz_config {
    uint32_t max_flash, ability, buf_size, part_num, block_size;
    uint32_t attr0, attr1, attr2, attr3, extend_len;
    uint32_t image_addr; /* data address of the source image's first byte */
    uint32_t file_len;   /* length of the source image file in flash */
    uint32_t trailer_pos;
    uint32_t ext_data_len; /* what the Zigbee PhyPlus wrapper carries of the source */
    uint8_t trailer[64];
} dz_config;

/* Reads the trailer of the source image file [image_addr, image_addr + file_len). */
dz_ret dz_config_read(dz_config *cfg, const dz_io *io, uint32_t image_addr, uint32_t file_len);

enum { DZ_MAX_SEGS = 13 };

typedef struct dz_seg {
    uint8_t kind, has_crc;
    uint32_t dst, len;     /* target data address and length */
    uint32_t src, src_len; /* source of a difference */
    uint32_t off, olen;    /* patch offset and length of the stream or raw bytes */
    uint32_t crc, src_crc;
} dz_seg;

typedef struct dz_rd {
    dz_xz xz;
    uint32_t in_off, in_end;
    uint16_t ip, il, op, ol;
    uint8_t in[64];
    uint8_t out[128];
} dz_rd;

typedef struct dz_ctx {
    const dz_io *io;
    dz_config cfg;
    uint8_t *buf;
    uint32_t cap;
    uint32_t patch_len;
    /* geometry */
    uint32_t B, blk, o, ig, g, A, R;
    uint8_t crc_flash, crc_map, app_off, power_safe, phase;
    uint32_t need; /* RAM buffer bytes this patch needs */
    /* plan */
    dz_seg seg[DZ_MAX_SEGS];
    uint8_t nseg, cur, zones;
    uint32_t head_zone_size[10];
    /* sink */
    uint32_t base, pos, skip_to, nflush, src_dep;
    /* unit cutting of the current difference segment */
    uint32_t lcnt, count, first_pack, done, wrcnt;
    int8_t rd0_seg; /* segment whose diff block reader 0 stands at, or -1 */
    /* power-safe scratch: staged block, progress record */
    uint32_t scr_data, scr_rec, scr_tail, scr_cap, rec_slots, max_tail;
    uint8_t resumed;
    dz_rd rd[2];
} dz_ctx;

/* Power-safe mode (power_safe set): scratch_data and scratch_rec are two erase
 * blocks of the update area (data addresses): a copy of the block being
 * rewritten, and the progress record. scratch_tail is one more erase block, for
 * the bytes a write unit makes past the block it completes; only geometries
 * whose units straddle erase blocks need it (else 0xFFFFFFFF). A run begun
 * again after any power cut with the same patch and scratch finishes the
 * update, and cfg may then be NULL: the record keeps the trailer. */
dz_ret dz_begin(dz_ctx *c, const dz_io *io, const dz_config *cfg /* NULL: from the record */, uint32_t patch_len,
                uint8_t *buf, uint32_t buf_cap, int power_safe,
                uint32_t scratch_data, uint32_t scratch_rec, uint32_t scratch_tail);
dz_ret dz_step(dz_ctx *c);

/* Data address one past the last target byte (valid after dz_begin). */
uint32_t dz_target_end(const dz_ctx *c);
/* Data address of the target's first byte. */
uint32_t dz_target_start(const dz_ctx *c);
/* RAM buffer bytes the patch needs (valid after dz_begin, also on DZ_E_BUFFER). */
uint32_t dz_buffer_need(const dz_ctx *c);
const char *dz_ret_name(dz_ret r);

#ifdef __cplusplus
}
#endif

#endif
