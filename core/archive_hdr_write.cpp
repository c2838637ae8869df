// The archive header: writing a header at commit, and the sequence counters.
#include "core/archive_hdr.h"

#include "core/archive.h"
#include "core/archive_maps.h"
#include "core/commit_info.h"
#include "core/space_alloc.h"
#include "index/lsm.h"
#include "index/lsm_golomb.h"
#include "index/lsm_sb.h"
#include "index/lsm_umap.h"
#include "io/archive_io_bind.h"
#include "io/archive_volume.h"
#include "io/be_codec.h"
#include "io/page_cache.h"
#include "io/page_format.h"
#include "io/page_vec.h"
#include "runtime/bufqueue.h"
#include "runtime/evl_alloc.h"
#include "runtime/evl_log.h"

#include <lz4.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

namespace {

// Builds and writes a new archive header at each commit, and keeps the commit and reuse sequence
// numbers. archive_hdr_write drives the commit: archive_hdr_create queues the fixed part and the
// numbered items and gets space for them, hdr_data_write puts the queue on disk, and the commit
// info pointing at the header follows. The counters move only once that has been synced. Item
// order is part of the format and has to match the parsing side. The size bounds follow the same
// item list, so a change to an item's size or number belongs in both places.
unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

// With this commit flag, a commit tries to advance the reuse sequence even outside rewrite mode.
constexpr uint32_t kCommitAdvanceReuse = 0x2;

// Room kept for item 17 (two records) and item 18 (one more volume than
// known now).
uint32_t items_tail_estimate(uint32_t nr_vols) {
    // Each 4 is the item's length word. With three volumes known, room is kept for four records.
    return hdr_align4(2 * UMAP_EXT_REC_SIZE + 4) + hdr_align4((nr_vols + 1) * AR_VOL_DISK_SIZE + 4);
}

// Largest superblock image lsm_sb_create makes at a commit: the flush keeps
// an in-memory level of at most LSM_SB_C0_MAX accounted bytes inside the
// superblock (its packed entries take no more), and the header's own page
// allocation adds a few unused-space entries after the flush (a carved
// extent, the previous commit info freed); LZ4 may grow it, one block
// header, and encryption adds at most an IV and a padding block.
constexpr uint32_t kSbC0Slack = 4 * (UMAP_EXT_ONDISK_SIZE + LSM_MEM_RB_NODE_SIZE);
constexpr uint32_t kSbEncrMax = EVP_MAX_IV_LENGTH + EVP_MAX_BLOCK_LENGTH;
constexpr uint32_t kSbMaxSize =
    LSM_SB_HDR_SIZE + LZ4_COMPRESSBOUND(LSM_SB_C0_MAX + kSbC0Slack) + LSM_LZ4_BLOCK_HDR + kSbEncrMax;

// One item of `len` bytes: its length word, the bytes, the padding.
constexpr uint64_t item_size(uint64_t len) { return 4 + ((len + 3) & ~uint64_t(3)); }

// Writes items 0 to 8, the array order giving the item number. The nine maps must exist, even for
// a header version whose reader skips the witness map.
int put_superblocks(archive *ar, bufqueue *bq) {
    lsm_tree *maps[] = {ar->name_map, ar->data_map,   ar->segment_map, ar->dedup_map, ar->nlink_map,
                        ar->slice_map, ar->unused_map, ar->key_map,     ar->witness_map};
    for (lsm_tree *t : maps) {
        evl_assert(t);
        uint32_t size = 0;
        uint8_t *image = nullptr;
        if (int r = lsm_sb_create(t, &size, &image))
            return r;
        hdr_put_item(bq, image, size);
        evl_free(image);
    }
    return 0;
}

// Records space changes that come too late for the unused map's own superblock, which is queued
// before the header gets its pages. The reader adds these extents to that map's in-memory tree.
// There are at most two, the number items_tail_estimate keeps room for.
void put_unused_exts(archive *ar, bufqueue *bq, uint64_t ci_offs) {
    umap_ext exts[2];
    uint32_t n = 0;
    if (!ar_is_object_storage(ar)) {
        exts[n++] = {ar->cur_hdr_offs / AR_PAGE_SIZE, ar->cur_hdr_size / uint32_t(AR_PAGE_SIZE),
                     ar->next_hdr_commit_seq, 1, UMAP_FLAG_UNUSED};
        uint64_t old = ar->last_ci_offs;
        // The previous commit info page is listed only if there was one, it is not the first
        // commit info, it is not the page about to be written, and it lies inside the archive.
        if (old != AR_OFFS_NONE && old != ar->first_ci_offs && old != ci_offs && old < ar->io.archive_size)
            exts[n++] = {old / AR_PAGE_SIZE, 1, ar->next_hdr_commit_seq, 0, UMAP_FLAG_UNUSED};
    }
    uint32_t size = 0;
    uint8_t *recs = lsm_umap_mem_tree_pack(exts, n, &size);
    hdr_put_item(bq, recs, size);
    evl_free(recs);
}

// The last item. Its length word is built by hand because the entries are moved over from a side
// queue, and no padding is added behind them. Without volumes the item is just a zero length word.
void put_volumes(archive *ar, bufqueue *bq) {
    bufqueue table;
    bufqueue_init(&table);
    ar_io *io = &ar->io;
    if (vol_count(io) > 0) {
        for (const ar_volume *v = vol_first(io); v; v = vol_next(io, v)) {
            uint8_t e[AR_VOL_DISK_SIZE];
            vol_to_disk(v, e);
            bufqueue_put_copy(&table, e, sizeof(e));
        }
    }
    uint32_t len = uint32_t(bufqueue_len(&table));
    uint8_t word[4];
    be32_put(word, len);
    bufqueue_put_copy(bq, word, sizeof(word));
    bufqueue_move(bq, &table);
    bufqueue_fini(&table);
}

}  // namespace

