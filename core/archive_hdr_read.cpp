// The archive header: reading the header at open, the commit-info check and
// the garbage tail behind the last commit.
#include "core/archive_hdr.h"

#include "core/archive.h"
#include "core/archive_maps.h"
#include "core/commit_info.h"
#include "core/space_alloc.h"
#include "index/lsm.h"
#include "index/lsm_golomb.h"
#include "index/lsm_umap.h"
#include "io/archive_io_bind.h"
#include "io/archive_io_dir.h"
#include "io/archive_volume.h"
#include "io/be_codec.h"
#include "io/hex.h"
#include "io/page_format.h"
#include "runtime/evl_alloc.h"
#include "runtime/evl_log.h"

#include <cstring>
#include <memory>

namespace {

// Brings an archive's in-memory state up from its stored header at open, and settles what to do
// with bytes behind the last commit. archive_hdr_read takes over the header buffer left in the
// archive, verifies it, parses the fixed part, creates the maps and fills them from the items.
// Then garbage_tail_discard compares the real file size with the committed one and cuts, hides or
// reports the surplus. Only after that does a writable open raise the sequence counters and free a
// tail that could not be cut. hdr_check_candidate runs the early checks alone, leaving the buffer
// in place.
unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

const ar_hdr_disk *fixed(const uint8_t *buf) { return reinterpret_cast<const ar_hdr_disk *>(buf); }

// The header buffer is released with evl_free, so a plain unique_ptr, which would use delete, does
// not fit.
struct evl_free_deleter {
    void operator()(uint8_t *p) const { evl_free(p); }
};

}  // namespace

// Needs the maps to exist already, so archive_maps_create has to run first. Parsing stops at the
// first error and leaves the earlier items applied to the archive.
int hdr_parse_items(archive *ar, const uint8_t *buf) {
    ar_hdr_item items[AR_HDR_NR_ITEMS];
    int r = hdr_split_items(ar->file_id, items, buf);
    if (r)
        return r;
    const ar_hdr_item *it = items;
    if ((r = vol_parse_table(&ar->io, it[AR_HDR_ITEM_VOLUMES].ptr, it[AR_HDR_ITEM_VOLUMES].len)))
        return r;
    if ((r = hdr_parse_meta(ar, it[AR_HDR_ITEM_META].ptr, it[AR_HDR_ITEM_META].len)))
        return r;
    // The chunking item is read only when the archive uses dedup and is not opened read-only.
    if (ar->dedup && ar->io.mode != AR_MODE_READONLY &&
        (r = hdr_parse_chunking(ar, it[AR_HDR_ITEM_CHUNKING].ptr, it[AR_HDR_ITEM_CHUNKING].len)))
        return r;
    // Position in this array is the item number, 0 to 7. It must stay in step with
    // put_superblocks, or a map would load another map's superblock.
    lsm_tree *maps[] = {ar->name_map,  ar->data_map,   ar->segment_map, ar->dedup_map,
                        ar->nlink_map, ar->slice_map, ar->unused_map,  ar->key_map};
    for (uint32_t i = 0; i < sizeof(maps) / sizeof(maps[0]); i++)
        if ((r = lsm_sb_read(maps[i], it[i].ptr, it[i].len)))
            return r;
    uint16_t version = be16_get(fixed(buf)->version);
    // Headers below version 7 leave the witness map and witness state as they were before this
    // call.
    if (version >= 7) {
        const ar_hdr_item &w = it[AR_HDR_ITEM_WITNESS_MAP];
        if ((r = lsm_sb_read(ar->witness_map, w.ptr, w.len)))
            return r;
        memcpy(ar->witness_state, fixed(buf)->witness_state, sizeof(ar->witness_state));
    }
    if ((r = lsm_golomb_sb_load(ar, it[AR_HDR_ITEM_GOLOMB].ptr, it[AR_HDR_ITEM_GOLOMB].len)))
        return r;
    if ((r = cumulo_history_get(ar, it[AR_HDR_ITEM_HISTORY].ptr, it[AR_HDR_ITEM_HISTORY].len)))
        return r;
    // Automatic merging is held off while the extents recorded beside the superblock are put into
    // the map's in-memory tree. The resume runs before r is returned, so a failed read does not
    // leave merging suspended.
    lsm_automerge_suspend(ar->unused_map);
    r = lsm_umap_mem_tree_read(lsm_umap_of(ar->unused_map), it[AR_HDR_ITEM_UNUSED_EXTS].ptr,
                               it[AR_HDR_ITEM_UNUSED_EXTS].len);
    lsm_automerge_resume(ar->unused_map);
    return r;
}

