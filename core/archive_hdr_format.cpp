// The archive header: encoding of the fixed part and the small items, the
// item table, the fixed-part checks of the reader, and the size history.
#include "core/archive_hdr.h"

#include "core/archive.h"
#include "core/commit_info.h"
#include "core/slice_record.h"
#include "io/archive_volume.h"
#include "io/be_codec.h"
#include "io/hex.h"
#include "io/page_format.h"
#include "runtime/bufqueue.h"
#include "runtime/evl_alloc.h"
#include "runtime/evl_log.h"

#include <algorithm>
#include <cstring>

namespace {

unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

// An absent item takes no bytes in the header, not even a length word, so the reader must skip it
// without moving its position. A version 7 header, for example, carries the witness map but none
// of the items from AR_HDR_ITEM_GOLOMB to AR_HDR_ITEM_EMPTY16, while a version 6 header lacks
// both.
bool item_absent(uint32_t item, uint16_t version) {
    if (item == AR_HDR_ITEM_WITNESS_MAP)
        return version < 7;
    if (item >= AR_HDR_ITEM_GOLOMB && item <= AR_HDR_ITEM_EMPTY16)
        return version < 8;
    return false;
}

}  // namespace

// An archive at version 8 stays there. One at any other version is written as 7 unless
// AR_FLAG_ALLOW_UPGRADE is set, so writing a header can raise an older version.
uint16_t archive_hdr_version(const archive *ar) {
    return ar->version == 8 || (ar->flags & AR_FLAG_ALLOW_UPGRADE) ? 8 : 7;
}

// ---- Encoding ---------------------------------------------------------------

void hdr_encode_fixed(archive *ar, ar_hdr_disk *h) {
    // Encoding is not free of side effects, since the last sequence numbers in ar change at the
    // end. Not set here are size, ci_offs, the encryption, hash and dedup fields, and the byte
    // totals, all of which are decoded elsewhere in this code, so the caller must see to those in
    // h.
    memcpy(h->magic, AR_HDR_MAGIC, sizeof(h->magic));
    be16_put(h->version, archive_hdr_version(ar));
    be64_put(h->features, ar->features);
    // The feature bits under each mask are merged in because the reader tests features_ro and
    // features_rw, not features. A bit left out of both would not stop an older reader from
    // opening the archive.
    be64_put(h->features_ro, ar->features_ro | (ar->features & AR_FEATURES_RO_MASK));
    be64_put(h->features_rw, ar->features_rw | (ar->features & AR_FEATURES_RW_MASK));
    be64_put(h->commit_seq, ar->next_hdr_commit_seq);
    be64_put(h->reuse_seq, ar->next_hdr_reuse_seq);
    be64_put(h->ci_seq, ar->ci_seq);
    be64_put(h->first_ci_offs, ar->first_ci_offs);
    be64_put(h->first_hdr_offs, ar->first_hdr_offs);
    // The header in force until now becomes the predecessor of the one being encoded, so
    // cur_hdr_offs must not be advanced before this call.
    be64_put(h->prev_hdr_offs, ar->cur_hdr_offs);
    be32_put(h->write_mode, ar_flags_set_write_mode(0, ar->io.mode));
    be64_put(h->last_item_id, ar->last_item_id);
    be32_put(h->next_sid, ar->next_slice_id);
    be32_put(h->slice_cnt, ar->slice_cnt);
    be32_put(h->deleted_slice_cnt, ar->deleted_slice_cnt);
    // The slice id goes into a field of its own beside the slice record. hdr_parse_fixed_part puts
    // the two together again in the same way.
    ar_slice_to_disk(&ar->last_slice, reinterpret_cast<ar_slice_disk *>(h->last_slice));
    be32_put(h->last_sid, ar->last_slice.sid);
    ar_slice_to_disk(&ar->cur_slice, reinterpret_cast<ar_slice_disk *>(h->cur_slice));
    be32_put(h->cur_sid, ar->cur_slice.sid);
    be64_put(h->ext_seq, ar->cur_slice_hdr_val64);
    be64_put(h->last_segment_id, ar->last_segment_id);
    be64_put(h->full_begin_seg_id, ar->full_begin_seg_id);
    be64_put(h->full_end_seg_id, ar->full_end_seg_id);
    be64_put(h->diff_begin_seg_id, ar->diff_begin_seg_id);
    be64_put(h->chain_start_pg, ar->chain_start_pg);
    be32_put(h->open_run_sid, ar->cur_slice_hdr_val32);
    be64_put(h->ctime, ar->ctime_ms);
    be64_put(h->mtime, ar->mtime_ms);
    memcpy(h->uuid, ar->uuid, sizeof(h->uuid));
    h->compr_lvl = ar->compr_lvl;
    be64_put(h->split_size, ar->io.split_size);
    static_assert(sizeof(ar->witness_state) == sizeof(h->witness_state) + sizeof(h->witness_state_id));
    // One copy fills witness_state and runs on into witness_state_id, so the two fields must stay
    // neighbours in ar_hdr_disk and together match the size in memory.
    memcpy(h->witness_state, ar->witness_state, sizeof(ar->witness_state));
    be32_put(h->reuse_delay, ar->reuse_delay_s);
    be64_put(h->next_reuse_seq, ar->next_reuse_seq);
    be64_put(h->next_reuse_time, ar->next_reuse_time_ms);

    // The commit info written for this header carries these.
    ar->last_commit_seq = ar->next_hdr_commit_seq;
    ar->last_reuse_seq = ar->next_hdr_reuse_seq;
}

