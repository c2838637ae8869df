// Commit-info pages: building, placing and writing them, parsing and
// reading them, the backward scan at open with the header read it leads to,
// the accounting between commits and the JSON print.
#include "core/commit_info.h"

#include <zepx/ar_error.h>
#include <zepx/ar_space.h>

#include "core/archive.h"
#include "core/archive_hdr.h"
#include "core/write_gate.h"
#include "io/archive_io_bind.h"
#include "io/archive_io_dir.h"
#include "io/archive_volume.h"
#include "io/be_codec.h"
#include "io/hex.h"
#include "io/page.h"
#include "io/page_cache.h"
#include "io/page_vec.h"
#include "runtime/evl_alloc.h"
#include "runtime/evl_crc.h"
#include "runtime/evl_log.h"
#include "runtime/evl_timer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

using ull = unsigned long long;

constexpr uint8_t kTagBetween = 0;  // page tag of a commit info between commits
constexpr uint8_t kTagCommit = 3;   // at a commit, and for reading
// Bit 0 of the commit flags: the close commits with it.
constexpr uint32_t kCommitClose = AR_COMMIT_FLUSH;

const ar_ci_disk *rec_of(const uint8_t *page) {
    return reinterpret_cast<const ar_ci_disk *>(page + AR_PAGE_HDR_SIZE);
}
ar_ci_disk *rec_of(uint8_t *page) { return reinterpret_cast<ar_ci_disk *>(page + AR_PAGE_HDR_SIZE); }

// CRC-64 of the first 512 bytes of the page with the record's CRC field
// and the page header's CRC word taken as zero.
uint64_t ci_calc_crc(const uint8_t *page) {
    uint8_t span[AR_CI_CRC_SPAN];
    memcpy(span, page, sizeof(span));
    memset(span + AR_PAGE_OFF_CRC, 0, AR_PAGE_CRC_SIZE);
    memset(span + AR_PAGE_HDR_SIZE + offsetof(ar_ci_disk, crc), 0, sizeof(ar_ci_disk::crc));
    return evl_crc64(0, span, sizeof(span));
}

// The volume suffix of log lines: for a position inside `vol` (which may be
// a scratch record whose start is not known yet) " in vol:%u:%llu", for a
// linear offset (no `vol`) the I/O object's suffix.
class where {
public:
    where(int level, const ar_io *io, const ar_volume *vol, uint64_t position) {
        buf_[0] = 0;
        if (!vol) {
            vol_offs_str(level, buf_, sizeof(buf_), io, nullptr, position);
            return;
        }
        if (evl_log_lvl(level) && !(io->dir_flags & AR_DIR_OBJECT_STORAGE) && vol->index != 0 &&
            vol->index != AR_VOL_TRANSIENT)
            evl_snprintf(buf_, sizeof(buf_), " in vol:%u:%llu", vol->index, (ull)position);
    }
    const char *str() const { return buf_; }

private:
    char buf_[64];
};

int ci_write_page(ar_io *io, ar_page *page, uint8_t between) {
    ar_page_fill_header(page);
    return ar_page_write(io, between ? kTagBetween : kTagCommit, page);
}

// The previous commit-info page goes back to the allocator, unless it is
// the first one, which stays for the archive's life.
int free_prev_ci(archive *ar) {
    if (ar->first_ci_offs == AR_OFFS_NONE || ar->last_ci_offs == AR_OFFS_NONE ||
        ar->last_ci_offs == ar->first_ci_offs)
        return 0;
    return ar_space_free(ar, ar->last_ci_offs / AR_PAGE_SIZE, 1);
}

// ---- Scan --------------------------------------------------------------------------

bool scan_object_storage(const ar_ci_scan *s) { return ar_is_object_storage(s->ar); }

// The first page boundary in a buffer of AR_PAGE_SIZE - 1 extra bytes.
uint8_t *page_aligned(void *raw) {
    return reinterpret_cast<uint8_t *>((reinterpret_cast<uintptr_t>(raw) + AR_PAGE_SIZE - 1) & ~(AR_PAGE_SIZE - 1));
}

void scan_reserve(ar_ci_scan *s, size_t len) {
    if (s->buf_cap >= len)
        return;
    evl_free(s->buf_raw);
    s->buf_raw = evl_malloc(len + AR_PAGE_SIZE - 1);
    s->buf = page_aligned(s->buf_raw);
    s->buf_cap = len;
}

// 256 KiB first, then 512 KiB, then doubling up to 8 MiB, never more than
// is left before the chunk start; on object storage everything at once.
uint32_t get_chunk_sz(const ar_ci_scan *s) {
    if (scan_object_storage(s))
        return uint32_t(s->chunk_start);
    uint64_t sz;
    if (s->chunk_len == 0)
        sz = AR_CI_FIRST_CHUNK;
    else if (s->chunk_len < AR_CI_SECOND_CHUNK)
        sz = AR_CI_SECOND_CHUNK;
    else
        sz = std::min<uint64_t>(uint64_t(s->chunk_len) * 2, AR_CI_MAX_CHUNK);
    return uint32_t(std::min(sz, s->chunk_start));
}