// Confirms that the header agrees with the commit info it names before the tail behind it is given
// up. When that commit info is the one already known, there is nothing to compare. Otherwise it is
// read into the archive, so on success the archive holds the values just read.
int hdr_check_ci(archive *ar, const uint8_t *buf) {
    const ar_hdr_disk *h = fixed(buf);
    uint64_t ci_offs = be64_get(h->ci_offs);
    if (ci_offs == ar->last_ci_offs)
        return 0;
    // ar_ci_read replaces the UUID and both counters in the archive, so the known values are saved
    // first for comparison.
    uint8_t uuid[16];
    memcpy(uuid, ar->uuid, sizeof(uuid));
    uint64_t known_commit = ar->next_hdr_commit_seq;
    uint64_t known_ci = ar->ci_seq;
    if (int r = ar_ci_read(ar, ci_offs))
        return r;
    const uint32_t id = ar->file_id;
    if (memcmp(uuid, ar->uuid, sizeof(uuid)) != 0) {
        evl_log(EVL_LOG_ERR,
                "ar#%u: archive UUID does not match: actual commit info has one %s, but last known one is %s", id,
                ar_uuid_hex(ar->uuid).str, ar_uuid_hex(uuid).str);
        return AR_E_CORRUPTED;
    }
    // The commit info may be older than the last known one but not newer: with 40 known, 39 and 40
    // pass and 41 is refused.
    if (ar->next_hdr_commit_seq > known_commit) {
        evl_log(EVL_LOG_ERR, "ar#%u: commit sequence is broken: actual commit info has one %llu, but last known one is %llu",
                id, ull(ar->next_hdr_commit_seq), ull(known_commit));
        return AR_E_CORRUPTED;
    }
    if (ar->ci_seq > known_ci) {
        evl_log(EVL_LOG_ERR, "ar#%u: CI sequence is broken: actual commit info has one %llu, but last known one is %llu",
                id, ull(ar->ci_seq), ull(known_ci));
        return AR_E_CORRUPTED;
    }
    // The header in turn may not be ahead of its own commit info.
    uint64_t hdr_commit = be64_get(h->commit_seq);
    if (hdr_commit > ar->next_hdr_commit_seq) {
        evl_log(EVL_LOG_ERR, "ar#%u: commit sequence is broken: actual header has one %llu, but its commit info contains %llu",
                id, ull(hdr_commit), ull(ar->next_hdr_commit_seq));
        return AR_E_CORRUPTED;
    }
    uint64_t hdr_ci = be64_get(h->ci_seq);
    if (hdr_ci > ar->ci_seq) {
        evl_log(EVL_LOG_ERR, "ar#%u: CI sequence is broken: actual header has one %llu, but its commit info contains %llu",
                id, ull(hdr_ci), ull(ar->ci_seq));
        return AR_E_CORRUPTED;
    }
    return 0;
}

// Cutting the file needs the exclusive lock. Failing to get it is reported as AR_E_NOT_SUPPORTED,
// which garbage_tail_discard takes as a sign to keep the tail rather than as a failure.
int truncate_tail(ar_io *io, uint64_t size, ar_error *err) {
    if (ar_io_lock(io, AR_LOCK_EXCL, err) != 0)
        return AR_E_NOT_SUPPORTED;
    int r = ar_io_trunc(io, size, err);
    // The lock goes back to write level even when the truncation failed, and the truncation error
    // is the one returned first.
    int r2 = ar_io_lock(io, AR_LOCK_WRITE, err);
    return r ? r : r2;
}

