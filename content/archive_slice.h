// Slices of an archive.
//
// Placeholder: the in-memory slice record carries only its id; the slice
// layer grows it (type, times, chain, statistics).
#pragma once

#include <cstdint>

struct ar_slice_info {
    uint32_t id;  // 0 = none
};
