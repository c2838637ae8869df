// Test fixture: a runtime (runtime_fixture) and a fresh archive object per
// call of with_archive(), freed after the callable returned.
#pragma once

#include <zepx/archive.h>

#include "core/archive.h"
#include "support/runtime_fixture.h"

#include <gtest/gtest.h>

#include <functional>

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
};