// Reads the chunk before the current one; the examined page is then the
// chunk's end.
int read_next_buf(ar_ci_scan *s) {
    archive *ar = s->ar;
    uint32_t len = get_chunk_sz(s);
    scan_reserve(s, len);
    s->chunk_start -= len;
    s->chunk_len = len;
    int64_t n = ar_io_file_pread(s->file, s->buf, len, s->chunk_start, &ar->io.last_error);
    if (n < 0) {
        evl_log(EVL_LOG_ERR, "ar#%u: failed to open the archive: failed to read %u bytes at %llu:%u (evl_err=%d)",
                ar->file_id, len, (ull)s->chunk_start, s->vol_index, int(n));
        return ar_evl_error(int(n));
    }
    if (!scan_object_storage(s)) {
        if (uint64_t(n) != len) {
            evl_log(EVL_LOG_ERR,
                    "ar#%u: failed to open the archive: failed to read %u bytes at %llu:%u: read only %d bytes)",
                    ar->file_id, len, (ull)s->chunk_start, s->vol_index, int(n));
            return AR_E_IO;
        }
    } else {
        if (uint64_t(n) == len) {
            evl_log(EVL_LOG_ERR, "ar#%u: failed to open the archive: header is too large - at least %d bytes",
                    ar->file_id, int(len));
            return AR_E_CORRUPTED;
        }
        evl_assert(s->chunk_start == 0);
        s->file_size = uint64_t(n);
        s->chunk_len = uint32_t(n) & ~uint32_t(AR_PAGE_SIZE - 1);
    }
    s->pos = s->chunk_start + s->chunk_len;
    s->page = s->buf + s->chunk_len;
    return 0;
}

// A record that fails its magic, CRC or header-size check, which ci_parse
// refuses before it loads anything.
bool ci_record_damaged(const uint8_t *page) {
    const ar_ci_disk *c = rec_of(page);
    return memcmp(c->magic, AR_CI_MAGIC, sizeof(c->magic)) != 0 || be64_get(c->crc) != ci_calc_crc(page) ||
           be32_get(c->hdr_size) % AR_PAGE_SIZE != 0;
}

bool is_zeroed_pg(const uint8_t *page) {
    static const uint8_t zeros[AR_CI_CRC_SPAN] = {};
    return memcmp(page, zeros, sizeof(zeros)) == 0;
}

// 0 when the parsed commit info at the examined page belongs here (the last
// commit-info offset is then set), 1 when it was copied from another offset
// (skipped), -5003 when it names another volume.
int validate_ci_location(ar_ci_scan *s) {
    archive *ar = s->ar;
    const ar_ci_disk *c = rec_of(s->page);
    if (be64_get(c->vol_offs) != s->pos) {
        evl_log(EVL_LOG_WARN, "ar#%u: skipping CI with invalid offset found at %llu%s", ar->file_id, (ull)s->pos,
                where(EVL_LOG_WARN, &ar->io, s->vol, s->pos).str());
        return 1;
    }
    uint32_t index;
    uint64_t start;
    vol_from_disk(c->vols[0], &index, &start);
    if (index == s->vol_index) {
        ar->last_ci_offs = s->pos + start;
        evl_log(EVL_LOG_INFO, "ar#%u: ci page found at %llu%s", ar->file_id, (ull)s->pos,
                where(EVL_LOG_INFO, &ar->io, s->vol, s->pos).str());
        return 0;
    }
    evl_log(EVL_LOG_ERR, "ar#%u: volume index mismatch (%u vs %u) at %llu%s", ar->file_id, index, s->vol_index,
            (ull)s->pos, where(EVL_LOG_ERR, &ar->io, s->vol, s->pos).str());
    return AR_E_CORRUPTED;
}

// Largest header a torn commit info is trusted to point to.
constexpr uint32_t kTornHdrMax = AR_CI_REGION;

// Whether the `size` bytes at linear `offs` of the scanned volume (starting
// at `vstart`) are a header that verifies by itself as the one of the torn
// commit info `c` at the examined page: every page reads with a good CRC
// and type 1, the magic is right, the header's commit-info offset is this
// page and its uuid, version and first commit-info offset are the record's
// (fields an in-place rewrite leaves as they were). On success the fixed
// part is copied to `fixed`.
bool torn_hdr_verifies(ar_ci_scan *s, const ar_ci_disk *c, uint64_t vstart, uint32_t size, uint64_t offs,
                       ar_hdr_disk *fixed) {
    if (size == 0 || size % AR_PAGE_SIZE || size > kTornHdrMax || offs % AR_PAGE_SIZE || offs < vstart ||
        offs - vstart > s->file_size || size > s->file_size - (offs - vstart))
        return false;
    uint32_t pages = size / AR_PAGE_SIZE;
    if (pages * PAGEVEC_PAYLOAD < AR_HDR_FIXED_SIZE)
        return false;
    void *raw = evl_malloc(size_t(size) + AR_PAGE_SIZE - 1);
    uint8_t *data = page_aligned(raw);
    bool ok = ar_io_file_pread(s->file, data, size, offs - vstart, &s->ar->io.last_error) == int64_t(size);
    for (uint32_t i = 0; ok && i < pages; i++) {
        uint8_t *p = data + size_t(i) * AR_PAGE_SIZE;
        ok = ar_page_verify(p, AR_PAGE_SIZE, offs + uint64_t(i) * AR_PAGE_SIZE, true) >= 0 && p[AR_PAGE_OFF_TYPE] == AR_PAGE_TYPE_HDR;
    }
    const auto *h = reinterpret_cast<const ar_hdr_disk *>(data + AR_PAGE_HDR_SIZE);
    ok = ok && memcmp(h->magic, AR_HDR_MAGIC, sizeof(h->magic)) == 0 && be64_get(h->ci_offs) == vstart + s->pos &&
         memcmp(h->uuid, c->uuid, sizeof(h->uuid)) == 0 && memcmp(h->version, c->version, sizeof(h->version)) == 0 &&
         memcmp(h->first_ci_offs, c->first_ci_offs, sizeof(h->first_ci_offs)) == 0 &&
         be64_get(h->reuse_seq) <= be64_get(h->commit_seq);
    if (ok)
        memcpy(fixed, h, sizeof(*fixed));
    evl_free(raw);
    return ok;
}

