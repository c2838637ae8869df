// Map set-up of an archive.
#include "core/archive_maps.h"

#include <zepx/ar_lock.h>
#include <zepx/ar_error.h>

#include "core/archive.h"
#include "core/space_alloc.h"
#include "core/write_gate.h"
#include "index/dedup_map.h"
#include "index/lsm_data_map.h"
#include "index/lsm_name_map.h"
#include "index/lsm_nlink_map.h"
#include "index/lsm_segment_map.h"
#include "index/lsm_umap.h"
#include "io/archive_io.h"
#include "runtime/evl_log.h"
#include "witness/witness_map.h"

#include <initializer_list>

namespace {

constexpr uint32_t kSliceKeySize = 4;    // slice id
constexpr uint32_t kSliceValSize = 132;  // slice record

archive *ar_of(lsm_tree *t) { return static_cast<archive *>(t->cb_ctx); }

void imap_desc(archive *ar, lsm_desc *d) {
    prepare_map_desc(ar, d, "imap", 'N');
    d->cmp = (ar->features & AR_FEATURE_PLAIN_SORT) ? ar_name_cmp_bytes_fn : ar_name_cmp_fn;
}

void smap_desc(archive *ar, lsm_desc *d) {
    prepare_map_desc(ar, d, "smap", 's');
    d->key_size = kSliceKeySize;
    d->val_size = kSliceValSize;
}

void nlink_map_desc(archive *ar, lsm_desc *d) {
    prepare_map_desc(ar, d, "nlink_map", 'L');
    d->cmp = ar_link_key_cmp;
}

}  // namespace

void prepare_map_desc(archive *ar, lsm_desc *desc, const char *name, uint8_t tag) {
    *desc = {};
    desc->name = name;
    desc->tag = tag;
    desc->alloc_pages = ar_lsm_alloc_pages;
    desc->persist_pages = ar_lsm_persist_pages;
    desc->free_pages = ar_lsm_free_pages;
    desc->ctx = ar;
    desc->after_merge = ar_lsm_after_merge;
}

void archive_maps_create(archive *ar) {
    evl_assert(!ar->name_map && !ar->slice_map && !ar->data_map && !ar->segment_map && !ar->dedup_map &&
               !ar->nlink_map && !ar->unused_map && !ar->key_map && !ar->witness_map);
    ar_io *io = &ar->io;
    lsm_desc d;

    imap_desc(ar, &d);
    ar->name_map = lsm_create(io, &d);
    ar_lock_tree_init(&ar->name_lock_tree);

    smap_desc(ar, &d);
    ar->slice_map = lsm_create(io, &d);
    ar_lock_tree_init(&ar->slice_lock_tree);

    prepare_map_desc(ar, &d, "dmap", 'D');
    ar->data_map = lsm_dmap_create(io, &d);
    ar_lock_tree_init(&ar->data_lock_tree);

    prepare_map_desc(ar, &d, "segment_map", 'S');
    ar->segment_map = lsm_segment_map_create(io, &d);
    ar_lock_tree_init(&ar->segment_lock_tree);

    prepare_map_desc(ar, &d, "dedup_map", 'd');
    ar->dedup_map = dedup_map_create(io, &d);
    ar_lock_tree_init(&ar->dedup_lock_tree);

    nlink_map_desc(ar, &d);
    ar->nlink_map = lsm_create(io, &d);
    ar_lock_tree_init(&ar->nlink_lock_tree);

    prepare_map_desc(ar, &d, "umap", 'U');
    ar->unused_map = &lsm_umap_create(io, &d)->tree;
    lsm_automerge_suspend(ar->unused_map);

    prepare_map_desc(ar, &d, "keymap", 'e');
    ar->key_map = lsm_create(io, &d);

    prepare_map_desc(ar, &d, "witness", 'n');
    ar->witness_map = &lsm_witness_map_create(io, &d)->tree;
}

// ---- Space callbacks ------------------------------------------------------------

void delay_for_io_room(archive *ar) {
    if (!archive_get_write_error(ar) && !ar_io_write_has_room(&ar->io) && write_queue_over_limit(ar))
        evl_co_waitqueue_wait(&ar->io_room_wq);
}

int ar_lsm_alloc_pages(lsm_tree *t, pagevec *v) {
    delay_for_io_room(ar_of(t));
    return ar_space_alloc_pages(v, true, LSM_IO_TAG);
}

int ar_lsm_persist_pages(lsm_tree *t, uint64_t first, uint32_t count) {
    return ar_space_persist(ar_of(t), first, first + count);
}

int ar_lsm_free_pages(lsm_tree *t, uint64_t first, uint32_t count) {
    return ar_space_free(ar_of(t), first, count);
}

int ar_lsm_after_merge(lsm_tree *t, int rc) {
    if (rc == 0)
        ar_of(t)->hdr_dirty = 1;
    return rc;
}

// ---- Merges ---------------------------------------------------------------------

extern "C" ZEPX_API int archive_merge_wait_all(archive *ar) {
    if (!ar->name_map) {
        evl_log(EVL_LOG_ERR, "ar#%u: archive_merge_wait_all: the archive has no maps", ar->file_id);
        return AR_E_INVALID;
    }
    for (lsm_tree *t : {ar->name_map, ar->data_map, ar->segment_map, ar->nlink_map, ar->dedup_map, ar->slice_map,
                        ar->key_map, ar->witness_map, ar->unused_map})
        if (int rc = lsm_merge_wait_all(t))
            return rc;
    return 0;
}
