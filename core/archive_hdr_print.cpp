// The archive header: JSON print.
#include "core/archive_hdr.h"

#include "core/slice_record.h"
#include "core/archive.h"
#include "core/commit_info.h"
#include "index/lsm.h"
#include "index/lsm_golomb.h"
#include "index/lsm_umap.h"
#include "io/archive_volume.h"
#include "io/be_codec.h"
#include "io/hex.h"
#include "io/page_format.h"
#include "io/page_vec.h"
#include "runtime/evl_alloc.h"
#include "runtime/evl_log.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// Prints an archive header as one JSON object on stdout. Control runs from archive_hdr_dump, which
// reads the current header's pages into a flat buffer, to archive_hdr_print, which has
// archive_hdr_print_fixed open the object and print the fixed part, then splits the variable items
// and prints them section by section. The fixed-part printer leaves the object open, so its caller
// has to close it. Once the magic is accepted, a bad section does not stop the print: its error
// code is kept and returned after the closing brace.
unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

// "%d-%m-%y" of a time in ms since 1970, in UTC.
void time_to_str(char *buf, size_t size, uint64_t ms) {
    // Whole seconds are enough for a date, so the milliseconds are dropped: 86400000 ms gives
    // 86400 s and prints as 02-01-70.
    time_t t = static_cast<time_t>(ms / 1000);
    struct tm tm;
    gmtime_r(&t, &tm);
    strftime(buf, size, "%d-%m-%y", &tm);
}

// The item is a day number followed by one cumulative size per day, where entry k belongs to the
// day k days before that number. Only days on which the size grew are printed. Sizes 0, 100, 100,
// 250 from oldest to newest give two entries, with diffs 0x64 and 0x96.
int print_history(const ar_hdr_item &item) {
    if (item.len != AR_HDR_HISTORY_SIZE)
        return AR_E_CORRUPTED;
    uint64_t day = be64_get(item.ptr);
    int r = 0;
    printf("\"cumulo_history\": [");
    const char *sep = "";
    uint64_t prev = 0;
    // Runs from the oldest day to the newest, because each diff needs the size of the day before
    // it.
    for (int k = AR_HDR_HISTORY_DAYS - 1; k >= 0; k--) {
        uint64_t size = be64_get(item.ptr + 8 + 8 * k);
        // With prev starting at 0, this also skips the leading days that have no size yet.
        if (size == prev)
            continue;
        // A cumulative size cannot shrink. Stopping here also keeps the unsigned subtraction for
        // diff from wrapping.
        if (size < prev) {
            evl_log(EVL_LOG_ERR, "cumulo history[%u] %llu is lesser than previous size %llu",
                    static_cast<unsigned>(k), ull(size), ull(prev));
            r = AR_E_CORRUPTED;
            break;
        }
        char date[32];
        time_to_str(date, sizeof(date), (day - k) * AR_MS_PER_DAY);
        printf("%s{\"date\": \"%s\", \"size\": \"%#llx\", \"diff\": \"%#llx\"}", sep, date, ull(size),
               ull(size - prev));
        sep = ",";
        prev = size;
    }
    // Reached after an error too, so the array is closed before the next key is printed.
    printf("],");
    return r;
}

}  // namespace