// The torn commit info at the examined page, recovered from a header that
// verifies by itself (torn_hdr_verifies): the one its header size and
// offset name, else one of the headers in the chunk read that name this
// page as their commit info (the newest first). Returns 0 with the commit
// info loaded from the header and the record's lasting fields, 1 when
// there is no such header, -5007 for a write-mode change that is not
// allowed, or the volume table's failure.
int torn_ci_recover(ar_ci_scan *s) {
    archive *ar = s->ar;
    ar_io *io = &ar->io;
    const ar_ci_disk *c = rec_of(s->page);
    if (memcmp(c->magic, AR_CI_MAGIC, sizeof(c->magic)) != 0 || be64_get(c->vol_offs) != s->pos)
        return 1;
    uint32_t vidx;
    uint64_t vstart;
    vol_from_disk(c->vols[0], &vidx, &vstart);
    if (vidx != s->vol_index)
        return 1;
    uint32_t size = be32_get(c->hdr_size);
    uint64_t offs = be64_get(c->hdr_offs);
    ar_hdr_disk h;
    bool ok = torn_hdr_verifies(s, c, vstart, size, offs, &h);
    // The record's header pointer itself torn: headers in the chunk.
    for (uint64_t off = s->chunk_len; !ok && off >= AR_PAGE_SIZE;) {
        off -= AR_PAGE_SIZE;
        const uint8_t *p = s->buf + off;
        const auto *f = reinterpret_cast<const ar_hdr_disk *>(p + AR_PAGE_HDR_SIZE);
        if (p[AR_PAGE_OFF_TYPE] != AR_PAGE_TYPE_HDR || memcmp(f->magic, AR_HDR_MAGIC, sizeof(f->magic)) != 0 ||
            be64_get(f->ci_offs) != vstart + s->pos)
            continue;
        size = uint32_t(std::min<uint64_t>(hdr_pages(be32_get(f->size)) * AR_PAGE_SIZE, UINT32_MAX));
        offs = vstart + s->chunk_start + off;
        ok = torn_hdr_verifies(s, c, vstart, size, offs, &h);
    }
    if (!ok)
        return 1;
    ar->version = be16_get(c->version);
    ar->cur_hdr_size = size;
    ar->cur_hdr_offs = offs;
    ar->next_hdr_commit_seq = be64_get(h.commit_seq);
    ar->next_hdr_reuse_seq = be64_get(h.reuse_seq);
    ar->ci_write_mode = ar_flags_get_write_mode(be32_get(h.write_mode));
    ar->first_ci_offs = be64_get(c->first_ci_offs);
    // An in-place rewrite keeps the previous offset; the write id is the
    // record's as far as it tells.
    ar->prev_ci_offs = be64_get(c->prev_ci_offs);
    ar->ci_seq = be64_get(h.ci_seq);
    memcpy(ar->uuid, c->uuid, sizeof(ar->uuid));
    memcpy(ar->prev_write_id, c->write_id, sizeof(ar->prev_write_id));
    ar->last_ci_offs = vstart + s->pos;
    ar->last_ci_vol = vidx;
    evl_log(EVL_LOG_WARN,
            "ar#%u: commit info at %llu%s is torn: recovered it from its header %u@%llu%s (commit %llu)", ar->file_id,
            (ull)s->pos, where(EVL_LOG_WARN, io, s->vol, s->pos).str(), size, (ull)offs,
            where(EVL_LOG_WARN, io, s->vol, offs - vstart).str(), (ull)ar->next_hdr_commit_seq);
    if (io->mode != AR_MODE_READONLY && !(ar->flags & AR_FLAG_ALLOW_MODE_CHANGE) && io->mode != ar->ci_write_mode) {
        evl_log(EVL_LOG_ERR, "ar#%u: can't open archive for %s because previous write mode was %s", ar->file_id,
                ar_mode_to_string(io->mode), ar_mode_to_string(ar->ci_write_mode));
        return AR_E_READ_ONLY;
    }
    // The header lies in this volume; the entry of the previous commit
    // info is the same in the old and the new record.
    uint8_t vols[AR_CI_NR_VOLS][12];
    for (uint32_t i = 0; i < AR_CI_NR_VOLS; i++)
        memcpy(vols[i], c->vols[i == AR_CI_NR_VOLS - 1 ? i : 0], sizeof(vols[i]));
    if (int r = vol_parse_table(io, vols[0], sizeof(vols)))
        return r;
    s->torn = true;
    return 0;
}

