/*
 * The runtime calls a host needs: event loops, contexts, coroutines and
 * entry from foreign threads.
 *
 * A loop is one thread running an event loop. A context is a cancellation
 * and ownership scope bound to one loop; several contexts may share a loop.
 * All library work runs in coroutines of a context. Between two wait points
 * no other coroutine of the same loop runs.
 *
 * A host thread that is not a coroutine enters a context with
 * evl_move_to_coroutine() and leaves it with evl_move_from_coroutine(); in
 * between it runs as a coroutine of that context (serialised with the
 * context's other coroutines, free to wait on locks and I/O) on its own
 * thread and stack.
 */
#ifndef ZEPX_EVL_H
#define ZEPX_EVL_H

#include <zepx/zepx_defs.h>

ZEPX_EXTERN_C_BEGIN

typedef struct evl_loop evl_loop;
typedef struct evl_context evl_context;
typedef struct evl_co evl_co;
/* A reference-counted byte buffer that stream writes can keep without a
 * copy. */
typedef struct evl_shbuf evl_shbuf;

/* Body of a coroutine; its result is returned by evl_co_join(). */
typedef int (*evl_co_fn)(void *arg);

/* Starts a loop thread named `name` (may be NULL). Returns NULL only when no
 * thread can be started. */
ZEPX_API evl_loop *evl_loop_create(const char *name);

/* Stops the loop and joins its thread. Called from inside the loop it does
 * nothing but an error line. REQUIRES: no coroutine of it is still waiting
 * for anything but its end. */
ZEPX_API void evl_loop_destroy(evl_loop *loop);

/* Allocates a context bound to `loop` with one reference. */
ZEPX_API evl_context *evl_context_alloc(evl_loop *loop);

/* Takes a reference on `ctx` and returns it. */
ZEPX_API evl_context *evl_context_get(evl_context *ctx);

/* Drops a reference; the last one frees the context. */
ZEPX_API void evl_context_put(evl_context *ctx);

/* The context of the calling coroutine, or NULL outside coroutines. No
 * reference is taken. */
ZEPX_API evl_context *evl_context_current(void);

/* Cancels `ctx`: its current and later cancelable waits fail with -19.
 * Plain mutex, lock and join waits are not broken. Any thread. */
ZEPX_API void evl_context_cancel(evl_context *ctx);

/* Non-zero once evl_context_cancel() was called on `ctx`. */
ZEPX_API int evl_context_is_canceled(const evl_context *ctx);

/* Makes the calling (foreign) thread a coroutine of `ctx` until
 * evl_move_from_coroutine(). Returns 0, or -30 when the thread already runs
 * as a coroutine. Blocks the thread until the context's loop admits it. */
ZEPX_API int evl_move_to_coroutine(evl_context *ctx);

/* Ends what evl_move_to_coroutine() began; the loop goes on without the
 * thread. Without it: an error line, nothing else. */
ZEPX_API void evl_move_from_coroutine(void);

/* Creates a coroutine running fn(arg) in the calling coroutine's context; it
 * starts at the next wait point of the caller. The handle must be passed to
 * evl_co_join() or evl_co_detach(). Outside coroutines NULL, after an error
 * line. */
ZEPX_API evl_co *evl_co_create(evl_co_fn fn, void *arg);

/* Creates a coroutine in `ctx` from any thread. */
ZEPX_API evl_co *evl_co_create_in(evl_context *ctx, evl_co_fn fn, void *arg);

/* Waits (suspends) for the coroutine to end, frees its handle and returns its
 * result. Not cancelable. -30, after an error line, outside coroutines, for
 * NULL, for the calling coroutine itself and for a coroutine that another
 * join waits for or that was detached. */
ZEPX_API int evl_co_join(evl_co *co);

/* Lets the coroutine's record go when it ends; nobody joins it. */
ZEPX_API void evl_co_detach(evl_co *co);

/* Yields to the other ready coroutines of the loop (suspends). */
ZEPX_API void evl_co_schedule(void);

/* The calling coroutine, or NULL on a thread that runs none. */
ZEPX_API evl_co *evl_co_current(void);

/* Names a coroutine (NULL: the calling one) with a printf format. */
ZEPX_API void evl_co_set_name(evl_co *co, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

/* The name of a coroutine (NULL: the calling one); "" when unnamed. */
ZEPX_API const char *evl_co_get_name(const evl_co *co);

/* Runs fn(arg) as a new coroutine of `ctx` and waits on the calling thread
 * for its result. REQUIRES: the caller is not a coroutine of ctx's loop. */
ZEPX_API int evl_run_in_context(evl_context *ctx, evl_co_fn fn, void *arg);

/* Shared buffers: reference-counted byte buffers that stream writes
 * (archive_stream_write_shbuf) keep without a copy. Counts are atomic, so
 * references may be taken and dropped on any thread; the bytes themselves
 * are not guarded: holders agree on who writes them. */

/* A buffer of `size` bytes (uninitialised, 16-byte aligned) with one
 * reference; the last put frees it. Never NULL (allocation failure is
 * fatal). */
ZEPX_API evl_shbuf *evl_shbuf_alloc(size_t size);

/* A buffer over `size` bytes at `data` that the caller owns, with one
 * reference; the last put calls release(data, arg) when `release` is not
 * NULL. */
ZEPX_API evl_shbuf *evl_shbuf_wrap(void *data, size_t size, void (*release)(void *data, void *arg), void *arg);

/* Takes a reference and returns `b`. */
ZEPX_API evl_shbuf *evl_shbuf_get(evl_shbuf *b);

/* Drops a reference (NULL: nothing); the last one frees the buffer. */
ZEPX_API void evl_shbuf_put(evl_shbuf *b);

/* The buffer's bytes and their number. */
ZEPX_API uint8_t *evl_shbuf_data(const evl_shbuf *b);
ZEPX_API size_t evl_shbuf_size(const evl_shbuf *b);

/* Sets the highest log level that is printed (0 errors only .. 9 everything);
 * the default is 2. */
ZEPX_API void evl_log_set_level(int level);

ZEPX_EXTERN_C_END

#endif /* ZEPX_EVL_H */
