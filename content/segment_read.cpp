// Stored-segment reads and decoding, in-flight reads and the segment-map
// bookkeeping.
#include "content/item.h"
#include "content/segment.h"
#include "core/archive.h"
#include "core/space_alloc.h"
#include "core/write_gate.h"
#include "index/dedup_map.h"
#include "index/lsm_data_map.h"
#include "index/lsm_iter.h"
#include "index/lsm_segment_map.h"
#include "io/archive_io_read.h"
#include "io/archive_volume.h"
#include "io/page.h"
#include "io/page_cache.h"
#include "runtime/evl_alloc.h"
#include "runtime/evl_co.h"
#include "runtime/evl_log.h"

#include <zepx/ar_error.h>

#include <lz4.h>
#include <zlib.h>
#include <zstd.h>

#include <cstring>

using ull = unsigned long long;

namespace {

// Volume text of an offset for lines at `level`, made when first asked
// for (only failures print it).
class vol_text {
public:
    // Creating one formats nothing, so functions set it up before they know whether they will
    // fail. Only the archive pointer is kept, so the archive must outlive the object.
    vol_text(int level, const archive *ar, uint64_t offset) : level_(level), ar_(ar), offset_(offset) {}
    const char *str() {
        if (!made_) {
            made_ = true;
            buf_[0] = 0;
            // A page without an offset, such as one of a segment still waiting for the writer,
            // leaves the text empty. The returned pointer leads into this object and lives no
            // longer than it.
            if (offset_ != AR_PAGE_NO_OFFSET)
                vol_offs_str(level_, buf_, sizeof(buf_), &ar_->io, nullptr, offset_);
        }
        return buf_;
    }

private:
    int level_;
    const archive *ar_;
    uint64_t offset_;
    bool made_ = false;
    char buf_[64];
};

// Header and payload share one allocation, so a single evl_free releases both. A data_len of 0
// still gets one payload byte, while the field keeps 0. The initial pad of 0 means "no key needed"
// to check_cached_key; ar_segment_read_decode overwrites it for encrypted segments.
ar_segment_buf *segment_buf_alloc(uint32_t zlen, uint32_t data_len) {
    auto *b = static_cast<ar_segment_buf *>(evl_malloc(sizeof(ar_segment_buf) + (data_len ? data_len : 1)));
    b->zlen = zlen;
    b->data_len = data_len;
    b->pad = 0;
    return b;
}

// One segment being decoded.
struct decode_ctx {
    archive *ar;
    // Decryption and decompression each swap in their result and free the previous buffer. After a
    // failure ar_segment_read_decode frees what is left here; after success it attaches the buffer
    // to the first page.
    ar_segment_buf *buf;   // current buffer, or null
    uint64_t offset;       // of the segment (logs)
    crypto_key *key;       // or null
    uint8_t method;
    uint32_t len;
    uint32_t zlen;
    const pagevec *pages;
    const ar_segment_extent *ext;  // or null
};

// The page cache is shared by every handle of a volume: the decoded data of
// an encrypted segment goes only to a handle that has the segment's key.
int check_cached_key(archive *ar, const ar_segment_buf *buf) {
    // pad holds the id of the key the segment was decoded with. The key is fetched and put back at
    // once, since a successful lookup is the whole check. On an error the caller must not hand out
    // the buffer.
    if (!buf->pad)
        return 0;
    crypto_key *key = nullptr;
    int r = ar_segment_crypt_get_key(ar, uint32_t(buf->pad), &key);
    if (r == 0)
        ar_segment_crypt_put_key(key);
    return r;
}

// Replaces the payload buffer by the decoded data of `len` bytes.
int decompress_seg(decode_ctx *c) {
    archive *ar = c->ar;
    vol_text vol(EVL_LOG_ERR, ar, c->offset);
    const uint8_t *src = c->buf->data();
    // After decryption this is the plaintext length, so it can differ from c->zlen and is the
    // right input size for the decompressors.
    uint32_t src_len = c->buf->data_len;
    if (c->method == AR_SEG_STORED) {
        // An uncompressed payload already is the result, so c->buf stays in place. Its size must
        // match the header exactly: with len 5000, a payload of 4999 bytes is corruption.
        if (src_len != c->len) {
            evl_log(EVL_LOG_ERR, "ar#%u: uncompressed segment at %llu%s data_size %u != zdata_size %u", ar->file_id,
                    ull(c->offset), vol.str(), c->len, src_len);
            return AR_E_CORRUPTED;
        }
        return 0;
    }
    // The output needs its own buffer, and c->buf is replaced only after success. On failure the
    // output is freed here and c->buf is left for the caller. zlen is carried over, so the decoded
    // buffer still tells the stored length.
    ar_segment_buf *out = segment_buf_alloc(c->zlen, c->len);
    int r = 0;
    switch (c->method) {
    case AR_SEG_LZ4: {
        // LZ4 returns the number of bytes written, and fewer than the capacity is no error to it.
        // The size is therefore compared separately: with len 8192, a clean decode to 8000 bytes
        // still counts as corruption.
        int n = LZ4_decompress_safe(reinterpret_cast<const char *>(src), reinterpret_cast<char *>(out->data()),
                                    int(src_len), int(c->len));
        if (n < 0) {
            evl_log(EVL_LOG_ERR, "ar#%u: LZ4 segment at %llu%s decompress failed: lz4_err=%d", ar->file_id,
                    ull(c->offset), vol.str(), n);
            r = AR_E_CORRUPTED;
        } else if (uint32_t(n) != c->len) {
            evl_log(EVL_LOG_ERR, "ar#%u: LZ4 segment at %llu%s uncompressed size %d != data_size %u", ar->file_id,
                    ull(c->offset), vol.str(), n, c->len);
            r = AR_E_CORRUPTED;
        }
        break;
    }
    case AR_SEG_ZLIB: {
        // uncompress takes the capacity in n and overwrites it with the size produced, which is
        // why n is compared with len after the call.
        uLongf n = c->len;
        int zr = uncompress(out->data(), &n, src, src_len);
        if (zr != Z_OK) {
            evl_log(EVL_LOG_ERR, "ar#%u: zlib segment at %llu%s decompress failed: zlib_err=%d", ar->file_id,
                    ull(c->offset), vol.str(), zr);
            r = AR_E_CORRUPTED;
        } else if (n != c->len) {
            evl_log(EVL_LOG_ERR, "ar#%u: zlib segment at %llu%s uncompressed size %lu != data_size %u", ar->file_id,
                    ull(c->offset), vol.str(), static_cast<unsigned long>(n), c->len);
            r = AR_E_CORRUPTED;
        }
        break;
    }
    case AR_SEG_ZSTD: {
        size_t n = ZSTD_decompress(out->data(), c->len, src, src_len);
        if (ZSTD_isError(n)) {
            evl_log(EVL_LOG_ERR, "ar#%u: Zstd segment at %llu%s decompress failed: zstd_err=%s", ar->file_id,
                    ull(c->offset), vol.str(), ZSTD_getErrorName(n));
            r = AR_E_CORRUPTED;
        } else if (n != c->len) {
            evl_log(EVL_LOG_ERR, "ar#%u: Zstd segment at %llu%s uncompressed size %llu != data_size %u", ar->file_id,
                    ull(c->offset), vol.str(), ull(n), c->len);
            r = AR_E_CORRUPTED;
        }
        break;
    }
    default:
        evl_bug("segment method %u", unsigned(c->method));
    }
    if (r) {
        evl_free(out);
        return r;
    }
    evl_free(c->buf);
    c->buf = out;
    return 0;
}

// Decodes the pages into c->buf (steps 2 to 5 of the decoding).
int decode_pages(decode_ctx *c) {
    // Gathers the zlen bytes behind the segment header into one flat buffer, because the
    // decryption and the decompressors take contiguous input.
    c->buf = segment_buf_alloc(c->zlen, c->zlen);
    int r = pagevec_copy_to_buf(c->pages, AR_PAGE_TYPE_DATA, c->buf->data(), AR_SEGMENT_HDR_SIZE, c->zlen);
    if (r)
        return r;
    if (c->key) {
        ar_segment_buf *plain = segment_buf_alloc(c->zlen, c->zlen);
        uint32_t n = 0;
        r = ar_segment_decrypt(c->ar, c->key, c->buf->data(), c->zlen, plain->data(), &n);
        if (r < 0) {
            evl_free(plain);
            return r;
        }
        // The plaintext buffer was allocated for zlen bytes; the real size n becomes data_len,
        // which decompress_seg takes as its input size. Decryption comes first because the writer
        // compresses and then encrypts.
        plain->data_len = n;
        evl_free(c->buf);
        c->buf = plain;
    }
    if ((r = decompress_seg(c)))
        return r;
    // Copying here leaves the reader that triggers the decode nothing more to copy. An extent
    // outside the decoded data fails the whole decode, so no buffer gets attached to the page.
    if (c->ext)
        r = ar_segment_copy_extent(c->ar->file_id, c->buf, c->ext);
    return r;
}

int ar_segment_decode(decode_ctx *c) {
    archive *ar = c->ar;
    // Decrypting or decompressing would hold up the loop, so it moves to a worker thread; a plain
    // stored segment costs little more than a copy and stays. The time statistic is started before
    // leaving the loop and stopped after the return, which keeps its updates on the loop.
    bool encoded = c->key || c->method != AR_SEG_STORED;
    if (encoded) {
        ar_perf_time_stat_start(&ar->decompr_wait_wnd);
        evl_co_migrate_to_thread();
    }
    int r = decode_pages(c);
    if (encoded) {
        evl_co_migrate_from_thread();
        ar_perf_time_stat_stop(&ar->decompr_wait_wnd);
    }
    return r;
}

void log_wrong_type(const archive *ar, const char *what, uint64_t id, const ar_page *page) {
    vol_text vol(EVL_LOG_ERR, ar, page->offset);
    uint8_t type = get_page_type(page);
    evl_log(EVL_LOG_ERR, "ar#%u: failed to read segment %llu%s at %llu%s: expected data but %u (%s) found",
            ar->file_id, ull(id), what, ull(page->offset), vol.str(), unsigned(type), pg_get_type_text(type));
}

int read_segment_co(void *arg) {
    // The coroutine writes its results into the request, so the request must stay alive until
    // ar_segment_read_wait has joined it. A null ext.dst asks for the page without copying an
    // extent.
    auto *req = static_cast<ar_segment_read_req *>(arg);
    ar_page *page = nullptr;
    req->rc = ar_segment_read_extent(req->rq, req->first_page, req->nr_pages, req->cache_level,
                                     req->ext.dst ? &req->ext : nullptr, &page);
    req->page = page;
    req->done = 1;
    return req->rc;
}

}  // namespace

