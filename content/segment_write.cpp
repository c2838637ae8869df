// The segment write pipeline: creation, encoding, the ordered writer and
// the statistics of written segments.
#include "content/segment.h"
#include "content/segment_hooks.h"
#include "core/archive.h"
#include "core/space_alloc.h"
#include "core/write_gate.h"
#include "index/lsm_segment_map.h"
#include "io/archive_volume.h"
#include "io/page.h"
#include "runtime/bufqueue.h"
#include "runtime/evl_alloc.h"
#include "runtime/evl_co.h"
#include "runtime/evl_log.h"
#include "runtime/evl_misc.h"

#include <zepx/ar_error.h>

#include <lz4.h>
#include <openssl/evp.h>
#include <zstd.h>

#include <atomic>
#include <cstring>

using ull = unsigned long long;

namespace {

constexpr int kZstdNormal = 3;
constexpr int kZstdHigh = 6;
constexpr double kCompressibleRatio = 0.01;

std::atomic<ar_segment_hook_fn> encoded_hook{nullptr};
std::atomic<void *> encoded_hook_arg{nullptr};

// Compresses the raw data by the archive's level; keeps the result only
// when strictly shorter. Runs on a worker thread.
void compress_seg(ar_segment *seg, uint8_t level) {
    // The default result is the raw data itself, which the early returns below leave in place.
    // stored then aliases raw, and free_stored recognises that by comparing the two pointers.
    seg->method = AR_SEG_STORED;
    seg->stored = seg->raw;
    seg->zlen = seg->len;
    uint8_t *out = nullptr;
    size_t out_len = 0;
    uint8_t method = AR_SEG_STORED;
    switch (level) {
    case AR_COMPR_NONE:
        return;
    case AR_COMPR_LOW: {
        int bound = LZ4_compressBound(int(seg->len));
        evl_assert(bound > 0);
        out = static_cast<uint8_t *>(evl_malloc(size_t(bound)));
        int n = LZ4_compress_default(reinterpret_cast<const char *>(seg->raw), reinterpret_cast<char *>(out),
                                     int(seg->len), bound);
        evl_assert(n > 0 && n <= bound);
        out_len = size_t(n);
        method = AR_SEG_LZ4;
        break;
    }
    case AR_COMPR_NORMAL:
    case AR_COMPR_HIGH: {
        // The normal level first probes whether the data is worth compressing and otherwise leaves
        // it stored; the high level skips the probe and compresses anyway.
        if (level == AR_COMPR_NORMAL && !lz4_data_compressible(seg->raw, seg->len, kCompressibleRatio))
            return;
        size_t bound = ZSTD_compressBound(seg->len);
        out = static_cast<uint8_t *>(evl_malloc(bound));
        size_t n = ZSTD_compress(out, bound, seg->raw, seg->len, level == AR_COMPR_NORMAL ? kZstdNormal : kZstdHigh);
        evl_assert(!ZSTD_isError(n));
        out_len = n;
        method = AR_SEG_ZSTD;
        break;
    }
    default:
        evl_bug("unknown compression level %u", unsigned(level));
    }
    // For 4096 raw bytes, a 4095-byte result is kept, while one of 4096 is dropped and the data is
    // stored uncompressed, which spares the reader a decompression.
    if (out_len < seg->len) {
        seg->method = method;
        seg->stored = out;
        seg->zlen = uint32_t(out_len);
    } else {
        evl_free(out);
    }
}

void free_stored(ar_segment *seg) {
    // Comparing with raw avoids freeing the raw data through its alias. It must therefore run
    // before ar_segment_free_data, which sets raw to null and would make the alias look like a
    // separate buffer.
    if (seg->stored && seg->stored != seg->raw)
        evl_free(seg->stored);
    seg->stored = nullptr;
}

// Encrypts the stored data with the segment's key. Runs on a worker thread.
int encrypt_seg(ar_segment *seg) {
    uint8_t *out = nullptr;
    uint32_t out_len = 0;
    int r = ar_segment_encrypt(seg->ar, seg->key, seg->stored, seg->zlen, &out, &out_len);
    if (r < 0)
        return r;
    // The input is released only after the encryption succeeded. zlen now counts the encrypted
    // bytes, which is what the header must record.
    free_stored(seg);
    seg->stored = out;
    seg->zlen = out_len;
    return 0;
}

// Lays the header and the stored data into the pages. Runs on a worker
// thread. Returns the number of pages filled.
int fill_pages(ar_segment *seg) {
    uint8_t hdr[AR_SEGMENT_HDR_SIZE];
    // The header records method and zlen, so both must be final by now. The queue merely refers to
    // this stack buffer and to the stored data, so they have to stay in place until the copy into
    // the pages is done.
    ar_segment_write_hdr(seg, hdr);
    bufqueue q;
    bufqueue_init(&q);
    __bufqueue_put_reference(&q, hdr, AR_SEGMENT_HDR_SIZE);
    if (seg->zlen)
        __bufqueue_put_reference(&q, seg->stored, seg->zlen);
    int n = pagevec_copy_from_bufqueue(&seg->pages, AR_PAGE_TYPE_DATA, &q, AR_SEGMENT_HDR_SIZE + seg->zlen);
    bufqueue_fini(&q);
    return n;
}

// Step 4 of the encoding: the digest, on a worker thread.
void digest_seg(ar_segment *seg) {
    unsigned int n = 0;
    int ok = EVP_Digest(seg->raw, seg->len, seg->digest, &n, EVP_sha1(), nullptr);
    evl_assert(ok == 1 && n == AR_SEGMENT_DIGEST_SIZE);
}

int ar_segment_compress_co(void *arg) {
    auto *seg = static_cast<ar_segment *>(arg);
    archive *ar = seg->ar;
    int r = 0;
    bool on_worker = false;
    bool may_dedup = ar_segment_may_dedup(seg);

    if (ar->encr_alg) {
        seg->key_id = ar->nr_keys;
        // The key reference stays with the segment until ar_segment_free puts it.
        r = ar_segment_crypt_get_key(ar, seg->key_id, &seg->key);
        if (r) {
            evl_log(EVL_LOG_ERR, "ar#%u: no key %u for seg_id %llu: %d", ar->file_id, ar->nr_keys, ull(seg->id), r);
            archive_set_write_error(ar, r);
            goto out;
        }
    }
    // A segment that may be a duplicate gets its pages only after the lookup has found none. A
    // duplicate thus ends with zero pages, which makes ar_segment_write skip it.
    if (!may_dedup && (r = ar_segment_resize_pages(seg)))
        goto out;

    evl_co_migrate_to_thread();
    on_worker = true;
    // The digest is made even when this segment cannot be deduplicated, because ar_segment_write
    // stores it in the segment map.
    if (ar->hash_alg == 1) {
        digest_seg(seg);
        if (may_dedup) {
            evl_co_migrate_from_thread();
            on_worker = false;
            r = ar_segment_dedup(seg);
            if (r < 0) {
                archive_set_write_error(ar, r);
                evl_log(EVL_LOG_ERR, "ar#%u: dedup error %d", ar->file_id, r);
                goto out;
            }
            if (r > 0) {
                evl_log(EVL_LOG_DEBUG8, "ar#%u: duplicate found for seg_id %llu", ar->file_id, ull(seg->id));
                goto out;
            }
            // Tells ar_segment_write to take the hash lock while it adds the map entry.
            seg->registered = 1;
            if ((r = ar_segment_resize_pages(seg)))
                goto out;
            evl_co_migrate_to_thread();
            on_worker = true;
        }
    }

    compress_seg(seg, ar->compr_lvl);
    if (seg->key && (r = encrypt_seg(seg))) {
        free_stored(seg);
    } else {
        int filled = fill_pages(seg);
        free_stored(seg);
        evl_co_migrate_from_thread();
        on_worker = false;
        evl_assert(filled > 0 && filled <= seg->pages.count);
        evl_assert(pagevec_resize(&seg->pages, filled) == 0);
        ar_segment_stats_update(ar, seg);
    }

out:
    // A failed encryption arrives here still on the worker; what follows touches archive state and
    // must run on the loop.
    if (on_worker)
        evl_co_migrate_from_thread();
    if (r < 0) {
        archive_set_write_error(ar, r);
        // Nothing of a failed encoding is written.
        pagevec_fini(&seg->pages);
    }
    if (ar_segment_hook_fn hook = encoded_hook.load())
        hook(seg, encoded_hook_arg.load());
    // Freeing the raw data and setting done come last, because the hook may suspend and
    // ar_segment_for_write_read copies from raw while done is 0.
    ar_segment_free_data(seg);
    seg->done = 1;
    // The writer waits for the head of the queue alone. With A before B, B finishing first wakes
    // nobody; A's end wakes the writer, which then finds B done without waiting.
    if (ar->sg_writer && !ar->sg_queue.empty() && ar->sg_queue.front() == seg)
        evl_co_waitqueue_wakeup_all(&ar->sg_writer_wq);
    return 0;
}

int ar_write_segments_co(void *arg) {
    auto *ar = static_cast<archive *>(arg);
    evl_log(EVL_LOG_DEBUG8, "ar#%u: %s: segment write queue size=%lu", ar->file_id, "ar_write_segments_co",
            static_cast<unsigned long>(ar->sg_write_queue_bytes));
    while (!ar->sg_queue.empty()) {
        // Segments may have been spliced in from an item's pending list:
        // the writer takes the head off the queue itself.
        ar_segment *seg = ar->sg_queue.front();
        if (!seg->done) {
            ar_perf_time_stat_start(&ar->compr_wait_wnd);
            evl_co_waitqueue_wait(&ar->sg_writer_wq);
            ar_perf_time_stat_stop(&ar->compr_wait_wnd);
            evl_assert(seg->done);
        }
        // After a write error the queue is still drained without writing, so that segments are
        // freed, the byte counters fall and the throttle is re-evaluated.
        if (!archive_get_write_error(ar))
            ar_segment_write(seg);
        evl_assert(ar->sg_write_queue_bytes >= seg->len);
        ar->sg_write_queue_bytes -= seg->len;
        ar_sg_write_queue -= seg->len;
        evl_assert(ar->sg_queue.front() == seg);
        ar->sg_queue.pop_front();
        // Must be cleared before ar_segment_free, which would otherwise erase the already popped
        // queue position again.
        seg->queued = 0;
        ar_segment_free(seg);
        archive_unthrottle_write(ar);
    }
    ar->sg_writer = nullptr;
    evl_co_waitqueue_wakeup_all(&ar->sg_idle_wq);
    return 0;
}

}  // namespace

