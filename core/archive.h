// The archive object (internal layout) and the process-wide counters kept
// with it.
//
// An archive is touched only from coroutines of its runtime context, so its
// fields take no lock; the process-wide counters are atomics because several
// contexts (loops) may run archives at once.
#pragma once

#include <zepx/ar_slice.h>
#include <zepx/archive.h>

#include "core/archive_lock.h"
#include "core/compact_state.h"
#include "core/space_alloc.h"
#include "io/archive_io.h"
#include "runtime/evl_sync.h"
#include "runtime/evl_timer.h"
#include "runtime/perf_stat.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <random>
#include <utility>

constexpr uint64_t AR_OFFS_NONE = UINT64_MAX;
constexpr uint16_t AR_VERSION = 8;

// archive.flags
enum : uint32_t {
    AR_FLAG_UPGRADE_PENDING = 0x1,   // an older format is converted at the first write
    AR_FLAG_ALLOW_UPGRADE = 0x2,
    AR_FLAG_ALLOW_MODE_CHANGE = 0x4, // write-mode change allowed
};

// archive.features
enum : uint64_t {
    AR_FEATURE_PLAIN_SORT = 0x1,     // names compare as plain bytes
    AR_FEATURE_USER_VALUES = 0x2,    // item records carry user values
    AR_FEATURE_OBJECT_STORAGE = 0x4,
    AR_FEATURE_AES_GCM = 0x8,
    AR_FEATURE_ENCR_MEM_LEVEL = 0x10, // encrypted in-memory levels in superblocks
    AR_FEATURE_SLICE_DATA_SIZE = 0x20,
    AR_FEATURES_RO_MASK = 0x1D,
    AR_FEATURES_RW_MASK = 0x3F,
};

// Bit 0 of the commit flags: wait for merges, flush the storage's caches.
constexpr uint32_t AR_COMMIT_FLUSH = 0x1;

struct ar_key;  // an archive key (encryption)
struct ar_encr_engine;
struct ar_encr_state;
struct ar_item;
struct ar_segment;

// Order of segment ids in the in-flight tree, as in the segment map: by the
// low 32 bits (the locality id), then by the high 32 bits.
struct ar_segment_id_less {
    bool operator()(uint64_t a, uint64_t b) const {
        uint32_t la = uint32_t(a), lb = uint32_t(b);
        return la != lb ? la < lb : (a >> 32) < (b >> 32);
    }
};

// Segment statistics: segments, pages, decoded and stored bytes, and the
// padding of the last pages (pages x 4088 - (zlen + 36) per segment).
struct ar_segstats {
    uint64_t segments;
    uint64_t pages;
    uint64_t len;
    uint64_t zlen;
    uint64_t padding;
};
struct cumulo_history;

struct archive {
    uint16_t version;             // format version
    uint32_t flags;               // AR_FLAG_*

    // Hole-punching thresholds.
    uint32_t punch_ratio;         // tenths of a percent
    uint64_t punch_threshold;     // bytes
    uint64_t punch_min_range;     // bytes

    uint64_t features;            // AR_FEATURE_*
    uint64_t features_rw;         // as last read from a header
    uint64_t features_ro;
    uint64_t compat_mask;         // features the compatibility mode allows
    uint32_t compat_mode;         // enum ar_compat_mode

    ar_io io;
    uint32_t file_id;             // "ar#%u"
    evl_context *ctx;             // context of the allocating coroutine (referenced)
    int32_t write_error;          // first error with which a change ended

    uint8_t *hdr_buf;             // header read by the commit-info scan, not yet parsed
    uint32_t hdr_buf_len;

    // Header and commit-info positions; AR_OFFS_NONE = none.
    uint64_t first_ci_offs;
    uint64_t first_hdr_offs;
    uint64_t cur_hdr_offs;
    uint32_t cur_hdr_size;        // bytes
    uint64_t last_commit_seq;     // of the last committed header
    uint64_t last_reuse_seq;
    uint8_t write_ids[16];        // the first 8 bytes random at allocation