// ---- Decoded buffers ----------------------------------------------------------------------

void ar_segment_on_page_free(ar_page *page) {
    evl_assert(get_page_type(page) == AR_PAGE_TYPE_DATA);
    // The page owns the decoded buffer once ar_page_set_private has attached it, and this hook is
    // where it is released.
    evl_free(page->priv);
    page->priv = nullptr;
}

ar_segment_buf *ar_segment_page_buf(ar_page *page) {
    // The hook's address tells whose data priv is. A page with another hook, or not decoded yet,
    // gives null instead of a wrongly typed pointer.
    return page->free_hook == ar_segment_on_page_free ? static_cast<ar_segment_buf *>(page->priv) : nullptr;
}

int ar_segment_copy_extent(uint32_t file_id, const ar_segment_buf *buf, const ar_segment_extent *ext) {
    // The sum is made in 64 bits: offset 4294967295 with len 2 would wrap to 1 in 32 bits and
    // pass. An extent ending exactly at data_len is accepted.
    if (uint64_t(ext->offset) + ext->len <= buf->data_len) {
        memcpy(ext->dst, buf->data() + ext->offset, ext->len);
        return 0;
    }
    evl_log(EVL_LOG_ERR,
            "ar#%u: segment header or extent map corrupted: tried to read %u at %u, segment %llu size is %u",
            file_id, ext->len, ext->offset, ull(ext->segment_id), buf->data_len);
    return AR_E_CORRUPTED;
}