// ---- Size bound -------------------------------------------------------------

uint64_t archive_hdr_max_size(uint32_t nr_vols, uint32_t golomb_len) {
    // The terms follow the order in which archive_hdr_create queues the items, each at its
    // largest. The sum is kept in 64 bits and rounded to pages only by the caller.
    uint64_t size = AR_HDR_FIXED_SIZE;
    size += uint64_t(AR_HDR_ITEM_META) * item_size(kSbMaxSize);        // items 0-8
    size += item_size(uint64_t(AR_META_NR) * (AR_META_MAX_LEN + 1));  // 9
    size += item_size(0);                                              // 10
    size += item_size(AR_HDR_CHUNKING_SIZE);                           // 11
    size += item_size(golomb_len);                                     // 12
    size += item_size(AR_HDR_HISTORY_SIZE);                            // 13 (object storage)
    size += 3 * item_size(0);                                          // 14-16
    size += items_tail_estimate(std::max(nr_vols, 1u));                // 17, 18
    return size;
}

// Rounds the bound up to whole pages and adds one for the commit info, which sits right behind the
// header in the same object. A bound of two and a half pages of payload gives 3 + 1 = 4 pages. The
// extra page also satisfies hdr_preallocate, which needs the header to be strictly smaller than
// the split size.
uint64_t archive_hdr_min_split_size(uint32_t nr_vols, uint32_t golomb_len) {
    uint64_t size = archive_hdr_max_size(nr_vols, golomb_len);
    return ((size + AR_HDR_PAGE_PAYLOAD - 1) / AR_HDR_PAGE_PAYLOAD + 1) * AR_PAGE_SIZE;
}

// Finds the Golomb item's length by serialising it into a scratch queue that is then dropped. An
// archive without volumes yet counts as having one.
uint64_t archive_min_split_size(archive *ar) {
    bufqueue golomb;
    bufqueue_init(&golomb);
    lsm_golomb_sb2bq(ar, &golomb);
    uint64_t len = bufqueue_len(&golomb);
    bufqueue_fini(&golomb);
    uint32_t vols = ar->io.vols.empty() ? 1 : vol_count(&ar->io);
    return archive_hdr_min_split_size(vols, uint32_t(std::min<uint64_t>(len, UINT32_MAX)));
}

// ---- Create -----------------------------------------------------------------

