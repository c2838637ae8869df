// Test fixture: a runtime (runtime_fixture) and a fresh archive object per
// call of with_archive() (with its maps: with_maps()), freed after the
// callable returned.
#pragma once

#include <zepx/archive.h>

#include "core/archive.h"
#include "core/archive_maps.h"
#include "index/lsm.h"
#include "witness/witness_map.h"
#include "support/runtime_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

// Finishes the maps that archive_maps_create() gave `ar`.
inline void finish_maps(archive *ar) {
    for (lsm_tree *t : {ar->name_map, ar->slice_map, ar->data_map, ar->segment_map, ar->dedup_map, ar->nlink_map,
                        ar->unused_map, ar->key_map})
        lsm_fini(t);
    lsm_witness_map_fini(lsm_witness_map_of(ar->witness_map));
}

class archive_fixture : public runtime_fixture {
protected:
    // Runs `fn` in a coroutine of the fixture's context on a fresh archive
    // with the I/O object's mode set to `mode` and the given file id.
    void with_archive(const std::function<void(archive *)> &fn, uint32_t mode = AR_MODE_APPEND,
                      uint32_t file_id = 0) {
        int r = run([&] {
            archive *ar = archive_alloc();
            EXPECT_NE(ar, nullptr);
            if (!ar)
                return -1;
            ar->io.mode = mode;
            ar->file_id = file_id;
            fn(ar);
            return archive_free(ar);
        });
        EXPECT_EQ(r, 0);
    }

    // The same on a fresh writable archive numbered `file_id` with its nine
    // maps (and `features` in place of the default ones when given); the
    // maps are finished afterwards.
    void with_maps(const std::function<void(archive *)> &fn, uint32_t file_id,
                   std::optional<uint64_t> features = std::nullopt) {
        with_archive(
            [&](archive *ar) {
                ar->io.nr = file_id;
                if (features)
                    ar->features = *features;
                archive_maps_create(ar);
                fn(ar);
                finish_maps(ar);
            },
            AR_MODE_APPEND, file_id);
    }
};