// ---- Header check ----------------------------------------------------------------------------

int ar_segment_hdr_check(const archive *ar, const ar_segment_hdr *h, uint64_t offset) {
    const int code = AR_E_CORRUPTED;
    vol_text vol(EVL_LOG_ERR, ar, offset);
    auto log_hdr = [&] {
        evl_log(EVL_LOG_ERR, "ar#%u: segment at %llu%s magic=%02x%02x ver=%u len=%u zlen=%u key=%u comp=%u cache=%u",
                ar->file_id, ull(offset), vol.str(), unsigned(uint8_t(h->magic[0])), unsigned(uint8_t(h->magic[1])),
                unsigned(h->version), h->len, h->zlen, h->key_id, unsigned(h->method), unsigned(h->cache_level));
    };
    if (ar_segment_magic_plain(h)) {
        // The writer keeps compressed data only when it is shorter, so a plain segment with len
        // 4096 and zlen 5000 cannot be valid; equal lengths are the uncompressed case. Encrypted
        // segments are not held to this, since encryption can add overhead to zlen.
        if (h->zlen > h->len) {
            log_hdr();
            evl_log(EVL_LOG_ERR,
                    "ar#%u: segment compressed size (%u) is greater than decompressed (%u) at %llu%s, err=%d %s",
                    ar->file_id, h->zlen, h->len, ull(offset), vol.str(), code, ar_strerror(code));
            return code;
        }
    } else if (ar_segment_magic_encrypted(h)) {
        if (!ar->encr_alg) {
            log_hdr();
            evl_log(EVL_LOG_ERR, "ar#%u: unexpected encrypted segment at %llu%s, err=%d %s", ar->file_id,
                    ull(offset), vol.str(), code, ar_strerror(code));
            return code;
        }
    } else {
        log_hdr();
        evl_log(EVL_LOG_ERR, "ar#%u: segment magic %02x%02x is incorrect at %llu%s, err=%d %s", ar->file_id,
                unsigned(uint8_t(h->magic[0])), unsigned(uint8_t(h->magic[1])), ull(offset), vol.str(), code,
                ar_strerror(code));
        return code;
    }
    if (h->version > AR_SEGMENT_VERSION) {
        log_hdr();
        evl_log(EVL_LOG_ERR, "ar#%u: segment format newer (%d) then supported (%d) at %llu%s, err=%d %s",
                ar->file_id, int(h->version), int(AR_SEGMENT_VERSION), ull(offset), vol.str(), code,
                ar_strerror(code));
        return code;
    }
    // Keeps an unknown method read from the volume away from the switch in decompress_seg, whose
    // default case is a program bug rather than a corruption error.
    if (h->method > AR_SEG_ZSTD) {
        log_hdr();
        evl_log(EVL_LOG_ERR, "ar#%u: unknown segment compression method %d at %llu%s, err=%d %s", ar->file_id,
                int(h->method), ull(offset), vol.str(), code, ar_strerror(code));
        return code;
    }
    // No segment decodes to more than its 255 pages can hold: a larger
    // length would only make the reader allocate it.
    if (h->len > AR_SEGMENT_LEN_MAX) {
        log_hdr();
        evl_log(EVL_LOG_ERR, "ar#%u: segment size %u is greater than the limit (%u) at %llu%s, err=%d %s",
                ar->file_id, h->len, AR_SEGMENT_LEN_MAX, ull(offset), vol.str(), code, ar_strerror(code));
        return code;
    }
    return 0;
}

