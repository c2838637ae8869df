// Opened items: the archive's opened-items tree, their life, sync and
// flush, and the stream handles.
#include "content/item.h"
#include "content/item_ops.h"
#include "content/item_witness.h"
#include "core/archive.h"
#include "core/archive_lock.h"
#include "core/write_gate.h"
#include "index/lsm_item.h"
#include "io/be_codec.h"
#include "runtime/evl_alloc.h"
#include "runtime/evl_log.h"

#include <zepx/ar_error.h>

#include <cstring>
#include <new>

using ull = unsigned long long;

namespace {

constexpr uint64_t kDeadBeef = 0xdeadbeef;

// Overwrites the first two words of a freed object.
void poison(void *p) {
    // Needs an object of at least 16 bytes that is already destroyed but not yet freed. A stale
    // pointer then reads 0xdeadbeef in its first two words instead of plausible old values.
    uint64_t words[2] = {kDeadBeef, kDeadBeef};
    memcpy(p, words, sizeof(words));
}

// Takes over the reference on `si` that the caller already holds; archive_stream_close hands it on
// to archive_item_close. The handle is built by placement new in evl_zmalloc memory, so closing
// runs the destructor and evl_free by hand.
ar_stream *stream_alloc(ar_item *si, bool write) {
    auto *s = new (evl_zmalloc(sizeof(ar_stream))) ar_stream();
    evl_co_mutex_init(&s->mutex);
    s->item = si;
    s->write = write;
    return s;
}

// The opened item of stream `rec` of `item` in slice `sid` with one more
// reference: the item itself for stream 0, else a stream item that holds a
// reference on the item. Null with *rc when no further item fits.
ar_item *stream_item_get(ar_item *item, ar_stream_info *rec, uint32_t sid, int *rc) {
    archive *ar = item->ar;
    // A stream item found here gains a reference of its own but none on the owner: the one taken
    // at its creation covers all handles that share it.
    if (ar_item *si = opened_item_find(ar, rec->data_id, sid))
        return si;
    // The stream item is keyed by the stream's data id, not the item's id, so both can sit in the
    // tree under the same slice.
    ar_item *si = ar_item_alloc(ar, &item->info.name, item->info.type, sid, rec->data_id, rec->size, false,
                                item->info.has_links, rec->stream_id, item->info.witness_id, rc);
    if (!si)
        return nullptr;
    // Taken only once the allocation succeeded, so a failure leaves the item's count alone. The
    // reference keeps `rec`, which comes from the item's stream list, usable through si->stream;
    // ar_item_put drops it after releasing the stream item.
    ar_item_get(item);
    si->owner = item;
    si->stream = rec;
    return si;
}

}  // namespace

// ---- Registry ----------------------------------------------------------------

void opened_item_add(archive *ar, ar_item *item) {
    const ar_item_info &i = item->info;
    evl_log(EVL_LOG_DEBUG8, "ar#%u: item open %.*s -> (item=%llu, sid=%u, stream_id=%u)", ar->file_id,
            name_len(&i.name), i.name.data, ull(i.id), i.slice_id, unsigned(i.stream_id));
    evl_assert(ar->opened_items_cnt < AR_OPENED_ITEMS_MAX);
    // A second item under the same id and slice would not be inserted and trips the assert, so
    // callers look the pair up before they allocate.
    bool inserted = ar->opened_items.emplace(std::make_pair(i.id, i.slice_id), item).second;
    evl_assert(inserted);
    ar->opened_items_cnt++;
    ar_opened_items++;
}

// Takes no reference: the pointer is good only while someone else holds the item. Use
// opened_item_find to keep it.
ar_item *opened_item_peek(archive *ar, uint64_t data_id, uint32_t slice_id) {
    auto it = ar->opened_items.find({data_id, slice_id});
    return it == ar->opened_items.end() ? nullptr : it->second;
}

ar_item *opened_item_find(archive *ar, uint64_t data_id, uint32_t slice_id) {
    ar_item *item = opened_item_peek(ar, data_id, slice_id);
    if (item)
        ar_item_get(item);
    return item;
}

// Reads the id and slice from `info`, so it must run before that is freed. A detached item stays
// counted until this point, which is why opened_items_cnt can exceed the size of the tree.
void opened_item_del(ar_item *item) {
    archive *ar = item->ar;
    if (!item->detached) {  // a detached item left the tree already (opened_item_detach)
        size_t erased = ar->opened_items.erase({item->info.id, item->info.slice_id});
        evl_assert(erased == 1);
    }
    evl_assert(ar->opened_items_cnt > 0);
    ar->opened_items_cnt--;
    ar_opened_items--;
}

