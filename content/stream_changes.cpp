// Change lists: the ranges in which two streams (or one stream and
// nothing) show different extents.
//
// Each stream is read through its handle's view (lookup_stream_ext, under
// the handle's mutex) as a window: the part of the piece at the position
// that lies in the range being compared. Ranges that are holes in both
// streams are unchanged; data still in a write buffer is not seen.
#include "content/item.h"
#include "content/item_ops.h"
#include "core/archive.h"
#include "runtime/evl_log.h"

#include <zepx/ar_error.h>

#include <algorithm>

using ull = unsigned long long;

namespace {

// The limit also keeps the length of a clipped window within its 32-bit field.
constexpr uint64_t kStep = 0x1000000;  // 16 MiB looked at per round

// A length of 0 means that there is no data before `start`. The extent fields name the stored
// piece as a whole and do not move when the window is cut.
struct change_window {
    uint64_t start = 0;
    uint32_t len = 0;
    uint64_t ext_offset = 0;
    uint64_t segment_id = 0;
    uint16_t slot = 0;
    uint64_t end() const { return start + len; }
    void empty_at(uint64_t at) {
        start = at;
        len = 0;
        segment_id = 0;
    }
};

// Brings `w` to the range [from, to).
int __get_changes_window(ar_stream *s, uint64_t from, uint64_t to, change_window *w) {
    // A window that still reaches past `from` is used again without a lookup, cut at the front:
    // 100 to 300 becomes 200 to 300 for a `from` of 200.
    if (w->end() > from) {
        if (w->start < from) {
            w->len = uint32_t(w->end() - from);
            w->start = from;
        }
        return 0;
    }
    ar_stream_piece p;
    int r = lookup_stream_ext(s, from, to, &p);
    if (r < 0)
        return r;
    if (r > 0 && p.segment_id == 0) {
        // The end of the hole may lie beyond `to`. The empty window then answers later rounds
        // until the position gets there.
        w->empty_at(p.offset + p.len);
        return 0;
    }
    if (r > 0 && p.offset < to) {
        uint64_t start = std::max(p.offset, from);
        uint64_t end = std::min(p.offset + p.len, to);
        w->start = start;
        w->len = uint32_t(end - start);
        w->ext_offset = p.ext_offset;
        w->segment_id = p.segment_id;
        w->slot = p.slot;
        return 0;
    }
    w->empty_at(to);
    return 0;
}

}  // namespace

extern "C" ZEPX_API int archive_stream_get_changes(ar_stream *s1, ar_stream *s2, uint64_t offset, uint64_t length,
                                                   ar_stream_change *entries, uint32_t capacity) {
    if (!s1 || (capacity && !entries)) {
        evl_log(EVL_LOG_ERR, "ar#%u: archive_stream_get_changes: %s, err=%d (%s)", s1 ? s1->item->ar->file_id : 0,
                s1 ? "no entry array given" : "no stream given", AR_E_INVALID, ar_strerror(AR_E_INVALID));
        return AR_E_INVALID;
    }
    archive *ar = s1->item->ar;
    if (s2 && s2->item->ar != ar) {
        evl_log(EVL_LOG_ERR, "ar#%u: archive_stream_get_changes: the streams belong to two archives, err=%d (%s)",
                ar->file_id, AR_E_INVALID, ar_strerror(AR_E_INVALID));
        return AR_E_INVALID;
    }
    const ar_item_info &i1 = s1->item->info;
    evl_log(EVL_LOG_DEBUG8, "ar#%u: archive_stream_get_changes(item1=%llu,sid1=%u,item2=%llu,sid2=%u,range=%llu:%llu)",
            ar->file_id, ull(i1.id), i1.slice_id, ull(s2 ? s2->item->info.id : 0), s2 ? s2->item->info.slice_id : 0,
            ull(offset), ull(length));
    // A range that would overflow ends at the highest offset.
    const uint64_t end = length > UINT64_MAX - offset ? UINT64_MAX : offset + length;
    uint64_t pos = offset;
    uint32_t count = 0;
    change_window w1, w2;
    w1.empty_at(0);
    // Without a second stream its window stays empty at the end of the range, so all data of the
    // first stream is reported.
    w2.empty_at(s2 ? 0 : end);
    int r = 0;
    while (pos < end) {
        uint64_t to = std::min(end - pos > kStep ? pos + kStep : end, end);
        if ((r = __get_changes_window(s1, pos, to, &w1)) < 0)
            break;
        if (s2 && (r = __get_changes_window(s2, pos, to, &w2)) < 0)
            break;
        uint64_t n;
        // The earlier window is unmatched up to the start of the other. For 0 to 100 against 40 to
        // 80, 0 to 40 is changed, and the next round compares both from 40.
        if (w1.start < w2.start) {
            pos = w1.start;
            n = w1.end() <= w2.start ? w1.len : w2.start - w1.start;
        } else if (w2.start < w1.start) {
            pos = w2.start;
            n = w2.end() <= w1.start ? w2.len : w1.start - w2.start;
        } else {
            pos = w1.start;
            n = std::min(w1.len, w2.len);
            // Streams are equal here when they share the same stored place. Equal bytes in
            // different segments are reported as a change.
            if (n > 0 && w1.segment_id == w2.segment_id && w1.ext_offset == w2.ext_offset && w1.slot == w2.slot) {
                pos += n;
                n = 0;
            }
        }
        // Merging comes before the capacity test, so the last entry can still grow when the array
        // is full.
        if (n > 0 && count > 0) {
            ar_stream_change &last = entries[count - 1];
            if (last.offset + last.len == pos && uint64_t(last.len) + n <= UINT32_MAX) {
                last.len += uint32_t(n);
                pos += n;
                continue;
            }
        }
        if (count == capacity)
            break;
        if (n > 0) {
            entries[count++] = {pos, uint32_t(n)};
            pos += n;
        }
    }
    // A result equal to the capacity can mean that more changes follow. On an error the entries
    // filled so far are not counted.
    return r < 0 ? r : int(count);
}
