// Runtime error numbers. Positive numbers; results carry them negated
// (-EVL_ENOENT and so on). The library's own codes (-5001 ...) are separate;
// ar_evl_error() converts.
#pragma once

enum evl_err : int {
    EVL_OK = 0,
    EVL_ENOMEM = 1,
    EVL_EPERM = 3,
    EVL_ENET = 4,
    EVL_ENOSPC = 5,
    EVL_EIO = 6,
    EVL_ENOENT = 8,
    EVL_ENETUNREACH = 10,
    EVL_ETIMEOUT_CONNECT = 11,
    EVL_ETIMEOUT_READ = 12,
    EVL_ETIMEDOUT = 13,
    EVL_ETIMEOUT_WRITE = 14,
    EVL_ECANCELED = 19,
    EVL_ELOCKED = 22,
    EVL_EREDIRECT = 23,
    EVL_EISDIR = 25,
    EVL_EBUSY = 26,
    EVL_ECORRUPTED = 29,
    EVL_EINVAL = 30,
    EVL_EMFILE = 33,
    EVL_ESERVER = 34,
    EVL_EROFS = 36,
    EVL_EACCES = 37,
    EVL_ENOTSUP = 38,
    EVL_EEXIST = 70,
    EVL_ECHANGED = 72,
    EVL_ENOITEM = 80,
    EVL_EQUOTA = 300,
    EVL_EAUTH = 401,
    EVL_EAUTH_FORBIDDEN = 402,
    EVL_EAUTH_EXPIRED = 403,
    EVL_EINTERNAL = 4095,
};

// Maps an errno value onto a positive runtime number: ENOENT 8, EACCES and
// EPERM 37, EROFS 36, ENOSPC and EDQUOT 5, EAGAIN and EWOULDBLOCK 22 (a lock
// conflict), EISDIR 25, EBUSY and ENOTEMPTY 26, EEXIST 70, EINVAL 30,
// EOPNOTSUPP and ENOSYS 38, ETIMEDOUT 13, EMFILE and ENFILE 33, ENOMEM 1,
// everything else 6.
int evl_errno_to_err(int errno_value);

// Static text of a runtime number (positive or negated); "unknown error %d"
// style text for numbers it does not know (still static, never NULL).
const char *evl_strerror(int err);