// Logs the refusal itself, so callers just return AR_E_TOO_MANY_FILES. At AR_OPENED_ITEMS_MAX - 1
// one more item fits; at the maximum none does. Stream items count like main items.
bool opened_items_full(archive *ar) {
    if (ar->opened_items_cnt < AR_OPENED_ITEMS_MAX)
        return false;
    evl_log(EVL_LOG_ERR, "ar#%u: too many opened items and streams (%u), err=%d (%s)", ar->file_id,
            ar->opened_items_cnt, AR_E_TOO_MANY_FILES, ar_strerror(AR_E_TOO_MANY_FILES));
    return true;
}

// ---- Life ----------------------------------------------------------------------

ar_item *ar_item_alloc(archive *ar, const ar_name *name, uint8_t type, uint32_t slice_id, uint64_t data_id,
                       uint64_t size, bool complete, bool has_links, uint8_t stream_id, uint64_t witness_id,
                       int *rc) {
    // Checked before anything is allocated or counted, so a refusal leaves nothing to undo and the
    // assert in opened_item_add holds.
    if (opened_items_full(ar)) {
        *rc = AR_E_TOO_MANY_FILES;
        return nullptr;
    }
    auto *item = new (evl_zmalloc(sizeof(ar_item))) ar_item();
    item->ar = ar;
    // This first reference belongs to the caller, who gives it back with ar_item_put.
    item->refs = 1;
    ar_item_info_init(&item->info);
    ar_name_copy(&item->info.name, name);
    item->info.type = type;
    item->info.slice_id = slice_id;
    item->info.complete = complete;
    item->info.has_links = has_links;
    item->info.stream_id = stream_id;
    item->info.id = data_id;
    item->info.size = size;
    item->info.witness_id = witness_id;
    evl_co_mutex_init(&item->mutex);
    bufqueue_init(&item->buf);
    // Comes after the id and slice are set, because they form the tree key. Changing either while
    // the item is in the tree would make the erase in opened_item_del miss it.
    opened_item_add(ar, item);
    *rc = 0;
    return item;
}

// Fills a new item's streams and metadata from a record, either taking them out of `info` or
// duplicating them. The item's own metadata is freed first, as it is about to be overwritten.
void item_take_streams(ar_item *item, ar_item_info *info, bool move) {
    if (move) {
        ar_streams_move(&item->info.streams, &info->streams);
        ar_meta_free(&item->info.meta);
        ar_meta_move(&item->info.meta, &info->meta);
    } else {
        ar_streams_copy(&item->info.streams, &info->streams);
        ar_meta_free(&item->info.meta);
        ar_meta_copy(&item->info.meta, &info->meta);
    }
    // Looked up only now, since the pointer must refer to the item's own list and not to the one
    // in `info`. A record without stream 0 trips the assert.
    item->stream = ar_streams_find(&item->info, 0);
    evl_assert(item->stream);
}

// An item that is already open wins over the record: it is returned with one more reference and
// `info` stays untouched, even with `move` set. The caller therefore still has to free `info` in
// that case.
ar_item *item_from_record(archive *ar, ar_item_info *info, bool move, int *rc) {
    *rc = 0;
    if (ar_item *item = opened_item_find(ar, info->id, info->slice_id))
        return item;
    ar_item *item = ar_item_alloc(ar, &info->name, info->type, info->slice_id, info->id, info->size,
                                  info->complete, info->has_links, 0, info->witness_id, rc);
    if (item)
        item_take_streams(item, info, move);
    return item;
}

// Only adds to a live count; an item whose last reference is gone cannot be revived.
void ar_item_get(ar_item *item) {
    evl_assert(item->refs > 0);
    item->refs++;
}

// Accepts null. Works up the owner chain in a loop: with a stream item at 1 reference and its
// owner at 2, the stream item is flushed and released, then the owner drops to 1 and the loop
// returns. The count stays at 1 during the flush, so the item cannot be released underneath it.
void ar_item_put(ar_item *item) {
    while (item) {
        evl_assert(item->refs > 0);
        if (item->refs > 1) {
            item->refs--;
            return;
        }
        // The last reference: flush; a flush that did something may have
        // waited, and others may hold references by now.
        if (ar_item_flush(item, true) > 0)
            continue;
        // Read before the release, which frees the item.
        ar_item *owner = item->owner;
        ar_item_release(item);
        item = owner;
    }
}

// REQUIRES: the caller holds the last reference and everything is flushed, with no write handle
// left. The count is still 1 here, not 0.
void ar_item_release(ar_item *item) {
    evl_assert(item->refs == 1);
    evl_assert(bufqueue_len(&item->buf) == 0);
    evl_assert(item->pending.empty() && item->pending_bytes == 0);
    evl_assert(item->write_streams == 0);
    opened_item_del(item);
    ar_item_info_free(&item->info);
    bufqueue_fini(&item->buf);
    item->~ar_item();
    poison(item);
    evl_free(item);
}

