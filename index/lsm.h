// The LSM tree: every index of an archive is one `lsm_tree`, a sorted map
// from byte-string keys to byte-string values.
//
// Levels, newest first: 0 (c0) is the active red-black memtree that takes
// every update; 1 (c1) is a frozen former c0 while a merge writes it to
// disk, empty otherwise; 2..11 are immutable component trees of 4 KiB pages.
// A key in a lower-numbered level shadows it in higher ones; a tombstone
// shadows older values. c0 is accounted at key + value + 40 bytes per entry;
// merge thresholds, the throttle and the superblock limit use that measure.
//
// A tree is made by lsm_init (or lsm_create), filled from its superblock by
// lsm_sb_read when an archive opens, takes updates, merges in the background,
// is flushed before every commit and finished by lsm_fini.
//
// Concurrency: everything runs in coroutines of the archive's runtime
// context. `lock` (read/write) orders c0 and root changes against lookups:
// updates take it for writing around the c0 insertion, root installation
// happens under it for writing, lookups hold it for reading during each
// positioning or step. `mutex` serialises merges that install roots and tree
// moves; the commit holds it while it encodes the superblock. A level's busy
// flag with its wait queue lets updates, flushes and merges wait for the
// level's merge. Functions that may suspend say so.
//
// Errors: the first error of a background merge, a flush or the decryption of
// c0 is kept as the sticky error; every later update returns it. Contract
// violations (REQUIRES) are fatal invariant checks.
//
// This module holds the descriptor, the tree and its levels, the update path,
// flush, clean, roots, statistics, the merge scheduling (start, wait, abort)
// and the superblock with the entry encodings (index/lsm_sb.cpp, format in
// index/lsm_sb.h). The tree pages, the iterators and lookups, and the merge
// functions build on it; the entry points of theirs used here are declared
// below.
#pragma once

#include "index/lsm_key.h"
#include "index/lsm_mem.h"
#include "runtime/evl_sync.h"
#include "runtime/perf_stat.h"

#include <cstdint>

struct ar_io;
struct ar_page;
struct pagevec;
struct lsm_tree;
struct lsm_golomb;  // per-level Golomb filters (dedup map only)
struct lsm_filter_ops;
struct lsm_iter;    // iterator (the iterator module)

constexpr uint32_t LSM_MAX_LEVELS = 12;
constexpr uint32_t LSM_MIN_LEVELS = 3;
constexpr uint32_t LSM_FIRST_DISK_LEVEL = 2;

constexpr uint64_t LSM_MERGE_BASE = 0x100000;  // thresholds of levels 0 and 1
constexpr uint32_t LSM_MERGE_FACTOR = 2;

// I/O and write tag of tree pages.
constexpr uint8_t LSM_IO_TAG = 3;

// lsm_tree.flags
enum : uint32_t {
    LSM_FLAG_ENCR_C0 = 0x1,  // c0 may stay, encrypted, inside the superblock
};

// Gives the pages of a finished page vector their archive offsets and writes
// them. 0 or an error.
using lsm_alloc_pages_fn = int (*)(lsm_tree *t, pagevec *v);
// Marks pages written by a merge as in use (persist), or releases the pages
// of a dropped tree (free): pages `first` .. `first + count - 1` (page
// numbers = byte offset / 4096). 0 or an error.
using lsm_pages_fn = int (*)(lsm_tree *t, uint64_t first, uint32_t count);
// Merges levels lo..hi, leaving the merged entries at hi and the levels
// between empty. Runs in the merge coroutine while lo..hi are busy.
using lsm_merge_fn = int (*)(lsm_tree *t, uint32_t lo, uint32_t hi);
// Body of a merge coroutine started with lsm_merge_async_start.
using lsm_merge_job_fn = int (*)(lsm_tree *t, uint32_t lo, uint32_t hi, void *arg);
// Called at the end of every merge with its result; returns the result.
using lsm_after_merge_fn = int (*)(lsm_tree *t, int rc);
// Encrypt or decrypt `len` bytes of `src` into `dst` (which may be `src`):
// the output length or a negative error. The encrypt callback called with
// null buffers and length 0 returns the overhead encryption adds; the decrypt
// callback called so returns 0 when the tree's key is at hand, else the error.
using lsm_crypt_fn = int (*)(ar_io *io, void *dst, const void *src, uint32_t len);
// Called when a cursor of a disk level leaves a tree page: the node's first
// page number and its page count.
using lsm_page_visit_fn = void (*)(uint64_t first_page, uint32_t count, void *arg);

