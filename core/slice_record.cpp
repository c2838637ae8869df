// The slice record: codec, JSON print, and the texts of types and features.
#include "core/slice_record.h"

#include "core/archive.h"
#include "io/be_codec.h"
#include "io/hex.h"
#include "runtime/evl_alloc.h"
#include "runtime/evl_log.h"

#include <cstdio>
#include <cstring>
#include <string>

// Converts a slice between its in-memory form and the fixed big-endian record, prints the record
// as JSON, and maps slice types and feature bits to text. Encoder and decoder must stay mirror
// images, field by field, because the layout is stored on disk. One flags byte carries the type,
// the user's type and the deleted mark, so a change to its bits touches the encoder, the decoder
// and the printer together. The slice id is not part of the record; the caller supplies it from
// the map key.
void ar_slice_to_disk(const ar_slice_info *info, ar_slice_disk *rec) {
    memcpy(rec->uuid, info->uuid, sizeof(rec->uuid));
    be64_put(rec->ctime, info->ctime);
    be64_put(rec->ftime, info->ftime);
    be64_put(rec->user_size, info->user_size);
    be64_put(rec->compr_size, info->compr_size);
    be32_put(rec->last_full_sid, info->last_full_sid);
    be32_put(rec->base_full_sid, info->base_full_sid);
    be32_put(rec->items_added, info->items_added);
    be32_put(rec->items_changed, info->items_changed);
    be32_put(rec->items_removed, info->items_removed);
    uint8_t flags = info->type;
    if (info->deleted)
        flags |= AR_SLICE_DISK_DELETED;
    // Only inc and diff get a bit. A user type of full or none leaves both clear, and the decoder
    // derives it from the type instead.
    if (info->user_type == AR_SLICE_INC)
        flags |= AR_SLICE_DISK_USER_INC;
    else if (info->user_type == AR_SLICE_DIFF)
        flags |= AR_SLICE_DISK_USER_DIFF;
    rec->flags = flags;
    be64_put(rec->last_segment_id, info->last_segment_id);
    be32_put(rec->features, info->features);
    be64_put(rec->data_size, info->data_size);
    memset(rec->zero, 0, sizeof(rec->zero));
}

void ar_slice_from_disk(const ar_slice_disk *rec, ar_slice_info *info) {
    memcpy(info->uuid, rec->uuid, sizeof(info->uuid));
    info->ctime = be64_get(rec->ctime);
    info->ftime = be64_get(rec->ftime);
    info->user_size = be64_get(rec->user_size);
    info->compr_size = be64_get(rec->compr_size);
    info->last_full_sid = be32_get(rec->last_full_sid);
    info->base_full_sid = be32_get(rec->base_full_sid);
    info->items_added = be32_get(rec->items_added);
    info->items_changed = be32_get(rec->items_changed);
    info->items_removed = be32_get(rec->items_removed);
    uint8_t flags = rec->flags;
    // The mask 0x73 strips the two user-type bits and the deleted bit. Flags 0x86 decode to type
    // 2, user type inc, deleted 1.
    info->type = flags & AR_SLICE_DISK_DECODE_TYPE;
    // Inc wins if both user bits are set. With neither, any nonzero type reads back as user type
    // full.
    if (flags & AR_SLICE_DISK_USER_INC)
        info->user_type = AR_SLICE_INC;
    else if (flags & AR_SLICE_DISK_USER_DIFF)
        info->user_type = AR_SLICE_DIFF;
    else
        info->user_type = info->type != 0 ? AR_SLICE_FULL : AR_SLICE_NONE;
    info->deleted = (flags & AR_SLICE_DISK_DELETED) ? 1 : 0;
    info->last_segment_id = be64_get(rec->last_segment_id);
    info->features = be32_get(rec->features);
    info->data_size = be64_get(rec->data_size);
}

void lsm_val2slice_meta(const uint8_t *val, uint32_t len, ar_slice_info *info) {
    evl_assert(len >= AR_SLICE_DISK_SIZE);
    ar_slice_disk rec;
    // Copies the first 132 bytes; a longer value is accepted and its rest ignored.
    memcpy(&rec, val, sizeof(rec));
    ar_slice_from_disk(&rec, info);
}