// Rounds the archive size up to a page boundary. With 4096-byte pages, 10000 becomes 12288. Append
// mode writes the 2288 missing bytes as zeros to the last volume; other modes only raise the sizes
// in memory.
int align_file_to_pg(ar_io *io) {
    uint64_t size = io->archive_size;
    if (size % AR_PAGE_SIZE == 0)
        return 0;
    // The mask works only because the page size is a power of two.
    uint64_t aligned = (size + AR_PAGE_SIZE - 1) & ~uint64_t(AR_PAGE_SIZE - 1);
    evl_log(EVL_LOG_WARN, "ar#%u: archive file size (%llu) is not aligned to page size (%u). Grow it to %llu",
            io->nr, ull(size), unsigned(AR_PAGE_SIZE), ull(aligned));
    if (io->mode == AR_MODE_APPEND) {
        ar_volume *vol = vol_last(io);
        evl_assert(vol->start <= size && vol->file);
        uint32_t len = uint32_t(aligned - size);
        uint8_t zeros[AR_PAGE_SIZE] = {};
        vol->written = 1;
        // The file offset is relative to the volume, hence the subtraction of its start. Since len
        // is less than one page, the zero buffer is large enough.
        int64_t n = ar_io_file_pwrite(vol->file, 0, zeros, len, size - vol->start, nullptr);
        if (n < 0)
            return ar_evl_error(int(-n));
        evl_assert(n == len);
    }
    io->file_size = aligned;
    io->archive_size = aligned;
    return 0;
}

// tail_len becomes non-zero only when surplus bytes stay in a writable file, and the caller must
// then mark them as free space. A file shorter than the committed size has lost data and is
// refused.
int garbage_tail_discard(archive *ar, const uint8_t *buf, uint64_t *tail_len) {
    *tail_len = 0;
    ar_io *io = &ar->io;
    uint64_t fsize = be64_get(fixed(buf)->fsize);
    // On object storage nothing is cut: the committed size is adopted, provided the sizes are
    // whole multiples of the object size.
    if (ar_is_object_storage(ar)) {
        uint64_t split = io->split_size;
        if (split == 0 || fsize % split || io->meta_tail % split || io->data_meta_boundary % split) {
            evl_log(EVL_LOG_ERR,
                    "ar#%u: archive size (%llu), metadata tail (%llu) or data boundary (%llu) is not a multiple of the object size (%llu)",
                    ar->file_id, ull(fsize), ull(io->meta_tail), ull(io->data_meta_boundary), ull(split));
            return AR_E_CORRUPTED;
        }
        io->file_size = fsize;
        io->archive_size = fsize;
        return 0;
    }
    uint64_t size = io->archive_size;
    if (size == fsize)
        return 0;
    if (size < fsize) {
        evl_log(EVL_LOG_ERR, "ar#%u: archive file size (%llu) is less than needed (%llu). Assume the archive is corrupted",
                ar->file_id, ull(size), ull(fsize));
        return AR_E_CORRUPTED;
    }
    if (int r = hdr_check_ci(ar, buf))
        return r;
    evl_log(EVL_LOG_INFO, "ar#%u: archive file has unused tail %llu-%llu", ar->file_id, ull(fsize), ull(size));
    // A read-only open ignores the tail by lowering the sizes in memory and leaves the file
    // untouched.
    if (io->mode == AR_MODE_READONLY) {
        io->file_size = fsize;
        io->archive_size = fsize;
        return 0;
    }
    ar_error err;
    ar_error_init(&err);
    int r = truncate_tail(io, fsize, &err);
    ar_error_fini(&err);
    if (r == 0) {
        evl_log(EVL_LOG_INFO, "ar#%u: archive file unused tail %llu-%llu has been truncated", ar->file_id,
                ull(fsize), ull(size));
        return 0;
    }
    if (r != AR_E_NOT_SUPPORTED)
        return r;
    // The size is aligned before the tail is measured: a committed size of 8192 and a file of
    // 10000 bytes give a tail of 4096, not 1808.
    if ((r = align_file_to_pg(io)))
        return r;
    *tail_len = io->archive_size - fsize;
    return 0;
}