// The map descriptor given to lsm_init.
struct lsm_desc {
    uint32_t max_levels;              // 0: 12; else 3..12
    uint8_t tag;                      // map tag written into every tree page
    uint32_t max_ext_len;             // kept in the tree and its superblock
    const char *name;                 // log lines and dumps
    uint32_t key_size;                // 0: variable
    uint32_t val_size;                // 0: variable
    lsm_alloc_pages_fn alloc_pages;   // none: lsm_default_alloc_pages
    lsm_pages_fn persist_pages;       // optional
    lsm_pages_fn free_pages;          // none: lsm_default_free_pages
    void *ctx;                        // for the callbacks (the archive)
    lsm_cmp_fn cmp;                   // none: lsm_key_cmp
    lsm_merge_fn merge;               // none: lsm_merge_default
    lsm_after_merge_fn after_merge;   // optional
};

struct lsm_level {
    // Cached root page (one reference held by the tree). Levels 0 and 1: a
    // page object without data whose private data is c0 or c1, type 3.
    ar_page *root_page = nullptr;
    int64_t root = -1;                // root page offset; -1: empty level
    uint64_t size = 0;                // bytes (levels 2..11)
    uint64_t nr = 0;                  // entries (levels 2..11)
    uint64_t threshold = 0;           // merge threshold, bytes
    // Levels 2..11: the seq the level's pages carry. Levels 0 and 1: a
    // change counter (insertions, freezes, resets).
    uint64_t gen = 0;
    uint8_t busy = 0;                 // a merge covers the level
    evl_co_waitqueue wq;              // waiting for the level's merge
};

// Read counters, in this order (lsm_get_rd_stats).
struct lsm_rd_stats {
    uint64_t leaf;  // leaf pages read
    uint64_t dir;   // directory pages read
    uint64_t ra;    // pages that came through read-ahead
};

// A c0 image read from a superblock that is still encrypted.
struct lsm_c0_image {
    uint32_t len;       // packed entries before compression
    uint32_t zlen;      // stored bytes
    uint16_t count;     // entries
    uint8_t encoding;   // without LSM_ENC_ENCRYPTED
    uint8_t *data() { return reinterpret_cast<uint8_t *>(this + 1); }
};

struct lsm_tree {
    uint8_t sb_version = 0;           // of the superblock read; 0 on a new tree
    uint8_t tag = 0;
    uint32_t seq = 0;
    int32_t error = 0;                // sticky error
    ar_io *io = nullptr;
    uint32_t ar_nr = 0;               // archive number in "lsm#%u: %s " lines
    const char *name = nullptr;
    ar_perf_time_stat throttle_stat = {};
    ar_perf_time_stat merge_stat = {};
    uint32_t open_iters = 0;
    lsm_alloc_pages_fn alloc_pages = nullptr;
    lsm_pages_fn persist_pages = nullptr;
    lsm_pages_fn free_pages = nullptr;
    void *cb_ctx = nullptr;
    lsm_mem_tree c0 = {};
    lsm_mem_tree c1 = {};
    lsm_level levels[LSM_MAX_LEVELS];
    uint32_t nr_levels = 0;           // levels in use
    uint32_t max_levels = 0;
    uint8_t automerge_suspend = 0;
    uint8_t abort = 0;                // set by lsm_merge_abort, never cleared
    uint32_t throttle_limit = 0;      // bytes of c0
    evl_co_rwlock lock;
    evl_co_mutex mutex;
    lsm_merge_fn merge_fn = nullptr;
    lsm_after_merge_fn after_merge = nullptr;
    uint32_t max_ext_len = 0;
    uint32_t key_size = 0;
    uint32_t val_size = 0;
    uint32_t flags = 0;               // LSM_FLAG_*
    lsm_crypt_fn encrypt = nullptr;
    lsm_crypt_fn decrypt = nullptr;
    lsm_c0_image *c0_image = nullptr; // pending encrypted c0 image, or none
    lsm_cmp_fn cmp = nullptr;
    // Per-level filters: the table of the filter code and its state, given
    // when the tree is created (dedup map only); none: no filters.
    const lsm_filter_ops *filter_ops = nullptr;
    lsm_golomb *golomb = nullptr;
    lsm_rd_stats rd_stats = {};
    uint64_t pages_written = 0;