// ---- Stored segments -----------------------------------------------------------------------

int ar_segment_read_decode(archive *ar, pagevec *v, const ar_segment_extent *ext) {
    evl_assert(v->count > 0);
    ar_page *first = v->pages[0];
    // Held from the lookup until the decoded buffer is attached. When several readers want the
    // same segment, one decodes it while the others wait here and then find the buffer on the
    // first page.
    evl_mutex_guard guard(&first->priv_lock);
    if (ar_segment_buf *buf = ar_segment_page_buf(first)) {
        if (get_page_type(first) < AR_PAGE_TYPE_DATA) {
            log_wrong_type(ar, "", ext ? ext->segment_id : 0, first);
            return AR_E_CORRUPTED;
        }
        if (int r = check_cached_key(ar, buf))
            return r;
        return ext ? ar_segment_copy_extent(ar->file_id, buf, ext) : 0;
    }
    if (!first->buf) {
        log_wrong_type(ar, "", ext ? ext->segment_id : 0, first);
        return AR_E_CORRUPTED;
    }
    ar_segment_hdr h;
    ar_segment_hdr_decode(page_data(first), &h);
    int r = ar_segment_hdr_check(ar, &h, first->offset);
    if (r)
        return r;
    decode_ctx c = {};
    c.ar = ar;
    c.offset = first->offset;
    c.method = h.method;
    c.len = h.len;
    c.zlen = h.zlen;
    c.pages = v;
    c.ext = ext;
    // The key reference is put right after the decode, whether it worked or not. The later test of
    // c.key uses the pointer as a flag for an encrypted segment and does not dereference it.
    if (ar_segment_magic_encrypted(&h) && (r = ar_segment_crypt_get_key(ar, h.key_id, &c.key)))
        return r;
    r = ar_segment_decode(&c);
    if (c.key)
        ar_segment_crypt_put_key(c.key);
    if (r) {
        evl_free(c.buf);
        return r;
    }
    // This has to follow the decode, whose steps replace the buffer, and precede the attaching, so
    // that a handle finding the buffer on the page already meets the key check.
    if (c.key)
        c.buf->pad = h.key_id;
    ar_page_set_private(first, c.buf, c.buf->data_len, ar_segment_on_page_free);
    return 0;
}