int hdr_preallocate(archive *ar, ar_hdr_disk *h, uint32_t est_size, uint32_t commit_flags,
                    uint64_t *ci_offs) {
    uint32_t pages = hdr_pages(est_size);
    uint64_t size = uint64_t(pages) * AR_PAGE_SIZE;
    // An object starts with its header, so nothing is allocated: the header goes to offset 0 and
    // the commit info directly behind it. A three-page header puts the commit info at 12288.
    if (ar_is_object_storage(ar)) {
        if (size >= ar->io.split_size) {
            evl_log(EVL_LOG_ERR, "ar#%u: archive header of %llu bytes does not fit the object size %llu",
                    ar->file_id, ull(size), ull(ar->io.split_size));
            return AR_E_INVALID;
        }
        ar->cur_hdr_offs = 0;
        ar->first_hdr_offs = 0;
        ar->cur_hdr_size = uint32_t(size);
        ar->first_ci_offs = size;
        *ci_offs = size;
        be64_put(h->first_hdr_offs, 0);
        be64_put(h->first_ci_offs, size);
        be64_put(h->ci_offs, size);
        return 0;
    }
    // On file storage the header's pages are allocated first and the commit info page second. The
    // allocator returns a page number, hence the multiplication below.
    uint64_t first = 0;
    if (int r = ar_space_allocate(ar, pages, AR_HDR_PAGE_TAG, &first))
        return r;
    ar->cur_hdr_size = uint32_t(size);
    ar->cur_hdr_offs = first * AR_PAGE_SIZE;
    // The first offsets are set once, by the first commit. They are also stored through h because
    // the fixed part was encoded before they were known.
    if (ar->first_hdr_offs == AR_OFFS_NONE) {
        ar->first_hdr_offs = ar->cur_hdr_offs;
        be64_put(h->first_hdr_offs, ar->first_hdr_offs);
    }
    if (int r = ar_ci_page_alloc(ar, commit_flags, ci_offs))
        return r;
    be64_put(h->ci_offs, *ci_offs);
    if (ar->first_ci_offs == AR_OFFS_NONE) {
        ar->first_ci_offs = *ci_offs;
        be64_put(h->first_ci_offs, *ci_offs);
    }
    return 0;
}

// Leaves the complete header image in bq and the commit info offset in ci_offs. The last two items
// depend on where the header lands, while its place depends on its size. The cycle is broken by
// estimating those two items, allocating pages for the estimate and only then writing them.
int archive_hdr_create(archive *ar, uint32_t commit_flags, bufqueue *bq, uint64_t *ci_offs) {
    auto *h = static_cast<ar_hdr_disk *>(evl_zmalloc(sizeof(ar_hdr_disk)));
    // The queue owns this block from here on, yet fields are still filled in through h further
    // down. The block must therefore stay in the queue, at the same address, until this function
    // is done.
    bufqueue_put_owned(bq, h, sizeof(*h));
    hdr_encode_fixed(ar, h);

    if (int r = put_superblocks(ar, bq))
        return r;

    hdr_put_meta(ar, bq);
    h->encr_alg = ar->encr_alg;
    be32_put(h->nr_keys, ar->nr_keys);
    // Item 10 is empty but still queued, since items are found by position.
    hdr_put_item(bq, nullptr, 0);
    h->hash_alg = ar->hash_alg;
    h->dedup = ar->dedup;
    hdr_put_chunking(ar, bq);
    if (be16_get(h->version) >= 8) {
        bufqueue golomb;
        bufqueue_init(&golomb);
        lsm_golomb_sb2bq(ar, &golomb);
        uint32_t len = uint32_t(bufqueue_len(&golomb));
        uint8_t *recs = len ? static_cast<uint8_t *>(evl_malloc(len)) : nullptr;
        bufqueue_pull(&golomb, recs, len);
        hdr_put_item(bq, recs, len);
        evl_free(recs);
        bufqueue_fini(&golomb);
        cumulo_history_add(ar, bq);
        // Empty items 14 to 16 hold the places in front of the unused extents (17) and the volume
        // table (18).
        for (int i = 0; i < 3; i++)
            hdr_put_item(bq, nullptr, 0);
    }

    ar_io *io = &ar->io;
    // Runs before the estimate, which depends on the number of volumes.
    if (!ar_is_object_storage(ar))
        vol_prepare_grow(io, io->archive_size);
    uint32_t est = uint32_t(bufqueue_len(bq)) + items_tail_estimate(vol_count(io));
    if (int r = hdr_preallocate(ar, h, est, commit_flags, ci_offs))
        return r;

    // Stored only after preallocation, because allocating the header and commit info pages can
    // change these values.
    be64_put(h->fsize, io->archive_size);
    be64_put(h->meta_tail, io->meta_tail);
    be64_put(h->data_meta_boundary, io->data_meta_boundary);

    put_unused_exts(ar, bq, *ci_offs);
    put_volumes(ar, bq);

    uint32_t size = uint32_t(bufqueue_len(bq));
    // This is the true length, without the zero padding added below, so a reader does not take the
    // padding for items.
    be32_put(h->size, size);
    be64_put(h->data_bytes, ar->data_bytes);
    be64_put(h->compressed_bytes, ar->compressed_bytes);
    be64_put(h->user_bytes, ar->user_bytes);
    be64_put(h->unused_bytes, ar->space.unused_bytes);
    be64_put(h->deallocated_bytes, ar->space.deallocated_bytes);

    // The volume table grows by more than the one volume kept room for when
    // the header and its commit info span more than two volumes: the split
    // size is too small for this archive. A header that still fits its
    // pages is written.
    if (hdr_pages(size) > hdr_pages(est)) {
        evl_log(EVL_LOG_ERR, "ar#%u: archive header of %u bytes does not fit its %u pages (split size %llu)",
                ar->file_id, size, hdr_pages(est), ull(io->split_size));
        return AR_E_INVALID;
    }
    // Fills the queue up to the estimate the pages were allocated for: an estimate of 9000 and a
    // size of 8900 add 100 zero bytes. If the size passed the estimate but not its page count,
    // nothing is added.
    if (est > size) {
        void *zeros = evl_zmalloc(est - size);
        bufqueue_put_owned(bq, zeros, est - size);
    }
    return 0;
}