// Examines the chunk's pages from its end: 0 found, 1 read the next chunk,
// negative to stop.
int ar_scan_pages(ar_ci_scan *s) {
    archive *ar = s->ar;
    s->torn = false;
    while (s->pos > s->chunk_start) {
        s->pos -= AR_PAGE_SIZE;
        s->page -= AR_PAGE_SIZE;
        int v = ar_page_verify(s->page, AR_PAGE_SIZE, s->pos, false);
        if (v >= 0) {
            s->zero_cnt = 0;
            if (s->page[AR_PAGE_OFF_TYPE] != AR_PAGE_TYPE_CI)
                continue;
            int r = ci_parse(ar, s->vol, s->page, s->pos);
            if (r < 0 && !scan_object_storage(s) && ci_record_damaged(s->page)) {
                // A commit info torn while it was written (or rewritten in
                // place, over the only pointer to the commit before): its
                // header, when it verifies by itself, is taken.
                if ((r = torn_ci_recover(s)) <= 0)
                    return r;
                // The commit it was to record never completed.
                evl_log(EVL_LOG_WARN, "ar#%u: skipping damaged commit info at %llu%s, looking for an older commit",
                        ar->file_id, (ull)s->pos, where(EVL_LOG_WARN, &ar->io, s->vol, s->pos).str());
                // What the torn record still tells of its commit (the new
                // or the old bytes of an in-place rewrite).
                uint64_t seq = be64_get(rec_of(s->page)->commit_seq);
                s->min_commit_seq = std::max(s->min_commit_seq, seq ? seq - 1 : 0);
                continue;
            }
            if (r < 0) {
                ar->last_ci_offs = AR_OFFS_NONE;
                evl_log(EVL_LOG_ERR, "ar#%u: failed to open the archive: corrupted %s is found at %llu%s",
                        ar->file_id, "commit info", (ull)s->pos, where(EVL_LOG_ERR, &ar->io, s->vol, s->pos).str());
                return r;
            }
            r = validate_ci_location(s);
            if (r == 1)
                continue;
            return r;
        }
        if (is_zeroed_pg(s->page)) {
            if (++s->zero_cnt > s->zero_limit) {
                evl_log(EVL_LOG_ERR, "ar#%u: failed to open the archive: %u consecutive zeroes found at %llu%s",
                        ar->file_id, uint32_t(uint64_t(s->zero_cnt) * AR_PAGE_SIZE), (ull)s->pos,
                        where(EVL_LOG_ERR, &ar->io, s->vol, s->pos).str());
                return AR_E_CORRUPTED;
            }
            continue;
        }
        evl_log(EVL_LOG_ERR, "ar#%u: failed to open the archive: corrupted %s is found at %llu%s", ar->file_id,
                "page", (ull)s->pos, where(EVL_LOG_ERR, &ar->io, s->vol, s->pos).str());
        return v;
    }
    return 1;
}

// Enters a copy of a verified page read by the scan into the page cache.
void cache_insert(ar_io *io, uint64_t offset, const uint8_t *src) {
    ar_page *page;
    if (ar_page_alloc(io->fpi, &page, 1) < 0)
        return;
    memcpy(page->buf, src, AR_PAGE_SIZE);
    page->offset = offset;
    page->type.store(src[AR_PAGE_OFF_TYPE], std::memory_order_relaxed);
    ar_page_cache_io_start(page, false);
    ar_page_cache_io_done(page);
    ar_page_put(page);
}

void set_hdr_buf(archive *ar, uint8_t *buf, uint32_t len) {
    evl_free(ar->hdr_buf);
    ar->hdr_buf = buf;
    ar->hdr_buf_len = len;
}

// File back ends: the header and tree pages still in the scan buffer go to
// the page cache, then the header is read through it.
int hdr_data_read_generic(ar_ci_scan *s) {
    archive *ar = s->ar;
    ar_io *io = &ar->io;
    uint64_t base = ar->last_ci_offs - s->pos;  // the scanned volume's start
    uint64_t hdr_end = ar->cur_hdr_offs + ar->cur_hdr_size;
    for (uint64_t off = 0; off + AR_PAGE_SIZE <= s->chunk_len; off += AR_PAGE_SIZE) {
        uint8_t *p = s->buf + off;
        uint64_t offset = base + s->chunk_start + off;
        uint8_t type = p[AR_PAGE_OFF_TYPE];
        bool wanted = type == AR_PAGE_TYPE_HDR ? offset >= ar->cur_hdr_offs && offset < hdr_end
                                               : type != AR_PAGE_TYPE_CI && type < AR_PAGE_TYPE_FIRST_DATA;
        if (!wanted || ar_page_cache_probe(io->fpi, offset))
            continue;
        if (ar_page_verify(p, AR_PAGE_SIZE, offset, true) < 0)
            continue;
        cache_insert(io, offset, p);
    }
    uint32_t pages = ar->cur_hdr_size / AR_PAGE_SIZE;
    pagevec v;
    pagevec_init(&v, io);
    int r = pagevec_read(&v, ar->cur_hdr_offs, pages * PAGEVEC_PAYLOAD, kTagCommit);
    uint8_t *buf = nullptr;
    if (r == 0)
        r = pagevec_to_buf(&v, AR_PAGE_TYPE_HDR, &buf);
    pagevec_fini(&v);
    if (r == 0)
        set_hdr_buf(ar, buf, pages * PAGEVEC_PAYLOAD);
    return r;
}

// Object storage: the header lies in the object just read.
int hdr_data_read_cumulo(ar_ci_scan *s) {
    archive *ar = s->ar;
    uint64_t offs = ar->cur_hdr_offs;
    uint64_t size = ar->cur_hdr_size;
    if (offs < s->chunk_start || offs - s->chunk_start > s->chunk_len ||
        size > s->chunk_len - (offs - s->chunk_start)) {
        evl_log(EVL_LOG_ERR, "ar#%u: invalid header location %#llx", ar->file_id, (ull)offs);
        return AR_E_CORRUPTED;
    }
    uint32_t pages = uint32_t(size / AR_PAGE_SIZE);
    uint8_t *buf = static_cast<uint8_t *>(evl_malloc(size_t(pages) * PAGEVEC_PAYLOAD));
    uint8_t *p = s->buf + (offs - s->chunk_start);
    for (uint32_t i = 0; i < pages; i++, p += AR_PAGE_SIZE) {
        uint64_t at = offs + uint64_t(i) * AR_PAGE_SIZE;
        int r = ar_page_verify(p, AR_PAGE_SIZE, at, true);
        if (r < 0) {
            evl_free(buf);
            return r;
        }
        if (p[AR_PAGE_OFF_TYPE] != AR_PAGE_TYPE_HDR) {
            evl_log(EVL_LOG_ERR, "ar#%u: wrong page type %d at %#llx", ar->file_id, p[AR_PAGE_OFF_TYPE], (ull)at);
            evl_free(buf);
            return AR_E_CORRUPTED;
        }
        memcpy(buf + size_t(i) * PAGEVEC_PAYLOAD, p + AR_PAGE_HDR_SIZE, PAGEVEC_PAYLOAD);
    }
    set_hdr_buf(ar, buf, pages * PAGEVEC_PAYLOAD);
    return 0;
}

