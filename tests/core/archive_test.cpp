// The archive object: defaults, settings, metadata, cancellation, space
// accounting and the global helpers.
#include <zepx/archive.h>

#include "core/archive.h"
#include "core/archive_hdr.h"
#include "io/page_cache.h"
#include "runtime/evl_alloc.h"
#include "runtime/evl_co.h"
#include "runtime/evl_timer.h"
#include "runtime/perf_stat.h"
#include "support/runtime_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Fixture for tests that need a live archive. Each helper call allocates a new archive, so
// settings made in one call do not reach the next, and a table-driven test gets default values
// again for each case. The callback runs inside the coroutine that run() provides, because
// archive_alloc returns null elsewhere.
class Archive : public runtime_fixture {
protected:
    // Runs `fn` on a fresh archive inside the test context, then frees it.
    void with_archive(const std::function<void(archive *)> &fn) {
        // The lambda's return value comes back through run(), so one check after it covers both a
        // failed allocation (-1) and a refused archive_free.
        int r = run([&] {
            archive *ar = archive_alloc();
            EXPECT_NE(ar, nullptr);
            // A fatal ASSERT cannot be used here: it expands to a plain return, which does not
            // compile in a lambda that returns int. The null case therefore leaves by hand, before
            // fn can dereference the pointer.
            if (!ar)
                return -1;
            fn(ar);
            // archive_free refuses an archive whose opened flag is set, and some tests end with it
            // set. Clearing it here keeps the archive from leaking and the result at 0.
            ar->opened = 0;
            return archive_free(ar);
        });
        EXPECT_EQ(r, 0);
    }

    // The same, with the archive writable (as after an append-mode open).
    void with_writable_archive(const std::function<void(archive *)> &fn) {
        with_archive([&](archive *ar) {
            // A new archive is read-only to the header setters, so the mode has to change before
            // fn runs. No file is involved; only the fields the setters look at are filled in.
            ar->io.mode = AR_MODE_APPEND;
            // The number shows up in log lines as the prefix "ar#7:", which the tests using this
            // helper match literally.
            ar->file_id = 7;
            fn(ar);
        });
    }
};

// Calls archive_alloc directly from the test body, without run(), so no coroutine is current. The
// refusal must be a null result plus one logged line, and freeing that null result must return 0.
TEST_F(Archive, AllocOutsideCoroutineIsRefused) {
    log_capture cap;
    EXPECT_EQ(archive_alloc(), nullptr);
    EXPECT_EQ(cap.count("archive_alloc: must be called inside a runtime coroutine", 0), 1u);
    EXPECT_EQ(archive_free(nullptr), 0);
}

TEST_F(Archive, DefaultsAfterAlloc) {
    with_archive([&](archive *ar) {
        // All values are widened to uint64_t so that one loop can compare them and name the
        // failing field. The signed write_error needs its cast because brace initialization
        // rejects a narrowing conversion from a signed variable.
        const struct {
            const char *name;
            uint64_t value, expected;
        } cases[] = {
            {"version", ar->version, 8},
            {"flags", ar->flags, 0x6},
            {"punch ratio", ar->punch_ratio, 50},
            {"punch threshold", ar->punch_threshold, 1ull << 30},
            {"punch min range", ar->punch_min_range, 4096},
            {"features", ar->features, 0x20},
            {"compat mask", ar->compat_mask, 63},
            {"compat mode", ar->compat_mode, 0},
            {"write error", (uint64_t)ar->write_error, 0},
            {"first ci", ar->first_ci_offs, UINT64_MAX},
            {"first hdr", ar->first_hdr_offs, UINT64_MAX},
            {"cur hdr", ar->cur_hdr_offs, UINT64_MAX},
            {"last ci", ar->last_ci_offs, UINT64_MAX},
            {"prev ci", ar->prev_ci_offs, UINT64_MAX},
            {"next slice id", ar->next_slice_id, 1},
            {"ci write mode", ar->ci_write_mode, 2},
            {"autocommit on", ar->autocommit_on, 1},
            {"autocommit threshold", ar->autocommit_threshold, 16ull << 20},
            {"autocommit delay", ar->autocommit_delay_ms, 300000},
            {"autocommit countdown", ar->autocommit_fail_countdown, 0},
            {"hdr dirty", ar->hdr_dirty, 0},
            {"opened", ar->opened, 0},
            {"compr lvl", archive_get_compr_lvl(ar), 2},
            {"dedup", archive_get_dedup(ar), 0},
            {"hash alg", archive_get_hash_alg(ar), 0},
            {"chunking alg", archive_get_chunking_alg(ar), 0},
            {"hash window width", ar->hash_window_width, 4096},
            {"hash window step", ar->hash_window_step, 4096},
            {"hash bits", ar->hash_bits, 6},
            {"bottleneck", archive_get_bottleneck(ar), 0},
            {"bottleneck log level", ar->bottleneck_log_level, 6},
            {"reuse delay", ar->reuse_delay_s, 0},
            {"compaction target", ar->compact.target_pgs, UINT64_MAX},
            {"min cached extent", ar->space.min_cached_ext, 256},
            {"mode", archive_get_mode(ar), 2},
            {"io flags", ar->io.flags, 0x4},
            {"split size", archive_get_split_size(ar), UINT64_MAX},
            {"kick threshold", ar->io.kick_threshold, 4ull << 20},
            {"plain sort", archive_get_plain_sort(ar), 0},
            {"slice count", archive_get_slice_cnt(ar), 0},
            {"bytes read", archive_get_bytes_read(ar), 0},
            {"bytes written", archive_get_bytes_written(ar), 0},
            {"opened items", archive_has_opened_items(ar), 0},
        };
        for (const auto &c : cases)
            EXPECT_EQ(c.value, c.expected) << c.name;

        EXPECT_FALSE(archive_is_opened(ar));
        // An unset string reads as "" and not as null, so callers can print it directly. Null is
        // kept for an index out of range, as MetaSetUnchangedTruncatedAndRemoved checks.
        for (uint32_t i = 0; i < AR_META_NR; i++)
            EXPECT_STREQ(archive_get_meta(ar, i), "") << i;
        EXPECT_EQ(archive_get_io_error(ar)->code, 0);
        EXPECT_EQ(archive_get_data_map(ar), nullptr);
        EXPECT_EQ(archive_get_name(ar), nullptr);
    });
}