    uint64_t last_item_id;

    // Slices.
    ar_slice_info last_slice;
    ar_slice_info cur_slice;
    ar_slice_info last_complete_slice;  // cached newest complete slice (memory only; sid 0 = none)
    evl_co_mutex slice_mutex;     // serialises creation, finishing, chain starts, removal
    uint64_t cur_slice_hdr_val64;
    uint32_t cur_slice_hdr_val32;
    uint32_t next_slice_id;
    uint32_t slice_cnt;
    uint32_t ci_write_mode;       // write mode recorded by the last commit info
    uint8_t slice_finished;       // passed to the next header write's final sync

    // Cold storage window and clock shift.
    uint32_t cold_first_day;
    uint32_t cold_last_day;
    uint64_t time_shift_ms;

    // Segment ids and chain start.
    uint64_t last_segment_id;
    uint64_t full_begin_seg_id;
    uint64_t full_end_seg_id;
    uint64_t diff_begin_seg_id;
    uint64_t chain_start_pg;

    // Opened items, keyed by (data id, slice id); opened_items_cnt is its size.
    std::map<std::pair<uint64_t, uint32_t>, ar_item *> opened_items;
    uint32_t opened_items_cnt;

    // The segment pipeline: segments in flight by id, the write queue with
    // its writer coroutine, the open packing segment of each stream id, the
    // data id of the item that handed segments to the writer last (0 after
    // a packing segment), and the statistics of the segments encoded.
    std::map<uint64_t, ar_segment *, ar_segment_id_less> inflight;
    std::list<ar_segment *> sg_queue;
    evl_co *sg_writer;
    evl_co_waitqueue sg_writer_wq;   // the writer waits here for the head's encoding
    evl_co_waitqueue sg_idle_wq;     // woken when the writer ends (ar_write_segments_wait)
    ar_segment *pack_slots[256];
    uint64_t last_flush_data_id;
    ar_segstats segstats;
    evl_co_waitqueue throttle_wq; // writers throttled by this archive
    evl_co_waitqueue io_room_wq;  // tree writers waiting for I/O room

    // Wait statistics.
    ar_perf_time_stat compr_wait_wnd;
    ar_perf_time_stat compr_wait;
    ar_perf_time_stat decompr_wait_wnd;
    ar_perf_time_stat decompr_wait;
    ar_perf_time_stat read_wait;
    ar_perf_time_stat write_wait;
    ar_perf_time_stat commit_stat;
    uint64_t last_sample_us;      // 0 before the first periodic sample
    uint64_t sample_pages_read;
    uint64_t sample_pages_written;
    timer_list periodic_timer;
    uint32_t bottleneck;          // enum ar_bottleneck
    uint32_t pct_write;
    uint32_t pct_read;
    uint32_t pct_compr;
    uint32_t pct_decompr;
    uint32_t bottleneck_log_level;

    uint32_t sg_write_queue_bytes; // segments queued for writing in this archive

    // The nine maps (created at open) and the named-lock trees beside six
    // of them.
    lsm_tree *name_map;
    ar_lock_tree name_lock_tree;     // item names
    lsm_tree *slice_map;
    ar_lock_tree slice_lock_tree;    // slice ids
    lsm_tree *data_map;
    ar_lock_tree data_lock_tree;     // item ids (stream data)
    lsm_tree *segment_map;
    ar_lock_tree segment_lock_tree;  // segment ids
    lsm_tree *dedup_map;
    ar_lock_tree dedup_lock_tree;    // first 8 bytes of digests
    lsm_tree *nlink_map;
    ar_lock_tree nlink_lock_tree;    // item ids (item records)
    lsm_tree *unused_map;
    lsm_tree *key_map;
    lsm_tree *witness_map;
    ar_space space;
    ar_compact_state compact;