// An item is a big-endian length word, the data, and zero bytes up to a multiple of four. The
// length counts the data without padding: 5 bytes give a word of 5, the data and 3 zeros, 12 bytes
// in all. With len 0 only the word is written and data may be null.
void hdr_put_item(bufqueue *bq, const void *data, uint32_t len) {
    uint8_t word[4];
    be32_put(word, len);
    bufqueue_put_copy(bq, word, sizeof(word));
    if (len)
        bufqueue_put_copy(bq, data, len);
    static const uint8_t zeros[3] = {};
    if (uint32_t pad = hdr_align4(len) - len)
        bufqueue_put_copy(bq, zeros, pad);
}

// The strings are gathered in a side queue because the length word precedes them and their total
// is known only at the end. A null entry is written as a lone zero byte, which keeps later strings
// at their index: "ab", null, "c" become 6 bytes plus 2 of padding.
void hdr_put_meta(const archive *ar, bufqueue *bq) {
    bufqueue items;
    bufqueue_init(&items);
    for (const char *m : ar->meta) {
        const char *s = m ? m : "";
        bufqueue_put_copy(&items, s, strlen(s) + 1);
    }
    // The length has to be taken before bufqueue_move passes the queued bytes on to bq.
    uint32_t len = static_cast<uint32_t>(bufqueue_len(&items));
    uint8_t word[4];
    be32_put(word, len);
    bufqueue_put_copy(bq, word, sizeof(word));
    bufqueue_move(bq, &items);
    static const uint8_t zeros[3] = {};
    if (uint32_t pad = hdr_align4(len) - len)
        bufqueue_put_copy(bq, zeros, pad);
    bufqueue_fini(&items);
}

// The record is three big-endian 32-bit words at offsets 0, 4 and 8. hdr_parse_chunking reads them
// in the same order and insists on the exact size, so a change here needs one there too.
void hdr_put_chunking(const archive *ar, bufqueue *bq) {
    uint8_t rec[AR_HDR_CHUNKING_SIZE];
    be32_put(rec, ar->hash_window_width);
    be32_put(rec + 4, ar->hash_window_step);
    be32_put(rec + 8, ar->hash_bits);
    hdr_put_item(bq, rec, sizeof(rec));
}

// ---- Item table -------------------------------------------------------------