TEST_F(Archive, AllocBindsContextsAndTimers) {
    with_archive([&](archive *ar) {
        // The archive keeps the allocating context; the I/O object gets its
        // own context on the same loop.
        EXPECT_EQ(archive_get_proc(ar), ctx_);
        // ASSERT returns only from this callback, which is void. with_archive still goes on to
        // free the archive.
        ASSERT_NE(ar->io.ctx, nullptr);
        EXPECT_NE(ar->io.ctx, ctx_);
        EXPECT_EQ(evl_context_loop(ar->io.ctx), loop_);
        EXPECT_EQ(ar->io.owner, ar);
        EXPECT_EQ(ar->periodic_timer.loop, loop_);
        EXPECT_EQ(ar->autocommit_timer.loop, loop_);
        EXPECT_EQ(ar->periodic_timer.data, ar);
        // Autocommit is on by default, yet allocation only binds its timer to the loop and does
        // not arm it.
        EXPECT_FALSE(timer_pending(&ar->autocommit_timer));
    });
}

// The limit is read when an archive is allocated, so it has to be set before with_archive runs.
// With a finite limit the new archive gets a kick threshold of 1, without one it gets 4 MiB.
TEST_F(Archive, GlobalLimitInForceSetsKickThresholdToOne) {
    ASSERT_EQ(archive_set_global_memory_limit(1ull << 30), 0);
    // Half of the requested amount is stored: 1 << 30 becomes 1 << 29.
    EXPECT_EQ(ar_global_limit.load(), 1ull << 29);
    with_archive([&](archive *ar) { EXPECT_EQ(ar->io.kick_threshold, 1u); });
    // UINT64_MAX means no limit and is stored as it is, not halved. The setting is global, so
    // leaving the finite value in place would change the kick threshold of archives allocated by
    // later tests.
    ASSERT_EQ(archive_set_global_memory_limit(UINT64_MAX), 0);
    EXPECT_EQ(ar_global_limit.load(), UINT64_MAX);
    with_archive([&](archive *ar) { EXPECT_EQ(ar->io.kick_threshold, 4u << 20); });
}

// These limits belong to the process and not to an archive, so the test needs neither the fixture
// nor a coroutine, but it must put back what it changes.
TEST(ArchiveGlobals, MemoryLimitsChangeOnlyTheGivenValues) {
    ar_page_cache *cache = ar_get_global_page_cache();
    // Saved for the restore at the end, since the page cache is shared by all tests in this
    // process.
    const uint64_t size0 = cache->size_limit, decommit0 = cache->decommit_limit;
    EXPECT_EQ(cache->invalidate_unused.load(), 1);

    // The fields are the cache size limit, the decommit limit and the global limit, in that order.
    ar_memory_limits l{1ull << 30, 1ull << 28, UINT64_MAX};
    EXPECT_EQ(archive_set_memory_limits(&l), 0);
    EXPECT_EQ(cache->size_limit.load(), 1ull << 30);
    EXPECT_EQ(cache->decommit_limit.load(), 1ull << 28);
    EXPECT_EQ(ar_global_limit.load(), UINT64_MAX);

    // The reverse case: UINT64_MAX in the first two fields must keep the 1 << 30 and 1 << 28 set
    // above, while the third one is applied and halved, from 1 << 20 to 1 << 19.
    l = {UINT64_MAX, UINT64_MAX, 1ull << 20};
    EXPECT_EQ(archive_set_memory_limits(&l), 0);
    EXPECT_EQ(cache->size_limit.load(), 1ull << 30);
    EXPECT_EQ(cache->decommit_limit.load(), 1ull << 28);
    EXPECT_EQ(ar_global_limit.load(), 1ull << 19);

    EXPECT_EQ(archive_set_memory_limits(nullptr), AR_E_INVALID);
    EXPECT_EQ(archive_cache_set_invalidate_unused(false), 0);
    EXPECT_EQ(cache->invalidate_unused.load(), 0);

    archive_cache_set_invalidate_unused(true);
    l = {size0, decommit0, UINT64_MAX};
    archive_set_memory_limits(&l);
    // Because UINT64_MAX in the structure stands for "not given", the global limit is lifted with
    // its own setter, which does take UINT64_MAX as a value.
    archive_set_global_memory_limit(UINT64_MAX);
}

// A refused free must leave the archive intact: the fixture still writes to it afterwards, clears
// the flag and frees it for real.
TEST_F(Archive, FreeOfAnOpenArchiveIsRefused) {
    log_capture cap;
    with_archive([&](archive *ar) {
        ar->opened = 1;
        EXPECT_EQ(archive_free(ar), AR_E_INVALID);
        EXPECT_EQ(cap.count("archive is open", 0), 1u);
    });
}

