/*
 * Golomb-Rice coding and coded sets.
 *
 * A coded set stores n strictly increasing u64 values as the Rice codes
 * (parameter 2^8) of their deltas: the first value itself, then each value
 * minus its predecessor. A `golomb_index` over the coded buffer records the
 * running sum and the bit position at every step-th value, so that a
 * membership test decodes at most one group.
 *
 * Stored format (do not change): bits most significant first, in big-endian
 * 64-bit words; an encoded buffer is a whole number of words, the last one
 * zero-padded. The code of v, with q = v >> 8 and r = v & 0xFF:
 *   q < 8:  q one-bits, a zero-bit, r in 8 bits;
 *   q >= 8: eight one-bits, a zero-bit, n - 1 in 3 bits, q in 8n bits, r in
 *           8 bits, where n is 1 (q < 2^8), 2 (q < 2^16), 4 (q < 2^32) or 8.
 *
 * Handles: `golomb_ctx` is a plain struct owned by the caller; the buffer it
 * points at is owned by the context when the library allocated it (an
 * encoder's buffer) and is then released with golomb_ctx_free() or handed to
 * an index by golomb_index_create(). `golomb_index` is opaque and freed with
 * golomb_index_free(), which also frees the buffer it took over.
 *
 * No call suspends; nothing fails at run time except golomb_index_create()
 * on a buffer that does not hold its values. Allocation failures and broken
 * preconditions (REQUIRES) abort. A context is used by one thread at a time;
 * an index is read-only after creation and may be searched from any thread.
 */
#ifndef ZEPX_GOLOMB_H
#define ZEPX_GOLOMB_H

#include <zepx/zepx_defs.h>

#include <stdint.h>

ZEPX_EXTERN_C_BEGIN

/* A bit buffer being encoded or decoded. */
typedef struct golomb_ctx {
    uint8_t *buf;
    uint64_t cap;      /* encoding: bytes allocated; decoding: buffer length */
    uint64_t used;     /* bytes stored (encoding) or loaded (decoding) */
    uint64_t acc;      /* the word being filled or read */
    uint8_t free_bits; /* encoding: bits of acc still free; decoding: unread */
} golomb_ctx;

typedef struct golomb_index golomb_index;

/* Starts an encoder with a 128 KiB buffer. */
ZEPX_API void golomb_init_encode_ctx(golomb_ctx *ctx);

/* Appends the code of `value` with parameter 2^8. */
ZEPX_API void golomb_encode_mod256(golomb_ctx *ctx, uint64_t value);

/* Stores the last, partly filled word (zero-padded) and shrinks the buffer
 * to the bytes used: ctx->buf then holds ctx->used bytes (NULL when nothing
 * was encoded) and ctx->cap equals ctx->used. */
ZEPX_API void golomb_fini_encode_ctx(golomb_ctx *ctx);

/* Starts a decoder over `len` bytes at `buf`, which it reads but does not
 * own. A length that is not a multiple of 8 gives an empty decoder (after
 * an error line). */
ZEPX_API void golomb_init_decode_ctx(golomb_ctx *ctx, const void *buf, uint64_t len);

/* Decodes the next value; 0, after an error line, when no whole code
 * remains in the buffer. */
ZEPX_API uint64_t golomb_decode_mod256(golomb_ctx *ctx);

/* Ends a decoder; does nothing. */
ZEPX_API void golomb_fini_decode_ctx(golomb_ctx *ctx);

/* Frees the context's buffer, which must come from the library (an
 * encoder's), and clears the context. */
ZEPX_API void golomb_ctx_free(golomb_ctx *ctx);

/* Adds decoded deltas to `start`, at most `count` times, while the sum is
 * below `target`. Returns 1 when the sum equals `target`, else 0; 1 without
 * decoding when start == target. */
ZEPX_API int golomb_find_mod256(golomb_ctx *ctx, uint64_t start, uint64_t target, uint64_t count);

/* Decodes the `nr` values coded in ctx's buffer (from its start, ctx->cap
 * bytes) and builds an index with an entry at every `step`-th value. The
 * index takes the buffer over: ctx no longer owns it. Returns NULL when the
 * buffer does not hold `nr` decodable values; ctx then keeps its buffer.
 * NULL also for step 0. REQUIRES: ctx is a finished encoder, or a decoder
 * not yet read whose buffer came from the library's allocator. */
ZEPX_API golomb_index *golomb_index_create(golomb_ctx *ctx, uint64_t nr, uint32_t step);

/* 1 when `value` is in the set, else 0. A test for 0 answers 1 on every
 * non-empty set (the first group starts from 0); an empty set answers 0. */
ZEPX_API int golomb_index_find_mod256(const golomb_index *index, uint64_t value);

/* Frees the index and its buffer. NULL is ignored. */
ZEPX_API void golomb_index_free(golomb_index *index);

ZEPX_EXTERN_C_END

#endif /* ZEPX_GOLOMB_H */