int ar_segment_read_extent(ar_io_read_queue *rq, uint64_t first_page, uint32_t count, uint8_t cache_level,
                           const ar_segment_extent *ext, ar_page **out) {
    *out = nullptr;
    ar_io *io = rq->io;
    archive *ar = io->owner;
    uint64_t offset = first_page * 4096;
    // If the first page is cached with decoded data, the segment's other pages are not needed. A
    // cached page without decoded data falls through to the full read below. On success the caller
    // receives a page reference it must put; on an error *out stays null.
    if (ar_page *cached = ar_page_cache_lookup(io->fpi, offset)) {
        ar_page_ref page(cached);
        if (int err = page->error)
            return err;
        ar_segment_buf *buf = nullptr;
        {
            // The lock covers reading the hook and priv while another reader may be attaching
            // them. The buffer stays valid after unlocking because it lives as long as the page,
            // which the reference held here keeps alive.
            evl_mutex_guard guard(&page->priv_lock);
            buf = ar_segment_page_buf(page.get());
        }
        if (buf) {
            if (get_page_type(page.get()) != AR_PAGE_TYPE_DATA) {
                log_wrong_type(ar, " part", ext ? ext->segment_id : 0, page.get());
                return AR_E_CORRUPTED;
            }
            if (int r = check_cached_key(ar, buf))
                return r;
            if (ext)
                if (int r = ar_segment_copy_extent(ar->file_id, buf, ext))
                    return r;
            *out = page.release();
            return 0;
        }
    }
    pagevec v;
    pagevec_init(&v, io);
    v.rq = rq;
    // The stored length is unknown until the header is decoded, so the read asks for the full
    // payload of count pages.
    int r = pagevec_read(&v, offset, count * AR_SEGMENT_PAGE_PAYLOAD, cache_level);
    if (r == 0)
        r = ar_segment_read_decode(ar, &v, ext);
    // pagevec_fini drops the vector's own references, so the caller's page needs one more taken
    // before it.
    if (r == 0)
        *out = ar_page_get(v.pages[0]);
    pagevec_fini(&v);
    return r;
}

void ar_segment_read_async(ar_segment_read_req *req) {
    // A request carries one read at a time. ar_segment_read_wait clears co, after which the same
    // request can be started again.
    evl_assert(req->co == nullptr);
    req->done = 0;
    req->rc = 0;
    req->page = nullptr;
    archive *ar = req->rq->io->owner;
    req->co = evl_co_create_in(ar->ctx, read_segment_co, req);
    evl_co_set_name(req->co, "read segment");
}

int ar_segment_read_wait(ar_segment_read_req *req) {
    // With no coroutine pending the saved result is returned, so waiting a second time is
    // harmless.
    if (!req->co)
        return req->rc;
    int r = ar_io_read_queue_join(req->rq, req->co);
    (void)r;  // the coroutine's result is req->rc
    req->co = nullptr;
    return req->rc;
}