    lsm_tree() = default;
    lsm_tree(const lsm_tree &) = delete;
    lsm_tree &operator=(const lsm_tree &) = delete;
};

// ---- Life cycle -------------------------------------------------------------------

// Makes `t` a new empty tree on `io` (the archive number is io's number):
// 3 levels in use, every level empty, thresholds (1 MiB, factor 2), the
// descriptor's settings and callbacks (defaults where it has none).
// REQUIRES: `t` is raw storage or a finished tree; desc->max_levels is 0 or
// 3..12; desc->name is set.
void lsm_init(lsm_tree *t, ar_io *io, const lsm_desc *desc);

// A new tree made with lsm_init; release with lsm_free after lsm_fini.
lsm_tree *lsm_create(ar_io *io, const lsm_desc *desc);
// Releases what lsm_create allocated. NULL is ignored.
// REQUIRES: lsm_fini was called (or the tree was never used).
void lsm_free(lsm_tree *t);

// Sets the abort flag, waits for every running merge, then frees c0, c1,
// their pseudo pages, the cached root pages and a pending c0 image. Open
// iterators are fatal (logged first). Suspends.
// REQUIRES: the lock free, no level busy afterwards, no open iterator.
void lsm_fini(lsm_tree *t);

// Stores `err` as the sticky error unless one is stored (0 is ignored).
void lsm_set_error(lsm_tree *t, int err);

// ---- Updates ----------------------------------------------------------------------------

// Adds or replaces a live entry (lsm_add) or writes a tombstone with an
// empty value (lsm_del); the key's deleted flag is set by the call. Returns
// 0, the sticky error, -5014 while c0 is still encrypted and no decrypt
// callback is installed, or the error of decrypting it. May wait for a
// merge of level 2 (throttle) and starts merges when levels reach their
// thresholds, without waiting for them. Suspends.
// REQUIRES: key length 1..32768 (the key size of a fixed-size map); value
// at most 32768 bytes (the value size of a fixed-size map).
[[nodiscard]] int lsm_add(lsm_tree *t, const lsm_key *key, const lsm_key *val);
int lsm_del(lsm_tree *t, const lsm_key *key);

// Changes c0 in place of one insertion: edit(t, arg) runs under the write
// lock, so that no lookup sees c0 half-edited, and may add and remove c0
// entries; level 0's generation is incremented after it. For maps whose
// writes replace overlapping entries (the unused-space map). Returns and
// suspends as lsm_add; on an error returned before the edit c0 is untouched.
// REQUIRES: the edit does not suspend and keeps the key and value sizes of
// the tree.
using lsm_c0_edit_fn = void (*)(lsm_tree *t, void *arg);
[[nodiscard]] int lsm_update_c0(lsm_tree *t, lsm_c0_edit_fn edit, void *arg);

// Prepares the tree for a commit: c0 stays for the superblock when it is
// empty, or at most 16384 bytes and either the tree has no encrypt callback
// or LSM_FLAG_ENCR_C0 is set; then waits until no merge runs on level 0 and
// returns the sticky error. Otherwise merges level 0 into level 2, waits and
// returns the result. Suspends.
[[nodiscard]] int lsm_flush(lsm_tree *t);

// Drops all contents: waits for running merges, hands every page of every
// disk level to the free callback, then empties every level (disk levels
// with the incremented seq as their generation) and drops a pending c0
// image. Returns 0, the walk's error or the sticky error (the levels then
// stay). Suspends.
[[nodiscard]] int lsm_clean(lsm_tree *t);

// Decrypts a pending encrypted c0 image into c0 under the write lock: 0 when
// none is pending or it was decoded, -5014 without a decrypt callback (the
// image stays pending), else the callback's error or -5003. Lookups call it
// before positioning. Suspends.
[[nodiscard]] int lsm_decrypt_c0(lsm_tree *t);

// ---- Levels and roots ---------------------------------------------------------------------

