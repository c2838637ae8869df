// errno mapping and texts of the runtime error numbers.

#include "runtime/evl_err.h"

#include <cerrno>

// Two switches translate in opposite directions: system errno values fold onto the runtime's
// positive numbers, and those numbers, in either sign, turn into static text. The first mapping is
// lossy, since several errno values share one number, so the original errno cannot be recovered
// from a result. Neither function allocates or keeps state.
int evl_errno_to_err(int errno_value) {
    switch (errno_value) {
    case 0:
        return EVL_OK;
    case ENOENT:
        return EVL_ENOENT;
    // Both permission failures become 37, so the separate EVL_EPERM (3) does not come out of this
    // mapping.
    case EACCES:
    case EPERM:
        return EVL_EACCES;
    case EROFS:
        return EVL_EROFS;
    case ENOSPC:
    case EDQUOT:
        return EVL_ENOSPC;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Where the two macros have the same value, as on Linux, a second label would be a duplicate
    // case and fail to compile.
    case EWOULDBLOCK:
#endif
        return EVL_ELOCKED;
    case EISDIR:
        return EVL_EISDIR;
    case EBUSY:
    case ENOTEMPTY:
        return EVL_EBUSY;
    case EEXIST:
        return EVL_EEXIST;
    case EINVAL:
        return EVL_EINVAL;
    case EOPNOTSUPP:
#if ENOTSUP != EOPNOTSUPP
    case ENOTSUP:
#endif
    case ENOSYS:
        return EVL_ENOTSUP;
    case ETIMEDOUT:
        return EVL_ETIMEDOUT;
    case EMFILE:
    case ENFILE:
        return EVL_EMFILE;
    case ENOMEM:
        return EVL_ENOMEM;
    // An errno not listed still has to read as a failure, so it becomes 6 and not 0.
    default:
        return EVL_EIO;
    }
}

const char *evl_strerror(int err) {
    // Negating in unsigned arithmetic avoids signed overflow: -8 becomes 8 and finds "not found",
    // while INT_MIN becomes 2147483648 and reaches the default.
    unsigned num = err < 0 ? 0u - unsigned(err) : unsigned(err);  // INT_MIN stays unknown
    switch (num) {
    case EVL_OK:
        return "success";
    case EVL_ENOMEM:
        return "out of memory";
    case EVL_EPERM:
        return "operation not permitted";
    case EVL_ENET:
        return "network error";
    case EVL_ENOSPC:
        return "no space left on device";
    case EVL_EIO:
        return "I/O error";
    case EVL_ENOENT:
        return "not found";
    case EVL_ENETUNREACH:
        return "network unreachable";
    case EVL_ETIMEOUT_CONNECT:
        return "connect timed out";
    case EVL_ETIMEOUT_READ:
        return "read timed out";
    case EVL_ETIMEDOUT:
        return "timed out";
    case EVL_ETIMEOUT_WRITE:
        return "write timed out";
    case EVL_ECANCELED:
        return "operation canceled";
    case EVL_ELOCKED:
        return "locked";
    case EVL_EREDIRECT:
        return "redirected";
    case EVL_EISDIR:
        return "is a directory";
    case EVL_EBUSY:
        return "busy";
    case EVL_ECORRUPTED:
        return "data corrupted";
    case EVL_EINVAL:
        return "invalid argument";
    case EVL_EMFILE:
        return "too many open files";
    case EVL_ESERVER:
        return "server error";
    case EVL_EROFS:
        return "read-only file system";
    case EVL_EACCES:
        return "access denied";
    case EVL_ENOTSUP:
        return "not supported";
    case EVL_EEXIST:
        return "already exists";
    case EVL_ECHANGED:
        return "changed";
    case EVL_ENOITEM:
        return "no such item";
    case EVL_EQUOTA:
        return "quota exceeded";
    case EVL_EAUTH:
        return "authentication failed";
    case EVL_EAUTH_FORBIDDEN:
        return "forbidden";
    case EVL_EAUTH_EXPIRED:
        return "credentials expired";
    case EVL_EINTERNAL:
        return "internal error";
    default:
        return "unknown error";
    }
}