void ar_segment_set_encoded_hook(ar_segment_hook_fn fn, void *arg) {
    // The argument is stored before the function, and the coroutine loads them the other way
    // round, so a hook that is seen finds its argument in place.
    encoded_hook_arg.store(arg);
    encoded_hook.store(fn);
}

ar_segment *ar_segment_new(archive *ar) {
    auto *seg = new ar_segment();
    seg->ar = ar;
    // Incrementing first keeps 0 out of use as an id; ar_segment_write asserts this, and an extent
    // with segment id 0 refers to no segment.
    seg->id = ++ar->last_segment_id;
    pagevec_init(&seg->pages, &ar->io);
    seg->queue_it = ar->sg_queue.end();
    bool fresh = ar->inflight.emplace(seg->id, seg).second;
    evl_assert(fresh);
    return seg;
}

bool ar_segment_may_dedup(const ar_segment *seg) {
    const archive *ar = seg->ar;
    return ar->hash_alg == 1 && ar->dedup && seg->data_id != 0;
}

bool ar_segment_hash_nonzero(const uint8_t *digest) {
    for (uint32_t i = 0; i < AR_SEGMENT_DIGEST_SIZE; i++)
        if (digest[i])
            return true;
    return false;
}

int ar_segment_resize_pages(ar_segment *seg) {
    archive *ar = seg->ar;
    // Reserves for the worst case: uncompressed data plus header and encryption overhead. Since
    // compression is kept only when shorter, the encoded segment fits, and the coroutine trims the
    // unused pages afterwards.
    uint64_t n = uint64_t(seg->len) + AR_SEGMENT_HDR_SIZE;
    if (ar->encr_alg)
        n += ar_segment_crypt_overhead(ar, seg->key);
    uint32_t pages = pagevec_pages_for(n);
    int r = 0;
    if (pages > AR_SEGMENT_PAGES_MAX) {
        evl_log(EVL_LOG_ERR, "ar#%u: segment %llu of %u bytes needs %u pages, at most %u fit", ar->file_id,
                ull(seg->id), seg->len, pages, AR_SEGMENT_PAGES_MAX);
        r = AR_E_CORRUPTED;
    } else {
        r = pagevec_resize(&seg->pages, int32_t(pages));
    }
    if (r)
        archive_set_write_error(ar, r);
    return r;
}