// Levels 0 and 1: the pseudo page. Disk levels: the cached root page, read
// with ar_page_read_async (tag 3) on first use and possibly still being
// read; NULL when the level is empty. The caller puts the reference.
// REQUIRES: level < maximum levels.
ar_page *lsm_get_root(lsm_tree *t, uint32_t level);

// Installs a level. Level 1 takes only an empty root: c1 is reset and its
// generation incremented. Levels 2..11 drop the cached root page and take
// the values; installing level n with n levels in use raises the count to
// n + 1. REQUIRES: the write lock held; level 1..11, below the maximum
// levels and at most the levels in use; level 1 only with root -1.
void lsm_set_root(lsm_tree *t, uint32_t level, uint64_t gen, int64_t root, uint64_t size, uint64_t nr);

// Sums of the entry counts and of the byte sizes of the disk levels in use.
uint64_t lsm_get_tree_nr(const lsm_tree *t);
uint64_t lsm_get_tree_sz(const lsm_tree *t);

// Levels 0 and 1 get `base`; level n from 2 gets level n - 1's times
// `factor`; the throttle limit becomes 4 x base as a u32.
void lsm_set_merge_thresholds(lsm_tree *t, uint64_t base, uint32_t factor);

// While suspended (counted), updates start no merges.
// REQUIRES: resume only while suspended; at most 255 suspensions.
void lsm_automerge_suspend(lsm_tree *t);
void lsm_automerge_resume(lsm_tree *t);

// ---- Merge scheduling ----------------------------------------------------------------------

// From the deepest level in use up to 0, the first level L below the maximum
// - 1 that is not busy, whose target (L + 1, 2 for level 0) is not busy and
// whose size (c0's bytes for level 0) has reached its threshold; else -1.
int lsm_need_merge(lsm_tree *t);

// Schedules a merge of `level` into the next one (level 0 into 2) with the
// tree's merge function, inside the merge timer. May wait for merges running
// on those levels. Suspends.
void lsm_merge_async(lsm_tree *t, uint32_t level);
void lsm_merge_async_range(lsm_tree *t, uint32_t lo, uint32_t hi);

// Waits until no merge runs on any of lo..hi, marks them busy and starts the
// coroutine "merge lsm %s lvl %d to %d, merge_fn %p" running fn(t, lo, hi,
// arg); when it ends the levels are no longer busy and their waiters are
// woken. Suspends. REQUIRES: lo <= hi < maximum levels.
void lsm_merge_async_start(lsm_tree *t, uint32_t lo, uint32_t hi, lsm_merge_job_fn fn, void *arg);

// lsm_merge_async, then lsm_merge_wait of the level. Suspends.
[[nodiscard]] int lsm_merge(lsm_tree *t, uint32_t level);

// Waits until `level` is not busy; returns the sticky error. Suspends.
[[nodiscard]] int lsm_merge_wait(lsm_tree *t, uint32_t level);

// Waits until no level is busy; the first non-zero wait result. Suspends.
[[nodiscard]] int lsm_merge_wait_all(lsm_tree *t);

// True while a merge runs on any level of `t` (false for no tree).
bool lsm_tree_merging(const lsm_tree *t);

// Sets the abort flag for good and waits for all merges. Suspends.
void lsm_merge_abort(lsm_tree *t);

// The default merge function (the merges module).
[[nodiscard]] int lsm_merge_default(lsm_tree *t, uint32_t lo, uint32_t hi);

// ---- Default space callbacks -----------------------------------------------------------------

// Places the vector at the end of the I/O object's space (its archive size
// grows by 4096 bytes per page) and writes it with tag 3.
[[nodiscard]] int lsm_default_alloc_pages(lsm_tree *t, pagevec *v);
// Punches a hole over the pages; storage that cannot punch holes counts as
// done.
[[nodiscard]] int lsm_default_free_pages(lsm_tree *t, uint64_t first, uint32_t count);

// ---- Statistics and dumps ---------------------------------------------------------------------

