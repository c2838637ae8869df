// Stream reads: extent lookups through the handle's view, the serving
// order (write buffer, in flight, cached decoded segment, stored segment)
// and the asynchronous read with its join.
//
// A read start copies what is at hand at once and queues one segment read
// request per stored segment it still needs; the join waits for them in
// queue order and leaves the decoded segment of the last one with the
// handle, so that the next small read of the same segment needs no I/O.
#include "content/item.h"
#include "content/segment.h"
#include "core/archive.h"
#include "index/lsm_data_map.h"
#include "index/lsm_segment_map.h"
#include "runtime/evl_co.h"
#include "runtime/evl_log.h"
#include "runtime/evl_sync.h"

#include <zepx/ar_error.h>

#include <cstring>
#include <limits>

namespace {

using ull = unsigned long long;

// Drops the handle's view; the next lookup builds a new one.
void drop_view(ar_stream *stream) {
    if (!stream->view)
        return;
    lsm_dmap_iter_release(stream->view);
    delete stream->view;
    stream->view = nullptr;
}

// Copies plain values, so the piece stays usable after the mutex is released and the view moves
// on.
void copy_piece(const dmap_iter *v, ar_stream_piece *piece) {
    piece->offset = v->offset;
    piece->len = v->len;
    piece->ext_offset = v->ext.offset;
    piece->ext_len = v->ext.len;
    piece->segment_id = v->info.segment_id;
    piece->slot = v->info.slot;
}

// The lookup proper; `rebuild` forces a fresh view.
int lookup_piece(ar_stream *stream, uint64_t offset, uint64_t end, bool rebuild, ar_stream_piece *piece) {
    // Tries the piece the view is on, then the one after it, then a fresh view. Returns 1 with
    // `piece` filled, 0 when there is nothing at the offset, or a negative code after dropping the
    // view.
    evl_mutex_guard guard(&stream->mutex);
    ar_item *item = stream->item;
    dmap_iter *v = stream->view;
    int r;
    // A view is good only for the extent generation it was built with. A view of length 0 has no
    // position to go on from.
    if (v && !rebuild && stream->view_gen == item->ext_gen && v->len != 0) {
        uint64_t piece_end = v->offset + v->len;
        // Repeated small reads end here without a search. The whole piece is returned, so it may
        // begin before `offset` and reach past `end`.
        if (offset >= v->offset && offset < piece_end) {
            copy_piece(v, piece);
            return 1;
        }
        // Sequential reading: the offset is just where the last piece ended, so one step of the
        // iterator replaces a search.
        if (offset == piece_end) {
            v->end = end;
            r = lsm_dmap_lookup_next(v);
            if (r > 0 && v->len != 0 && v->offset <= offset) {
                copy_piece(v, piece);
                return 1;
            }
            if (r < 0) {
                drop_view(stream);
                return r;
            }
            // An empty piece or the end of the view: look again from the
            // offset in a fresh view.
        }
    }
    if (v)
        lsm_dmap_iter_release(v);
    else
        v = stream->view = new dmap_iter;
    // Stored before the lookup, so a later change of the extents makes the next call build a new
    // view.
    stream->view_gen = item->ext_gen;
    lsm_dmap_iter_init(item->ar->data_map, v, item->info.id, 0, item->info.slice_id);
    v->end = end;
    // Holes are returned as pieces with segment ID 0, which the callers test for.
    v->fill_holes = 1;
    r = lsm_dmap_lookup(v, offset);
    if (r < 0) {
        drop_view(stream);
        return r;
    }
    if (r == 0 || v->len == 0)
        return 0;
    copy_piece(v, piece);
    return 1;
}

// Adds at the tail, because the join takes the requests in the order of their offsets in the read.
void ctx_append(ar_stream_read_ctx *ctx, ar_segment_read_req *req) {
    req->next = nullptr;
    if (ctx->last)
        ctx->last->next = req;
    else
        ctx->first = req;
    ctx->last = req;
}

// Waits for the request's "read segment" coroutine, when it was started.
void req_wait(ar_segment_read_req *req) {
    // Clearing the handle makes a second wait do nothing. The outcome is read from the request's
    // `rc` and not from the join.
    if (evl_co *co = req->co) {
        (void)evl_co_join(co);
        req->co = nullptr;
    }
}

// The request owns its page until the join hands it to the stream and clears the pointer.
void req_free(ar_segment_read_req *req) {
    ar_page_put(req->page);
    delete req;
}

// Copies from the handle's decoded segment: 1 when it holds `id`, 0 when
// not, < 0 on a range the segment does not have.
int copy_from_cached(ar_stream *stream, const ar_segment_extent *ext) {
    // A handle holds a single decoded segment. Another ID, or a page without a buffer, gives 0 and
    // the caller goes on to read the stored segment.
    if (!stream->seg_page || stream->seg_id != ext->segment_id)
        return 0;
    const ar_segment_buf *buf = ar_segment_page_buf(stream->seg_page);
    if (!buf)
        return 0;
    int r = ar_segment_copy_extent(stream->item->ar->file_id, buf, ext);
    return r < 0 ? r : 1;
}

}  // namespace