void ar_segment_write_hdr(const ar_segment *seg, uint8_t hdr[AR_SEGMENT_HDR_SIZE]) {
    ar_segment_hdr h = {};
    h.magic[0] = 'S';
    // The second magic byte tells the reader whether to fetch a key, so it follows the key's
    // presence just as key_id does.
    h.magic[1] = seg->key ? 'E' : 'G';
    h.version = AR_SEGMENT_VERSION;
    h.len = seg->len;
    h.zlen = seg->zlen;
    h.key_id = seg->key ? seg->key_id : 0;
    h.method = seg->method;
    h.cache_level = seg->cache_level;
    evl_assert(h.cache_level <= 3);
    ar_segment_hdr_encode(&h, hdr);
}

void ar_segment_compress(ar_segment *seg) {
    evl_co *co = evl_co_create_in(seg->ar->ctx, ar_segment_compress_co, seg);
    evl_co_set_name(co, "archive segment compress coroutine");
    evl_co_detach(co);
}

void ar_segment_queue(archive *ar, ar_segment *seg) {
    evl_assert(!seg->queued);
    seg->queue_it = ar->sg_queue.insert(ar->sg_queue.end(), seg);
    seg->queued = 1;
    // The writer later subtracts the same seg->len from both counters, so the length must not
    // change while the segment is queued.
    ar->sg_write_queue_bytes += seg->len;
    ar_sg_write_queue += seg->len;
    ar_write_segments(ar);
}