// At `level`, each only when not empty: "lsm#%u: %s writes: %llu pgs",
// "lsm#%u: %s merges: %s", "lsm#%u: %s throttles: %s".
void lsm_stats_dump(int level, const lsm_tree *t);
// At `level`, when a leaf or directory page was read:
// "lsm#%u: %s reads: dir=%llu leaf=%llu ra=%llu (%.2f%%) pgs".
void lsm_rd_stats_dump(int level, const lsm_tree *t);
lsm_rd_stats *lsm_get_rd_stats(lsm_tree *t);
uint64_t *lsm_get_wr_stats(lsm_tree *t);
// When `level` is enabled: "%s 0:%llu" (label, c0 bytes), then " %d:%llu"
// per disk level in use.
void lsm_dump_ctrees(int level, const lsm_tree *t, const char *label);

// ---- Superblock (index/lsm_sb.cpp) ----------------------------------------------------------------

// Builds the tree's superblock in a new buffer (release with evl_free):
// *size = 376 + zlen. c0 is encrypted when the tree has an encrypt callback,
// LSM_FLAG_ENCR_C0 is set and c0 holds entries; a pending encrypted image is
// written back unchanged. Returns 0 or the encrypt callback's error.
// Suspends (the read lock; the callback may migrate).
// REQUIRES: c0 holds at most 65535 entries.
[[nodiscard]] int lsm_sb_create(lsm_tree *t, uint32_t *size, uint8_t **image);

// Fills a tree just made by lsm_init from a superblock: settings, c0 (kept
// pending when encrypted) and the disk levels. Returns 0 or -5003 (logged).
// Suspends.
[[nodiscard]] int lsm_sb_read(lsm_tree *t, const uint8_t *buf, uint32_t len);

// Prints the JSON form of a superblock to standard output.
void lsm_dump_sb(const uint8_t *buf, uint32_t len, const char *name);

// ---- Entry encodings (index/lsm_sb.cpp) --------------------------------------------------------

// Bytes of a varint, and its store (returns the bytes written).
// REQUIRES: v <= 32768 for stored lengths (any u32 up to 2^28 encodes).
uint32_t lsm_varint_len(uint32_t v);
uint32_t lsm_varint_put(uint8_t *buf, uint32_t v);

// Write one entry (key->deleted: a tombstone, no value bytes) when its
// length fits into `room`; return the length either way.
// REQUIRES fixed: val->len is the tree's value size for a live entry.
uint32_t lsm_fixed_entry_mem2ondisk(const lsm_key *key, const lsm_key *val, uint8_t *buf, uint32_t room);
uint32_t lsm_variable_entry_mem2ondisk(const lsm_key *key, const lsm_key *val, uint8_t *buf, uint32_t room);

// Read one entry from `left` bytes at `src`: the bytes consumed, more than
// `left` when the entry runs past them, 0 when it is malformed (a varint
// over 4 bytes, a length over 32768). `key` and `val` point into `src`;
// a tombstone gets an empty value (null data). The variable layout gives
// key->deleted = 0; the fixed one takes `deleted` from the group word.
uint32_t lsm_variable_entry_ondisk2mem(const uint8_t *src, uint32_t left, lsm_key *key, lsm_key *val);
uint32_t lsm_fixed_entry_ondisk2mem(const uint8_t *src, uint32_t left, uint32_t key_size, uint32_t val_size,
                                    uint8_t deleted, lsm_key *key, lsm_key *val);

// The group word: live mask | (count << 24).
void lsm_deleted_map_mem2ondisk(uint8_t *buf, uint32_t live_mask, uint32_t count);
void lsm_deleted_map_ondisk2mem(const uint8_t *buf, uint32_t *live_mask, uint32_t *count);

// Layout of a payload.
struct lsm_payload_fmt {
    uint32_t key_size;     // 0: variable layout
    uint32_t val_size;     // fixed layout; directories use 8
    bool deleted_map;      // group words (c0 images, leaves)
    uint8_t compression;   // LSM_ENC_PLAIN or LSM_ENC_LZ4
};

// One payload being packed, possibly over several pack_2_seg_buf calls on
// the same LZ4 stream.
struct lsm_pack_buf {
    uint8_t *out = nullptr;    // payload
    uint32_t out_size = 0;     // bytes available at `out`
    uint8_t *raw = nullptr;    // raw blocks, back to back
    uint32_t raw_size = 0;     // bytes available at `raw`
    uint32_t len = 0;          // raw bytes packed (accumulates)
    uint32_t zlen = 0;         // payload bytes written (accumulates)
    lsm_key last_key = {};     // the last key packed (points into the memtree)
    void *lz4 = nullptr;       // the LZ4 stream
};