// A trial of the loaded header that does not parse items into the maps. A missing or short buffer
// is an error here, whereas archive_hdr_read asserts on it. The buffer stays with the archive for
// a later archive_hdr_read.
int hdr_check_candidate(archive *ar) {
    uint32_t payload = ar->cur_hdr_size / AR_PAGE_SIZE * AR_HDR_PAGE_PAYLOAD;
    if (!ar->hdr_buf || ar->cur_hdr_size % AR_PAGE_SIZE || payload < AR_HDR_FIXED_SIZE ||
        ar->hdr_buf_len < payload) {
        evl_log(EVL_LOG_ERR, "ar#%u: invalid header size %u at %llu: must be a non-zero multiple of %u",
                ar->file_id, ar->cur_hdr_size, ull(ar->cur_hdr_offs), unsigned(AR_PAGE_SIZE));
        return AR_E_CORRUPTED;
    }
    const uint8_t *buf = ar->hdr_buf;
    int r = hdr_verify(ar, buf, ar->cur_hdr_offs, payload);
    if (r == 0)
        r = hdr_check_fixed_part(ar, buf);
    if (r == 0) {
        ar_hdr_item items[AR_HDR_NR_ITEMS];
        r = hdr_split_items(ar->file_id, items, buf);
    }
    return r;
}

int archive_hdr_read(archive *ar) {
    evl_assert(ar->hdr_buf);
    // Ownership moves from the archive to this guard, so each return below frees the buffer, and
    // the cleared fields keep the archive from pointing at freed memory.
    std::unique_ptr<uint8_t, evl_free_deleter> hold(ar->hdr_buf);
    uint32_t buf_len = ar->hdr_buf_len;
    ar->hdr_buf = nullptr;
    ar->hdr_buf_len = 0;
    uint8_t *buf = hold.get();
    // The size comes from the commit info: refused, not trusted.
    uint32_t payload = ar->cur_hdr_size / AR_PAGE_SIZE * AR_HDR_PAGE_PAYLOAD;
    if (ar->cur_hdr_size % AR_PAGE_SIZE || payload < AR_HDR_FIXED_SIZE) {
        evl_log(EVL_LOG_ERR, "ar#%u: invalid header size %u at %llu: must be a non-zero multiple of %u",
                ar->file_id, ar->cur_hdr_size, ull(ar->cur_hdr_offs), unsigned(AR_PAGE_SIZE));
        return AR_E_CORRUPTED;
    }
    evl_assert(buf_len >= payload);

    int r = hdr_verify(ar, buf, ar->cur_hdr_offs, payload);
    if (r == 0)
        r = hdr_parse_fixed_part(ar, buf);
    if (r)
        return r;
    archive_maps_create(ar);
    if ((r = hdr_parse_items(ar, buf)))
        return r;

    ar_io *io = &ar->io;
    // This commit info is written and synced before the tail is dealt with and before the counters
    // are raised below.
    if (io->mode == AR_MODE_REWRITE && (io->dir_flags & AR_DIR_GROW_AHEAD)) {
        if ((r = ar_ci_write(ar, ar->last_ci_offs, 0)) || (r = ar_io_write_sync(io)))
            return r;
    }
    uint64_t tail = 0;
    if ((r = garbage_tail_discard(ar, buf, &tail)))
        return r;
    // The header just read has used its number, so a writable open moves on to the next. The reuse
    // sequence is advanced after the increment because it takes its value from the new commit
    // number.
    if (io->mode != AR_MODE_READONLY) {
        ar_commit_seq_inc(ar);
        if (io->mode == AR_MODE_REWRITE && (r = ar_reuse_seq_advance(ar)))
            return r;
        ar->ci_seq++;
    }
    if (tail) {
        uint64_t fsize = be64_get(fixed(buf)->fsize);
        // The length is rounded up to whole pages: 4096 bytes free one page, 5000 would free two.
        if ((r = ar_space_free(ar, fsize / AR_PAGE_SIZE, (tail + AR_PAGE_SIZE - 1) / AR_PAGE_SIZE)))
            return r;
        evl_log(EVL_LOG_INFO, "ar#%u: archive file unused tail %llu-%llu has been marked as unused", ar->file_id,
                ull(fsize), ull(fsize + tail));
    }
    return 0;
}