// Returns 1 when it acted, even if that failed, and 0 when there was nothing to do; errors go to
// the archive's write error. After such an error it returns 0 with `dirty` still set, so the loop
// in ar_item_put is not kept going by a record that can't be stored.
int ar_item_sync(ar_item *item) {
    archive *ar = item->ar;
    if (!item->dirty || archive_get_write_error(ar))
        return 0;
    evl_assert(!ar_item_is_stream(item));
    // Cleared before the update, so a mark set while the update runs is kept for the next pass.
    item->dirty = 0;
    if (item->info.slice_id != ar->cur_slice.sid) {
        // Slices are finished only after their items were flushed.
        evl_log(EVL_LOG_ERR, "ar#%u: item %llu (%.*s) of slice %u not synced: current slice is %u", ar->file_id,
                ull(item->info.id), name_len(&item->info.name), item->info.name.data, item->info.slice_id,
                ar->cur_slice.sid);
        archive_set_write_error(ar, AR_E_NOT_CURRENT_SLICE);
        return 1;
    }
    int r = ar_item_update(ar, &item->info);
    if (r)
        archive_set_write_error(ar, r);
    return 1;
}

// A result above 0 means something was done, and ar_item_put then checks the reference count
// again. The record is synced before the item's mutex is taken; only data and segments are flushed
// under it.
int ar_item_flush(ar_item *item, bool sync) {
    int n = sync ? ar_item_sync(item) : 0;
    evl_mutex_guard g(&item->mutex);
    n += ar_item_flush_data(item, true);
    n += ar_item_flush_segments(item);
    return n;
}

// Does nothing when the item is not open in the current slice. Peeking is enough, as the pointer
// is not kept.
void ar_item_inc_ext_gen(archive *ar, uint64_t data_id) {
    if (ar_item *item = opened_item_peek(ar, data_id, ar->cur_slice.sid))
        item->ext_gen++;
}

// ---- Stream handles ------------------------------------------------------------------

extern "C" ZEPX_API int archive_item_get_read_stream(ar_item *item, uint8_t stream_id, ar_stream **out) {
    if (!item || !out) {
        evl_log(EVL_LOG_ERR, "ar#0: archive_item_get_read_stream: no item or handle given");
        return AR_E_INVALID;
    }
    *out = nullptr;
    archive *ar = item->ar;
    evl_assert(!ar_item_is_stream(item));
    const ar_item_info &i = item->info;
    evl_log(EVL_LOG_DEBUG8, "ar#%u: archive_item_get_read_stream(name=\"%.*s\",item=%llu,stream=%u)", ar->file_id,
            name_len(&i.name), i.name.data, ull(i.id), unsigned(stream_id));
    // `item` must be a main item, since only its record lists the streams. A missing stream is an
    // ordinary answer and is logged at debug level only.
    ar_stream_info *rec = ar_streams_find(&item->info, stream_id);
    if (!rec) {
        evl_log(EVL_LOG_DEBUG8, "ar#%u: stream %u not present in item %.*s (slice %u)", ar->file_id,
                unsigned(stream_id), name_len(&i.name), i.name.data, i.slice_id);
        return AR_E_NOT_FOUND;
    }
    int r = 0;
    // Uses the item's own slice, so reading also works for items of older slices, unlike writing.
    ar_item *si = stream_item_get(item, rec, i.slice_id, &r);
    if (!si)
        return r;
    *out = stream_alloc(si, false);
    return 0;
}