// Prints nothing when the magic differs, so a caller can stop without leaving half an object
// behind. On success the text ends without a closing brace or comma. The hdr buffer must hold at
// least the fixed part, as no length is passed in to check against.
int archive_hdr_print_fixed(const char *prefix, uint64_t offs, uint32_t aligned_size,
                            const uint8_t *hdr) {
    const auto *h = reinterpret_cast<const ar_hdr_disk *>(hdr);
    if (memcmp(h->magic, AR_HDR_MAGIC, sizeof(AR_HDR_MAGIC)) != 0)
        return AR_E_CORRUPTED;
    const auto *last = reinterpret_cast<const ar_slice_disk *>(h->last_slice);
    uint32_t mode = ar_flags_get_write_mode(be32_get(h->write_mode));
    // The magic is printed with a precision of 4, so it needs no terminating zero. The
    // last_full_sid value comes from the embedded last slice record, not from a header field of
    // its own.
    printf("%s{\"fsize\": %llu, \"offset\": %llu, \"aligned_size\": %u, \"size\": %u, \"magic\": \"%.*s\", "
           "\"ver\": %u, \"ci_offs\": %llu, \"first_ci_offs\": %llu, \"first_hdr_offs\": %llu, "
           "\"prev_hdr_offs\": %llu, \"last_item_id\": %llu, \"cur_sid\": %u, \"last_full_sid\": %u, "
           "\"last_sid\": %u, \"next_sid\": %u, \"commit_seq\": %llu, \"reuse_seq\": %llu, "
           "\"chain_start_pg\": %llu, \"last_segment_id\": %llu, \"full_begin_seg_id\": %llu, "
           "\"full_end_seg_id\": %llu, \"diff_begin_seg_id\": %llu, \"features\": \"0x%llx\", "
           "\"features_ro\": \"0x%llx\", \"features_rw\": \"0x%llx\", \"mode\": \"%s\", "
           "\"reuse_delay\": %u, \"next_reuse_seq\": %llu, \"next_reuse_time\": %llu",
           prefix, ull(be64_get(h->fsize)), ull(offs), aligned_size, be32_get(h->size), 4,
           reinterpret_cast<const char *>(h->magic), be16_get(h->version), ull(be64_get(h->ci_offs)),
           ull(be64_get(h->first_ci_offs)), ull(be64_get(h->first_hdr_offs)),
           ull(be64_get(h->prev_hdr_offs)), ull(be64_get(h->last_item_id)), be32_get(h->cur_sid),
           be32_get(last->last_full_sid), be32_get(h->last_sid), be32_get(h->next_sid),
           ull(be64_get(h->commit_seq)), ull(be64_get(h->reuse_seq)), ull(be64_get(h->chain_start_pg)),
           ull(be64_get(h->last_segment_id)), ull(be64_get(h->full_begin_seg_id)),
           ull(be64_get(h->full_end_seg_id)), ull(be64_get(h->diff_begin_seg_id)),
           ull(be64_get(h->features)), ull(be64_get(h->features_ro)), ull(be64_get(h->features_rw)),
           ar_mode_to_string(mode), be32_get(h->reuse_delay), ull(be64_get(h->next_reuse_seq)),
           ull(be64_get(h->next_reuse_time)));
    return 0;
}

