/* Streaming decoder of the one xz form the generator writes: one stream, one
 * block, CRC-32 check, a single LZMA2 filter with a 4096-byte dictionary and
 * lc 3, lp 0, pb 2. Freestanding C99: no heap, no libc beyond memcpy/memset;
 * every bit of state lives in the caller's dz_xz, so instances are independent. */
#ifndef DZ_XZ_H
#define DZ_XZ_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    DZ_XZ_OK = 0,            /* progress made; call again with more input or output room */
    DZ_XZ_STREAM_END = 1,    /* the stream ended, index and footer checked, CRC-32 matched */
    DZ_XZ_FORMAT_ERROR = -1, /* not the one stream form this decoder takes */
    DZ_XZ_DATA_ERROR = -2,   /* corrupt or truncated data */
    DZ_XZ_CHECK_ERROR = -3,  /* CRC-32 of the block's data differs */
    DZ_XZ_BUF_ERROR = -4     /* no progress possible: called with no input and no output room */
} dz_xz_ret;

#define DZ_XZ_DICT_SIZE 4096u
/* LZMA probabilities for lc 3, lp 0, pb 2: literal coder (0x300 << 3) plus
 * the match, rep, length and distance models. */
#define DZ_XZ_PROBS 7319u

typedef struct dz_xz {
    /* range decoder and LZMA state */
    uint32_t range;
    uint32_t code;
    uint32_t rep[4];
    uint32_t dist;       /* distance being decoded */
    uint32_t chunk_out;  /* uncompressed bytes left in the current LZMA2 chunk */
    uint32_t chunk_in;   /* compressed bytes left in it */
    /* block and index accounting */
    uint32_t crc;        /* CRC-32 of the block's data so far, or of a header */
    uint32_t out_total;  /* uncompressed bytes of the block */
    uint32_t in_total;   /* compressed bytes of the block (LZMA2 data) */
    uint32_t hdr_csize;  /* sizes given by the block header, or UINT32_MAX */
    uint32_t hdr_usize;
    uint32_t vli;        /* variable-length integer being read */
    uint16_t count;      /* bytes read of the current header, padding or index */
    uint16_t hdr_size;   /* size of the block header */
    uint16_t dict_pos;
    uint16_t dict_full;
    uint16_t len;        /* match bytes left to copy */
    uint16_t tree;       /* probability offset of the bit tree being read */
    uint16_t sym;        /* bit-tree node */
    uint16_t limit;      /* bit-tree end */
    uint8_t step;        /* where the container parser stands */
    uint8_t lstep;       /* where the LZMA decoder stands */
    uint8_t state;       /* LZMA state 0..11 */
    uint8_t match_byte;  /* steering a literal after a match */
    uint8_t node;        /* decision node, then the match kind */
    uint8_t bits;        /* bits left of a distance part */
    uint8_t bitpos;      /* where the next distance bit goes */
    uint8_t field;       /* header or index field being read */
    uint8_t shift;       /* of the variable-length integer */
    uint8_t ctrl;        /* control byte of the current LZMA2 chunk */
    uint8_t flags;       /* LZMA2 progress: dictionary and properties set */
    uint8_t blocks;      /* blocks seen: 0 or 1 */
    uint8_t error;       /* the error a failed run keeps returning */
    uint8_t unchecked;   /* set by dz_xz_skip_check: no CRC-32 of the data */
    /* Last, so that the fields above sit within short load offsets, and the
     * probabilities, read for every bit, start within them too. */
    uint16_t probs[DZ_XZ_PROBS];
    uint8_t dict[DZ_XZ_DICT_SIZE];
} dz_xz;

/* Prepares s for a new stream. */
void dz_xz_init(dz_xz *s);

/* After dz_xz_init: s computes no CRC-32 of the block's data and takes the
 * stream's check bytes as they are (headers, index and footer are still
 * checked). For a reader of bytes another reader or the caller has proved
 * already, such as a second reader that stops before the stream's end. */
void dz_xz_skip_check(dz_xz *s);

/* Decodes from in[*in_pos..in_size) into out[*out_pos..out_size), advancing both
 * positions. Any split of input and output gives the same bytes. An error is
 * returned again by every later call until dz_xz_init. Bytes after the stream
 * are left unread. Sizes past 32 bits are refused: a device holds no such
 * stream. Stack: under 150 bytes on a Cortex-M3 (-Os), memcpy included. */
dz_xz_ret dz_xz_run(dz_xz *s, const uint8_t *in, size_t *in_pos, size_t in_size,
                    uint8_t *out, size_t *out_pos, size_t out_size);

/* zlib-compatible CRC-32: start with crc = 0, feed the previous result back.
 * Built with a 64-byte table, or with DZ_CRC32_TABLE256 defined a 1 KiB one
 * (7 instead of 10 instructions a byte on a Cortex-M3). */
uint32_t dz_crc32(uint32_t crc, const uint8_t *p, size_t n);

#ifdef __cplusplus
}
#endif

#endif