int hdr_split_items(uint32_t file_id, ar_hdr_item items[AR_HDR_NR_ITEMS], const uint8_t *buf) {
    // Clearing the table first means that items absent from this version, or not reached because
    // of an error, read as null with length 0. The entries set below point into buf, so buf must
    // outlive them. It must also hold the whole stored size, which hdr_verify compares with the
    // bytes read.
    for (uint32_t i = 0; i < AR_HDR_NR_ITEMS; i++)
        items[i] = {nullptr, 0};
    uint32_t size = be32_get(buf + offsetof(ar_hdr_disk, size));
    // This lower bound starts the walk with pos no greater than size. Each step then adds at most
    // what is left, so size - pos cannot wrap.
    if (size < AR_HDR_FIXED_SIZE) {
        evl_log(EVL_LOG_ERR, "ar#%u: invalid hdr size %u: must be at least %u", file_id, size,
                AR_HDR_FIXED_SIZE);
        return AR_E_CORRUPTED;
    }
    uint16_t version = be16_get(buf + offsetof(ar_hdr_disk, version));
    evl_log(EVL_LOG_DEBUG9, "ar#%u: hdr version: %u", file_id, version);
    uint32_t pos = AR_HDR_FIXED_SIZE;
    for (uint32_t i = 0; i < AR_HDR_NR_ITEMS; i++) {
        if (item_absent(i, version))
            continue;
        uint32_t left = size - pos;
        if (left < 4) {
            evl_log(EVL_LOG_ERR, "ar#%u: invalid hdr item %u: 4 bytes expected but %u is left",
                    file_id, i, left);
            return AR_E_CORRUPTED;
        }
        uint32_t len = be32_get(buf + pos);
        // The sum is done in 64 bits so that a huge length cannot wrap. A len of 0xFFFFFFFF gives
        // 0x100000004 and is refused below; in 32 bits it would come out as 4 and pass.
        uint64_t need = (uint64_t(len) + 4 + 3) & ~uint64_t(3);
        if (left < need) {
            // The entry keeps the bytes that are left after the length word even though the call
            // fails, so a caller can still look at the cut item. Data that fits but lacks its
            // padding ends here too.
            items[i] = {buf + pos + 4, left - 4};
            evl_log(EVL_LOG_ERR, "ar#%u: hdr item %u truncated: %u bytes expected but %u is left",
                    file_id, i, static_cast<uint32_t>(std::min<uint64_t>(need, UINT32_MAX)), left);
            return AR_E_CORRUPTED;
        }
        items[i] = {buf + pos + 4, len};
        pos += static_cast<uint32_t>(need);
    }
    // Bytes left over after the last item are accepted.
    return 0;
}

// ---- Reader checks ----------------------------------------------------------

int hdr_verify(archive *ar, const uint8_t *buf, uint64_t offs, uint32_t payload_len) {
    // These checks need nothing but the buffer and its length. They come before the use of the
    // item table, which has no buffer length of its own to check against.
    if (memcmp(buf, AR_HDR_MAGIC, sizeof(AR_HDR_MAGIC)) != 0) {
        evl_log(EVL_LOG_ERR, "ar#%u: header magic '%02X%02X%02X%02X' at %llu is incorrect",
                ar->file_id, buf[0], buf[1], buf[2], buf[3], ull(offs));
        return AR_E_CORRUPTED;
    }
    uint32_t size = be32_get(buf + offsetof(ar_hdr_disk, size));
    // Only the upper bound is tested here; hdr_split_items tests the lower one.
    if (size > payload_len) {
        evl_log(EVL_LOG_ERR,
                "ar#%u: stored header (offs=%llu) size (%u) is greater than read header buffer (%u)",
                ar->file_id, ull(offs), size, payload_len);
        return AR_E_CORRUPTED;
    }
    uint16_t version = be16_get(buf + offsetof(ar_hdr_disk, version));
    // A newer version gets its own error code, so that callers can tell it from corruption.
    if (version > AR_HDR_VERSION_MAX) {
        evl_log(EVL_LOG_ERR, "ar#%u: version (%d) is newer than supported (%d). Try to update your software",
                ar->file_id, version, AR_HDR_VERSION_MAX);
        return AR_E_UNSUPPORTED_VERSION;
    }
    return 0;
}

