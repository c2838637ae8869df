// Map set-up of an archive.
#include "core/archive_maps.h"

#include <zepx/ar_lock.h>
#include <zepx/ar_error.h>

#include "core/archive.h"
#include "core/archive_witness.h"
#include "core/space_alloc.h"
#include "core/write_gate.h"
#include "index/dedup_map.h"
#include "index/lsm_data_map.h"
#include "index/lsm_golomb.h"
#include "index/lsm_name_map.h"
#include "index/lsm_nlink_map.h"
#include "index/lsm_segment_map.h"
#include "index/lsm_umap.h"
#include "io/archive_io.h"
#include "runtime/evl_alloc.h"
#include "runtime/evl_log.h"

#include <initializer_list>
#include <memory>

namespace {

constexpr uint32_t kSliceKeySize = 4;    // slice id
constexpr uint32_t kSliceValSize = 132;  // slice record

// The way back from a tree to its archive: prepare_map_desc sets the archive as context of all
// nine descriptors, and the callbacks below rely on it.
archive *ar_of(lsm_tree *t) { return static_cast<archive *>(t->cb_ctx); }

struct key_free {
    void operator()(lsm_key *key) const { evl_free(key); }
};
using key_ptr = std::unique_ptr<lsm_key, key_free>;

void imap_desc(archive *ar, lsm_desc *d) {
    // The common set-up clears the whole descriptor, so it comes first and the map's own fields
    // after it. In the other order the comparison function would be lost.
    prepare_map_desc(ar, d, "imap", 'N');
    d->cmp = (ar->features & AR_FEATURE_PLAIN_SORT) ? ar_name_cmp_bytes_fn : ar_name_cmp_fn;
}

void smap_desc(archive *ar, lsm_desc *d) {
    prepare_map_desc(ar, d, "smap", 's');
    // Slice records have fixed sizes, 4 key bytes and 132 value bytes. The other descriptors
    // filled in this file leave both sizes at zero.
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
    // One descriptor is refilled for all nine maps. The clearing in prepare_map_desc keeps
    // settings from leaking over: without it the data map would inherit the slice map's sizes 4
    // and 132.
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
    // This creation reads the format version and the upgrade flag, so both must hold their final
    // values before the maps are made.
    ar->dedup_map = dedup_map_create(io, &d, ar->version, (ar->flags & AR_FLAG_ALLOW_UPGRADE) != 0);
    ar_lock_tree_init(&ar->dedup_lock_tree);

    nlink_map_desc(ar, &d);
    ar->nlink_map = lsm_create(io, &d);
    ar_lock_tree_init(&ar->nlink_lock_tree);

    prepare_map_desc(ar, &d, "umap", 'U');
    // The creator returns a larger object, and the archive keeps a pointer to the tree inside it.
    ar->unused_map = &lsm_umap_create(io, &d)->tree;
    lsm_automerge_suspend(ar->unused_map);

    prepare_map_desc(ar, &d, "keymap", 'e');
    ar->key_map = lsm_create(io, &d);

    prepare_map_desc(ar, &d, "witness", 'n');
    ar->witness_map = ar_witness_map_create(io, &d);
}

// ---- Space callbacks ------------------------------------------------------------

void delay_for_io_room(archive *ar) {
    // This is a single wait, not a loop: after the wake-up the room is not checked again. With a
    // write error set there is no wait at all.
    if (!archive_get_write_error(ar) && !ar_io_write_has_room(&ar->io) && write_queue_over_limit(ar))
        evl_co_waitqueue_wait(&ar->io_room_wq);
}

int ar_lsm_alloc_pages(lsm_tree *t, pagevec *v) {
    delay_for_io_room(ar_of(t));
    return ar_space_alloc_pages(v, true, LSM_IO_TAG);
}

int ar_lsm_persist_pages(lsm_tree *t, uint64_t first, uint32_t count) {
    // The allocator takes a half-open range here: first 100 and count 8 become 100 and 108. The
    // release below passes first and count unchanged.
    return ar_space_persist(ar_of(t), first, first + count);
}

int ar_lsm_free_pages(lsm_tree *t, uint64_t first, uint32_t count) {
    return ar_space_free(ar_of(t), first, count);
}

int ar_lsm_after_merge(lsm_tree *t, int rc) {
    // Only a result of exactly 0 marks the header; negative and positive results pass through
    // without touching it.
    if (rc == 0)
        ar_of(t)->hdr_dirty = 1;
    return rc;
}

// ---- Merges ---------------------------------------------------------------------

extern "C" ZEPX_API int archive_merge_wait_all(archive *ar) {
    // archive_maps_create makes all nine maps in one go, so the name map stands for the rest.
    if (!ar->name_map) {
        evl_log(EVL_LOG_ERR, "ar#%u: archive_merge_wait_all: the archive has no maps", ar->file_id);
        return AR_E_INVALID;
    }
    // The maps are waited for one after another. The first non-zero result ends the call, and
    // merges of the maps later in the list are then not waited for.
    for (lsm_tree *t : {ar->name_map, ar->data_map, ar->segment_map, ar->nlink_map, ar->dedup_map, ar->slice_map,
                        ar->key_map, ar->witness_map, ar->unused_map})
        if (int rc = lsm_merge_wait_all(t))
            return rc;
    return 0;
}

// ---- Map operations of the archive ---------------------------------------------

int lsm_imap_add_name(archive *ar, const ar_name *name, uint8_t type, uint32_t slice_id, bool deleted,
                      bool complete, bool has_links, const ar_streams *streams, const ar_meta *meta,
                      uint64_t witness_id) {
    evl_assert(ar->name_map);
    // Key and value are encoded into buffers owned by this call. They are freed on return,
    // whatever lsm_add gives back, and callers keep ownership of the streams and the user value.
    key_ptr key(lsm_alloc_item_name_key_ex(slice_id, deleted, complete, has_links, name, type));
    key_ptr val(lsm_alloc_item_meta_val(streams, meta, witness_id));
    return lsm_add(ar->name_map, key.get(), val.get());
}

int lsm_imap_add_deleted(archive *ar, const ar_name *name, uint32_t slice_id) {
    // The stream list is local: it is filled with one all-zero record, encoded by the call below,
    // and then released. The result is kept in a variable so that the release happens on failure
    // too.
    ar_streams streams;
    ar_streams_init(&streams);
    ar_streams_add(&streams, 0, 0, 0, false);
    int rc = lsm_imap_add_name(ar, name, 0, slice_id, true, true, false, &streams, nullptr, 0);
    ar_streams_free(&streams);
    return rc;
}

int ar_nlink_add(archive *ar, uint64_t id, uint32_t slice_id, const ar_name *name) {
    evl_assert(ar->nlink_map);
    key_ptr key(lsm_alloc_link_key(id, slice_id, name));
    // The key carries everything a link needs, so the value is an empty one on the stack with
    // nothing to free.
    lsm_key none = {nullptr, 0, 0};
    return lsm_add(ar->nlink_map, key.get(), &none);
}

int ar_nlink_del(archive *ar, uint64_t id, uint32_t slice_id, const ar_name *name) {
    evl_assert(ar->nlink_map);
    // The tombstone has to hit the key that ar_nlink_add wrote, so id, slice id and name must all
    // be the same as in the add.
    key_ptr key(lsm_alloc_link_key(id, slice_id, name));
    return lsm_del(ar->nlink_map, key.get());
}

// ---- Filter records of the dedup map ---------------------------------------------

void lsm_golomb_sb2bq(archive *ar, bufqueue *bq) { lsm_golomb_tree_sb2bq(ar->dedup_map, bq); }

int lsm_golomb_sb_load(archive *ar, const uint8_t *buf, uint32_t len) {
    // The file id goes along for the log lines of the loader.
    return lsm_golomb_tree_sb_load(ar->dedup_map, ar->file_id, buf, len);
}

uint64_t lsm_golomb_space_usage(const archive *ar) { return lsm_golomb_tree_space_usage(ar->dedup_map); }
