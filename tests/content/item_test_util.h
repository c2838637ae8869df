// Helpers shared by the item tests on whole archives: names from strings,
// seeded test data and the data-map extents of a stream.
#pragma once

#include "core/archive.h"
#include "index/lsm_data_map.h"
#include "index/lsm_iter.h"
#include "support/test_bytes.h"

#include <zepx/ar_item.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

using bytes = std::vector<uint8_t>;

inline ar_name nm(const std::string &s) { return {const_cast<char *>(s.data()), uint32_t(s.size())}; }
inline ar_name nm(const char *s) { return {const_cast<char *>(s), uint32_t(strlen(s))}; }

// A data-map extent of a stream: offset, length, slice and segment id.
struct ext_rec {
    uint64_t offset;
    uint32_t len;
    uint32_t slice;
    uint64_t segment;
};

// Every extent of stream 0 of data id `id`, in key order.
inline std::vector<ext_rec> extents(archive *ar, uint64_t id) {
    std::vector<ext_rec> out;
    lsm_iter it;
    lsm_iter_init(ar->data_map, &it);
    for (int r = lsm_dmap_lookup_raw(&it, id, 0); r > 0; r = lsm_lookup_next(&it)) {
        dmap_ext e;
        dmap_ext_info v;
        EXPECT_EQ(lsm_key2dmap_ext(&it.key, &e), 0);
        EXPECT_EQ(lsm_val2dmap_ext_info(&it.val, &v), 0);
        out.push_back({e.offset, e.len, e.slice_id, v.segment_id});
    }
    lsm_iter_release(&it);
    return out;
}