extern "C" ZEPX_API int archive_item_get_write_stream(ar_item *item, uint8_t stream_id, ar_stream **out) {
    if (!item || !out) {
        evl_log(EVL_LOG_ERR, "ar#0: archive_item_get_write_stream: no item or handle given");
        return AR_E_INVALID;
    }
    *out = nullptr;
    archive *ar = item->ar;
    ar_item_info &i = item->info;
    evl_log(EVL_LOG_DEBUG8, "ar#%u: archive_item_get_write_stream(sid=%u,name=\"%.*s\",item=%llu,stream=%u)",
            ar->file_id, i.slice_id, name_len(&i.name), i.name.data, ull(i.id), unsigned(stream_id));
    // Only the current slice can be changed. An item opened before the slice moved on is refused
    // here without setting the archive's write error.
    if (i.slice_id != ar->cur_slice.sid) {
        evl_log(EVL_LOG_ERR,
                "ar#%u: archive_item_get_write_stream(sid=%u,name=\"%.*s\",item=%llu,stream=%u), cur_slice=%u: "
                "slice has changed since item open",
                ar->file_id, i.slice_id, name_len(&i.name), i.name.data, ull(i.id), unsigned(stream_id),
                ar->cur_slice.sid);
        return AR_E_NOT_CURRENT_SLICE;
    }
    evl_assert(!ar_item_is_stream(item));
    int r = archive_check_write(ar);
    if (r)
        return r;
    ar_stream_info *rec = ar_streams_find(&i, stream_id);
    // Refuse before anything is written when the stream item would not fit.
    if (stream_id != 0 && !(rec && opened_item_peek(ar, rec->data_id, i.slice_id)) && opened_items_full(ar))
        return AR_E_TOO_MANY_FILES;
    // A write handle taken after completion makes the item incomplete
    // again: a record is never synced as complete with changed data.
    if (!rec || !rec->written || i.complete) {
        ar_transaction_start(ar);
        // A new stream gets a fresh id: with last_item_id at 41 it becomes 42. The record's data
        // id later keys the stream item.
        if (!rec)
            rec = ar_streams_add(&i.streams, stream_id, ++ar->last_item_id, 0, true);
        else
            rec->written = 1;
        // The witness entry no longer matches once the data may change. The id is cleared only
        // after a successful delete, so the record never loses track of an entry that is still
        // there; 0 means no entry and must not be passed on.
        if (i.witness_id) {
            r = lsm_witness_item_del(ar, i.witness_id);
            if (r == 0)
                i.witness_id = 0;
        }
        if (r == 0) {
            i.complete = 0;
            // The update below stores the whole record, so an earlier pending sync has nothing
            // left to write.
            item->dirty = 0;
            r = ar_item_update(ar, &i);
        }
        // Reached on failure too, so that the started transaction is always finished and learns
        // the result.
        ar_transaction_finish(ar, r);
        if (r)
            return r;
    }
    ar_item *si = stream_item_get(item, rec, ar->cur_slice.sid, &r);
    if (!si)
        return r;
    evl_assert(si->info.stream_id == stream_id);
    *out = stream_alloc(si, true);
    // Counted on the main item whichever stream was opened, and only after nothing can fail any
    // more. archive_stream_close takes it back through ar_item_main.
    item->write_streams++;
    return 0;
}

// The order matters: the cache is dropped while the handle still exists, the write count is
// lowered while the main item is still referenced, and archive_item_close comes last because it
// may free `si`.
extern "C" ZEPX_API int archive_stream_close(ar_stream *stream) {
    if (!stream) {
        evl_log(EVL_LOG_ERR, "ar#0: archive_stream_close: no handle given");
        return AR_E_INVALID;
    }
    ar_item *si = stream->item;
    evl_log(EVL_LOG_DEBUG8, "ar#%u: archive_stream_close(item=%llu:%p)", si->ar->file_id, ull(si->info.id),
            static_cast<void *>(si));
    ar_stream_drop_cache(stream);
    if (stream->write) {
        ar_item *main = ar_item_main(si);
        evl_assert(main->write_streams > 0);
        main->write_streams--;
    }
    stream->~ar_stream();
    poison(stream);
    evl_free(stream);
    return archive_item_close(si);
}

// Flushes data and segments but leaves a dirty item record for a later sync. The amount of work
// done is ignored; failures show up as the archive's write error, which may also stem from an
// earlier operation.
extern "C" ZEPX_API int archive_stream_flush(ar_stream *stream) {
    if (!stream) {
        evl_log(EVL_LOG_ERR, "ar#0: archive_stream_flush: no handle given");
        return AR_E_INVALID;
    }
    ar_item *si = stream->item;
    archive *ar = si->ar;
    ar_transaction_start(ar);
    (void)ar_item_flush(si, false);
    ar_transaction_finish_readonly(ar, 0);
    return archive_get_write_error(ar);
}

// Gives the main item even for a handle on another stream, and takes no reference: the pointer
// relies on the handle staying open.
extern "C" ZEPX_API ar_item *archive_stream_get_item(const ar_stream *stream) {
    return stream ? ar_item_main(stream->item) : nullptr;
}

extern "C" ZEPX_API archive *archive_stream_get_ar(const ar_stream *stream) {
    return stream ? stream->item->ar : nullptr;
}

extern "C" ZEPX_API const ar_stream_info *archive_stream_get_info(const ar_stream *stream) {
    return stream ? stream->item->stream : nullptr;
}

extern "C" ZEPX_API evl_context *archive_stream_get_proc(const ar_stream *stream) {
    return stream ? stream->item->ar->ctx : nullptr;
}

// Reads the size from the stream's record, not from the stream item's info.size, which was only
// copied when that item was created.
extern "C" ZEPX_API uint64_t archive_stream_get_size(const ar_stream *stream) {
    return stream ? stream->item->stream->size : 0;
}
