// Keys and values of LSM tests as std::string: K() makes an lsm_key that
// points into a string (never a temporary one), str() copies one out.
#pragma once

#include "index/lsm.h"

#include <cstdint>
#include <string>

lsm_key K(std::string &&, bool = false) = delete;  // would point into a temporary
inline lsm_key K(const std::string &s, bool deleted = false) {
    return {reinterpret_cast<uint8_t *>(const_cast<char *>(s.data())), uint32_t(s.size()), uint8_t(deleted)};
}

// The address of a temporary, valid to the end of the full expression.
template <class T> const T *ptr(const T &v) { return &v; }

inline std::string str(const lsm_key &k) { return std::string(reinterpret_cast<const char *>(k.data), k.len); }
