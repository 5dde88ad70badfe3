/* Streaming xz decoder for the generator's one stream form. The container is
 * parsed a byte at a time; the LZMA decoder is a resumable state machine
 * whose only suspension points are a range-decoder refill and a full output,
 * so no input is ever buffered here. */
#include "dz_xz.h"

#include <string.h>

/* The LZMA decoder resumes inside its own code through case labels placed at
 * each refill, so falling into a label is how it runs. */
#if defined(__clang__) || (defined(__GNUC__) && __GNUC__ >= 7)
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#endif

#define DICT_MASK (DZ_XZ_DICT_SIZE - 1u)
#define RC_TOP (1u << 24)
#define PROB_BITS 11
#define PROB_INIT (1u << (PROB_BITS - 1))
#define MOVE_BITS 5

/* Probability layout; pb 2 gives 4 position states, lc 3 gives 8 literal coders. */
enum {
    P_IS_MATCH = 0,                  /* 12 states x 4 */
    P_IS_REP = P_IS_MATCH + 48,      /* 12 */
    P_IS_REP0 = P_IS_REP + 12,       /* 12 */
    P_IS_REP1 = P_IS_REP0 + 12,      /* 12 */
    P_IS_REP2 = P_IS_REP1 + 12,      /* 12 */
    P_IS_REP0_LONG = P_IS_REP2 + 12, /* 12 x 4 */
    P_DIST_SLOT = P_IS_REP0_LONG + 48, /* 4 length states x 64 */
    P_DIST_SPECIAL = P_DIST_SLOT + 256, /* reverse trees of slots 4..13 */
    P_ALIGN = P_DIST_SPECIAL + 115,  /* 16 */
    P_LEN = P_ALIGN + 16,            /* choice, choice2, low 4x8, mid 4x8, high 256 */
    P_REP_LEN = P_LEN + 322,
    P_LITERAL = P_REP_LEN + 322,     /* 8 x 0x300 */
    P_END = P_LITERAL + 0x300 * 8
};
typedef char dz_probs_fit[(P_END == DZ_XZ_PROBS) ? 1 : -1];

enum { LEN_LOW = 2, LEN_HIGH = 66 }; /* mid follows low at +32 */

/* Container steps. */
enum {
    S_STREAM_HDR, S_BLOCK_OR_INDEX, S_BLOCK_HDR, S_CTRL, S_CHUNK_HDR, S_UNCOMPRESSED,
    S_LZMA, S_BLOCK_PAD, S_CHECK, S_INDEX, S_FOOTER, S_END, S_FAILED
};
/* Block header and index fields. */
enum { BF_FLAGS, BF_CSIZE, BF_USIZE, BF_ID, BF_PROPS_SIZE, BF_PROPS, BF_PAD };
enum { IF_COUNT, IF_UNPADDED, IF_USIZE, IF_PAD, IF_CRC };
/* LZMA2 progress flags. */
enum { F_DICT = 1, F_PROPS = 2, F_NEED_RESET = 4 };
/* LZMA resume points. */
enum {
    L_INIT, L_SYMBOL, L_IS_MATCH, L_MATCHED, L_LITERAL, L_KIND, L_LEN_CHOICE, L_TREE, L_DIRECT, L_REVERSE,
    L_COPY, L_FINISH
};

/* The decision bits after is_match, as a tree: the probability of each node
 * (plus the state, or state and position for is_rep0_long) and the node or
 * match kind that each bit leads to. */
enum { K_MATCH = 8, K_SHORT_REP, K_REP0, K_REP1, K_REP2, K_REP3 };
static const uint16_t kind_prob[5] = {P_IS_REP, P_IS_REP0, P_IS_REP0_LONG, P_IS_REP1, P_IS_REP2};
static const uint8_t kind_next[5][2] = {
    {K_MATCH, 1}, {2, 3}, {K_SHORT_REP, K_REP0}, {K_REP1, 4}, {K_REP2, K_REP3}
};
/* What the LZMA decoder stopped on. */
enum { LZ_MORE, LZ_DONE, LZ_ERROR };