int lookup_stream_ext(ar_stream *stream, uint64_t offset, uint64_t end, ar_stream_piece *piece) {
    return lookup_piece(stream, offset, end, false, piece);
}

// Takes no lock, so no lookup or read may be running on the handle.
void ar_stream_drop_cache(ar_stream *stream) {
    drop_view(stream);
    ar_page_put(stream->seg_page);
    stream->seg_page = nullptr;
    stream->seg_id = 0;
}

extern "C" ZEPX_API void ar_stream_read_cancel(ar_stream_read_ctx *ctx) {
    if (!ctx)
        return;
    while (ar_segment_read_req *req = ctx->first) {
        // A started coroutine still uses the request, so it must have ended before the request is
        // freed.
        req_wait(req);
        ctx->first = req->next;
        req_free(req);
    }
    ctx->last = nullptr;
}

// Data in memory is copied before the return, while stored segments reach `dst` only by the join;
// `dst` and `ctx` must stay valid until then. On an error the queue is emptied, so no join is
// needed.
extern "C" ZEPX_API int ar_stream_read_async(ar_stream *stream, uint64_t offset, void *dst, uint32_t len,
                                             uint32_t fill_holes, ar_stream_read_ctx *ctx, uint32_t *bytes) {
    if (!stream || !ctx || !bytes || (!dst && len)) {
        evl_log(EVL_LOG_ERR, "ar_stream_read: invalid arguments (stream=%p, dst=%p, len=%u, ctx=%p, bytes=%p)",
                static_cast<void *>(stream), dst, len, static_cast<void *>(ctx), static_cast<void *>(bytes));
        return AR_E_INVALID;
    }
    ctx->stream = stream;
    // Forgets whatever the context held, so an earlier read with it must be joined or canceled
    // first.
    ctx->first = ctx->last = nullptr;
    *bytes = 0;
    ar_item *item = stream->item;
    archive *ar = item->ar;
    const uint64_t start = offset;
    evl_log(EVL_LOG_DEBUG8, "ar#%u: ar_stream_read(item=%llu,sid=%u,offset=%llu,len=%u)", ar->file_id,
            ull(item->info.id), item->info.slice_id, ull(offset), len);
    if (int r = ar_io_is_canceled(&ar->io); r < 0)
        return AR_E_CANCELED;

    const uint64_t size = item->info.size;
    // A read at or past the end succeeds with 0 bytes.
    if (offset >= size)
        return 0;
    // Cuts the read at the end of the item: with size 1000, offset 900 and length 300, 100 bytes
    // are left.
    uint32_t left = uint32_t(std::min<uint64_t>(len, size - offset));
    auto *out = static_cast<uint8_t *>(dst);
    bool retried = false;  // this piece was looked up again after a dropped duplicate

    // Each round serves one run of `n` bytes from one source, and `n` shrinks to where that source
    // ends or another one begins.
    while (left) {
        uint32_t n = left;
        bool hole = true;

        // The write buffer.
        const uint64_t buffered = bufqueue_len(&item->buf);
        const uint64_t bstart = item->buf_start;
        // The write buffer is asked first and hides whatever extent lies under it.
        if (buffered && offset >= bstart && offset < bstart + buffered) {
            n = uint32_t(std::min<uint64_t>(n, bstart + buffered - offset));
            bufqueue_peek(&item->buf, offset - bstart, out, n);
            hole = false;
        } else {
            // The buffer begins inside the run, so the run stops there. With 100 bytes wanted from
            // offset 0 and a buffer from 60, this round handles 60 and the next one reads the
            // buffer.
            if (buffered && bstart > offset && bstart < offset + n)
                n = uint32_t(bstart - offset);

            ar_stream_piece piece{};
            int r = lookup_piece(stream, offset, offset + n, retried, &piece);
            if (r < 0) {
                ar_stream_read_cancel(ctx);
                return r;
            }
            if (r > 0) {
                uint64_t piece_end = piece.offset + piece.len;
                if (piece_end > offset && piece_end < offset + n)
                    n = uint32_t(piece_end - offset);
            }
            if (r > 0 && piece.segment_id != 0 && piece.offset <= offset) {
                // offset - ext_offset < max extent length (24 bits).
                uint32_t seg_off = uint32_t(offset - piece.ext_offset);
                // Small extents share a segment in slots of 16 bytes. For offset 5000, extent
                // offset 4096 and slot 3 the place is 904 + 48 = 952. A dedicated segment has no
                // slot to add.
                if (piece.slot != AR_SLOT_DEDICATED)
                    seg_off += uint32_t(piece.slot) * 16;
                evl_log(EVL_LOG_DEBUG8,
                        "ar#%u: read_offs=%llu, read_len=%d, ext: in_item_ext=%llu:%llu(orig_ext=%llu:%llu),"
                        "in_seg_offs=%d",
                        ar->file_id, ull(offset), int(n), ull(piece.offset), ull(piece.len), ull(piece.ext_offset),
                        ull(piece.ext_len), int(seg_off));
                ar_segment_extent ext{piece.segment_id, seg_off, n, out};
                // A segment in flight is served from memory. This test comes before the one for
                // stored segments because its data may not be written yet.
                if (ar_segment *seg = ar_segment_find_inflight(ar, piece.segment_id)) {
                    r = ar_segment_for_write_read(seg, seg_off, out, n);
                    if (r == AR_E_NOT_FOUND) {
                        // A duplicate dropped unwritten: its chunk points at
                        // the duplicate now; look the extent up once more.
                        if (!retried) {
                            // Nothing has been advanced, so the same offset is tried again, this
                            // time with a forced new view. The flag limits this to one repeat, and
                            // a second miss is an error.
                            retried = true;
                            continue;
                        }
                        evl_log(EVL_LOG_ERR,
                                "ar#%u: ar_stream_read(item=%llu,offset=%llu): segment %llu has no data and "
                                "the extent still points at it",
                                ar->file_id, ull(item->info.id), ull(offset), ull(piece.segment_id));
                        r = AR_E_CORRUPTED;
                    }
                    if (r < 0) {
                        ar_stream_read_cancel(ctx);
                        return r;
                    }
                } else if ((r = copy_from_cached(stream, &ext)) != 0) {
                    if (r < 0) {
                        ar_stream_read_cancel(ctx);
                        return r;
                    }
                } else {
                    ar_segment_info info{};
                    r = ar_segment_get_info(ar, piece.segment_id, &info);
                    if (r < 0) {
                        ar_stream_read_cancel(ctx);
                        return r;
                    }
                    auto *req = new ar_segment_read_req{};
                    req->first_page = info.first_page;
                    req->nr_pages = info.nr_pages;
                    req->cache_level = info.cache_level;
                    req->rq = &ar->io.rq;
                    req->ext = ext;
                    // The request is queued but not started, so an error in a later round has no
                    // reading to wait for.
                    ctx_append(ctx, req);
                }
                hole = false;
            } else if (r > 0 && piece.segment_id != 0 && piece.offset > offset &&
                       piece.offset < offset + n) {
                // The piece begins further on, so the run up to it is a hole: for offset 100 and a
                // piece at 160 it has 60 bytes.
                n = uint32_t(piece.offset - offset);
            }
        }

        if (hole) {
            if (!fill_holes) {
                // A hole at the very start gives AR_E_HOLE with its length in `bytes`. A later
                // hole ends the read early: with 4096 bytes of data before it, 4096 are returned
                // and the next read from there reports the hole.
                if (offset == start) {
                    ar_stream_read_cancel(ctx);
                    *bytes = n;
                    return AR_E_HOLE;
                }
                break;
            }
            std::memset(out, 0, n);
        }
        // The next piece gets its own chance to be looked up again.
        retried = false;
        // Counts filled holes and bytes that are queued but not read yet.
        ar->user_bytes_read += n;
        offset += n;
        out += n;
        left -= n;
    }

    // The reads start together after the whole range has been resolved. The byte count includes
    // them, so it holds only once the join has returned 0.
    for (ar_segment_read_req *req = ctx->first; req; req = req->next)
        ar_segment_read_async(req);
    *bytes = uint32_t(offset - start);
    return 0;
}