    // Reuse state of the next header.
    uint64_t next_hdr_reuse_seq;
    uint64_t next_hdr_commit_seq;
    uint32_t reuse_delay_s;
    uint64_t next_reuse_seq;
    uint64_t next_reuse_time_ms;

    // Space counters, bytes.
    uint64_t data_bytes;
    uint64_t compressed_bytes;
    uint64_t user_bytes;

    // Commit-info state.
    uint64_t last_ci_offs;
    uint64_t prev_ci_offs;
    uint64_t ci_seq;
    // Volume index of the first volume entry of the last commit info read.
    uint32_t last_ci_vol;

    evl_co_rwlock trans_lock;
    evl_co_rwlock api_lock;

    // Autocommit.
    evl_co *autocommit_co;          // running autocommit, detached; cleared when it ends
    evl_co_waitqueue autocommit_wq; // waiting for it to end
    timer_list autocommit_timer;
    uint8_t autocommit_on;
    uint32_t autocommit_suspend;
    uint64_t autocommit_threshold;  // bytes
    uint32_t autocommit_delay_ms;
    uint32_t autocommit_fail_countdown;
    uint32_t commit_flags;          // added to every commit
    uint8_t hdr_dirty;
    uint64_t written_since_commit;  // bytes

    std::mt19937_64 rnd;            // seeded from the runtime's random source

    uint8_t opened;

    char *meta[AR_META_NR];         // heap copies or none

    uint64_t ctime_ms;
    uint64_t mtime_ms;
    uint8_t uuid[16];

    uint8_t compr_lvl;              // enum ar_compr_level
    uint8_t encr_alg;               // 0 = none
    ar_key **keys;
    uint32_t nr_keys;
    uint8_t dedup;
    uint8_t hash_alg;
    uint8_t chunking_alg;
    uint32_t hash_window_width;
    uint32_t hash_window_step;
    uint32_t hash_bits;

    uint64_t user_bytes_read;
    uint64_t user_bytes_written;

    // Header state. cur_slice_hdr_val64 above is the current slice's
    // data-map extent sequence and cur_slice_hdr_val32 the open-run slice id.
    uint32_t deleted_slice_cnt;     // slices marked deleted and not yet removed
    uint8_t witness_state[11];      // degree, hash algorithm, flags, u64 state id (as stored)
    uint8_t prev_write_id[16];      // write id of the newest commit info read or written
    cumulo_history *history;        // object storage: the size history, else none

    // Encryption (crypto/archive_encr.cpp): the installed engine, or none,
    // and the key cache with the kept credentials (made on first use).
    const ar_encr_engine *encr_engine;
    ar_encr_state *encr;
};

// Process-wide counters kept with the archive objects.
extern std::atomic<uint32_t> ar_opened_archives;
extern std::atomic<uint32_t> ar_opened_items;
extern std::atomic<uint64_t> ar_items_write_queue;  // "items_write_queue"
extern std::atomic<uint64_t> ar_sg_delayed_queue;   // "sg_delayed_queue"
extern std::atomic<uint64_t> ar_sg_write_queue;     // "sg_write_queue"
extern std::atomic<uint64_t> ar_io_write_queue;     // "io_write_queue"
extern std::atomic<uint64_t> ar_global_limit;       // half the global memory limit; all ones = none

// Name of a compatibility mode for log lines.
const char *compat_mode2str(uint32_t mode);

// Bytes of the header and commit-info pages in use.
uint64_t ar_hdr_ci_space(const archive *ar);

// Compares the I/O object's archive size with the usage total; logs
// "ar#%u: space usage mismatch (%+lld bytes)" and returns AR_E_INTERNAL when
// they differ, else 0.
[[nodiscard]] int check_space_usage(archive *ar, const ar_space_usage *usage);

// Wall-clock time in ms since 1970 plus the archive's time shift.
uint64_t ar_get_time_ms(const archive *ar);

// True when the archive is on object storage.
inline bool ar_is_object_storage(const archive *ar) {
    return ar->io.dir_flags & AR_DIR_OBJECT_STORAGE;
}