void ar_write_segments(archive *ar) {
    if (ar->sg_writer)
        return;
    evl_co *co = evl_co_create_in(ar->ctx, ar_write_segments_co, ar);
    evl_co_set_name(co, "archive segment write coroutine");
    // Nobody joins it: it clears its handle and wakes sg_idle_wq at its end.
    ar->sg_writer = co;
    evl_co_detach(co);
}

void ar_write_segments_wait(archive *ar) {
    // The writer may end and new segments may be queued before this coroutine runs again, so both
    // conditions are checked after each wakeup and a writer is started if none is running.
    while (ar->sg_writer || !ar->sg_queue.empty()) {
        if (!ar->sg_writer)
            ar_write_segments(ar);
        evl_co_waitqueue_wait(&ar->sg_idle_wq);
    }
}

void ar_segment_write(ar_segment *seg) {
    archive *ar = seg->ar;
    evl_assert(seg->id != 0);
    uint32_t pages = uint32_t(seg->pages.count);
    if (pages == 0)
        return;
    int r = ar_space_alloc_pages(&seg->pages, false, seg->cache_level);
    // Remembered because the flag is cleared below, while the size accounting at the end still
    // depends on it.
    bool registered = seg->registered;
    if (r == 0) {
        ar_lock_entry *lock = nullptr;
        if (registered) {
            // The flag is cleared, the reference count read and the map entry added under the lock
            // of the digest, so other holders of that lock do not see a half-finished change.
            lock = ar_segment_lock_hash(ar, seg->digest);
            seg->registered = 0;
        }
        ar_segment_info info = {};
        info.first_page = seg->pages.pages[0]->offset / 4096;
        info.ref_count = seg->refs;
        info.nr_pages = pages;
        memcpy(info.hash, seg->digest, sizeof(info.hash));
        info.cache_level = seg->cache_level;
        r = lsm_segment_add(ar->segment_map, seg->id, &info);
        if (lock)
            ar_unlock(ar, lock);
    }
    if (r) {
        archive_set_write_error(ar, r);
        evl_log(EVL_LOG_ERR, "ar#%u: segment write error %d (seg_id=%llu)", ar->file_id, r, ull(seg->id));
        return;
    }
    uint64_t bytes = uint64_t(pages) * 4096;
    // A registered segment is charged once per reference: 3 pages with 2 references add 12288
    // bytes to data_size but 24576 to compr_size.
    uint64_t compr = registered ? bytes * seg->refs : bytes;
    ar->data_bytes += bytes;
    ar->cur_slice.data_size += bytes;
    ar->compressed_bytes += compr;
    ar->cur_slice.compr_size += compr;
    if (evl_log_lvl(EVL_LOG_DEBUG8)) {
        uint64_t offs = seg->pages.pages[0]->offset;
        char vol[64];
        evl_log(EVL_LOG_DEBUG8, "ar#%u: ar_segment_write %u pgs offs=%llu%s cache=%u seg_id=%llu", ar->file_id, pages,
                ull(offs), vol_offs_str(EVL_LOG_DEBUG8, vol, sizeof(vol), &ar->io, nullptr, offs),
                unsigned(seg->cache_level), ull(seg->id));
    }
}