extern "C" ZEPX_API int ar_segment_read(ar_io_read_queue *rq, uint64_t first_page, uint32_t count,
                                        uint8_t cache_level, ar_page **out) {
    if (out)
        *out = nullptr;
    if (!rq || !rq->io || !rq->io->owner || !out || count == 0 || count > AR_SEGMENT_PAGES_MAX) {
        evl_log(EVL_LOG_ERR, "ar_segment_read: bad arguments (queue %p, %u pages, out %p), rc=%d",
                static_cast<void *>(rq), count, static_cast<void *>(out), AR_E_INVALID);
        return AR_E_INVALID;
    }
    return ar_segment_read_extent(rq, first_page, count, cache_level, nullptr, out);
}

extern "C" ZEPX_API int ar_segment_read_payload(archive *ar, uint64_t first_page, uint32_t count,
                                                uint8_t cache_level, uint8_t **out) {
    if (out)
        *out = nullptr;
    if (!ar || !out || count == 0 || count > AR_SEGMENT_PAGES_MAX) {
        evl_log(EVL_LOG_ERR, "ar_segment_read_payload: bad arguments (%u pages, out %p), rc=%d", count,
                static_cast<void *>(out), AR_E_INVALID);
        return AR_E_INVALID;
    }
    // Returns the payload as stored, still compressed or encrypted; just the header is
    // interpreted. The result is zlen on success, and *out is then an evl_malloc buffer owned by
    // the caller. A zlen of 0 still yields a one-byte buffer.
    uint64_t offset = first_page * 4096;
    pagevec v;
    pagevec_init(&v, &ar->io);
    int r = pagevec_read_full(&v, offset, count * AR_SEGMENT_PAGE_PAYLOAD, cache_level);
    uint8_t *buf = nullptr;
    ar_segment_hdr h = {};
    if (r == 0) {
        ar_segment_hdr_decode(page_data(v.pages[0]), &h);
        r = ar_segment_hdr_check(ar, &h, offset);
    }
    if (r == 0) {
        buf = static_cast<uint8_t *>(evl_malloc(h.zlen ? h.zlen : 1));
        r = pagevec_copy_to_buf(&v, AR_PAGE_TYPE_DATA, buf, AR_SEGMENT_HDR_SIZE, h.zlen);
    }
    pagevec_fini(&v);
    if (r) {
        evl_free(buf);
        return r;
    }
    *out = buf;
    return int(h.zlen);
}

// ---- In-flight segments ----------------------------------------------------------------------

ar_segment *ar_segment_find_inflight(archive *ar, uint64_t id) {
    // An id is found here from ar_segment_new until ar_segment_free; after that the segment map is
    // the place to look.
    auto it = ar->inflight.find(id);
    return it == ar->inflight.end() ? nullptr : it->second;
}

int ar_segment_for_write_read(ar_segment *seg, uint32_t offset, void *dst, uint32_t len) {
    archive *ar = seg->ar;
    // The raw data is kept until done is set, so early reads copy from it directly. Afterwards it
    // is gone and the data must be decoded back from the encoded pages.
    if (!seg->done) {
        evl_assert(uint64_t(offset) + len <= seg->len && seg->raw);
        memcpy(dst, seg->raw + offset, len);
        return 0;
    }
    if (int r = archive_get_write_error(ar))
        return r;
    // A dropped duplicate (or a failed encoding) has nothing to decode.
    if (seg->pages.count == 0)
        return AR_E_NOT_FOUND;
    // Decoding may suspend, and meanwhile the writer can free the segment along with its page
    // vector. The clone keeps the pages, and seg is not used after this point.
    pagevec clone;
    pagevec_clone(&clone, &seg->pages);
    int r = ar_segment_read_decode(ar, &clone, nullptr);
    if (r == 0) {
        // The decoded buffer belongs to the page, so it has to be copied out before the clone is
        // released.
        const ar_segment_buf *buf = ar_segment_page_buf(clone.pages[0]);
        evl_assert(buf && uint64_t(offset) + len <= buf->data_len);
        memcpy(dst, buf->data() + offset, len);
    }
    pagevec_fini(&clone);
    return r;
}

// ---- Segment map ------------------------------------------------------------------------------

