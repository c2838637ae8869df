/*
 * Common definitions of the zepx public headers.
 *
 * Conventions of the whole interface:
 * - Every function returns an int: 0 for success, a negative library code
 *   (-5001 .. -5100, see ar_error.h) or a negative runtime number for failure.
 *   Lookups return > 0 for found, 0 for not found, < 0 for errors.
 * - Handles are opaque pointers. Who frees what is stated per function.
 * - Calls marked "suspends" may suspend the calling coroutine; they must run
 *   inside a runtime coroutine (see evl.h) and resume on the same context.
 *   Buffers passed to such calls must stay valid until the call returns.
 * - Foreign threads use the remote_ entry points, never the plain ones.
 */
#ifndef ZEPX_DEFS_H
#define ZEPX_DEFS_H

#include <stddef.h>
#include <stdint.h>

#if defined(ZEPX_BUILDING)
#define ZEPX_API __attribute__((visibility("default")))
#else
#define ZEPX_API
#endif

#ifdef __cplusplus
#define ZEPX_EXTERN_C_BEGIN extern "C" {
#define ZEPX_EXTERN_C_END }
#else
#define ZEPX_EXTERN_C_BEGIN
#define ZEPX_EXTERN_C_END
#endif

#endif /* ZEPX_DEFS_H */