// The header is compared with what ar already holds, so uuid, version, first_ci_offs, ci_seq and
// next_hdr_commit_seq must be set beforehand. The first three have to match exactly, while the
// sequence numbers may lag behind. Nothing in ar is changed.
int hdr_check_fixed_part(const archive *ar, const uint8_t *buf) {
    auto *h = reinterpret_cast<const ar_hdr_disk *>(buf);
    const uint32_t id = ar->file_id;
    if (memcmp(h->uuid, ar->uuid, sizeof(ar->uuid)) != 0) {
        evl_log(EVL_LOG_ERR,
                "ar#%u: archive UUID does not match: actual header has one %s, but last known one is %s", id,
                ar_uuid_hex(h->uuid).str, ar_uuid_hex(ar->uuid).str);
        return AR_E_CORRUPTED;
    }
    uint16_t version = be16_get(h->version);
    if (version != ar->version) {
        evl_log(EVL_LOG_ERR, "ar#%u: archive version is unknown: actual header has one %u, but last known one is %u",
                id, version, ar->version);
        return AR_E_CORRUPTED;
    }
    uint64_t commit_seq = be64_get(h->commit_seq);
    // An older header passes and one from the future does not: with next_hdr_commit_seq at 10, a
    // stored 7 or 10 is accepted and 11 is refused.
    if (commit_seq > ar->next_hdr_commit_seq) {
        evl_log(EVL_LOG_ERR, "ar#%u: commit sequence is broken: actual header has one %llu, but last known one is %llu",
                id, ull(commit_seq), ull(ar->next_hdr_commit_seq));
        return AR_E_CORRUPTED;
    }
    uint64_t reuse_seq = be64_get(h->reuse_seq);
    // This compares two fields of the same header, so it holds whatever ar knows.
    if (reuse_seq > commit_seq) {
        evl_log(EVL_LOG_ERR, "ar#%u: reuse sequence is broken: actual header has one %llu, but its commit sequence is %llu",
                id, ull(reuse_seq), ull(commit_seq));
        return AR_E_CORRUPTED;
    }
    uint64_t first_ci = be64_get(h->first_ci_offs);
    if (first_ci != ar->first_ci_offs) {
        evl_log(EVL_LOG_ERR, "ar#%u: first CI offset is unknown: actual header has one %llu, but last known one is %llu",
                id, ull(first_ci), ull(ar->first_ci_offs));
        return AR_E_CORRUPTED;
    }
    uint64_t ci_seq = be64_get(h->ci_seq);
    if (ci_seq > ar->ci_seq) {
        evl_log(EVL_LOG_ERR, "ar#%u: CI sequence is broken: actual header has one %llu, but last known one is %llu",
                id, ull(ci_seq), ull(ar->ci_seq));
        return AR_E_CORRUPTED;
    }
    return 0;
}