/* FD '7' 'z' 'X' 'Z' 00, flags 00 01 (CRC-32), CRC-32 of the flags. */
static const uint8_t stream_header[12] = {
    0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00, 0x00, 0x01, 0x69, 0x22, 0xDE, 0x36
};
/* lc 3, lp 0, pb 2 as the LZMA2 properties byte: (pb * 5 + lp) * 9 + lc. */
#define LZMA_PROPS 0x5Du
#define LZMA2_FILTER_ID 0x21u

static void state_reset(dz_xz *s)
{
    uint16_t *p = s->probs;
    uint16_t *e = p + DZ_XZ_PROBS;
    while (p != e)
        *p++ = PROB_INIT;
    s->state = 0;
    s->rep[0] = s->rep[1] = s->rep[2] = s->rep[3] = 0;
}

void dz_xz_init(dz_xz *s)
{
    memset(s, 0, offsetof(dz_xz, probs));
}

void dz_xz_skip_check(dz_xz *s)
{
    s->unchecked = 1;
}

/* The range coder's refill before a bit: resumes at lbl when input runs out.
 * Each refill needs at most one byte, as the range never falls below 2^16. */
#define RC_NORMALIZE(lbl)                                  \
    case lbl:                                              \
        if (range < RC_TOP) {                              \
            if (ip == iend) {                              \
                s->lstep = lbl;                            \
                goto need_input;                           \
            }                                              \
            range <<= 8;                                   \
            code = (code << 8) | *ip++;                    \
        }

/* Decodes one bit with the probability at index expr into bit. */
#define RC_BIT(lbl, expr) RC_BIT_AT(lbl, s->probs + (expr))
#define RC_BIT_AT(lbl, ptr)                                \
    RC_NORMALIZE(lbl)                                      \
    p = (ptr);                                             \
    bound = (range >> PROB_BITS) * *p;                     \
    if (code < bound) {                                    \
        range = bound;                                     \
        *p = (uint16_t)(*p + (((1u << PROB_BITS) - *p) >> MOVE_BITS)); \
        bit = 0;                                           \
    } else {                                               \
        range -= bound;                                    \
        code -= bound;                                     \
        *p = (uint16_t)(*p - (*p >> MOVE_BITS));           \
        bit = 1;                                           \
    }

/* Runs the current LZMA chunk on in[*ipp..iend) into out[*opp..oend). iend is
 * the chunk's end when at_end, so running short of input there is damage. */