// Starts a payload over the two buffers (the stream is reset).
void lsm_pack_buf_init(lsm_pack_buf *pb, uint8_t *out, uint32_t out_size, uint8_t *raw, uint32_t raw_size);
void lsm_pack_buf_fini(lsm_pack_buf *pb);

// Packs whole entries from `node` on (left on the first entry not packed,
// cleared at the end of its memtree) into the payload: at most
// `max_entries`, within `byte_limit` bytes of payload in all (0: none),
// keeping `overhead` bytes of room for encryption. Raw blocks are sized to
// the room left: with LZ4, b = room - 24, b -= (b + 1) / 256, none once room
// < 25. Returns the number of entries packed; pb->len, pb->zlen and
// pb->last_key advance.
uint32_t pack_2_seg_buf(lsm_mem_node *node, uint32_t max_entries, uint32_t byte_limit, uint32_t overhead,
                        const lsm_payload_fmt *fmt, lsm_pack_buf *pb);

// Decodes a payload of `zlen` bytes (encoding byte `encoding`, `len` packed
// bytes) into `mt`: decrypts when bit 7 is set, decodes the LZ4 blocks or
// takes a plain payload as it is, and adds every entry. Returns 0, -5014 for
// an encrypted payload without a decrypt callback, the callback's error, or
// -5003 (logged) for a malformed payload.
[[nodiscard]] int lsm_seg_buf_2_memtree(lsm_tree *t, const uint8_t *buf, uint32_t zlen, uint32_t len, uint8_t encoding,
                          const lsm_payload_fmt *fmt, lsm_mem_tree *mt);

// ---- Iterators and lookups --------------------------------------------------------------------------
//
// Entry points of the iterator module; its header defines `lsm_iter` and
// gives their contracts.

void lsm_iter_init(lsm_tree *t, lsm_iter *it);
void lsm_iter_init_ex(lsm_tree *t, lsm_iter *it, uint32_t first_level, uint32_t last_level, uint8_t skip_deleted,
                      lsm_page_visit_fn visit, void *arg);
void lsm_iter_release(lsm_iter *it);
void lsm_iter_reset(lsm_iter *it);
[[nodiscard]] int lsm_lookup_eq(lsm_iter *it, const lsm_key *key);
int lsm_lookup_ge(lsm_iter *it, const lsm_key *key, const lsm_key *bound);
[[nodiscard]] int lsm_lookup_gt(lsm_iter *it, const lsm_key *key, const lsm_key *bound);
int lsm_lookup_le(lsm_iter *it, const lsm_key *key, const lsm_key *bound);
[[nodiscard]] int lsm_lookup_lt(lsm_iter *it, const lsm_key *key, const lsm_key *bound);
int lsm_lookup_next(lsm_iter *it);
// > 0 when the tree holds a live entry, 0 when none, negative on error.
int lsm_nonempty(lsm_tree *t);

// ==== Tree pages and merges (index/lsm_ctree.cpp, index/lsm_merge.cpp) ============================
//
// Disk levels are component trees: bulk-built B+-trees whose nodes ("LEAF",
// page type 3; "LDIR", page type 4) fill one or more consecutive pages
// (format in index/lsm_node.h). A node is addressed by the offset of its
// first page; its cached page carries the decoded node as private data.

struct lsm_merge_state;

// Makes sure `page`, a node of `level` as handed out by lsm_get_root or
// ar_page_read_async, carries its decoded node; the first caller decodes it
// under the page's private lock, later callers find it. Waits for the
// page's read. Levels 0 and 1: their pseudo pages are always loaded (0).
// Returns 0; the page's recorded error (a failed read, an earlier failed
// load); -5003 for a page that is no node of this tree and level (wrong
// type, magic, version, encoding, seq or map tag, a zlen past the pages a
// node may span, or a malformed payload; logged, the page dumped); -5014
// for an encrypted node without a decrypt callback; the decrypt callback's
// or the read's error. A failure is recorded on the page. Suspends.
// REQUIRES: a coroutine; `page` referenced; level below the maximum levels.
[[nodiscard]] int lsm_page_load(lsm_tree *t, uint32_t level, ar_page *page);