// A mismatch found by hdr_check_fixed_part leaves ar untouched, but a failure further down returns
// with ar partly overwritten, so the caller must not go on using it as loaded.
int hdr_parse_fixed_part(archive *ar, uint8_t *buf) {
    auto *h = reinterpret_cast<ar_hdr_disk *>(buf);
    const uint32_t id = ar->file_id;
    if (int r = hdr_check_fixed_part(ar, buf))
        return r;
    // For versions below 2 the tail of the fixed part is zeroed in the caller's buffer, which is
    // why buf is not const. The reads below then need no version tests and yield 0 for those
    // fields.
    if (be16_get(h->version) < 2)
        memset(buf + AR_HDR_V2_FIELDS, 0, AR_HDR_FIXED_SIZE - AR_HDR_V2_FIELDS);
    ar->next_hdr_reuse_seq = be64_get(h->reuse_seq);
    ar->last_commit_seq = be64_get(h->commit_seq);
    ar->last_reuse_seq = be64_get(h->reuse_seq);

    ar->first_hdr_offs = be64_get(h->first_hdr_offs);
    ar->last_item_id = be64_get(h->last_item_id);
    ar->next_slice_id = be32_get(h->next_sid);
    ar->slice_cnt = be32_get(h->slice_cnt);
    ar->deleted_slice_cnt = be32_get(h->deleted_slice_cnt);
    uint32_t hdr_mode = ar_flags_get_write_mode(be32_get(h->write_mode));
    // A differing mode is only reported; the value from the header is not stored in ar.
    if (hdr_mode != ar->ci_write_mode)
        evl_log(EVL_LOG_WARN, "ar#%u: archive writing mode has changed: header is %s, but CI is %s", id,
                ar_mode_to_string(hdr_mode), ar_mode_to_string(ar->ci_write_mode));

    // The slice is reset first so that nothing from an earlier load survives in members that the
    // disk record does not fill.
    ar->last_slice = {};
    ar_slice_from_disk(reinterpret_cast<const ar_slice_disk *>(h->last_slice), &ar->last_slice);
    ar->last_slice.sid = be32_get(h->last_sid);
    ar->cur_slice = {};
    ar_slice_from_disk(reinterpret_cast<const ar_slice_disk *>(h->cur_slice), &ar->cur_slice);
    ar->cur_slice.sid = be32_get(h->cur_sid);
    // Completeness is worked out rather than read from the header, so it has to follow the
    // decoding of the slices and their ids.
    ar->last_slice.complete = slice_is_complete(ar, &ar->last_slice);
    ar->cur_slice.complete = slice_is_complete(ar, &ar->cur_slice);
    ar->cur_slice_hdr_val64 = be64_get(h->ext_seq);
    ar->last_segment_id = be64_get(h->last_segment_id);
    ar->full_begin_seg_id = be64_get(h->full_begin_seg_id);
    ar->full_end_seg_id = be64_get(h->full_end_seg_id);
    ar->diff_begin_seg_id = be64_get(h->diff_begin_seg_id);
    ar->chain_start_pg = be64_get(h->chain_start_pg);
    ar->cur_slice_hdr_val32 = be32_get(h->open_run_sid);
    ar->ctime_ms = be64_get(h->ctime);
    ar->mtime_ms = be64_get(h->mtime);
    memcpy(ar->uuid, h->uuid, sizeof(ar->uuid));
    ar->compr_lvl = h->compr_lvl;
    ar->encr_alg = h->encr_alg;
    ar->nr_keys = be32_get(h->nr_keys);

    // Only 0 and 1 are accepted, and the test precedes the assignment so that an unknown value
    // never reaches ar.
    if (h->hash_alg > 1) {
        evl_log(EVL_LOG_ERR, "ar#%u: unknown hash alg %u", id, h->hash_alg);
        return AR_E_CORRUPTED;
    }
    ar->hash_alg = h->hash_alg;
    if (h->dedup > 1) {
        evl_log(EVL_LOG_ERR, "ar#%u: unknown dedup alg %u", id, h->dedup);
        return AR_E_CORRUPTED;
    }
    ar->dedup = h->dedup;

    // A stored split below the setter's bound stays: such archives were
    // written, and a header that outgrows its volume fails its commit with
    // -5099 instead of being placed.
    uint64_t split = be64_get(h->split_size);
    if (ar_io_set_split_size(&ar->io, split) < 0) {
        evl_log(EVL_LOG_ERR, "ar#%u: split size %llu below a page", id, ull(split));
        return AR_E_CORRUPTED;
    }
    ar->data_bytes = be64_get(h->data_bytes);
    ar->space.unused_bytes = be64_get(h->unused_bytes);
    ar->space.deallocated_bytes = be64_get(h->deallocated_bytes);
    ar->compressed_bytes = be64_get(h->compressed_bytes);
    ar->user_bytes = be64_get(h->user_bytes);
    ar->io.meta_tail = be64_get(h->meta_tail);
    ar->io.data_meta_boundary = be64_get(h->data_meta_boundary);
    ar->reuse_delay_s = be32_get(h->reuse_delay);
    ar->next_reuse_seq = be64_get(h->next_reuse_seq);
    ar->next_reuse_time_ms = be64_get(h->next_reuse_time);
    ar->features = be64_get(h->features);
    ar->features_ro = be64_get(h->features_ro);
    ar->features_rw = be64_get(h->features_rw);

    // Bits in features_ro must be known for every kind of open, while those in features_rw matter
    // only when the archive is not read-only. An unknown bit set in features_rw alone therefore
    // still allows reading.
    if (ar->features_ro & ~AR_HDR_FEATURES_KNOWN) {
        evl_log(EVL_LOG_ERR, "ar#%u: features (%llu) are newer than supported (%llu) even for read-only mode. Try to update your software",
                id, ull(ar->features_ro), ull(AR_HDR_FEATURES_KNOWN));
        return AR_E_UNSUPPORTED_VERSION;
    }
    // In a compatibility mode the mask narrows the accepted set further, so a feature known to
    // this code can still be refused.
    if (ar->compat_mode != AR_COMPAT_CURRENT && (ar->features_ro & ~ar->compat_mask)) {
        evl_log(EVL_LOG_ERR, "ar#%u: features (%llu) are newer than supported (%llu) in compatibility mode (%s) even for read-only access",
                id, ull(ar->features_ro), ull(ar->compat_mask), compat_mode2str(ar->compat_mode));
        return AR_E_UNSUPPORTED_VERSION;
    }
    if (ar->io.mode != AR_MODE_READONLY) {
        if (ar->features_rw & ~AR_HDR_FEATURES_KNOWN) {
            evl_log(EVL_LOG_ERR, "ar#%u: features (%llu) are newer than supported (%llu) for RW mode. Try to open for read-only or update your software",
                    id, ull(ar->features_rw), ull(AR_HDR_FEATURES_KNOWN));
            return AR_E_UNSUPPORTED_VERSION;
        }
        if (ar->compat_mode != AR_COMPAT_CURRENT && (ar->features_rw & ~ar->compat_mask)) {
            evl_log(EVL_LOG_ERR, "ar#%u: features (%llu) are newer than supported (%llu) in compatibility mode (%s) for RW access",
                    id, ull(ar->features_rw), ull(ar->compat_mask), compat_mode2str(ar->compat_mode));
            return AR_E_UNSUPPORTED_VERSION;
        }
    }
    return 0;
}