struct ci_vol_entry {
    uint32_t index;
    uint64_t start;
};

bool vol_entry_cmp(const ci_vol_entry &a, const ci_vol_entry &b) { return a.index < b.index; }

}  // namespace

// ---- Write mode word ----------------------------------------------------------

uint32_t ar_flags_set_write_mode(uint32_t flags, uint32_t mode) {
    evl_assert(mode == AR_MODE_APPEND || mode == AR_MODE_REWRITE);
    return mode == AR_MODE_REWRITE ? flags | AR_CI_FLAG_REWRITE : flags & ~AR_CI_FLAG_REWRITE;
}

uint32_t ar_flags_get_write_mode(uint32_t flags) { return flags & AR_CI_FLAG_REWRITE; }

// ---- Writing ------------------------------------------------------------------

int ci_build(archive *ar, uint64_t offset, ar_io *io, ar_page **out) {
    evl_assert(ar->cur_hdr_offs != AR_OFFS_NONE);
    *out = nullptr;
    ar_page *page;
    int r = ar_page_alloc(io->fpi, &page, 1);
    if (r < 0) {
        archive_set_write_error(ar, r);
        return r;
    }
    page->type.store(AR_PAGE_TYPE_CI, std::memory_order_relaxed);
    page->offset = offset;
    memset(page->buf, 0, AR_PAGE_SIZE);
    ar_page_prepare_header(page);

    ar_ci_disk *c = rec_of(page->buf);
    memcpy(c->magic, AR_CI_MAGIC, sizeof(c->magic));
    be16_put(c->version, archive_hdr_version(ar));
    be32_put(c->flags, ar_flags_set_write_mode(0, io->mode));
    be32_put(c->hdr_size, ar->cur_hdr_size);
    be64_put(c->hdr_offs, ar->cur_hdr_offs);
    be64_put(c->commit_seq, ar->last_commit_seq);
    be64_put(c->reuse_seq, ar->last_reuse_seq);
    be64_put(c->ci_seq, ar->ci_seq);
    be64_put(c->first_ci_offs, ar->first_ci_offs);
    bool has_prev = ar->prev_ci_offs < offset;
    be64_put(c->prev_ci_offs, has_prev ? ar->prev_ci_offs : AR_OFFS_NONE);
    const ar_volume *here = vol_find(io, offset);
    be64_put(c->vol_offs, offset - here->start);
    vol_to_disk(here, c->vols[0]);
    vol_to_disk(vol_find(io, ar->cur_hdr_offs), c->vols[1]);
    vol_to_disk(vol_find(io, ar->cur_hdr_offs + ar->cur_hdr_size - 1), c->vols[2]);
    vol_to_disk(has_prev ? vol_find(io, ar->prev_ci_offs) : vol_last(io), c->vols[3]);
    memcpy(c->uuid, ar->uuid, sizeof(c->uuid));
    memcpy(c->write_id, ar->write_ids, sizeof(c->write_id));
    be64_put(c->crc, ci_calc_crc(page->buf));
    *out = page;
    return 0;
}

int ar_ci_write(archive *ar, uint64_t offset, uint8_t between) {
    if (offset != ar->last_ci_offs) {
        ar->prev_ci_offs = ar->last_ci_offs;
        ar->last_ci_offs = offset;
    }
    ar_page *page;
    int r = ci_build(ar, offset, &ar->io, &page);
    if (r == 0) {
        ar->ci_seq++;
        r = ci_write_page(&ar->io, page, between);
        ar_page_put(page);
    }
    if (r < 0) {
        evl_log(EVL_LOG_ERR, "ar#%u: failed to write commit info page to offs=%llu%s with err=%d", ar->file_id,
                (ull)offset, where(EVL_LOG_ERR, &ar->io, nullptr, offset).str(), r);
        return r;
    }
    int level = between ? EVL_LOG_DEBUG8 : EVL_LOG_DEBUG7;
    if (evl_log_lvl(level))
        evl_log(level, "ar#%u: commit info page to offs=%llu%s hdr=%u@%llu commit_seq=%llu reuse_seq=%llu",
                ar->file_id, (ull)offset, where(level, &ar->io, nullptr, offset).str(), ar->cur_hdr_size,
                (ull)ar->cur_hdr_offs, (ull)ar->last_commit_seq, (ull)ar->last_reuse_seq);
    return 0;
}

int ar_ci_page_alloc(archive *ar, uint32_t commit_flags, uint64_t *offset) {
    ar_io *io = &ar->io;
    uint64_t last = ar->last_ci_offs;
    if (io->mode == AR_MODE_REWRITE && last != AR_OFFS_NONE && last < io->archive_size) {
        bool in_place = commit_flags & kCommitClose
                            ? ar_io_is_file_tail(io, last, AR_PAGE_SIZE)
                            : last >= ar->cur_hdr_offs && last >= vol_last(io)->start &&
                                  last + AR_CI_REGION >= io->archive_size;
        if (in_place) {
            *offset = last;
            return 0;
        }
    }
    uint64_t start;
    int r = ar_space_allocate_tail(ar, 1, &start);
    if (r < 0)
        return r;
    *offset = start * AR_PAGE_SIZE;
    vol_prepare_grow(io, *offset + AR_PAGE_SIZE);
    // A last commit info at the page just taken (it lay past a tail that
    // was cut back) is no previous page: freeing it would hand the new
    // commit info's page out again.
    if (ar->last_ci_offs == *offset)
        return 0;
    return free_prev_ci(ar);
}