bool slice_is_complete(const archive *ar, const ar_slice_info *info) {
    // Reads info->sid, which decoding does not fill in, so the caller must set it first.
    return !info->deleted && info->sid != ar->cur_slice.sid;
}

int archive_hdr_slice_print(const char *name, const uint8_t sid_be[4], const ar_slice_disk *rec) {
    uint8_t flags = rec->flags;
    // The type printed here is the raw low seven bits, user-type bits included: flags 0x86 print
    // as type 6, deleted 1. The temporary holding the uuid text lives until printf returns.
    return printf("\"%s\": {\"last_sid\": %u, \"last_full_sid\": %u, \"base_full_sid\": %u, "
                  "\"type\": %u, \"features\": %u, \"deleted\": %u, \"user_size\": %llu, "
                  "\"compr_size\": %llu, \"data_size\": %llu, \"ctime\": %llu, \"ftime\": %llu, "
                  "\"uuid\": \"%s\", \"last_segment_id\": %llu, "
                  "\"items\": {\"added\": %u, \"changed\": %u, \"removed\": %u}}",
                  name, be32_get(sid_be), be32_get(rec->last_full_sid), be32_get(rec->base_full_sid),
                  flags & 0x7Fu, be32_get(rec->features), flags >> 7,
                  (unsigned long long)be64_get(rec->user_size),
                  (unsigned long long)be64_get(rec->compr_size),
                  (unsigned long long)be64_get(rec->data_size),
                  (unsigned long long)be64_get(rec->ctime), (unsigned long long)be64_get(rec->ftime),
                  ar_uuid_hex(rec->uuid).str,
                  (unsigned long long)be64_get(rec->last_segment_id), be32_get(rec->items_added),
                  be32_get(rec->items_changed), be32_get(rec->items_removed));
}

// ---- Texts ------------------------------------------------------------------

extern "C" ZEPX_API const char *slice_type2str(uint8_t type) {
    switch (type) {
    case AR_SLICE_NONE: return "none";
    case AR_SLICE_FULL: return "full";
    case AR_SLICE_INC: return "inc";
    case AR_SLICE_DIFF: return "diff";
    default:
        // Callers must be ready for a null result on an unknown type.
        evl_log(EVL_LOG_ERR, "slice_type2str: unknown slice type %u", type);
        return nullptr;
    }
}

extern "C" ZEPX_API char slice_type2char(uint8_t type) {
    switch (type) {
    case AR_SLICE_FULL: return 'f';
    case AR_SLICE_INC: return 'i';
    case AR_SLICE_DIFF: return 'd';
    // None and unknown types share this character, and nothing is logged.
    default: return '0';
    }
}

extern "C" ZEPX_API uint8_t ar_slice_type_from_str(const char *text) {
    if (!text)
        return AR_SLICE_NONE;
    if (strcmp(text, "inc") == 0)
        return AR_SLICE_INC;
    if (strcmp(text, "full") == 0)
        return AR_SLICE_FULL;
    if (strcmp(text, "diff") == 0)
        return AR_SLICE_DIFF;
    // Matching is exact and case-sensitive; other text, "none" included, ends here.
    return AR_SLICE_NONE;
}

extern "C" ZEPX_API char *slice_features2str(uint32_t features) {
    static const char *const names[] = {"cdp", "hidden", "before sys. patch", "converted",
                                        "created in network isolation"};
    std::string s;
    // The array index is the bit number, so the order of names is fixed. Features 0x5 give
    // "cdp,before sys. patch"; bits beyond the table are ignored.
    for (uint32_t bit = 0; bit < sizeof(names) / sizeof(names[0]); bit++) {
        if (!(features & (1u << bit)))
            continue;
        if (!s.empty())
            s += ',';
        s += names[bit];
    }
    // The text is copied because s dies on return; the copy belongs to the caller.
    return evl_strndup(s.c_str(), s.size());
}