// Reads the node at `offset` (ar_page_read_async, tag 3) and loads it: 0
// with *out referenced, or the error of lsm_page_load with *out null (the
// reference dropped). Suspends.
[[nodiscard]] int lsm_page_read(lsm_tree *t, uint32_t level, ar_page **out, uint64_t offset);

// The private-data destructor of loaded nodes: frees the decoded memtree.
// REQUIRES: page type 3 or 4.
void lsm_page_destruct(ar_page *page);

// Accessors of a loaded node (lsm_page_load returned 0), for pseudo pages
// of levels 0 and 1 as well:
// - the decoded entries: a sorted-array memtree (leaf: the tree's key and
//   value sizes, tombstones flagged; directory: value size 8, one entry per
//   child: the child's last key and its offset); c0 or c1 for pseudo pages;
lsm_mem_tree *lsm_page_memtree(const ar_page *page);
// - leaf or directory (pseudo pages are leaves);
bool lsm_page_is_leaf(const ar_page *page);
bool lsm_page_is_dir(const ar_page *page);
// - the node's first page number and page count, as the page-visit callback
//   reports them (count 0 for pseudo pages).
uint64_t lsm_page_first_page(const ar_page *page);
uint32_t lsm_page_nr_pages(const ar_page *page);

// The child offset of a directory entry's value (8 bytes, big-endian).
// Loading checks every directory value, so a loaded entry always decodes.
// REQUIRES: val->len == 8.
uint64_t lsm_val2dirval(const lsm_key *val);

// Prints a node header (52 bytes at `hdr`, stored form) as JSON to
// standard output, after `prefix`; `offset` is the node's offset.
void lsm_print_page_hdr(const char *prefix, uint64_t offset, const void *hdr);

// ---- Merge toolkit -------------------------------------------------------------------------------

constexpr uint32_t LSM_MERGE_BATCH_LEVELS = 16;       // node levels of one component tree
constexpr uint32_t LSM_MERGE_BATCH_BYTES = 0x100000;  // a batch is flushed at 1 MiB

// {first page number, page count}
struct lsm_extent {
    uint64_t first;
    uint32_t count;
};

// Growable array of extents, doubling from 32.
struct lsm_extent_list {
    lsm_extent *ext = nullptr;
    uint32_t nr = 0;
    uint32_t cap = 0;
};
// Appends an extent (no joining); frees the array (the list is empty).
void lsm_extent_list_add(lsm_extent_list *l, uint64_t first, uint32_t count);
void lsm_extent_list_free(lsm_extent_list *l);

struct lsm_merge_state {
    // Batch 0 collects leaf entries (the tree's sizes), batches 1..15
    // directory entries (value size 8); sorted arrays.
    lsm_mem_tree batch[LSM_MERGE_BATCH_LEVELS] = {};
    lsm_extent_list visited;     // pages of the old trees the merge passed: freed after the install
    lsm_extent_list written;     // nodes (and filter chunks) written: persisted after the install
    void *filter = nullptr;      // the target level's filter builder (lsm_filter_ops)
    uint64_t seq = 0;            // generation of the tree being written
    uint64_t bytes = 0;          // written, 4096 per page
    uint64_t entries = 0;        // leaf entries written, tombstones included
    uint32_t batch_levels = 0;   // batch levels in use
    uint32_t lo = 0;             // first level merged
    uint32_t hi = 0;             // target level
    uint8_t drop_tombstones = 0; // no deeper level holds a tree
};