// Each setter is called twice on one archive with the same argument, first with opened set and
// then with it cleared. As nothing else differs, the flag alone must decide between AR_E_INVALID
// and success.
TEST_F(Archive, BeforeOpenSettersRefuseAnOpenArchive) {
    const struct {
        const char *name;
        std::function<int(archive *)> set;
        // Reads the field the setter writes. The argument in each row has to differ from the
        // default, or the final check for a changed state would fail; autocommit, for instance,
        // goes from 1 to 0 and the compatibility mask from 63 to 15.
        std::function<uint64_t(archive *)> state;
    } cases[] = {
        {"archive_set_allow_upgrade", [](archive *a) { return archive_set_allow_upgrade(a, false); },
         [](archive *a) -> uint64_t { return a->flags; }},
        {"archive_set_allow_write_mode_change",
         [](archive *a) { return archive_set_allow_write_mode_change(a, false); },
         [](archive *a) -> uint64_t { return a->flags; }},
        {"archive_set_autocommit", [](archive *a) { return archive_set_autocommit(a, false); },
         [](archive *a) -> uint64_t { return a->autocommit_on; }},
        {"archive_set_compatibility", [](archive *a) { return archive_set_compatibility(a, 1); },
         [](archive *a) -> uint64_t { return a->compat_mask; }},
        {"archive_io_set_direct", [](archive *a) { return archive_io_set_direct(a, false); },
         [](archive *a) -> uint64_t { return a->io.flags; }},
        {"archive_io_enable_support_for_ro_volumes",
         [](archive *a) { return archive_io_enable_support_for_ro_volumes(a, true); },
         [](archive *a) -> uint64_t { return a->io.flags; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each row, so that the count of 1 refers to this setter's refusal only.
        // The refusal text must contain the setter's name.
        log_capture cap;
        with_archive([&](archive *ar) {
            ar->opened = 1;
            uint64_t before = c.state(ar);
            EXPECT_EQ(c.set(ar), AR_E_INVALID);
            EXPECT_EQ(c.state(ar), before);
            // Counted before the successful call below, so whatever that call logs cannot disturb
            // the result.
            EXPECT_EQ(cap.count(c.name, 0), 1u);
            ar->opened = 0;
            EXPECT_EQ(c.set(ar), 0);
            EXPECT_NE(c.state(ar), before);
        });
    }
}

// Tries values at and just past the ends of each range. The accepted values are set first, so the
// last of them is what a refused value must leave in place: hash_bits ends at 16, and neither 0
// nor 17 may replace it.
TEST_F(Archive, RangeSettersAcceptAndRefuse) {
    struct range_case {
        const char *name;
        // The value is cast to the setter's own parameter type, so a refused value must fit that
        // type. 256 for compr_lvl would turn into 0 in a uint8_t and be accepted.
        std::function<int(archive *, uint64_t)> set;
        std::function<uint64_t(archive *)> get;
        std::vector<uint64_t> accepted, refused;
    };
    // For the split size, 0 and UINT64_MAX are accepted next to ordinary sizes. The smallest
    // ordinary size comes from archive_hdr_min_split_size, and one 4096-byte page less is already
    // refused, so the row follows that function if the header layout changes.
    const range_case cases[] = {
        {"compr_lvl", [](archive *a, uint64_t v) { return archive_set_compr_lvl(a, (uint8_t)v); },
         [](archive *a) -> uint64_t { return archive_get_compr_lvl(a); }, {0, 1, 3}, {4, 255}},
        {"chunking_alg", [](archive *a, uint64_t v) { return archive_set_chunking_alg(a, (uint8_t)v); },
         [](archive *a) -> uint64_t { return archive_get_chunking_alg(a); }, {1, 0}, {2, 200}},
        {"hash_bits", [](archive *a, uint64_t v) { return archive_set_hash_bits(a, (uint32_t)v); },
         [](archive *a) -> uint64_t { return a->hash_bits; }, {1, 16}, {0, 17}},
        {"hash_window_step",
         [](archive *a, uint64_t v) { return archive_set_hash_window_step(a, (uint32_t)v); },
         [](archive *a) -> uint64_t { return a->hash_window_step; }, {1, 65536}, {0, 65537}},
        {"hash_window_width",
         [](archive *a, uint64_t v) { return archive_set_hash_window_width(a, (uint32_t)v); },
         [](archive *a) -> uint64_t { return a->hash_window_width; }, {1, 4096}, {0, 4097}},
        {"split_size", [](archive *a, uint64_t v) { return archive_set_split_size(a, v); },
         [](archive *a) -> uint64_t { return archive_get_split_size(a); },
         {0, archive_hdr_min_split_size(1, 0), 1ull << 30, UINT64_MAX},
         {1, 4095, 4096, 8192, 12288, archive_hdr_min_split_size(1, 0) - 4096}},
        {"write_rate_percent",
         [](archive *a, uint64_t v) { return archive_set_write_rate_percent(a, (uint32_t)v); },
         [](archive *a) -> uint64_t { return a->io.adapt.percent; }, {0, 99, 50}, {100, 1000}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Several of these setters refuse a read-only archive, which would hide the range check,
        // so the writable helper is needed.
        with_writable_archive([&](archive *ar) {
            for (uint64_t v : c.accepted) {
                EXPECT_EQ(c.set(ar, v), 0) << v;
                EXPECT_EQ(c.get(ar), v);
            }
            for (uint64_t v : c.refused) {
                // Scoped to a single value, so each refusal must log exactly one line with the
                // setting's name.
                log_capture cap;
                uint64_t before = c.get(ar);
                EXPECT_EQ(c.set(ar, v), AR_E_INVALID) << v;
                EXPECT_EQ(c.get(ar), before);
                EXPECT_EQ(cap.count(c.name, 0), 1u) << "refusal is logged";
            }
        });
    }
}

// On a read-only archive the error code depends on the setter: compression level and metadata give
// AR_E_READ_ONLY, the deduplication, chunking and hash settings give AR_E_INVALID. In both groups
// the stored values and the dirty flag must stay as they were.
TEST_F(Archive, HeaderSettingsOnReadonlyArchive) {
    with_archive([&](archive *ar) {  // not opened: readonly
        EXPECT_EQ(archive_set_compr_lvl(ar, 1), AR_E_READ_ONLY);
        EXPECT_EQ(archive_set_meta(ar, AR_META_TYPE, "x"), AR_E_READ_ONLY);
        EXPECT_EQ(archive_set_dedup(ar, true), AR_E_INVALID);
        EXPECT_EQ(archive_set_chunking_alg(ar, 1), AR_E_INVALID);
        EXPECT_EQ(archive_set_hash_bits(ar, 8), AR_E_INVALID);
        EXPECT_EQ(archive_set_hash_window_step(ar, 8), AR_E_INVALID);
        EXPECT_EQ(archive_set_hash_window_width(ar, 8), AR_E_INVALID);
        // Settings that do not change anything pass.
        EXPECT_EQ(archive_set_dedup(ar, false), 0);
        EXPECT_EQ(archive_set_chunking_alg(ar, 0), 0);
        EXPECT_EQ(archive_get_compr_lvl(ar), 2);
        EXPECT_FALSE(archive_get_dedup(ar));
        EXPECT_STREQ(archive_get_meta(ar, AR_META_TYPE), "");
        EXPECT_EQ(ar->hdr_dirty, 0);
    });
}

// Passing the current value must not mark the header dirty. The "same" arguments repeat the
// defaults checked in DefaultsAfterAlloc (6 bits, 4096, 4096, 0 and off), so a changed default
// needs a change here too.
TEST_F(Archive, ChangesMarkTheHeaderDirty) {
    const struct {
        const char *name;
        std::function<int(archive *)> same, change;
    } cases[] = {
        {"hash_bits", [](archive *a) { return archive_set_hash_bits(a, 6); },
         [](archive *a) { return archive_set_hash_bits(a, 7); }},
        {"window_step", [](archive *a) { return archive_set_hash_window_step(a, 4096); },
         [](archive *a) { return archive_set_hash_window_step(a, 100); }},
        {"window_width", [](archive *a) { return archive_set_hash_window_width(a, 4096); },
         [](archive *a) { return archive_set_hash_window_width(a, 100); }},
        {"chunking", [](archive *a) { return archive_set_chunking_alg(a, 0); },
         [](archive *a) { return archive_set_chunking_alg(a, 1); }},
        {"dedup", [](archive *a) { return archive_set_dedup(a, false); },
         [](archive *a) { return archive_set_dedup(a, true); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        with_writable_archive([&](archive *ar) {
            // The unchanged value has to come first: hdr_dirty starts at 0 and stays 1 once a
            // change has set it, so the reverse order could not tell the two apart.
            EXPECT_EQ(c.same(ar), 0);
            EXPECT_EQ(ar->hdr_dirty, 0) << "unchanged value";
            EXPECT_EQ(c.change(ar), 0);
            EXPECT_EQ(ar->hdr_dirty, 1);
        });
    }
    // The compression level marks the header dirty even when unchanged.
    with_writable_archive([&](archive *ar) {
        EXPECT_EQ(archive_set_compr_lvl(ar, 2), 0);
        EXPECT_EQ(ar->hdr_dirty, 1);
    });
}

// The hash algorithm is not set on its own here; it follows the deduplication switch, 1 while on
// and 0 while off.
TEST_F(Archive, DedupSelectsTheDigestAndLogs) {
    log_capture cap;
    with_writable_archive([&](archive *ar) {
        EXPECT_EQ(archive_set_dedup(ar, true), 0);
        EXPECT_TRUE(archive_get_dedup(ar));
        EXPECT_EQ(archive_get_hash_alg(ar), 1);
        // Successful changes are counted with 2 as the second argument, refusals elsewhere in
        // these tests with 0.
        EXPECT_EQ(cap.count("ar#7: set dedup on", 2), 1u);
        EXPECT_EQ(archive_set_dedup(ar, false), 0);
        EXPECT_FALSE(archive_get_dedup(ar));
        EXPECT_EQ(archive_get_hash_alg(ar), 0);
        EXPECT_EQ(cap.count("ar#7: set dedup off", 2), 1u);
    });
}

TEST_F(Archive, MetaSetUnchangedTruncatedAndRemoved) {
    log_capture cap;
    with_writable_archive([&](archive *ar) {
        EXPECT_EQ(archive_set_meta(ar, AR_META_DISPLAY_NAME, "Daily"), 0);
        EXPECT_STREQ(archive_get_meta(ar, AR_META_DISPLAY_NAME), "Daily");
        EXPECT_EQ(cap.count("ar#7: set meta display_name='Daily'", 2), 1u);
        EXPECT_EQ(ar->hdr_dirty, 1);

        // The same value: nothing logged, header stays clean.
        ar->hdr_dirty = 0;
        cap.clear();
        EXPECT_EQ(archive_set_meta(ar, AR_META_DISPLAY_NAME, "Daily"), 0);
        EXPECT_EQ(cap.lines().size(), 0u);
        EXPECT_EQ(ar->hdr_dirty, 0);

        // 300 bytes keep their first 256; the same 256-byte prefix with
        // another tail is unchanged.
        std::string long_value(256, 'a');
        // 256 + 44 = 300 bytes. The different letter makes it visible if any byte past the limit
        // is kept.
        long_value += std::string(44, 'b');
        EXPECT_EQ(archive_set_meta(ar, AR_META_DESCRIPTION, long_value.c_str()), 0);
        EXPECT_EQ(std::string(archive_get_meta(ar, AR_META_DESCRIPTION)), std::string(256, 'a'));
        ar->hdr_dirty = 0;
        // 259 bytes whose first 256 equal the stored string. The setter must compare after
        // cutting; comparing the full input would mark the header dirty each time the same long
        // value is set.
        std::string other_tail = std::string(256, 'a') + "zzz";
        EXPECT_EQ(archive_set_meta(ar, AR_META_DESCRIPTION, other_tail.c_str()), 0);
        EXPECT_EQ(ar->hdr_dirty, 0);

        // Empty and missing values remove the string.
        EXPECT_EQ(archive_set_meta(ar, AR_META_DISPLAY_NAME, ""), 0);
        // Removal leaves a null pointer in the array, and the getter turns it into "". Code that
        // reads meta directly has to handle the null itself.
        EXPECT_EQ(ar->meta[AR_META_DISPLAY_NAME], nullptr);
        EXPECT_STREQ(archive_get_meta(ar, AR_META_DISPLAY_NAME), "");
        cap.clear();
        EXPECT_EQ(archive_set_meta(ar, AR_META_DESCRIPTION, nullptr), 0);
        EXPECT_EQ(ar->meta[AR_META_DESCRIPTION], nullptr);
        // Removing a string that was set counts as a change and is logged, with "(null)" in place
        // of the value.
        EXPECT_EQ(cap.count("ar#7: set meta description='(null)'", 2), 1u);
        // A missing value for an unset string changes nothing.
        cap.clear();
        ar->hdr_dirty = 0;
        EXPECT_EQ(archive_set_meta(ar, AR_META_TENANT_ID, nullptr), 0);
        EXPECT_EQ(cap.lines().size(), 0u);
        EXPECT_EQ(ar->hdr_dirty, 0);

        // The last index works; past it getters and setters refuse.
        EXPECT_EQ(archive_set_meta(ar, AR_META_CENTRALIZED_PLAN_ID, "p"), 0);
        // Index 18 is the last of the 19 keys. Index 19 gives null from the getter, unlike the ""
        // of a valid but unset key.
        EXPECT_STREQ(archive_get_meta(ar, 18), "p");
        EXPECT_EQ(archive_set_meta(ar, 19, "x"), AR_E_INVALID);
        EXPECT_EQ(archive_get_meta(ar, 19), nullptr);
        // Strings left set are freed with the archive (ASan checks).
        EXPECT_EQ(archive_set_meta(ar, AR_META_TYPE, "full"), 0);
    });
}

// Names are looked up by index, so their order matters as much as their spelling.
TEST_F(Archive, MetaKeyNames) {
    // Sized by AR_META_NR on purpose. A key added without a name here leaves a null entry that
    // fails the comparison, and a removed key makes the list too long to compile.
    const char *expected[AR_META_NR] = {
        "type",        "display_name",     "description",   "agent_machine_id",
        "agent_machine_name", "agent_version", "cluster_id", "cluster_name",
        "owner_id",    "owner_name",       "resource_id",   "resource_type",
        "archiver_version", "resource_name", "tenant_id",   "tenant_name",
        "backup_plan", "backup_plan_id",   "centralized_plan_id",
    };
    for (uint32_t i = 0; i < AR_META_NR; i++)
        EXPECT_STREQ(ar_meta_keys[i], expected[i]) << i;
}

// The mode picks a mask, and the features are cut down to it: 0x21 & 15 leaves 0x01, 0x3F & 15
// leaves 0x0F, and 0x3F & 31 leaves 0x1F. Mode 0 has the full mask 63 and keeps all six bits.
TEST_F(Archive, CompatibilityModes) {
    const struct {
        uint32_t mode;
        uint64_t features_before, features_after, mask;
        bool upgrade_allowed;
    } cases[] = {
        {0, 0x3F, 0x3F, 63, true},
        {1, 0x21, 0x01, 15, false},
        {1, 0x3F, 0x0F, 15, false},
        {2, 0x3F, 0x1F, 31, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        with_archive([&](archive *ar) {
            ar->features = c.features_before;
            // Different from the default 8, so the check below proves that the call itself writes
            // the version, in each of the modes listed.
            ar->version = 7;
            EXPECT_EQ(archive_set_compatibility(ar, c.mode), 0);
            EXPECT_EQ(ar->features, c.features_after);
            EXPECT_EQ(ar->compat_mask, c.mask);
            EXPECT_EQ(ar->compat_mode, c.mode);
            EXPECT_EQ(ar->version, 8);
            // Choosing an older mode also withdraws the permission to upgrade; mode 0 leaves it
            // granted.
            EXPECT_EQ((ar->flags & AR_FLAG_ALLOW_UPGRADE) != 0, c.upgrade_allowed);
        });
    }
    log_capture cap;
    with_archive([&](archive *ar) {
        // An unknown mode must be rejected before anything is written, so both the mode and its
        // mask still hold their defaults.
        EXPECT_EQ(archive_set_compatibility(ar, 3), AR_E_INVALID);
        EXPECT_EQ(cap.count("Unknown compatibility mode 3", 0), 1u);
        EXPECT_EQ(ar->compat_mode, 0u);
        EXPECT_EQ(ar->compat_mask, 63u);
    });
    EXPECT_STREQ(compat_mode2str(0), "current");
    EXPECT_STREQ(compat_mode2str(1), "stable-1.7");
}

TEST_F(Archive, SplitSizeIsLoggedAndRefusedOnObjectStorage) {
    log_capture cap;
    with_archive([&](archive *ar) {
        ar->file_id = 3;
        EXPECT_EQ(archive_set_split_size(ar, 1ull << 30), 0);
        EXPECT_EQ(cap.count("ar#3: set split size 1073741824", 2), 1u);
        // A second bit is set next to the object storage bit, so the setter has to test the bit
        // and not compare the whole word.
        ar->io.dir_flags = AR_DIR_OBJECT_STORAGE | 0x2;
        EXPECT_EQ(archive_set_split_size(ar, 1ull << 31), AR_E_INVALID);
        // The refused 1 << 31 would be valid on other storage, so the earlier 1 << 30 shows that
        // the storage type alone caused the refusal.
        EXPECT_EQ(archive_get_split_size(ar), 1ull << 30);
    });
}

// The fixed rate and the adaptive percentage control the same writes, so setting one resets the
// other to 0: the limit of 1 << 20 wipes the 40 percent, then 30 percent wipes the limit. The read
// limit has its own field.
TEST_F(Archive, FixedAndAdaptiveWriteRatesExcludeEachOther) {
    with_archive([&](archive *ar) {
        EXPECT_EQ(archive_set_write_rate_percent(ar, 40), 0);
        EXPECT_EQ(archive_set_write_rate_limit(ar, 1 << 20), 0);
        EXPECT_EQ(ar->io.write_rate.rate, 1u << 20);
        EXPECT_EQ(ar->io.adapt.percent, 0u);
        EXPECT_EQ(archive_set_write_rate_percent(ar, 30), 0);
        EXPECT_EQ(ar->io.write_rate.rate, 0u);
        EXPECT_EQ(ar->io.adapt.percent, 30u);
        EXPECT_EQ(archive_set_read_rate_limit(ar, 8000), 0);
        EXPECT_EQ(ar->io.read_rate.rate, 8000u);
    });
}

TEST_F(Archive, PlainSettersStoreTheirValues) {
    with_archive([&](archive *ar) {
        EXPECT_EQ(archive_set_autocommit_params(ar, 1 << 20, 1000, 2), 0);
        EXPECT_EQ(ar->autocommit_threshold, 1u << 20);
        EXPECT_EQ(ar->autocommit_delay_ms, 1000u);
        EXPECT_EQ(ar->autocommit_fail_countdown, 2u);
        EXPECT_EQ(archive_set_flush_on_commit(ar, true), 0);
        EXPECT_EQ(ar->commit_flags, 1u);
        EXPECT_EQ(archive_set_flush_on_commit(ar, false), 0);
        EXPECT_EQ(ar->commit_flags, 0u);
        EXPECT_EQ(archive_set_plain_sort(ar), 0);
        // This setter takes no value; it only switches the option on.
        EXPECT_TRUE(archive_get_plain_sort(ar));
        EXPECT_EQ(archive_set_cold_storage(ar, 10, 20), 0);
        EXPECT_EQ(ar->cold_first_day, 10u);
        EXPECT_EQ(ar->cold_last_day, 20u);
        EXPECT_EQ(archive_io_set_ignore_crc_errors(ar, true), 0);
        // The direct flag is there from allocation, so this also shows that the new flag is added
        // to the word and does not replace it.
        EXPECT_EQ(ar->io.flags, AR_IO_DIRECT | AR_IO_IGNORE_CRC);
        EXPECT_EQ(archive_io_set_reopen_timeout(ar, 60000), 0);
        EXPECT_EQ(ar->io.reopen_timeout_ms, 60000);
        archive_write_queue_account(ar, 65536);
        // The amount is a signed difference, so one function both adds to and takes from the
        // queue: 65536 - 4096 = 61440.
        archive_write_queue_account(ar, -4096);
        EXPECT_EQ(ar->sg_write_queue_bytes, 61440u);
        EXPECT_EQ(archive_set_file_id(ar, 42), 0);
        EXPECT_EQ(archive_get_file_id(ar), 42u);
        // The number is kept twice, in the archive and in its I/O object, and the setter updates
        // both.
        EXPECT_EQ(ar->io.nr, 42u);
    });
}

// Cancel returns the error that was stored before the call, so 0 from the first call means the
// archive had been healthy, and the second call returns AR_E_CANCELED.
TEST_F(Archive, CancelStoresCanceledOnceAndReturnsThePreviousError) {
    log_capture cap;
    with_archive([&](archive *ar) {
        ar->file_id = 5;
        EXPECT_EQ(archive_cancel(ar), 0);
        EXPECT_EQ(ar->write_error, AR_E_CANCELED);
        EXPECT_EQ(ar->io.write_error, AR_E_CANCELED);
        // The log line shows the state found on entry, which is why both errors are still 0 here
        // although they already read AR_E_CANCELED above.
        EXPECT_EQ(cap.count("ar#5: archive cancel, write_error=0 io.write_error=0, opened=0", 2), 1u);
        // The I/O object's context is canceled, the host's is not.
        EXPECT_NE(evl_context_is_canceled(ar->io.ctx), 0);
        EXPECT_EQ(ar_io_is_canceled(&ar->io), AR_E_CANCELED);
        // This works because the I/O object has a context of its own. With a shared one, canceling
        // an archive would also cancel the caller's context, including the coroutine this test
        // runs in.
        EXPECT_EQ(evl_context_is_canceled(ctx_), 0);
        EXPECT_EQ(archive_cancel(ar), AR_E_CANCELED);
        EXPECT_EQ(cap.count("write_error=-5012 io.write_error=-5012", 2), 1u);
    });
    with_archive([&](archive *ar) {
        // An earlier failure stays; the I/O object's own error stays too.
        ar->write_error = AR_E_NO_SPACE;
        // Two different errors, so that a mix-up between the fields would show. The return value
        // must come from the archive's own error, not from the I/O object's.
        ar->io.write_error = AR_E_IO;
        ar->io.adapt.percent = 20;
        EXPECT_EQ(archive_cancel(ar), AR_E_NO_SPACE);
        EXPECT_EQ(ar->write_error, AR_E_NO_SPACE);
        EXPECT_EQ(ar->io.write_error, AR_E_IO);
        // The adaptive write rate is switched off even though both errors were already set, so
        // this step does not depend on being the first to fail.
        EXPECT_EQ(ar->io.adapt.percent, 0u);
    });
}

// Sums up the metadata from a few offsets. The sizes in the table are a header of cur_hdr_size
// bytes and 4096 bytes for each commit info page.
TEST_F(Archive, SpaceUsageCountsHeaderAndCommitInfoPages) {
    // UINT64_MAX marks an offset as not known yet, the same value a new archive starts with.
    constexpr uint64_t NONE = UINT64_MAX;
    const struct {
        const char *name;
        bool object_storage;
        uint64_t first_ci, first_hdr, cur_hdr;
        uint32_t cur_hdr_size;
        uint64_t last_ci;
        // Worked out for the third row: 8192 + 4096 for the first header and its commit info,
        // 12288 for the later header and 4096 for the later commit info make 28672. With an
        // unknown first header only the 8192 of the current one remain. On object storage the
        // distances do not matter: one header and one page, 8192 + 4096 = 12288. Without any
        // commit info the result is 0, whatever the header size.
        uint64_t meta;
    } cases[] = {
        {"no commit info", false, NONE, 0, 0, 8192, NONE, 0},
        {"first header only", false, 8192, 0, 0, 8192, 8192, 12288},
        {"later header and commit info", false, 8192, 0, 65536, 12288, 81920, 28672},
        {"first header unknown", false, 8192, NONE, 65536, 8192, 8192, 8192},
        {"object storage", true, 1 << 20, 0, 65536, 8192, 2 << 20, 12288},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        with_archive([&](archive *ar) {
            ar->io.dir_flags = c.object_storage ? uint32_t{AR_DIR_OBJECT_STORAGE} : 0x403u;
            ar->first_ci_offs = c.first_ci;
            ar->first_hdr_offs = c.first_hdr;
            ar->cur_hdr_offs = c.cur_hdr;
            ar->cur_hdr_size = c.cur_hdr_size;
            ar->last_ci_offs = c.last_ci;
            ar->data_bytes = 1000;
            ar->space.deallocated_bytes = 20;
            ar->space.unused_bytes = 300;
            ar->compressed_bytes = 400;
            ar->user_bytes = 5000;
            ar_space_usage u;
            // The function fills the caller's structure and returns the same pointer, so it can be
            // used inside an expression.
            EXPECT_EQ(archive_get_space_usage(ar, &u), &u);
            EXPECT_EQ(u.meta, c.meta);
            EXPECT_EQ(u.data, 1000u);
            EXPECT_EQ(u.deallocated, 20u);
            EXPECT_EQ(u.unused, 300u);
            // 1000 + 20 + 300 = 1320: data, deallocated and unused bytes. The compressed and user
            // byte counts are reported but do not belong to the total.
            EXPECT_EQ(u.total, c.meta + 1320);
            EXPECT_EQ(u.compressed, 400u);
            EXPECT_EQ(u.user, 5000u);
            EXPECT_EQ(archive_get_deallocated_space(ar), 20u);
        });
    }
}

// The usage is computed once, and then only the archive size is moved around it, so the test does
// not depend on how the total is made up.
TEST_F(Archive, SpaceCheckComparesWithTheArchiveSize) {
    log_capture cap;
    with_archive([&](archive *ar) {
        ar->file_id = 9;
        ar->io.dir_flags = 0x403;
        ar->first_ci_offs = 8192;
        ar->first_hdr_offs = 0;
        ar->cur_hdr_offs = 0;
        ar->cur_hdr_size = 8192;
        ar->data_bytes = 1 << 20;
        ar_space_usage u;
        archive_get_space_usage(ar, &u);
        ar->io.archive_size = u.total;
        EXPECT_EQ(check_space_usage(ar, &u), 0);
        ar->io.archive_size = u.total + 4096;
        EXPECT_EQ(check_space_usage(ar, &u), AR_E_INTERNAL);
        // The logged difference is the archive size minus the computed total, so a positive number
        // means that the file is larger than what is accounted for.
        EXPECT_EQ(cap.count("ar#9: space usage mismatch (+4096 bytes)", 0), 1u);
        ar->io.archive_size = u.total - 8192;
        EXPECT_EQ(check_space_usage(ar, &u), AR_E_INTERNAL);
        EXPECT_EQ(cap.count("ar#9: space usage mismatch (-8192 bytes)", 0), 1u);
    });
    with_archive([&](archive *ar) {
        // Object storage: the archive size also covers the unused rest of
        // the metadata area and one object beyond the data.
        ar->io.dir_flags = AR_DIR_OBJECT_STORAGE;
        // A known first commit info is needed for the metadata to be counted at all; left at its
        // default the total would be 0.
        ar->first_ci_offs = 1 << 20;
        ar->cur_hdr_size = 8192;  // header and commit info: 12288
        ar->io.data_meta_boundary = 0x40000000;
        ar->io.meta_tail = 0x100000;
        ar->io.split_size = 0x1000000;
        ar_space_usage u;
        archive_get_space_usage(ar, &u);
        EXPECT_EQ(u.total, 12288u);
        // The allowance is the gap from meta_tail to the boundary, plus one split size, minus the
        // 12288 already counted. The two 12288 cancel out, which leaves 0x3FF00000 + 0x1000000 =
        // 0x40F00000.
        ar->io.archive_size = 12288 + (0x40000000 - 0x100000 + 0x1000000 - 12288);
        EXPECT_EQ(check_space_usage(ar, &u), 0);
    });
}

// Only the text from the last dot on counts, without regard to case. The dot is required, so
// "zepx" fails while ".zepx" passes, and a null name is simply not a match.
TEST(ArchiveHelpers, CheckFileExt) {
    const struct {
        const char *name;
        bool ok;
    } cases[] = {
        {"a.ZEPX", true},     {"x.y.zepx", true}, {"a.ZePx", true},    {".zepx", true},
        {"zepx", false},      {"a.zepx.bak", false}, {"a.zep", false}, {"a.zepxx", false},
        {"a.", false},        {"", false},        {"no_dot", false},   {nullptr, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(archive_check_file_ext(c.name), c.ok) << (c.name ? c.name : "(null)");
}

// Checks that text and number convert both ways for levels 0 to 3, the range archive_set_compr_lvl
// accepts.
TEST(ArchiveHelpers, CompressionLevelTexts) {
    const char *names[] = {"none", "low", "normal", "high"};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(archive_get_compr_from_str(names[i]), i);
        EXPECT_STREQ(archive_get_compr_str(i), names[i]);
    }
    // The match is exact: other case, a trailing space or an extra letter gives -1. That result
    // must be checked before it is used as a level, since a cast to uint8_t would make it 255.
    for (const char *s : {"Normal", "HIGH", "", "high ", "normall"})
        EXPECT_EQ(archive_get_compr_from_str(s), -1) << s;
    EXPECT_EQ(archive_get_compr_from_str(nullptr), -1);
    EXPECT_EQ(archive_get_compr_str(4), nullptr);
    EXPECT_EQ(archive_get_compr_str(-1), nullptr);
}

TEST(ArchiveHelpers, BottleneckTexts) {
    const char *names[] = {"unknown", "source", "compression/encryption",
                           "decompression/decryption", "write", "read"};
    for (uint32_t i = 0; i < 6; i++)
        EXPECT_STREQ(archive_get_bottleneck_str(i), names[i]);
    // Six texts, so 6 is the first index without one. UINT32_MAX catches a bounds check done on a
    // signed value, where it would look like -1.
    EXPECT_EQ(archive_get_bottleneck_str(6), nullptr);
    EXPECT_EQ(archive_get_bottleneck_str(UINT32_MAX), nullptr);
}

TEST(ArchiveHelpers, JsonEscape) {
    const struct {
        // std::string with an explicit length is needed for the input with a zero byte, which
        // would otherwise end the literal at once. In the first row the 3 input bytes grow to 6 +
        // 2 + 1 = 9.
        std::string in, out;
    } cases[] = {
        {std::string("\x01\x22\xC3", 3), std::string("\\u0001\\\"\xC3", 9)},
        {"plain text", "plain text"},
        {"a\\b", "a\\\\b"},
        {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
        {std::string("\0\x0b\x1f\x7f", 4), "\\u0000\\u000b\\u001f\x7f"},
        {"\xff\x80", "\xff\x80"},
        {"", ""},
    };
    for (const auto &c : cases) {
        char *s = archive_json_escape_string(c.in.data(), c.in.size());
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(std::string(s), c.out) << c.in;
        archive_str_free(s);
    }
}

// The timing record on the fake clock (outside loops it is the clock the
// record reads).
class PerfTimeStat : public ::testing::Test {
protected:
    // The clock then moves only when a test advances it, so the durations below are exact. It is
    // switched off again after each test so that later tests do not run on a frozen clock.
    void SetUp() override { evl_fake_clock_enable(1000, 0); }
    void TearDown() override { evl_fake_clock_disable(); }
};

// Only the outermost start and stop measure time; the inner pair just moves depth from 1 to 2 and
// back. The section therefore lasts 500 + 500 + 1000 = 2000 us and counts once.
TEST_F(PerfTimeStat, NestedSectionsCountOnce) {
    ar_perf_time_stat st{};
    ar_perf_time_stat_start(&st);
    evl_fake_clock_advance_us(500);
    ar_perf_time_stat_start(&st);  // nested: no new section
    evl_fake_clock_advance_us(500);
    ar_perf_time_stat_stop(&st);
    // The first stop brings depth to 1, not 0, so nothing is recorded yet.
    EXPECT_EQ(st.count, 0u);
    EXPECT_EQ(st.depth, 1u);
    evl_fake_clock_advance_us(1000);
    ar_perf_time_stat_stop(&st);
    EXPECT_EQ(st.depth, 0u);
    EXPECT_EQ(st.count, 1u);
    EXPECT_EQ(st.total_us, 2000u);
    EXPECT_EQ(st.max_us, 2000u);

    // A running section is included in what the record reports.
    ar_perf_time_stat_start(&st);
    evl_fake_clock_advance_us(3000);
    // Returns a copy with the running section added: total 2000 + 3000 = 5000, count 1 + 1 = 2,
    // and the maximum rises to 3000. The record itself changes only at the stop.
    ar_perf_time_stat now = ar_perf_time_stat_get(&st);
    EXPECT_EQ(now.count, 2u);
    EXPECT_EQ(now.total_us, 5000u);
    EXPECT_EQ(now.max_us, 3000u);
    EXPECT_EQ(st.count, 1u) << "reading does not change the record";
    ar_perf_time_stat_stop(&st);
    EXPECT_EQ(st.total_us, 5000u);
}

// The stop reads an earlier time than the start. The difference must be clamped to 0, as an
// unsigned subtraction would wrap to a huge duration and spoil both total and maximum; the section
// still counts.
TEST_F(PerfTimeStat, ClockGoingBackCountsZero) {
    ar_perf_time_stat st{};
    evl_fake_clock_enable(50000, 0);
    ar_perf_time_stat_start(&st);
    evl_fake_clock_enable(40000, 0);
    ar_perf_time_stat_stop(&st);
    EXPECT_EQ(st.count, 1u);
    EXPECT_EQ(st.total_us, 0u);
    EXPECT_EQ(st.max_us, 0u);
}

// Merging moves the source's figures into the target and empties the source, so repeated merges
// never add the same time twice.
TEST_F(PerfTimeStat, MergeAddsAndRestartsARunningSource) {
    ar_perf_time_stat total{}, wnd{};
    total.total_us = 10000;
    total.max_us = 9000;
    total.count = 4;

    ar_perf_time_stat_start(&wnd);
    evl_fake_clock_advance_us(1500);
    ar_perf_time_stat_stop(&wnd);
    ar_perf_time_stat_start(&wnd);
    evl_fake_clock_advance_us(500);  // still running at the merge

    ar_perf_time_stat_merge(&total, &wnd);
    // The source brings 1500 us finished and 500 us still running: 10000 + 2000 = 12000, and the
    // count goes from 4 to 6. Neither section exceeds the old maximum of 9000.
    EXPECT_EQ(total.total_us, 12000u);
    EXPECT_EQ(total.count, 6u);
    EXPECT_EQ(total.max_us, 9000u);
    EXPECT_EQ(wnd.total_us, 0u);
    EXPECT_EQ(wnd.count, 0u);
    EXPECT_EQ(wnd.max_us, 0u);
    // Depth survives the reset, because the stop that belongs to the running section is still to
    // come.
    EXPECT_EQ(wnd.depth, 1u);

    // The source's clock restarted at the merge.
    evl_fake_clock_advance_us(700);
    ar_perf_time_stat_stop(&wnd);
    // Only the 700 us after the merge; the 500 us before it already went to the target, and 1200
    // here would count them twice.
    EXPECT_EQ(wnd.total_us, 700u);
    EXPECT_EQ(wnd.count, 1u);

    ar_perf_time_stat big{};
    big.total_us = 100;
    big.max_us = 20000;
    big.count = 1;
    ar_perf_time_stat_merge(&total, &big);
    // The opposite case for the maximum: the source's 20000 is larger than 9000 and replaces it.
    // Maxima are compared, not added.
    EXPECT_EQ(total.max_us, 20000u);
}

TEST_F(PerfTimeStat, Format) {
    ar_perf_time_stat st{};
    // A record without any section has no average, so the formatter returns null and callers must
    // expect that.
    EXPECT_EQ(ar_perf_time_stat_fmt(&st), nullptr);
    st.total_us = 4500;
    st.max_us = 3999;
    st.count = 2;
    char *s = ar_perf_time_stat_fmt(&st);
    ASSERT_NE(s, nullptr);
    // Microseconds are cut down to whole milliseconds, not rounded: 4500 gives 4, 3999 gives 3,
    // and the average 4500 / 2 = 2250 gives 2.
    EXPECT_STREQ(s, "2 times, 4ms total, 3ms max, 2ms average");
    // The string is allocated for the caller, who releases it with evl_free and not with
    // archive_str_free.
    evl_free(s);
}

}  // namespace