int ar_segment_get_info(archive *ar, uint64_t id, ar_segment_info *info) {
    // The lookup has three outcomes: positive for found, negative for a failure, 0 for no entry.
    // The last is blamed on an earlier write error if there is one (AR_E_IO), otherwise it is an
    // internal inconsistency.
    int r = lsm_segment_find(ar->segment_map, id, info);
    if (r > 0)
        return 0;
    if (r < 0)
        return r;
    if (int we = archive_get_write_error(ar)) {
        evl_log(EVL_LOG_ERR, "ar#%u: ar_segment_get_info(seg_id=%llu) failed: write_error=%d", ar->file_id, ull(id),
                we);
        return AR_E_IO;
    }
    evl_log(EVL_LOG_ERR, "ar#%u: ar_segment_get_info(seg_id=%llu) failed: %d segment was not found", ar->file_id,
            ull(id), AR_E_INTERNAL);
    return AR_E_INTERNAL;
}

int ar_segment_add_ref(archive *ar, uint64_t id, ar_segment_info *info) {
    int r = ar_segment_get_info(ar, id, info);
    if (r)
        return r;
    if (info->ref_count >= SEGMENT_REFS_MAX) {
        evl_log(EVL_LOG_ERR, "ar#%u: segment %llu has %u references, no more fit", ar->file_id, ull(id),
                info->ref_count);
        return AR_E_OUT_OF_RANGE;
    }
    // The caller's info is left with the new count, the same value that goes into the map. A
    // segment already at SEGMENT_REFS_MAX was refused above, so the count does not pass the limit.
    info->ref_count++;
    return lsm_segment_add(ar->segment_map, id, info);
}

int ar_segment_add_extent_refs(archive *ar, uint64_t data_id) {
    lsm_iter it;
    lsm_iter_init(ar->data_map, &it);
    int r = lsm_dmap_lookup_raw(&it, data_id, 0);
    // Positive means an extent was found, 0 the end and negative an error, so errors from the body
    // share r and break out. References added before an error are not taken back. Two extents on
    // the same segment add two references.
    for (; r > 0; r = lsm_lookup_next(&it)) {
        dmap_ext ext;
        dmap_ext_info val;
        if ((r = lsm_key2dmap_ext(&it.key, &ext)) || (r = lsm_val2dmap_ext_info(&it.val, &val)))
            break;
        // Such an extent refers to no segment; it gets no reference and does not count in
        // user_size either.
        if (val.segment_id == 0)
            continue;
        ar->cur_slice.user_size += ext.len;
        ar_segment_info info;
        if ((r = ar_segment_add_ref(ar, val.segment_id, &info)))
            break;
        // A segment written without a digest has no dedup entry to share.
        if (ar->dedup && ar_segment_hash_nonzero(info.hash) &&
            (r = dedup_map_add(ar->dedup_map, info.hash, ar_segment_locality_id(val.segment_id))))
            break;
        // A segment in a dedicated slot is charged with its full pages: 5 pages add 20480 bytes to
        // the slice's compressed size.
        if (val.slot == AR_SLOT_DEDICATED)
            ar->cur_slice.compr_size += uint64_t(info.nr_pages) * 4096;
    }
    lsm_iter_release(&it);
    return r < 0 ? r : 0;
}

int ar_segment_delete(archive *ar, uint64_t id, const ar_segment_info *info) {
    // The map entries go before the space is freed, so a failure on the way returns with the pages
    // still allocated. With first_page 10 and 3 pages, the log shows [40960:53248) and data_bytes
    // drops by 12288.
    int r = lsm_segment_del(ar->segment_map, id);
    if (r)
        return r;
    if (ar_segment_hash_nonzero(info->hash) && (r = dedup_map_del(ar->dedup_map, info->hash, id)))
        return r;
    evl_log(EVL_LOG_DEBUG8, "ar#%u: segment [%llu:%llu) is unused", ar->file_id, ull(info->first_page * 4096),
            ull((info->first_page + info->nr_pages) * 4096));
    uint64_t bytes = uint64_t(info->nr_pages) * 4096;
    evl_assert(ar->data_bytes >= bytes);
    ar->data_bytes -= bytes;
    return ar_space_free(ar, info->first_page, info->nr_pages);
}
