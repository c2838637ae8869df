// Library error codes: texts, conversions to and from runtime numbers, and
// the ownership rules of ar_error records.
#include <zepx/ar_error.h>

#include "runtime/evl_alloc.h"
#include "runtime/evl_err.h"

#include <cstring>

// Gives the library's error codes their texts, converts them to and from the runtime's numbers,
// and moves error records without losing or doubling their heap strings. A record's message, path
// and extra belong to exactly one record at a time. A record must be initialised before it is
// released, moved into or offered to the keep-first call, because those read its fields. The two
// conversions are not inverses: several library codes share one runtime number, so
// AR_E_SPACE_ALLOC becomes EVL_ENOSPC and comes back as AR_E_NO_SPACE.
extern "C" ZEPX_API const char *ar_strerror(int code) {
    switch (code) {
    case AR_OK: return "Success";
    case AR_E_NOT_FOUND: return "Not found";
    case AR_E_ACCESS: return "No access/permissions";
    case AR_E_CORRUPTED: return "Data is corrupted: CRC mismatch or internal data structures mismatch";
    case AR_E_NOT_SUPPORTED: return "Requested operation is not supported";
    case AR_E_IO: return "Input/output error";
    case AR_E_NO_SPACE: return "No disk space or quota";
    case AR_E_READ_ONLY: return "Invalid operation on read-only archive";
    case AR_E_OUT_OF_RANGE: return "Operation parameter is out of range";
    case AR_E_NO_MEMORY: return "Not enough memory";
    case AR_E_TOO_MANY_FILES: return "The system limit on the total number of open files has been reached";
    case AR_E_HOLE: return "Item read encountered a hole";
    case AR_E_CANCELED: return "Operation canceled";
    case AR_E_FAULT_INJECTED: return "Artificially simulated fault";
    case AR_E_PASSWORD_REQUIRED: return "Password is required";
    case AR_E_LOCKED: return "Object is locked";
    case AR_E_TIMEOUT: return "Network operation timed out";
    case AR_E_NETWORK: return "Network operation failed";
    case AR_E_NOT_CURRENT_SLICE: return "Write operation not to current slice";
    case AR_E_CHANGED: return "Archive file was changed by another process";
    case AR_E_UNSUPPORTED_VERSION: return "Unsupported archive version (upgrade may be required)";
    case AR_E_EXISTS: return "Already exists";
    case AR_E_FILE_NOT_FOUND: return "File not found";
    case AR_E_SPACE_ALLOC: return "Space allocation failed";
    case AR_E_INVALID: return "Invalid parameters";
    case AR_E_INTERNAL: return "Internal error";
    default: return "Unknown error";
    }
}

// Zeroes the record without freeing anything, so it suits raw memory or a record whose strings
// have gone elsewhere; on a record that still owns strings it would leak them.
extern "C" ZEPX_API void ar_error_init(ar_error *err) {
    std::memset(err, 0, sizeof(*err));
}

// Ends by zeroing the record, so it can be reused at once and a second call finds only null
// pointers.
extern "C" ZEPX_API void ar_error_fini(ar_error *err) {
    if (!err)
        return;
    evl_free(err->message);
    evl_free(err->path);
    evl_free(err->extra);
    ar_error_init(err);
}

extern "C" ZEPX_API void ar_error_move(ar_error *dst, ar_error *src) {
    if (!src)
        return;
    // A caller that wants no details passes a null dst; the strings of src are then freed here,
    // because nobody else will do it.
    if (!dst) {
        ar_error_fini(src);
        return;
    }
    // Without this return, a self-move would free the strings below and leave the record zeroed.
    if (dst == src)
        return;
    ar_error_fini(dst);
    *dst = *src;
    // The struct copy left both records pointing at the same strings; clearing src makes dst their
    // only owner.
    ar_error_init(src);
}