// Packs the queue into header pages and writes them at cur_hdr_offs, which archive_hdr_create must
// have set. A failure is logged with its position and returned.
int hdr_data_write(archive *ar, bufqueue *bq) {
    pagevec v;
    pagevec_init(&v, &ar->io);
    uint32_t len = uint32_t(bufqueue_len(bq));
    int r = pagevec_from_bufqueue(&v, AR_PAGE_TYPE_HDR, bq, len);
    if (r == 0)
        r = pagevec_write(&v, ar->cur_hdr_offs, AR_HDR_PAGE_TAG);
    char pos[64];
    if (r) {
        vol_offs_str(EVL_LOG_ERR, pos, sizeof(pos), &ar->io, nullptr, ar->cur_hdr_offs);
        evl_log(EVL_LOG_ERR, "ar#%u: failed to write archive header with size %u to offs %llu%s (err %d)",
                ar->file_id, ar->cur_hdr_size, ull(ar->cur_hdr_offs), pos, r);
    } else {
        vol_offs_str(EVL_LOG_DEBUG7, pos, sizeof(pos), &ar->io, nullptr, ar->cur_hdr_offs);
        evl_log(EVL_LOG_DEBUG7, "ar#%u: hdr to offs=%llu%s, sz=%u", ar->file_id, ull(ar->cur_hdr_offs), pos,
                ar->cur_hdr_size);
    }
    pagevec_fini(&v);
    return r;
}