int ar_ci_commit(archive *ar) {
    uint64_t offset;
    int r = ar_ci_page_alloc(ar, 0, &offset);
    if (r < 0)
        return r;
    return ar_ci_write(ar, offset, 1);
}

// ---- Reading ------------------------------------------------------------------

int ci_parse(archive *ar, const ar_volume *vol, const uint8_t *page, uint64_t position) {
    ar_io *io = &ar->io;
    const ar_ci_disk *c = rec_of(page);
    if (memcmp(c->magic, AR_CI_MAGIC, sizeof(c->magic)) != 0) {
        evl_log(EVL_LOG_ERR, "ar#%u: magic of archive CI at %llu%s is incorrect", ar->file_id, (ull)position,
                where(EVL_LOG_ERR, io, vol, position).str());
        return AR_E_CORRUPTED;
    }
    uint64_t stored = be64_get(c->crc);
    uint64_t calc = ci_calc_crc(page);
    if (calc != stored) {
        evl_log(EVL_LOG_ERR, "ar#%u: CRC of archive CI at %llu%s is incorrect: %016llx vs. %016llx", ar->file_id,
                (ull)position, where(EVL_LOG_ERR, io, vol, position).str(), (ull)calc, (ull)stored);
        return AR_E_CORRUPTED;
    }
    uint32_t hdr_size = be32_get(c->hdr_size);
    if (hdr_size % AR_PAGE_SIZE) {
        evl_log(EVL_LOG_ERR, "ar#%u: header size %#x (%u) in CI page at %llu%s is not aligned to page size",
                ar->file_id, hdr_size, hdr_size, (ull)position, where(EVL_LOG_ERR, io, vol, position).str());
        return AR_E_CORRUPTED;
    }

    ar->version = be16_get(c->version);
    ar->cur_hdr_size = hdr_size;
    ar->cur_hdr_offs = be64_get(c->hdr_offs);
    ar->next_hdr_commit_seq = be64_get(c->commit_seq);
    ar->next_hdr_reuse_seq = be64_get(c->reuse_seq);
    ar->ci_write_mode = ar_flags_get_write_mode(be32_get(c->flags));
    ar->first_ci_offs = be64_get(c->first_ci_offs);
    ar->prev_ci_offs = be64_get(c->prev_ci_offs);
    ar->ci_seq = be64_get(c->ci_seq);
    memcpy(ar->uuid, c->uuid, sizeof(ar->uuid));
    memcpy(ar->prev_write_id, c->write_id, sizeof(ar->prev_write_id));
    ar->last_ci_offs = position;
    ar->last_ci_vol = be32_get(c->vols[0]);

    if (io->mode != AR_MODE_READONLY && !(ar->flags & AR_FLAG_ALLOW_MODE_CHANGE) && io->mode != ar->ci_write_mode) {
        evl_log(EVL_LOG_ERR, "ar#%u: can't open archive for %s because previous write mode was %s", ar->file_id,
                ar_mode_to_string(io->mode), ar_mode_to_string(ar->ci_write_mode));
        return AR_E_READ_ONLY;
    }
    if (evl_log_lvl(EVL_LOG_DEBUG7))
        evl_log(EVL_LOG_DEBUG7,
                "ar#%u: CI page at %llu%s hdr=%u@%llu, commit_seq=%llu, reuse_seq=%llu, session_id=%s",
                ar->file_id, (ull)position, where(EVL_LOG_DEBUG7, io, vol, position).str(), hdr_size,
                (ull)ar->cur_hdr_offs, (ull)ar->next_hdr_commit_seq, (ull)ar->next_hdr_reuse_seq,
                ar_uuid_hex(c->write_id).str);
    return vol_parse_table(io, c->vols[0], sizeof(c->vols));
}

int ar_ci_read(archive *ar, uint64_t offset) {
    ar_page *raw = nullptr;
    int r = ar_page_read(&ar->io, offset, kTagCommit, &raw);
    if (r < 0) {
        evl_log(EVL_LOG_ERR, "ar#%u: failed to read CI page at %llu%s (err: %d)", ar->file_id, (ull)offset,
                where(EVL_LOG_ERR, &ar->io, nullptr, offset).str(), r);
        return r;
    }
    ar_page_ref page(raw);
    uint16_t version = ar->version;
    uint64_t first_ci = ar->first_ci_offs;
    if (!page->buf) {
        // A data page whose buffer the cache gave back: no commit info.
        evl_log(EVL_LOG_ERR, "ar#%u: magic of archive CI at %llu%s is incorrect", ar->file_id, (ull)offset,
                where(EVL_LOG_ERR, &ar->io, nullptr, offset).str());
        return AR_E_CORRUPTED;
    }
    r = ci_parse(ar, nullptr, page->buf, offset);
    if (r < 0)
        return r;
    if (ar->version != version) {
        evl_log(EVL_LOG_ERR,
                "ar#%u: failed to read CI page at %llu%s: stored archive version (%u) differs from known one (%u)",
                ar->file_id, (ull)offset, where(EVL_LOG_ERR, &ar->io, nullptr, offset).str(), ar->version, version);
        return AR_E_CORRUPTED;
    }
    if (ar->first_ci_offs != first_ci) {
        evl_log(EVL_LOG_ERR,
                "ar#%u: failed to read CI page at %llu%s: stored first CI offset (%llu) differs from known one (%llu)",
                ar->file_id, (ull)offset, where(EVL_LOG_ERR, &ar->io, nullptr, offset).str(),
                (ull)ar->first_ci_offs, (ull)first_ci);
        return AR_E_CORRUPTED;
    }
    return 0;
}

