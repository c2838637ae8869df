// Item records: names, user values and the stream-record tree.

#include "index/lsm_item.h"

#include "runtime/evl_alloc.h"
#include "runtime/evl_log.h"

#include <cstring>
#include <new>

namespace {

using stream_map = std::multimap<uint8_t, ar_stream_info>;

// Finds the map position of a record known only by its address. Equal ids can occur, so the key
// alone is not enough: with three records of id 5, the loop compares addresses within those three
// only. A record whose stream_id was changed after insertion would be searched for in the wrong
// range.
stream_map::iterator iter_of(ar_streams_tree *root, const ar_stream_info *rec) {
    auto [lo, hi] = root->map.equal_range(rec->stream_id);
    for (auto it = lo; it != hi; ++it)
        if (&it->second == rec)
            return it;
    evl_bug("stream record %p (id %u) is not in its tree", static_cast<const void *>(rec),
            unsigned(rec->stream_id));
}

// Copies exactly len bytes and adds no terminating zero. A length of 0 gives a null pointer, from
// which the copy functions derive a length of 0.
void *dup_bytes(const void *src, uint32_t len) {
    if (len == 0)
        return nullptr;
    void *p = evl_malloc(len);
    memcpy(p, src, len);
    return p;
}

}  // namespace

// --- stream records ---

void ar_streams_init(ar_streams *streams) {
    streams->root = nullptr;
    streams->nr = 0;
}

ar_stream_info *ar_streams_add(ar_streams *streams, uint8_t stream_id, uint64_t data_id,
                               uint64_t size, bool written) {
    // The tree object is created on the first insertion. It is constructed in raw evl_malloc
    // memory, so ar_streams_free has to run the destructor by hand.
    if (!streams->root)
        streams->root = new (evl_malloc(sizeof(ar_streams_tree))) ar_streams_tree();
    ar_stream_info rec = {stream_id, data_id, size, uint8_t(written ? 1 : 0)};
    auto it = streams->root->map.emplace(stream_id, rec);  // after equal ids
    streams->nr++;
    // Multimap nodes do not move, so this pointer survives later insertions and deletions of other
    // records.
    return &it->second;
}

ar_stream_info *ar_streams_find(const ar_item_info *info, uint8_t stream_id) {
    ar_streams_tree *root = info->streams.root;
    if (!root)
        return nullptr;
    // lower_bound gives the first id not below the wanted one, so the id must still be compared:
    // with ids 1 and 4, a search for 3 lands on 4.
    auto it = root->map.lower_bound(stream_id);
    if (it == root->map.end() || it->first != stream_id)
        return nullptr;
    return &it->second;
}

void ar_streams_del(ar_streams *streams, ar_stream_info *rec) {
    evl_assert(streams->root && streams->nr > 0);
    // Deleting the last record leaves an allocated but empty tree, which is why other functions
    // test both the root and map.empty().
    streams->root->map.erase(iter_of(streams->root, rec));
    streams->nr--;
}

void ar_streams_copy(ar_streams *dst, const ar_streams *src) {
    // dst is freed before src is read, so the two must be different trees, and dst must have been
    // initialised.
    ar_streams_free(dst);
    if (!src->root || src->root->map.empty())
        return;
    dst->root = new (evl_malloc(sizeof(ar_streams_tree))) ar_streams_tree(*src->root);
    dst->nr = src->nr;
}

void ar_streams_move(ar_streams *dst, ar_streams *src) {
    if (dst == src)
        return;
    ar_streams_free(dst);
    *dst = *src;
    ar_streams_init(src);
}

void ar_streams_free(ar_streams *streams) {
    if (streams->root) {
        // The destructor frees the map's nodes; evl_free then releases only the tree object's own
        // memory.
        streams->root->~ar_streams_tree();
        evl_free(streams->root);
    }
    ar_streams_init(streams);
}

void streams_clear_flags(ar_streams *streams) {
    if (!streams->root)
        return;
    for (auto &[id, rec] : streams->root->map)
        rec.written = 0;
}

ar_stream_info *ar_streams_first(const ar_streams *streams) {
    if (!streams->root || streams->root->map.empty())
        return nullptr;
    return &streams->root->map.begin()->second;
}

ar_stream_info *ar_streams_next(const ar_streams *streams, const ar_stream_info *rec) {
    auto it = iter_of(streams->root, rec);
    if (++it == streams->root->map.end())
        return nullptr;
    return &it->second;
}

// --- user values ---

void ar_meta_copy(ar_meta *dst, const ar_meta *src) {
    dst->data = static_cast<uint8_t *>(dup_bytes(src->data, src->len));
    dst->len = dst->data ? src->len : 0;
}

void ar_meta_free(ar_meta *meta) {
    evl_free(meta->data);
    meta->data = nullptr;
    meta->len = 0;
}

void ar_meta_move(ar_meta *dst, ar_meta *src) {
    if (dst == src)
        return;
    *dst = *src;
    src->data = nullptr;
    src->len = 0;
}

// --- names ---

void ar_name_copy(ar_name *dst, const ar_name *src) {
    // Overwrites dst's pointer without freeing it, so dst must own no name.
    dst->data = static_cast<char *>(dup_bytes(src->data, src->len));
    dst->len = dst->data ? src->len : 0;
}

void ar_name_free(ar_name *name) {
    evl_free(name->data);
    name->data = nullptr;
    name->len = 0;
}

void ar_name_move(ar_name *dst, ar_name *src) {
    // Without this test, a move onto itself would clear the only pointer to the bytes.
    if (dst == src)
        return;
    *dst = *src;
    src->data = nullptr;
    src->len = 0;
}

// --- item records ---

void ar_item_info_init(ar_item_info *info) {
    memset(info, 0, sizeof(*info));
    ar_streams_init(&info->streams);
}

void ar_item_info_free(ar_item_info *info) {
    ar_name_free(&info->name);
    ar_streams_free(&info->streams);
    ar_meta_free(&info->meta);
}

// dst must be initialised and own no name or user value, since those pointers are overwritten;
// stream records it holds are freed by ar_streams_copy.
void ar_item_info_copy_with_name(ar_item_info *dst, const ar_item_info *src, const ar_name *name) {
    ar_name_copy(&dst->name, name);
    dst->type = src->type;
    dst->slice_id = src->slice_id;
    dst->deleted = src->deleted;
    dst->complete = src->complete;
    ar_streams_copy(&dst->streams, &src->streams);
    dst->has_links = src->has_links;
    dst->stream_id = src->stream_id;
    dst->id = src->id;
    dst->size = src->size;
    ar_meta_copy(&dst->meta, &src->meta);
    // The witness item id stays as dst had it.
}

void ar_item_info_copy(ar_item_info *dst, const ar_item_info *src) {
    ar_item_info_copy_with_name(dst, src, &src->name);
}