static int lzma_run(dz_xz *s, const uint8_t **ipp, const uint8_t *iend, int at_end,
                    uint8_t **opp, uint8_t *oend)
{
    const uint8_t *ip = *ipp;
    uint8_t *op = *opp;
    uint32_t range = s->range;
    uint32_t code = s->code;
    uint32_t bound;
    uint16_t *p;
    unsigned bit;
    int ret = LZ_MORE;
    /* Kept in registers while the decoder runs, in s between calls. */
    uint32_t sym = s->sym;
    uint32_t tree = s->tree;
    uint32_t match_byte = s->match_byte;
    uint16_t *lit = s->probs + tree; /* the literal coder in use */

    switch (s->lstep) {
    case L_INIT:
        while (s->limit < 5) {
            if (ip == iend) {
                s->lstep = L_INIT;
                goto need_input;
            }
            if (s->limit == 0 && *ip != 0)
                goto fail;
            code = (code << 8) | *ip++;
            s->limit++;
        }
        range = 0xFFFFFFFFu;
        /* fall through */
    case L_SYMBOL:
    symbol:
        if (s->chunk_out == 0)
            goto finish;
        if (op == oend) {
            s->lstep = L_SYMBOL;
            goto out;
        }
        RC_BIT(L_IS_MATCH, P_IS_MATCH + s->state * 4u + (s->dict_pos & 3u))
        if (!bit) {
            /* Literal: coder chosen by the top 3 bits of the previous byte. */
            tree = P_LITERAL + 0x300u * (s->dict_full ? s->dict[(s->dict_pos - 1u) & DICT_MASK] >> 5 : 0u);
            lit = s->probs + tree;
            sym = 1;
            if (s->state >= 7) {
                /* After a match: the byte at rep0 steers the bits until one differs. */
                match_byte = s->dict[(s->dict_pos - s->rep[0] - 1u) & DICT_MASK];
                do {
                    RC_BIT_AT(L_MATCHED, lit + sym + 0x100u + ((match_byte & 0x80u) << 1))
                    sym = (sym << 1) | bit;
                    if (bit != ((match_byte >> 7) & 1u))
                        break;
                    match_byte <<= 1;
                } while (sym < 0x100u);
            }
            while (sym < 0x100u) {
                RC_BIT_AT(L_LITERAL, lit + sym)
                sym = (sym << 1) | bit;
            }
            s->dict[s->dict_pos] = (uint8_t)sym;
            s->dict_pos = (uint16_t)((s->dict_pos + 1u) & DICT_MASK);
            if (s->dict_full < DZ_XZ_DICT_SIZE)
                s->dict_full++;
            *op++ = (uint8_t)sym;
            s->chunk_out--;
            s->state = (uint8_t)(s->state < 4 ? 0 : s->state < 10 ? s->state - 3 : s->state - 6);
            goto symbol;
        }
        /* Which kind of match: a walk down the is_rep decision bits. */
        s->node = 0;
        do {
            RC_BIT(L_KIND, kind_prob[s->node] +
                               (s->node == 2 ? s->state * 4u + (s->dict_pos & 3u) : s->state))
            s->node = kind_next[s->node][bit];
        } while (s->node < K_MATCH);
        if (s->node == K_SHORT_REP) {
            s->state = s->state < 7 ? 9 : 11;
            s->len = 1;
            goto copy;
        }
        {
            /* The distance used moves to the front of the four kept; a new
             * one pushes the oldest out. */
            unsigned n = s->node == K_MATCH ? 3u : (unsigned)s->node - K_REP0;
            uint32_t d = s->rep[n];
            for (; n; n--)
                s->rep[n] = s->rep[n - 1];
            s->rep[0] = d;
        }
        if (s->node == K_MATCH) {
            s->state = s->state < 7 ? 7 : 10;
            tree = P_LEN;
        } else {
            s->state = s->state < 7 ? 8 : 11;
            tree = P_REP_LEN;
        }
        /* Length: choice bits pick 2..9, 10..17 or 18..273. */
        sym = 0;
        do {
            RC_BIT(L_LEN_CHOICE, tree + sym)
        } while (bit && ++sym < 2);
        s->len = (uint16_t)(2u + 8u * sym);
        if (sym < 2) {
            tree = tree + LEN_LOW + 32u * sym + ((s->dict_pos & 3u) << 3);
            s->limit = 8;
        } else {
            tree = tree + LEN_HIGH;
            s->limit = 256;
        }
        sym = 1;
    tree:
        /* Bit trees of the length (end 8 or 256) and of the distance slot (end 64). */
        do {
            RC_BIT(L_TREE, tree + sym)
            sym = (sym << 1) | bit;
        } while (sym < s->limit);
        if (s->limit != 64) {
            s->len = (uint16_t)(s->len + sym - s->limit);
            if (s->node == K_MATCH) {
                tree = P_DIST_SLOT + ((s->len < 6 ? s->len - 2u : 3u) << 6);
                s->limit = 64;
                sym = 1;
                goto tree;
            }
        } else {
            /* A new distance: the slot, then its low bits. */
            unsigned slot = sym - 64u;
            if (slot < 4) {
                s->dist = slot;
            } else {
                s->bits = (uint8_t)((slot >> 1) - 1u);
                s->dist = (2u | (slot & 1u)) << s->bits;
                if (slot < 14) {
                    tree = P_DIST_SPECIAL + s->dist - slot;
                } else {
                    /* Direct bits above the four aligned ones, highest first. */
                    s->bitpos = s->bits;
                    s->bits = (uint8_t)(s->bits - 4u);
                    do {
                        RC_NORMALIZE(L_DIRECT)
                        range >>= 1;
                        s->bitpos--;
                        if (code >= range) {
                            code -= range;
                            s->dist |= 1u << s->bitpos;
                        }
                    } while (--s->bits);
                    tree = P_ALIGN;
                    s->bits = 4;
                }
                /* Reverse bit tree: lowest bit first. */
                sym = 1;
                s->bitpos = 0;
                do {
                    RC_BIT(L_REVERSE, tree + sym)
                    sym = (sym << 1) | bit;
                    s->dist |= (uint32_t)bit << s->bitpos;
                    s->bitpos++;
                } while (--s->bits);
            }
            /* The end marker, or any distance before the dictionary's start. */
            if (s->dist >= s->dict_full)
                goto fail;
            s->rep[0] = s->dist;
        }
    copy:
        if (s->len > s->chunk_out || s->rep[0] >= s->dict_full)
            goto fail;
        /* fall through */
    case L_COPY: {
        uint32_t n = s->len;
        uint32_t pos = s->dict_pos;
        uint32_t src = (pos - s->rep[0] - 1u) & DICT_MASK;
        uint8_t *d = s->dict;
        if (n > (uint32_t)(oend - op))
            n = (uint32_t)(oend - op);
        s->len = (uint16_t)(s->len - n);
        s->chunk_out -= n;
        s->dict_full = (uint16_t)(s->dict_full + n > DZ_XZ_DICT_SIZE ? DZ_XZ_DICT_SIZE : s->dict_full + n);
        while (n) {
            /* A run that wraps neither end of the dictionary; byte by byte,
             * as a match may copy what it has just written. */
            uint32_t k = n, i;
            if (k > DZ_XZ_DICT_SIZE - src)
                k = DZ_XZ_DICT_SIZE - src;
            if (k > DZ_XZ_DICT_SIZE - pos)
                k = DZ_XZ_DICT_SIZE - pos;
            for (i = 0; i < k; i++)
                d[pos + i] = d[src + i];
            memcpy(op, d + pos, k);
            op += k;
            n -= k;
            src = (src + k) & DICT_MASK;
            pos = (pos + k) & DICT_MASK;
        }
        s->dict_pos = (uint16_t)pos;
        if (s->len) {
            s->lstep = L_COPY;
            goto out;
        }
        goto symbol;
    }
    finish:
        /* The encoder's flush ends the chunk with a last refill that leaves
         * the code at zero. */
        RC_NORMALIZE(L_FINISH)
        if (code != 0)
            goto fail;
        ret = LZ_DONE;
        goto out;
    default:
        goto fail;
    }

need_input:
    if (at_end)
        goto fail;
    goto out;
fail:
    ret = LZ_ERROR;
out:
    s->sym = (uint16_t)sym;
    s->tree = (uint16_t)tree;
    s->match_byte = (uint8_t)match_byte;
    s->range = range;
    s->code = code;
    *ipp = ip;
    *opp = op;
    return ret;
}