int archive_hdr_print(uint32_t file_id, const char *prefix, uint64_t offs, uint32_t payload_len,
                      const uint8_t *hdr) {
    evl_assert(payload_len >= AR_HDR_FIXED_SIZE);
    // Turns payload bytes back into bytes on disk, the reverse of the sum in archive_hdr_dump:
    // three pages' worth of payload gives 12288.
    uint32_t aligned = payload_len / AR_HDR_PAGE_PAYLOAD * 4096;
    int r = archive_hdr_print_fixed(prefix, offs, aligned, hdr);
    if (r)
        return r;
    printf(",");

    // The size word bounds the items; never past the bytes given.
    uint8_t fixed[AR_HDR_FIXED_SIZE];
    memcpy(fixed, hdr, sizeof(fixed));
    const auto *h = reinterpret_cast<const ar_hdr_disk *>(hdr);
    // hdr_split_items gets no buffer length, so the size word is lowered to payload_len before the
    // split. The value printed above is still the one stored in the header.
    if (be32_get(h->size) > payload_len)
        be32_put(fixed + offsetof(ar_hdr_disk, size), payload_len);
    // Split over a copy whose fixed part carries the bounded size word.
    uint8_t *copy = static_cast<uint8_t *>(evl_malloc(payload_len));
    memcpy(copy, hdr, payload_len);
    memcpy(copy, fixed, sizeof(fixed));
    ar_hdr_item items[AR_HDR_NR_ITEMS];
    int split = hdr_split_items(file_id, items, copy);

    // Indexed by item number, so the order has to match the maps in hdr_parse_items and
    // put_superblocks, and there must be a name for each index up to AR_HDR_ITEM_WITNESS_MAP.
    static const char *const sb_names[] = {"items",     "dmap",  "segment_map", "dedup_map", "nlink_map",
                                           "slices",    "umap",  "keys",        "witness"};
    printf("\"lsm\": {");
    for (uint32_t i = 0; i <= AR_HDR_ITEM_WITNESS_MAP; i++) {
        if (i)
            printf(",");
        lsm_dump_sb(items[i].ptr, items[i].len, sb_names[i]);
    }
    printf("},");

    printf("\"meta\": {\"compr_lvl\": %u, \"encr_alg\": %u, \"dedup_alg\": %u, \"split_size\": %llu, "
           "\"ctime\": %llu, \"mtime\": %llu, \"uuid\": \"%s\"",
           h->compr_lvl, h->encr_alg, h->dedup, ull(be64_get(h->split_size)), ull(be64_get(h->ctime)),
           ull(be64_get(h->mtime)), ar_uuid_hex(h->uuid).str);
    const ar_hdr_item &meta = items[AR_HDR_ITEM_META];
    uint32_t pos = 0;
    // The item holds zero-terminated strings back to back, and the n-th string belongs to the n-th
    // key. The bytes "ab", 0, 0, "c", 0 give the values "ab", "" and "c", with pos going 0, 3, 4,
    // 6. An empty value must keep its terminator, or later values would move to the wrong key.
    for (uint32_t i = 0; i < AR_META_NR && pos < meta.len; i++) {
        // The search is limited to the bytes left in the item, so a last string without a
        // terminator ends the loop instead of being read past the item.
        const void *end = memchr(meta.ptr + pos, 0, meta.len - pos);
        if (!end)
            break;
        size_t n = static_cast<const uint8_t *>(end) - (meta.ptr + pos);
        char *esc = archive_json_escape_string(meta.ptr + pos, n);
        printf(", \"%s\": \"%s\"", ar_meta_keys[i], esc);
        evl_free(esc);
        pos += static_cast<uint32_t>(n) + 1;
    }
    printf("},");

    printf("\"slices\": { \"count\": %u,", be32_get(h->slice_cnt));
    archive_hdr_slice_print("current", h->cur_sid, reinterpret_cast<const ar_slice_disk *>(h->cur_slice));
    printf(",");
    archive_hdr_slice_print("last", h->last_sid, reinterpret_cast<const ar_slice_disk *>(h->last_slice));
    printf("},");

    printf("\"space_usage\": {\"data\": %llu, \"unused\": %llu, \"deallocated\": %llu, \"user_size\": %llu, "
           "\"compr_size\": %llu},",
           ull(be64_get(h->data_bytes)), ull(be64_get(h->unused_bytes)), ull(be64_get(h->deallocated_bytes)),
           ull(be64_get(h->user_bytes)), ull(be64_get(h->compressed_bytes)));

    // Holds the latest failure of the sections below; a later one replaces an earlier one, and it
    // takes precedence over the result of the split.
    int last = 0;
    lsm_golomb_sb_print(items[AR_HDR_ITEM_GOLOMB].ptr, items[AR_HDR_ITEM_GOLOMB].len);
    if (items[AR_HDR_ITEM_HISTORY].len)
        if (int e = print_history(items[AR_HDR_ITEM_HISTORY]))
            last = e;

    printf("\"unused\": ");
    if (int e = lsm_umap_dump(items[AR_HDR_ITEM_UNUSED_EXTS].ptr, items[AR_HDR_ITEM_UNUSED_EXTS].len))
        last = e;
    printf(",");

    printf("\"volumes\": [");
    const ar_hdr_item &vols = items[AR_HDR_ITEM_VOLUMES];
    // A table that is not a whole number of records is printed as an empty array and reported as
    // corrupted.
    if (vols.len % AR_VOL_DISK_SIZE) {
        last = AR_E_CORRUPTED;
    } else {
        for (uint32_t off = 0; off < vols.len; off += AR_VOL_DISK_SIZE) {
            uint32_t index;
            uint64_t start;
            vol_from_disk(vols.ptr + off, &index, &start);
            printf("%s{\"index\": %u, \"start_offs\": %llu}", off ? "," : "", index, ull(start));
        }
    }
    printf("]");
    printf("}\n");
    // The copy can go only now, since the items used above were split from it.
    evl_free(copy);
    if (last)
        return last;
    return split;
}

int archive_hdr_dump(archive *ar) {
    if (ar->cur_hdr_offs == AR_OFFS_NONE || ar->cur_hdr_size < AR_PAGE_SIZE)
        return AR_E_NOT_FOUND;
    // The length handed on counts payload, not disk bytes: each whole page of the header
    // contributes AR_HDR_PAGE_PAYLOAD bytes.
    uint32_t payload = ar->cur_hdr_size / AR_PAGE_SIZE * AR_HDR_PAGE_PAYLOAD;
    pagevec v;
    pagevec_init(&v, &ar->io);
    uint8_t *buf = nullptr;
    int r = pagevec_read(&v, ar->cur_hdr_offs, payload, AR_HDR_PAGE_TAG);
    if (r == 0)
        r = pagevec_to_buf(&v, AR_PAGE_TYPE_HDR, &buf);
    pagevec_fini(&v);
    if (r == 0)
        r = archive_hdr_print(ar->file_id, "", ar->cur_hdr_offs, payload, buf);
    evl_free(buf);
    return r;
}