void ar_segment_free_data(ar_segment *seg) {
    // Raw data inside a shared buffer is given up by dropping the buffer reference, owned data is
    // freed, and other data is left alone. Clearing the pointers allows a second call, which
    // ar_segment_free makes after the encoding has already done so.
    if (seg->shbuf) {
        evl_shbuf_put(seg->shbuf);
        seg->shbuf = nullptr;
        seg->raw = nullptr;
        archive_unthrottle_write(seg->ar);
    } else if (seg->raw_owned) {
        evl_free(seg->raw);
        seg->raw_owned = 0;
    }
    seg->raw = nullptr;
}

void ar_segment_free(ar_segment *seg) {
    archive *ar = seg->ar;
    size_t erased = ar->inflight.erase(seg->id);
    evl_assert(erased == 1);
    if (seg->queued) {
        ar->sg_queue.erase(seg->queue_it);
        seg->queued = 0;
    }
    pagevec_fini(&seg->pages);
    free_stored(seg);
    ar_segment_free_data(seg);
    if (seg->key)
        ar_segment_crypt_put_key(seg->key);
    delete seg;
}

void ar_segment_stats_update(archive *ar, const ar_segment *seg) {
    // Encoded pages get their offsets from the writer later.
    ar_segstats_update(ar, 0, uint32_t(seg->pages.count), seg->zlen, seg->len, &ar->segstats);
}

extern "C" ZEPX_API uint32_t get_segment_header_size(const archive *ar) {
    if (!ar) {
        evl_log(EVL_LOG_ERR, "get_segment_header_size: no archive given");
        return AR_SEGMENT_HDR_SIZE;
    }
    return AR_SEGMENT_HDR_SIZE + ar_segment_crypt_current_overhead(ar);
}