// The per-level filters of a tree: the table its filter code gives it
// (`t->filter_ops`, set when the tree is created, as the dedup map's Golomb
// filters do, index/lsm_golomb.h). The tree calls its filters only through
// it; trees without a table keep no filters and never call it. The merge
// slots return 0 or an error that ends the merge (made sticky) unless they
// return void; an empty slot of the last four does nothing (lookup: the
// level may hold the key).
struct lsm_filter_ops {
    // lsm_merge_start, after lsm_merge_state_init: creates ms->filter, the
    // builder of the target level.
    int (*start)(lsm_tree *t, lsm_merge_state *ms);
    // Every key written into batch 0, in order.
    int (*add)(lsm_tree *t, lsm_merge_state *ms, const lsm_key *key);
    // Before the install: writes the target's new filter (its chunks go to
    // ms->written) and queues the old filters of lo..hi for freeing.
    int (*flush)(lsm_tree *t, lsm_merge_state *ms);
    // Under the write lock, with the new root: installs the new filter.
    void (*finish)(lsm_tree *t, lsm_merge_state *ms);
    // A tree moved from level `from` to `to` unchanged: its filter follows.
    int (*move)(lsm_tree *t, uint32_t from, uint32_t to);
    // lsm_merge_state_free: drops ms->filter.
    void (*state_free)(lsm_tree *t, lsm_merge_state *ms);
    // Selective lookups: 1 when `level` may hold a key of 40-bit filter hash
    // `hash` (its first 5 bytes, big-endian), 0 when it holds none, or a
    // negative error.
    int (*lookup)(lsm_tree *t, uint32_t level, uint64_t hash);
    // A disk level the filter admitted held no key within the bound.
    void (*false_positive)(lsm_tree *t, uint32_t level);
    // lsm_clean: frees the filters' pages. 0 or the first error.
    int (*clean)(lsm_tree *t);
    // lsm_fini: frees the filters and takes the table from the tree.
    void (*fini)(lsm_tree *t);
};

// Writes every entry of batch `batch_level` as nodes of one tree level
// (leaves for batch 0, directories above) through the tree's alloc
// callback, records each node's extent in ms->written, counts its bytes and
// pages, and appends one directory entry per node (last key, offset) to
// batch `batch_level + 1`. Returns 0, the encrypt callback's or the alloc
// callback's error. Does not reset the batch. Suspends.
// REQUIRES: batch_level < 15.
[[nodiscard]] int lsm_level_write(lsm_tree *t, lsm_merge_state *ms, uint32_t batch_level);

// Starts a merge of *lo..hi: 1 when entries must be merged (ms initialised;
// a merge of level 0 froze c0 into c1 and *lo became 1), 0 when nothing is
// left to do (levels empty, or trees only moved down to empty levels), or
// the sticky error / a filter hook's error (made sticky; ms freed).
// Suspends.
// REQUIRES: *lo <= last level in use, *lo < max - 1, hi < max.
[[nodiscard]] int lsm_merge_start(lsm_tree *t, uint32_t *lo, uint32_t hi, lsm_merge_state *ms);
// Writes batch `b` as nodes, cascading into b + 1 once that reaches 1 MiB.
// 0, or the sticky error / the write's error (made sticky, logged).
// Suspends. REQUIRES: b < 15.
[[nodiscard]] int lsm_merge_flush_batch(lsm_tree *t, lsm_merge_state *ms, uint32_t b);
// Finishes a merge with the result so far: on success writes the remaining
// batches, installs the target and empties lo..hi-1, persists the written
// and frees the visited extents; an abort gives -5012 and installs nothing.
// A non-zero result becomes sticky; frees the state; returns the
// after-merge callback's answer, else the result. Suspends.
[[nodiscard]] int lsm_merge_fini(lsm_tree *t, lsm_merge_state *ms, int rc);
// The page-visit callback of a merge's iterator (`arg` is the state):
// records the extent, joining it to the previous one when it continues it.
void lsm_merge_visit_page(uint64_t first_page, uint32_t count, void *arg);
// Hand ms->written to the persist callback (when there is one) and
// ms->visited to the free callback, stopping at the first error; the list
// is empty afterwards. Suspends.
[[nodiscard]] int lsm_merge_persist_pages(lsm_tree *t, lsm_merge_state *ms);
int lsm_merge_free_pages(lsm_tree *t, lsm_merge_state *ms);
// A fresh state for merging lo..hi: empty batches (batch 0 with the tree's
// sizes, the others with value size 8) and extent lists, seq = the tree's
// seq incremented, tombstones dropped when no level below hi holds a tree.
void lsm_merge_state_init(lsm_tree *t, uint32_t lo, uint32_t hi, lsm_merge_state *ms);
// Frees the batches, the extent lists and the filter builder.
void lsm_merge_state_free(lsm_tree *t, lsm_merge_state *ms);

// Waits for all merges, then merges every non-empty level above the last
// one in use into it (one level further when the last has reached its
// threshold). Returns 0 or the first error. Suspends.
[[nodiscard]] int lsm_merge_all(lsm_tree *t);

// ==== end of tree pages and merges ==================================================================