// Returns 0 when all requests are done and 1 when `wait` is 0 and one still has a coroutine; the
// context then stays valid for another call. A negative code is the first failure in queue order.
extern "C" ZEPX_API int ar_stream_read_join(ar_stream_read_ctx *ctx, uint32_t wait) {
    if (!ctx) {
        evl_log(EVL_LOG_ERR, "ar_stream_read_join: no read context");
        return AR_E_INVALID;
    }
    if (!ctx->first)
        return 0;
    ar_stream *stream = ctx->stream;
    evl_assert(stream);
    while (ar_segment_read_req *req = ctx->first) {
        if (req->co) {
            if (!wait)
                return 1;
            req_wait(req);
        }
        if (req->rc < 0) {
            int r = req->rc;
            // The other requests are waited for and freed, so nothing writes to the destination
            // after the error is returned.
            ar_stream_read_cancel(ctx);
            return r;
        }
        // The decoded segment stays with the handle for the next read.
        if (req->page) {
            // The old page is given back before the pointer is replaced, and the request's pointer
            // is cleared so that req_free does not give the new one back.
            ar_page_put(stream->seg_page);
            stream->seg_page = req->page;
            stream->seg_id = req->ext.segment_id;
            req->page = nullptr;
        }
        // The request is taken off the queue before it is freed.
        ctx->first = req->next;
        if (!ctx->first)
            ctx->last = nullptr;
        req_free(req);
    }
    return 0;
}