// ---- The scan at open -----------------------------------------------------------

ar_ci_scan::~ar_ci_scan() { evl_free(buf_raw); }

namespace {

// What a commit info that is passed over must not leave behind: volumes
// its table added, and the file handed to the I/O object.
struct scan_state {
    std::vector<uint64_t> starts;  // of the volume tree before the scan
    uint64_t file_size = 0;
    uint64_t archive_size = 0;

    explicit scan_state(const ar_io *io) : file_size(io->file_size), archive_size(io->archive_size) {
        for (const auto &[start, v] : io->vols)
            starts.push_back(start);
    }

    void restore(ar_io *io, const ar_volume *scanned) const {
        for (auto it = io->vols.begin(); it != io->vols.end();) {
            ar_volume *v = it->second;
            bool known = it->first == 0 || std::binary_search(starts.begin(), starts.end(), it->first);
            if (known || v == scanned || v->file) {
                ++it;
                continue;
            }
            it = io->vols.erase(it);
            vol_free(v);
        }
        io->file_size = file_size;
        io->archive_size = archive_size;
    }
};

// Finds the next commit info below the examined position: 0 found, 1 none,
// negative on failure.
int scan_next(ar_ci_scan *s) {
    archive *ar = s->ar;
    for (;;) {
        int r = ar_scan_pages(s);
        if (r <= 0)
            return r;
        if (s->chunk_start == 0) {
            if (s->file_size)
                evl_log(EVL_LOG_WARN, "ar#%u: no commit info found in vol %u \"%s\"", ar->file_id, s->vol_index,
                        s->file->path ? s->file->path : "");
            return 1;
        }
        if ((r = read_next_buf(s)) < 0)
            return r;
    }
}

}  // namespace

int ar_scan_last_ci(archive *ar, ar_volume *vol, uint64_t limit) { return ar_scan_last_good_ci(ar, vol, limit, nullptr); }

int ar_scan_last_good_ci(archive *ar, ar_volume *vol, uint64_t limit, int (*check)(archive *ar)) {
    ar_io *io = &ar->io;
    ar_ci_scan s;
    s.ar = ar;
    s.vol = vol;
    s.file = vol->file;
    s.vol_index = vol->index;
    bool object = ar_is_object_storage(ar);
    if (object) {
        s.file_size = AR_CI_OBJECT_SIZE;
    } else {
        int r = ar_io_file_get_size(s.file, &s.file_size, &io->last_error);
        if (r < 0)
            return ar_evl_error(r);
    }
    s.zero_limit = AR_CI_ZERO_LIMIT + (io->dir_flags & AR_DIR_GROW_AHEAD ? AR_CI_ZERO_LIMIT_GROW_AHEAD : 0);
    s.chunk_start = s.pos = std::min(s.file_size, limit) & ~(AR_PAGE_SIZE - 1);
    const scan_state before(io);

    for (;;) {
        int r = scan_next(&s);
        bool hand = (r == 0 || (r == 1 && s.vol_index == 0)) && !object && io->fpi;
        if (hand) {
            ar_io_file *file = vol->file;
            vol->file = nullptr;
            ar_io_set_file_vol(io, file, s.file_size, s.vol_index);
        }
        if (r != 0)
            return r;
        const bool rewrite = ar->ci_write_mode == AR_MODE_REWRITE;
        if (rewrite && !s.torn && ar->next_hdr_commit_seq < s.min_commit_seq && !object) {
            // Its pages may have been reused since.
            evl_log(EVL_LOG_WARN, "ar#%u: skipping commit info at %llu%s: commit %llu is older than the commits passed over",
                    ar->file_id, (ull)s.pos, where(EVL_LOG_WARN, io, vol, s.pos).str(), (ull)ar->next_hdr_commit_seq);
        } else {
            bool damaged = false;
            r = hdr_data_read(&s, &damaged);
            if (r == 0 && check && io->fpi)
                damaged = (r = check(ar)) == AR_E_CORRUPTED;
            if (!damaged || object)
                return r;
            // The header of this commit info cannot be used (a commit that
            // did not complete): an older commit info in this volume or an
            // older volume is the archive's last commit.
            evl_log(EVL_LOG_WARN,
                    "ar#%u: skipping commit info at %llu%s: its header %u@%llu%s is damaged (err %d), looking for an "
                    "older commit",
                    ar->file_id, (ull)s.pos, where(EVL_LOG_WARN, io, vol, s.pos).str(), ar->cur_hdr_size,
                    (ull)ar->cur_hdr_offs, where(EVL_LOG_WARN, io, nullptr, ar->cur_hdr_offs).str(), r);
            if (rewrite) {
                uint64_t seq = ar->next_hdr_commit_seq;
                if (s.torn)  // as its torn bytes tell, too
                    seq = std::max(seq, be64_get(rec_of(s.page)->commit_seq));
                s.min_commit_seq = std::max(s.min_commit_seq, seq ? seq - 1 : 0);
            }
        }
        set_hdr_buf(ar, nullptr, 0);
        ar->last_ci_offs = AR_OFFS_NONE;
        if (hand) {
            ar_volume *own = vol_by_index(io, s.vol_index);
            own->file = nullptr;
            vol->file = s.file;
        }
        before.restore(io, vol);
    }
}