// Keeps the earliest failure: with dst at code 0 the content of src moves in, while a dst that
// already holds AR_E_IO stays as it is and a later AR_E_TIMEOUT is freed. Either way src ends up
// empty.
extern "C" ZEPX_API void ar_error_keep_first(ar_error *dst, ar_error *src) {
    if (dst && dst->code == 0)
        ar_error_move(dst, src);
    else
        ar_error_fini(src);
}

// Returns the runtime's number as the constant itself, not negated.
extern "C" ZEPX_API int ar_error_to_evl(int code) {
    switch (code) {
    case AR_OK: return EVL_OK;
    case AR_E_INTERNAL: return EVL_EINTERNAL;
    case AR_E_INVALID:
    case AR_E_NOT_CURRENT_SLICE:
    case AR_E_OUT_OF_RANGE: return EVL_EINVAL;
    case AR_E_SPACE_ALLOC:
    case AR_E_NO_SPACE: return EVL_ENOSPC;
    case AR_E_FILE_NOT_FOUND:
    case AR_E_NOT_FOUND: return EVL_ENOENT;
    case AR_E_EXISTS: return EVL_EEXIST;
    case AR_E_UNSUPPORTED_VERSION:
    case AR_E_NOT_SUPPORTED: return EVL_ENOTSUP;
    case AR_E_CHANGED: return EVL_ECHANGED;
    case AR_E_NETWORK: return EVL_ENET;
    case AR_E_TIMEOUT: return EVL_ETIMEDOUT;
    case AR_E_LOCKED: return EVL_ELOCKED;
    case AR_E_PASSWORD_REQUIRED: return EVL_EPERM;
    case AR_E_FAULT_INJECTED:
    case AR_E_IO: return EVL_EIO;
    case AR_E_CANCELED: return EVL_ECANCELED;
    case AR_E_TOO_MANY_FILES: return EVL_EMFILE;
    case AR_E_NO_MEMORY: return EVL_ENOMEM;
    case AR_E_READ_ONLY: return EVL_EROFS;
    case AR_E_CORRUPTED: return EVL_ECORRUPTED;
    case AR_E_ACCESS: return EVL_EACCES;
    default:
        // No runtime counterpart (a hole, an unassigned or positive code):
        // answer with the runtime's plain I/O error.
        return EVL_EIO;
    }
}

// Takes the positive number, so callers holding a negative runtime result pass -r. Numbers with no
// case, EVL_ENOTSUP among them, become AR_E_IO; a caller that must tell them apart has to test
// before converting.
extern "C" ZEPX_API int ar_evl_error(int evl_err) {
    switch (evl_err) {
    case EVL_OK: return AR_OK;
    case EVL_EPERM:
    case EVL_EROFS:
    case EVL_EACCES: return AR_E_ACCESS;
    case EVL_ENET:
    case EVL_ENETUNREACH: return AR_E_NETWORK;
    case EVL_ENOSPC: return AR_E_NO_SPACE;
    case EVL_ENOENT: return AR_E_FILE_NOT_FOUND;
    case EVL_ETIMEOUT_CONNECT:
    case EVL_ETIMEOUT_READ:
    case EVL_ETIMEDOUT:
    case EVL_ETIMEOUT_WRITE: return AR_E_TIMEOUT;
    case EVL_ECANCELED: return AR_E_CANCELED;
    case EVL_ELOCKED: return AR_E_LOCKED;
    case EVL_EQUOTA: return AR_E_NO_SPACE;
    case EVL_EAUTH:
    case EVL_EAUTH_FORBIDDEN:
    case EVL_EAUTH_EXPIRED: return AR_E_ACCESS;
    default: return AR_E_IO;
    }
}

// Covers every code that ar_evl_error can return except AR_OK and AR_E_CANCELED.
extern "C" ZEPX_API bool ar_error_is_io(int code) {
    switch (code) {
    case AR_E_ACCESS:
    case AR_E_IO:
    case AR_E_NO_SPACE:
    case AR_E_LOCKED:
    case AR_E_TIMEOUT:
    case AR_E_NETWORK:
    case AR_E_FILE_NOT_FOUND: return true;
    default: return false;
    }
}