extern "C" ZEPX_API int ar_stream_read(ar_stream *stream, uint64_t offset, void *dst, uint32_t len,
                                       uint32_t fill_holes, uint32_t *bytes) {
    ar_stream_read_ctx ctx{};
    uint32_t n = 0;
    int r = ar_stream_read_async(stream, offset, dst, len, fill_holes, &ctx, &n);
    // Set on failures too: with AR_E_HOLE it is the length of the hole. Check the result before
    // using it as a count of bytes read.
    if (bytes)
        *bytes = n;
    if (r != 0)
        return r;
    return ar_stream_read_join(&ctx, 1);
}

extern "C" ZEPX_API int archive_stream_read(ar_stream *stream, uint64_t offset, void *dst, uint32_t len,
                                            uint32_t *bytes) {
    return ar_stream_read(stream, offset, dst, len, 0, bytes);
}

extern "C" ZEPX_API int archive_stream_read_simple(ar_stream *stream, uint64_t offset, void *dst, uint32_t len) {
    // The count is returned as an int, so a longer read could not be told from an error code.
    if (len > uint32_t(std::numeric_limits<int>::max())) {
        evl_log(EVL_LOG_ERR, "archive_stream_read_simple: length %u does not fit the result", len);
        return AR_E_INVALID;
    }
    uint32_t n = 0;
    // Holes are filled with zeros, so a result shorter than `len` means that the item ended.
    int r = ar_stream_read(stream, offset, dst, len, 1, &n);
    return r < 0 ? r : int(n);
}

// Opens and closes a stream for each call, so the decoded segment is not kept for the next one.
// For many small reads a stream held open saves repeated I/O.
extern "C" ZEPX_API int archive_item_read_simple(ar_item *item, uint8_t stream_id, uint64_t offset, void *dst,
                                                 uint32_t len) {
    if (!item) {
        evl_log(EVL_LOG_ERR, "archive_item_read_simple: no item");
        return AR_E_INVALID;
    }
    ar_stream *stream = nullptr;
    int r = archive_item_get_read_stream(item, stream_id, &stream);
    if (r < 0)
        return r;
    r = archive_stream_read_simple(stream, offset, dst, len);
    (void)archive_stream_close(stream);
    return r;
}

// Placeholders so the library links until the segment reads are built;
// the real definitions take precedence over these weak ones.
__attribute__((weak)) ar_segment_buf *ar_segment_page_buf(ar_page *) { return nullptr; }
__attribute__((weak)) int ar_segment_copy_extent(uint32_t, const ar_segment_buf *, const ar_segment_extent *) {
    return AR_E_NOT_SUPPORTED;
}
__attribute__((weak)) int ar_segment_for_write_read(ar_segment *, uint32_t, void *, uint32_t) {
    return AR_E_NOT_SUPPORTED;
}
__attribute__((weak)) int ar_segment_get_info(archive *, uint64_t, ar_segment_info *) { return AR_E_NOT_SUPPORTED; }
__attribute__((weak)) void ar_segment_read_async(ar_segment_read_req *req) { req->rc = AR_E_NOT_SUPPORTED; }