// Runs as a chain in which each step starts only if r is still 0, so an error falls through to the
// cleanup at the end. Merging of the unused map is suspended for the whole commit and resumed on
// success and failure alike.
int archive_hdr_write(archive *ar, uint32_t commit_flags) {
    bufqueue bq;
    bufqueue_init(&bq);
    uint64_t ci_offs = AR_OFFS_NONE;
    ar->mtime_ms = ar_get_time_ms(ar);
    lsm_automerge_suspend(ar->unused_map);

    int r = 0;
    if (ar_is_object_storage(ar)) {
        // On object storage the pending writes are synced and the allocation committed before the
        // header is built, so that the sizes it records are settled.
        r = ar_io_write_sync(&ar->io);
        if (r == 0)
            r = ar_alloc_commit(ar);
        if (r == 0)
            ar->io.file_size = ar->io.archive_size;
    }
    if (r == 0)
        r = archive_hdr_create(ar, commit_flags, &bq, &ci_offs);
    if (r == 0)
        r = hdr_data_write(ar, &bq);
    // On file storage the header and the trees it names are made durable
    // before the commit info that points to them is written: a power cut,
    // or a failed sync of one volume, then never leaves a commit info whose
    // header or trees are missing. An object holds header and commit info
    // in one write.
    if (r == 0)
        r = ar_is_object_storage(ar) ? ar_io_write_barrier(&ar->io)
                                     : ar_io_write_sync_ex(&ar->io, ar->slice_finished);
    if (r == 0)
        r = ar_ci_write(ar, ci_offs, 0);
    // A second sync covers the commit info itself; the commit counts as done only when this one
    // succeeds.
    if (r == 0)
        r = ar_io_write_sync_ex(&ar->io, ar->slice_finished);
    // Bookkeeping for a finished commit. After a failure these fields stay as they were, so the
    // unlink flag remains set, and slice_finished is cleared only after both syncs have used it.
    if (r == 0) {
        ar->io.flags &= ~AR_IO_UNLINK_ON_FINI;
        ar->written_since_commit = 0;
        ar->slice_finished = 0;
        del_timer_sync(&ar->autocommit_timer);
        memcpy(ar->prev_write_id, ar->write_ids, sizeof(ar->prev_write_id));
        // The checkpoint takes the number of the commit just written, so it has to come before the
        // increment.
        if (ar->io.fpi)
            ar_file_page_index_checkpoint(ar->io.fpi, ar->next_hdr_commit_seq);
        ar_commit_seq_inc(ar);
        if ((commit_flags & kCommitAdvanceReuse) || ar->io.mode == AR_MODE_REWRITE)
            r = ar_reuse_seq_advance(ar);
    }

    lsm_automerge_resume(ar->unused_map);
    bufqueue_fini(&bq);
    return r;
}

// ---- Sequences --------------------------------------------------------------

namespace {

// The unused map keeps its own copy of both counters, so this must follow each change to them.
// Without a map there is nothing to update.
void tell_unused_map(archive *ar) {
    if (!ar->unused_map)
        return;
    lsm_umap *map = lsm_umap_of(ar->unused_map);
    map->commit_seq = ar->next_hdr_commit_seq;
    map->reuse_seq = ar->next_hdr_reuse_seq;
}

}  // namespace

void ar_commit_seq_inc(archive *ar) {
    ar->next_hdr_commit_seq++;
    tell_unused_map(ar);
}

// Without a delay, the reuse sequence jumps straight to the current commit number. With one it
// moves in two steps: a commit number is parked in next_reuse_seq and adopted by a later call once
// the delay has passed. With a delay of 60 s, a call at commit 10 parks 10; a call 60 s later at
// commit 15 adopts 10 and parks 15. Calls in between return 0 and change nothing.
int ar_reuse_seq_advance(archive *ar) {
    uint64_t now = ar_get_time_ms(ar);
    // The delay is in seconds and the times in milliseconds; the cast makes the multiplication
    // 64-bit so that a long delay does not overflow.
    if (ar->reuse_delay_s && ar->next_reuse_seq &&
        now < uint64_t(ar->reuse_delay_s) * 1000 + ar->next_reuse_time_ms)
        return 0;
    if (ar_io_lock(&ar->io, AR_LOCK_EXCL, nullptr) != 0)
        return 0;  // another reader still uses the archive
    if (ar->reuse_delay_s) {
        if (ar->next_reuse_seq)
            ar->next_hdr_reuse_seq = ar->next_reuse_seq;
        ar->next_reuse_seq = ar->next_hdr_commit_seq;
        // The waiting time is counted from the archive's modification time, not from the moment of
        // this call.
        ar->next_reuse_time_ms = ar->mtime_ms;
    } else {
        ar->next_hdr_reuse_seq = ar->next_hdr_commit_seq;
        ar->next_reuse_seq = 0;
        ar->next_reuse_time_ms = 0;
    }
    tell_unused_map(ar);
    // The exclusive lock was needed only for the switch. A failure to return to the write lock is
    // passed to the caller, with the new numbers already in place.
    return ar_io_lock(&ar->io, AR_LOCK_WRITE, nullptr);
}