int hdr_data_read(ar_ci_scan *s, bool *damaged) {
    *damaged = false;
    archive *ar = s->ar;
    ar_io *io = &ar->io;
    if (!io->fpi)
        return 0;
    if (ar->next_hdr_reuse_seq > ar->next_hdr_commit_seq) {
        evl_log(EVL_LOG_ERR, "ar#%u: reuse sequence %llu is above commit sequence %llu in CI page at %llu%s",
                ar->file_id, (ull)ar->next_hdr_reuse_seq, (ull)ar->next_hdr_commit_seq, (ull)ar->last_ci_offs,
                where(EVL_LOG_ERR, io, nullptr, ar->last_ci_offs).str());
        return AR_E_CORRUPTED;
    }
    bool object = ar_is_object_storage(ar);
    // The header is written before its commit info: it ends before the end
    // of the archive, and it holds at least one page.
    if (ar->cur_hdr_size == 0 ||
        (!object && (ar->cur_hdr_offs > io->file_size || ar->cur_hdr_size > io->file_size - ar->cur_hdr_offs))) {
        evl_log(EVL_LOG_ERR, "ar#%u: invalid header %u@%llu in CI page at %llu%s: archive size is %llu",
                ar->file_id, ar->cur_hdr_size, (ull)ar->cur_hdr_offs, (ull)ar->last_ci_offs,
                where(EVL_LOG_ERR, io, nullptr, ar->last_ci_offs).str(), (ull)io->file_size);
        return AR_E_CORRUPTED;
    }
    archive_io_bind_page_cache(ar);
    int r = object ? hdr_data_read_cumulo(s) : hdr_data_read_generic(s);
    *damaged = r == AR_E_CORRUPTED;
    if (r < 0)
        evl_log(EVL_LOG_ERR, "ar#%u: failed to read header %u@%llu%s: err=%d", ar->file_id, ar->cur_hdr_size,
                (ull)ar->cur_hdr_offs, where(EVL_LOG_ERR, io, nullptr, ar->cur_hdr_offs).str(), r);
    return r;
}

void archive_io_bind_page_cache(archive *ar) {
    ar_io *io = &ar->io;
    if (!io->fpi)
        return;
    io->fpi = ar_file_page_index_invalidate(io->fpi, ar->next_hdr_commit_seq, ar->uuid);
    if (io->fpi->file_nr != ar->file_id)
        archive_set_file_id(ar, io->fpi->file_nr);
}

// ---- Accounting -------------------------------------------------------------------

int ar_autocommit_account(ar_io *io, uint32_t bytes) {
    archive *ar = io->owner;
    if (!ar)
        return 0;
    if (ar->autocommit_threshold == 0 && ar->autocommit_delay_ms == 0) {
        evl_log(EVL_LOG_ERR, "ar#%u: autocommit.threshold and autocommit.delay can not be equal to 0 simultaneously",
                ar->file_id);
        return AR_E_INVALID;
    }
    if (io->flags & AR_IO_UNLINK_ON_FINI)
        return 0;
    ar->written_since_commit += bytes;
    if (ar->autocommit_on && !timer_pending(&ar->autocommit_timer) &&
        ar->written_since_commit >= ar->autocommit_threshold)
        mod_timer(&ar->autocommit_timer, ar->autocommit_delay_ms);
    if (ar_is_object_storage(ar))
        return 0;
    if (ar->last_ci_offs == AR_OFFS_NONE || io->archive_size > ar->last_ci_offs + AR_CI_REGION)
        return ar_ci_commit(ar);
    return 0;
}

// ---- JSON print -------------------------------------------------------------------

int ar_ci_dump(const char *prefix, uint64_t offset, const uint8_t *payload) {
    const auto *c = reinterpret_cast<const ar_ci_disk *>(payload);
    if (memcmp(c->magic, AR_CI_MAGIC, sizeof(c->magic)) != 0)
        return AR_E_CORRUPTED;
    printf("%s\"ci\": {\"offset\": %llu, \"version\": %u, \"hdr_offs\": %llu, \"hdr_sz\": %u, \"commit_seq\": %llu, "
           "\"reuse_seq\": %llu, \"ci_seq\": %llu, \"prev_ci\": %llu, \"flags\": \"%08x\", \"vol_offs\": %llu, "
           "\"uuid\": \"%s\",\"session\": \"%s\"",
           prefix, (ull)offset, be16_get(c->version), (ull)be64_get(c->hdr_offs), be32_get(c->hdr_size),
           (ull)be64_get(c->commit_seq), (ull)be64_get(c->reuse_seq), (ull)be64_get(c->ci_seq),
           (ull)be64_get(c->prev_ci_offs), be32_get(c->flags), (ull)be64_get(c->vol_offs), ar_uuid_hex(c->uuid).str,
           ar_uuid_hex(c->write_id).str);
    ci_vol_entry vols[AR_CI_NR_VOLS];
    for (uint32_t i = 0; i < AR_CI_NR_VOLS; i++)
        vol_from_disk(c->vols[i], &vols[i].index, &vols[i].start);
    std::sort(vols, vols + AR_CI_NR_VOLS, vol_entry_cmp);
    const char *sep = ", \"volumes\": [";
    bool printed = false;
    uint32_t last = 0;
    for (const ci_vol_entry &v : vols) {
        if (v.index == 0 || (printed && v.index == last))
            continue;
        printf("%s{\"index\": %u, \"start_offs\": %llu}", sep, v.index, (ull)v.start);
        sep = ", ";
        printed = true;
        last = v.index;
    }
    printf("%s}", printed ? "]" : "");
    return 0;
}