// The item is a run of zero-terminated strings, assigned by position. The bytes of "ab", an empty
// string and "c" set entry 0 to "ab", entry 1 to null and entry 2 to "c". Entries beyond the last
// string keep their old value, and strings beyond AR_META_NR are ignored.
int hdr_parse_meta(archive *ar, const uint8_t *p, uint32_t len) {
    uint32_t pos = 0;
    for (uint32_t i = 0; i < AR_META_NR && pos < len; i++) {
        const void *end = memchr(p + pos, 0, len - pos);
        if (!end)
            break;  // a last string without its zero byte is dropped
        uint32_t n = static_cast<uint32_t>(static_cast<const uint8_t *>(end) - (p + pos));
        // The old string is owned by ar and is released before its replacement, so a repeated load
        // does not leak.
        evl_free(ar->meta[i]);
        // An empty string turns back into null, so the two cannot be told apart after a round
        // trip.
        ar->meta[i] = n ? evl_strndup(reinterpret_cast<const char *>(p + pos), n) : nullptr;
        pos += n + 1;
    }
    return 0;
}

int hdr_parse_chunking(archive *ar, const uint8_t *p, uint32_t len) {
    // An empty item is valid and leaves the current chunking parameters as they are.
    if (len == 0)
        return 0;
    if (len != AR_HDR_CHUNKING_SIZE) {
        evl_log(EVL_LOG_ERR, "ar#%u: invalid chunking parameters size %u: must be %u", ar->file_id,
                len, AR_HDR_CHUNKING_SIZE);
        return AR_E_CORRUPTED;
    }
    ar->hash_window_width = be32_get(p);
    ar->hash_window_step = be32_get(p + 4);
    ar->hash_bits = be32_get(p + 8);
    return 0;
}

// ---- Helpers for validation and dumps -----------------------------------------

uint8_t *archive_hdr_from_pages(const uint8_t *pages, uint32_t len) {
    // The result is the header without its page headers, in one piece, as hdr_split_items needs it
    // because an item may run across a page boundary. The caller owns the returned buffer. Null
    // means a short input, a wrong magic or fewer pages than the stored size calls for.
    if (len < AR_PAGE_SIZE ||
        memcmp(pages + AR_PAGE_HDR_SIZE, AR_HDR_MAGIC, sizeof(AR_HDR_MAGIC)) != 0)
        return nullptr;
    uint32_t size = be32_get(pages + AR_PAGE_HDR_SIZE + offsetof(ar_hdr_disk, size));
    // At least one page is copied even if the stored size is 0; the size itself is not judged here
    // but in hdr_split_items.
    uint32_t n = std::max<uint32_t>(hdr_pages(size), 1);
    // The product is taken in 64 bits, so a huge stored size cannot wrap and slip under len.
    if (uint64_t(n) * AR_PAGE_SIZE > len)
        return nullptr;
    auto *out = static_cast<uint8_t *>(evl_malloc(size_t(n) * AR_HDR_PAGE_PAYLOAD));
    for (uint32_t i = 0; i < n; i++)
        memcpy(out + size_t(i) * AR_HDR_PAGE_PAYLOAD, pages + size_t(i) * AR_PAGE_SIZE + AR_PAGE_HDR_SIZE,
               AR_HDR_PAGE_PAYLOAD);
    return out;
}

// The fields are decoded without any check, so hdr must be contiguous and hold the whole fixed
// part, as a non-null result of archive_hdr_from_pages does when a page payload covers it.
void archive_hdr_get_info(const uint8_t *hdr, ar_hdr_info *info) {
    const auto *h = reinterpret_cast<const ar_hdr_disk *>(hdr);
    info->hdr_size = be32_get(h->size);
    info->reuse_seq = be64_get(h->reuse_seq);
    info->commit_seq = be64_get(h->commit_seq);
    info->chain_start_pg = be64_get(h->chain_start_pg);
    info->ci_offs = be64_get(h->ci_offs);
    info->write_mode = ar_flags_get_write_mode(be32_get(h->write_mode));
    info->encr_alg = h->encr_alg;
}