/* One byte of a variable-length integer: 1 when it is complete, 0 for more, or
 * an error. Values past 32 bits are beyond any stream this decoder takes. */
static int vli_byte(dz_xz *s, uint8_t b)
{
    if (s->shift == 0)
        s->vli = 0;
    else if (b == 0)
        return DZ_XZ_DATA_ERROR; /* not the shortest encoding */
    if (s->shift == 28 && (b & 0xF0u))
        return DZ_XZ_FORMAT_ERROR;
    s->vli |= (uint32_t)(b & 0x7Fu) << s->shift;
    if (b & 0x80u) {
        s->shift = (uint8_t)(s->shift + 7u);
        return 0;
    }
    s->shift = 0;
    return 1;
}

#define FAIL(e)          \
    do {                 \
        ret = (e);       \
        goto done;       \
    } while (0)

dz_xz_ret dz_xz_run(dz_xz *s, const uint8_t *in, size_t *in_pos, size_t in_size,
                    uint8_t *out, size_t *out_pos, size_t out_size)
{
    uint8_t none = 0; /* stands in for an empty buffer given as a null pointer */
    const uint8_t *ip, *iend;
    uint8_t *op, *oend, *mark;
    dz_xz_ret ret = DZ_XZ_OK;
    uint8_t b;
    int r;

    if (s->step == S_FAILED)
        return (dz_xz_ret)-(int)s->error;
    if (*in_pos > in_size || *out_pos > out_size)
        return DZ_XZ_BUF_ERROR;
    if (!in)
        in = &none, in_size = *in_pos = 0;
    if (!out)
        out = &none, out_size = *out_pos = 0;
    ip = in + *in_pos;
    iend = in + in_size;
    op = out + *out_pos;
    oend = out + out_size;
    mark = op; /* output not yet in the block's CRC */

    for (;;) {
        if (s->step == S_END) {
            ret = DZ_XZ_STREAM_END;
            goto done;
        }
        if (s->step == S_UNCOMPRESSED) {
            uint32_t n = s->chunk_out;
            if (n > (uint32_t)(iend - ip))
                n = (uint32_t)(iend - ip);
            if (n > (uint32_t)(oend - op))
                n = (uint32_t)(oend - op);
            if (n == 0 && s->chunk_out)
                goto done;
            s->chunk_out -= n;
            s->in_total += n;
            s->out_total += n;
            s->dict_full = (uint16_t)(s->dict_full + n > DZ_XZ_DICT_SIZE ? DZ_XZ_DICT_SIZE : s->dict_full + n);
            memcpy(op, ip, n);
            op += n;
            /* Only the last dictionary's worth matters to later matches. */
            if (n > DZ_XZ_DICT_SIZE) {
                ip += n - DZ_XZ_DICT_SIZE;
                s->dict_pos = (uint16_t)((s->dict_pos + n) & DICT_MASK);
                n = DZ_XZ_DICT_SIZE;
            }
            while (n) {
                uint32_t k = DZ_XZ_DICT_SIZE - s->dict_pos;
                if (k > n)
                    k = n;
                memcpy(s->dict + s->dict_pos, ip, k);
                ip += k;
                n -= k;
                s->dict_pos = (uint16_t)((s->dict_pos + k) & DICT_MASK);
            }
            if (s->chunk_out == 0)
                s->step = S_CTRL;
            continue;
        }
        if (s->step == S_LZMA) {
            const uint8_t *from = ip;
            uint8_t *to = op;
            size_t avail = (size_t)(iend - ip);
            const uint8_t *lim = avail > s->chunk_in ? ip + s->chunk_in : iend;
            r = lzma_run(s, &ip, lim, avail >= s->chunk_in, &op, oend);
            s->chunk_in -= (uint32_t)(ip - from);
            s->in_total += (uint32_t)(ip - from);
            s->out_total += (uint32_t)(op - to);
            if (r == LZ_ERROR)
                FAIL(DZ_XZ_DATA_ERROR);
            if (r == LZ_MORE)
                goto done;
            if (s->chunk_in != 0)
                FAIL(DZ_XZ_DATA_ERROR);
            s->step = S_CTRL;
            continue;
        }

        if (ip == iend)
            goto done;
        b = *ip++;
        switch (s->step) {
        case S_STREAM_HDR:
            if (b != stream_header[s->count])
                FAIL(s->count < 8 ? DZ_XZ_FORMAT_ERROR : DZ_XZ_DATA_ERROR);
            if (++s->count == sizeof stream_header)
                s->step = S_BLOCK_OR_INDEX;
            break;

        case S_BLOCK_OR_INDEX:
            s->crc = dz_crc32(0, &b, 1);
            s->count = 1;
            s->shift = 0;
            if (b == 0) {
                s->field = IF_COUNT;
                s->step = S_INDEX;
            } else if (s->blocks) {
                FAIL(DZ_XZ_FORMAT_ERROR);
            } else {
                s->hdr_size = (uint16_t)((b + 1u) * 4u);
                s->field = BF_FLAGS;
                s->step = S_BLOCK_HDR;
            }
            break;

        case S_BLOCK_HDR:
            if (s->count < s->hdr_size - 4u) {
                s->crc = dz_crc32(s->crc, &b, 1);
                switch (s->field) {
                case BF_FLAGS:
                    /* One filter, no reserved bits; the two sizes are optional. */
                    if (b & 0x3Fu)
                        FAIL(DZ_XZ_FORMAT_ERROR);
                    s->ctrl = b;
                    s->hdr_csize = s->hdr_usize = 0xFFFFFFFFu;
                    s->field = (b & 0x40u) ? BF_CSIZE : (b & 0x80u) ? BF_USIZE : BF_ID;
                    break;
                case BF_PROPS:
                    /* Dictionary byte 0: 4096 bytes. */
                    if (b != 0)
                        FAIL(DZ_XZ_FORMAT_ERROR);
                    s->field = BF_PAD;
                    break;
                case BF_PAD:
                    if (b != 0)
                        FAIL(DZ_XZ_DATA_ERROR);
                    break;
                default:
                    r = vli_byte(s, b);
                    if (r < 0)
                        FAIL((dz_xz_ret)r);
                    if (r == 0)
                        break;
                    if (s->field == BF_CSIZE) {
                        if (s->vli == 0)
                            FAIL(DZ_XZ_DATA_ERROR);
                        s->hdr_csize = s->vli;
                        s->field = (s->ctrl & 0x80u) ? BF_USIZE : BF_ID;
                    } else if (s->field == BF_USIZE) {
                        s->hdr_usize = s->vli;
                        s->field = BF_ID;
                    } else if (s->field == BF_ID) {
                        if (s->vli != LZMA2_FILTER_ID)
                            FAIL(DZ_XZ_FORMAT_ERROR);
                        s->field = BF_PROPS_SIZE;
                    } else {
                        if (s->vli != 1)
                            FAIL(DZ_XZ_FORMAT_ERROR);
                        s->field = BF_PROPS;
                    }
                    break;
                }
            } else {
                if (s->field != BF_PAD ||
                    b != (uint8_t)(s->crc >> (8u * (s->count - (s->hdr_size - 4u)))))
                    FAIL(DZ_XZ_DATA_ERROR);
            }
            if (++s->count == s->hdr_size) {
                s->blocks = 1;
                s->crc = 0;
                s->in_total = s->out_total = 0;
                s->flags = 0;
                s->step = S_CTRL;
            }
            break;

        case S_CTRL:
            s->in_total++;
            s->ctrl = b;
            s->count = 0;
            if (b == 0) {
                /* End of the block's data: its sizes must agree with its header. */
                if (!s->unchecked)
                    s->crc = dz_crc32(s->crc, mark, (size_t)(op - mark));
                mark = op;
                if ((s->hdr_csize != 0xFFFFFFFFu && s->hdr_csize != s->in_total) ||
                    (s->hdr_usize != 0xFFFFFFFFu && s->hdr_usize != s->out_total))
                    FAIL(DZ_XZ_DATA_ERROR);
                s->count = (uint16_t)((0u - s->in_total) & 3u);
                s->step = s->count ? S_BLOCK_PAD : S_CHECK;
                break;
            }
            if (b == 1 || b >= 0xE0u) {
                s->dict_pos = 0;
                s->dict_full = 0;
                s->flags = (uint8_t)((s->flags | F_DICT | F_NEED_RESET) & ~F_PROPS);
            } else if (!(s->flags & F_DICT) || (b > 2 && b < 0x80u)) {
                FAIL(DZ_XZ_DATA_ERROR);
            }
            if (b >= 0x80u) {
                if (b < 0xC0u && !(s->flags & F_PROPS))
                    FAIL(DZ_XZ_DATA_ERROR);
                if (b < 0xA0u && (s->flags & F_NEED_RESET))
                    FAIL(DZ_XZ_DATA_ERROR);
                s->chunk_out = (uint32_t)(b & 0x1Fu) << 16;
            }
            s->step = S_CHUNK_HDR;
            break;

        case S_CHUNK_HDR:
            s->in_total++;
            switch (s->count++) {
            case 0:
                s->chunk_out |= (uint32_t)b << 8;
                break;
            case 1:
                s->chunk_out = (s->chunk_out | b) + 1u;
                if (s->ctrl < 0x80u)
                    s->step = S_UNCOMPRESSED;
                break;
            case 2:
                s->chunk_in = (uint32_t)b << 8;
                break;
            case 3:
                s->chunk_in = (s->chunk_in | b) + 1u;
                break;
            default:
                if (b != LZMA_PROPS)
                    FAIL(DZ_XZ_FORMAT_ERROR);
                s->flags |= F_PROPS;
                break;
            }
            if (s->step == S_CHUNK_HDR && s->count == (s->ctrl >= 0xC0u ? 5u : 4u)) {
                if (s->ctrl >= 0xA0u) {
                    state_reset(s);
                    s->flags &= (uint8_t)~F_NEED_RESET;
                }
                s->lstep = L_INIT;
                s->limit = 0;
                s->code = 0;
                s->step = S_LZMA;
            }
            break;

        case S_BLOCK_PAD:
            if (b != 0)
                FAIL(DZ_XZ_DATA_ERROR);
            if (--s->count == 0)
                s->step = S_CHECK;
            break;

        case S_CHECK:
            if (!s->unchecked && b != (uint8_t)(s->crc >> (8u * s->count)))
                FAIL(DZ_XZ_CHECK_ERROR);
            if (++s->count == 4)
                s->step = S_BLOCK_OR_INDEX;
            break;

        case S_INDEX:
            s->count++;
            if (s->field == IF_CRC) {
                if (b != (uint8_t)(s->crc >> (8u * s->shift)))
                    FAIL(DZ_XZ_DATA_ERROR);
                if (++s->shift == 4) {
                    /* The footer's CRC covers backward size and flags. */
                    uint8_t f[6];
                    uint32_t backward = (uint32_t)(s->count >> 2) - 1u;
                    f[0] = (uint8_t)backward;
                    f[1] = (uint8_t)(backward >> 8);
                    f[2] = (uint8_t)(backward >> 16);
                    f[3] = (uint8_t)(backward >> 24);
                    f[4] = 0;
                    f[5] = 1;
                    s->vli = backward;
                    s->crc = dz_crc32(0, f, sizeof f);
                    s->count = 0;
                    s->step = S_FOOTER;
                }
                break;
            }
            s->crc = dz_crc32(s->crc, &b, 1);
            if (s->field == IF_PAD) {
                if (b != 0)
                    FAIL(DZ_XZ_DATA_ERROR);
            } else {
                r = vli_byte(s, b);
                if (r < 0)
                    FAIL(DZ_XZ_DATA_ERROR);
                if (r == 0)
                    break;
                if (s->field == IF_COUNT) {
                    if (s->vli != s->blocks)
                        FAIL(DZ_XZ_DATA_ERROR);
                    s->field = s->blocks ? IF_UNPADDED : IF_PAD;
                } else if (s->field == IF_UNPADDED) {
                    /* Block header, compressed data and the 4 check bytes. */
                    if (s->vli != s->hdr_size + s->in_total + 4u)
                        FAIL(DZ_XZ_DATA_ERROR);
                    s->field = IF_USIZE;
                } else {
                    if (s->vli != s->out_total)
                        FAIL(DZ_XZ_DATA_ERROR);
                    s->field = IF_PAD;
                }
            }
            if (s->field == IF_PAD && (s->count & 3u) == 0) {
                s->field = IF_CRC;
                s->shift = 0;
            }
            break;

        case S_FOOTER: {
            uint8_t want;
            unsigned k = s->count;
            if (k < 4)
                want = (uint8_t)(s->crc >> (8u * k));
            else if (k < 8)
                want = (uint8_t)(s->vli >> (8u * (k - 4u)));
            else
                want = (uint8_t)"\0\1YZ"[k - 8u];
            if (b != want)
                FAIL(DZ_XZ_DATA_ERROR);
            if (++s->count == 12) {
                s->step = S_END;
                ret = DZ_XZ_STREAM_END;
                goto done;
            }
            break;
        }

        default:
            FAIL(DZ_XZ_DATA_ERROR);
        }
    }

done:
    if (op != mark && !s->unchecked)
        s->crc = dz_crc32(s->crc, mark, (size_t)(op - mark));
    if (ret < 0) {
        s->error = (uint8_t)-(int)ret;
        s->step = S_FAILED;
    } else if (ret == DZ_XZ_OK && ip == in + *in_pos && op == out + *out_pos) {
        ret = DZ_XZ_BUF_ERROR;
    }
    *in_pos = (size_t)(ip - in);
    *out_pos = (size_t)(op - out);
    return ret;
}