int archive_hdr_load_volumes(ar_io *io, const uint8_t *hdr) {
    ar_hdr_item items[AR_HDR_NR_ITEMS];
    // The whole table is walked for one item because its position depends on the lengths before
    // it. A broken item after the volume table makes the load fail as well.
    int r = hdr_split_items(io->nr, items, hdr);
    if (r)
        return r;
    return vol_parse_table(io, items[AR_HDR_ITEM_VOLUMES].ptr, items[AR_HDR_ITEM_VOLUMES].len);
}

// ---- Size history -------------------------------------------------------------

void cumulo_history_create(archive *ar) {
    evl_assert(ar->io.split_size != 0);
    if (!ar->history)
        ar->history = static_cast<cumulo_history *>(evl_zmalloc(sizeof(cumulo_history)));
    // With no earlier sizes known, each past day is given the current size, so the history starts
    // out flat.
    ar->history->day = ar->mtime_ms / AR_MS_PER_DAY;
    std::fill(std::begin(ar->history->sizes), std::end(ar->history->sizes), ar->io.archive_size);
}

void cumulo_history_add(archive *ar, bufqueue *bq) {
    // Items are found by position, so other storage kinds still write an empty one; leaving it out
    // would shift the items that follow.
    if (!ar_is_object_storage(ar)) {
        hdr_put_item(bq, nullptr, 0);
        return;
    }
    if (!ar->history)
        cumulo_history_create(ar);
    cumulo_history *h = ar->history;
    uint64_t size = ar->io.archive_size;
    uint64_t today = ar->mtime_ms / AR_MS_PER_DAY;
    // Slot 0 is the day in h->day and slot k is k days earlier. With day 100, sizes 50, 40 and so
    // on, and a size of 70 on day 103, 50 moves to slot 3, 40 to slot 4, and slots 0 to 2 become
    // 70. If the day has not advanced, only slot 0 is replaced.
    if (today > h->day) {
        // The gap is capped at the length of the history. At the cap no old value survives, so the
        // move is skipped and the loop with the line after it refills each slot.
        uint64_t shift = std::min<uint64_t>(today - h->day, AR_HDR_HISTORY_DAYS);
        h->day = today;
        if (shift < AR_HDR_HISTORY_DAYS)
            memmove(h->sizes + shift, h->sizes, (AR_HDR_HISTORY_DAYS - shift) * sizeof(h->sizes[0]));
        for (uint64_t k = 1; k < shift; k++)
            h->sizes[k] = size;
    }
    h->sizes[0] = size;
    uint8_t rec[AR_HDR_HISTORY_SIZE];
    // The record is the day number followed by the sizes from newest to oldest, 8 bytes each, and
    // cumulo_history_get relies on this layout.
    be64_put(rec, h->day);
    for (uint32_t k = 0; k < AR_HDR_HISTORY_DAYS; k++)
        be64_put(rec + 8 + 8 * k, h->sizes[k]);
    hdr_put_item(bq, rec, sizeof(rec));
}

int cumulo_history_get(archive *ar, const uint8_t *item, uint32_t len) {
    if (len == 0)
        return 0;
    // This test follows the one for length 0 because headers on other storage carry the item
    // empty; only a filled one is an error there.
    if (!ar_is_object_storage(ar)) {
        evl_log(EVL_LOG_ERR, "ar#%u: object history is not supported on non-object storage", ar->file_id);
        return AR_E_CORRUPTED;
    }
    if (len != AR_HDR_HISTORY_SIZE) {
        evl_log(EVL_LOG_ERR, "ar#%u: invalid object history size %u, must be %u", ar->file_id, len,
                AR_HDR_HISTORY_SIZE);
        return AR_E_CORRUPTED;
    }
    // An existing history is reused and overwritten in full, so loading again does not allocate a
    // second one.
    if (!ar->history)
        ar->history = static_cast<cumulo_history *>(evl_zmalloc(sizeof(cumulo_history)));
    ar->history->day = be64_get(item);
    for (uint32_t k = 0; k < AR_HDR_HISTORY_DAYS; k++)
        ar->history->sizes[k] = be64_get(item + 8 + 8 * k);
    return 0;
}

void cumulo_history_free(archive *ar) {
    evl_free(ar->history);
    // The pointer has to be cleared because the functions above take a non-null history as
    // allocated memory and would write into it.
    ar->history = nullptr;
}
