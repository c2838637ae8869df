// Component tree pages: the level writer of merges, the loading and checking
// of nodes read through the page cache, the accessors of loaded nodes and
// the JSON print of a node header. Format in index/lsm_node.h.

#include "index/lsm.h"
#include "index/lsm_node.h"

#include <zepx/ar_error.h>
#include <zepx/page.h>

#include "io/archive_io.h"
#include "io/archive_io_read.h"
#include "io/archive_volume.h"
#include "io/be_codec.h"
#include "io/page.h"
#include "io/page_vec.h"
#include "runtime/evl_alloc.h"
#include "runtime/evl_log.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Largest node image, header included, since each page of a node carries LSM_NODE_PAGE_PAYLOAD
// bytes of it. The writer places the header at the start of such a buffer, so the payload gets
// this size minus LSM_NODE_HDR_SIZE.
constexpr uint32_t kNodeBufSize = LSM_NODE_MAX_PAGES * LSM_NODE_PAGE_PAYLOAD;

bool is_node_type(uint8_t type) { return type == AR_PAGE_TYPE_LSM_LEAF || type == AR_PAGE_TYPE_LSM_DIR; }

// Writer and loader both take the entry format from here, so the two sides agree on it. The value
// size depends on the node kind: leaves use the tree's own, directories a fixed LSM_DIR_VAL_SIZE
// for the child offset. A key size of 0 means keys of varying length.
lsm_payload_fmt node_fmt(const lsm_tree *t, bool leaf, uint8_t compression) {
    return {t->key_size, leaf ? t->val_size : LSM_DIR_VAL_SIZE, leaf, compression};
}

// The volume suffix of an offset for error lines.
struct vol_suffix {
    char buf[64];
    vol_suffix(const lsm_tree *t, uint64_t offset) {
        // Without an io there is no volume to name, and the suffix stays an empty string that can
        // still be printed.
        buf[0] = 0;
        if (t->io)
            vol_offs_str(EVL_LOG_ERR, buf, sizeof buf, t->io, nullptr, offset);
    }
    const char *str() const { return buf; }
};

// Counts pages, not nodes: a node over three pages adds three. Only a decode gets here, so a node
// already attached to its page adds nothing.
void count_read(lsm_tree *t, uint8_t type, const ar_page *page) {
    if (type == AR_PAGE_TYPE_LSM_LEAF)
        t->rd_stats.leaf++;
    else
        t->rd_stats.dir++;
    if (page->flags.load(std::memory_order_relaxed) & AR_PAGE_READ_AHEAD)
        t->rd_stats.ra++;
}

void free_memtree(lsm_mem_tree *mt) { lsm_mem_tree_delete(mt); }

// Every directory value must name a page: 8 bytes, a multiple of 4096
// that fits an archive offset.
int check_dir_entries(lsm_tree *t, lsm_mem_tree *mt, uint64_t offset) {
    lsm_mem_node n;
    for (int r = lsm_mem_node_first(mt, &n); r; r = lsm_mem_node_next(&n)) {
        // A value of the wrong length is never read as an offset. It becomes 1 instead, which is
        // no multiple of 4096, so the test below rejects it: a 4-byte value gives 1 % 4096 = 1.
        uint64_t child = n.val.len == LSM_DIR_VAL_SIZE ? be64_get(n.val.data) : 1;
        // The writer clears the deleted flag on each directory key, so a tombstone here cannot
        // come from a sound node.
        if (n.key.deleted || child % AR_PAGE_SIZE || child > uint64_t(INT64_MAX)) {
            vol_suffix vs(t, offset);
            evl_log(EVL_LOG_ERR, "lsm#%u: %s bad directory entry (len=%u) at %llu%s, err=%d", t->ar_nr, t->name,
                    n.val.len, (unsigned long long)offset, vs.str(), AR_E_CORRUPTED);
            return AR_E_CORRUPTED;
        }
    }
    return 0;
}

// Checks the node header of `page` against the tree and the level. Logs,
// dumps the page and returns the error of the first mismatch.
int check_header(lsm_tree *t, uint32_t level, ar_page *page, uint8_t type, const lsm_node_hdr_disk *h) {
    uint64_t offset = page->offset;
    unsigned long long offs = (unsigned long long)offset;
    vol_suffix vs(t, offset);
    int rc = 0;
    const uint8_t *magic = type == AR_PAGE_TYPE_LSM_LEAF ? LSM_NODE_MAGIC_LEAF : LSM_NODE_MAGIC_DIR;
    uint8_t compression = h->encoding & LSM_ENC_COMPR_MASK;
    uint32_t seq = be32_get(h->seq_be), zlen = be32_get(h->zlen_be), len = be32_get(h->len_be);
    // The header keeps only the low 32 bits of the sequence, so the level's generation is cut the
    // same way before the two are compared.
    uint32_t gen = uint32_t(t->levels[level].gen);
    if (memcmp(h->magic, magic, sizeof h->magic)) {
        rc = AR_E_CORRUPTED;
        evl_log(EVL_LOG_ERR, "lsm#%u: %s wrong seg magic (type=%d, magic='%.*s', offs=%llu%s), err=%d", t->ar_nr,
                t->name, int(type), 4, reinterpret_cast<const char *>(h->magic), offs, vs.str(), rc);
    } else if (h->version > LSM_NODE_VERSION) {
        rc = AR_E_CORRUPTED;
        evl_log(EVL_LOG_ERR, "lsm#%u: %s format version (%d) at %llu%s is unknown (%d), err=%d", t->ar_nr, t->name,
                int(h->version), offs, vs.str(), int(LSM_NODE_VERSION), rc);
    } else if ((h->encoding & LSM_ENC_ENCRYPTED) && !t->decrypt) {
        rc = AR_E_PASSWORD_REQUIRED;
        evl_log(EVL_LOG_ERR, "lsm#%u: %s encrypted tree page at %llu%s, err=%d", t->ar_nr, t->name, offs, vs.str(),
                rc);
    } else if (compression != LSM_ENC_PLAIN && compression != LSM_ENC_LZ4) {
        rc = AR_E_CORRUPTED;
        evl_log(EVL_LOG_ERR, "lsm#%u: %s encoding (%d) at %llu%s is unknown, err=%d", t->ar_nr, t->name,
                int(compression), offs, vs.str(), rc);
    } else if (seq != gen) {
        rc = AR_E_CORRUPTED;
        evl_log(EVL_LOG_ERR, "lsm#%u: %s sequence (%d) at %llu%s is not equal to desired (%d), err=%d", t->ar_nr,
                t->name, int(seq), offs, vs.str(), int(gen), rc);
    } else if (h->id && h->id != t->tag) {
        rc = AR_E_CORRUPTED;
        evl_log(EVL_LOG_ERR, "lsm#%u: %s page id (%u) at %llu%s is not equal to desired (%u), err=%d", t->ar_nr,
                t->name, unsigned(h->id), offs, vs.str(), unsigned(t->tag), rc);
    } else if (zlen > LSM_NODE_MAX_ZLEN || len > LSM_NODE_MAX_LEN) {
        // No writer makes such a node; reading it would run past the pages
        // a node may span.
        rc = AR_E_CORRUPTED;
        evl_log(EVL_LOG_ERR, "lsm#%u: %s node size (zlen=%u, len=%u) at %llu%s exceeds %u pages, err=%d", t->ar_nr,
                t->name, zlen, len, offs, vs.str(), LSM_NODE_MAX_PAGES, rc);
    }
    if (rc)
        ar_page_dump(EVL_LOG_ERR, t->io, page);
    return rc;
}

// Decodes the node of `page` (its read done, no private data yet) and
// attaches it. REQUIRES: the page's private lock held.
int load_locked(lsm_tree *t, uint32_t level, ar_page *page) {
    if (!page->buf)
        return AR_E_NO_MEMORY;  // bare descriptors carry their error: not reached
    bool ignore_crc = t->io && (t->io->flags & AR_IO_IGNORE_CRC);
    // The header is parsed before the type is looked at, so the checks below work on a page that
    // passed this step. AR_IO_IGNORE_CRC on the io relaxes the checksum part.
    if (int rc = ar_page_parse_header(page, t->io, t->ar_nr, ignore_crc))
        return rc;
    uint8_t type = get_page_type(page);
    if (!is_node_type(type)) {
        vol_suffix vs(t, page->offset);
        evl_log(EVL_LOG_ERR, "lsm#%u: %s wrong page type (type=%d, offs=%llu%s), err=%d", t->ar_nr, t->name,
                int(type), (unsigned long long)page->offset, vs.str(), AR_E_CORRUPTED);
        return AR_E_CORRUPTED;
    }
    const auto *h = reinterpret_cast<const lsm_node_hdr_disk *>(page_data(page));
    if (int rc = check_header(t, level, page, type, h))
        return rc;

    bool leaf = type == AR_PAGE_TYPE_LSM_LEAF;
    uint32_t count = be16_get(h->count_be), len = be32_get(h->len_be), zlen = be32_get(h->zlen_be);
    uint8_t encoding = h->encoding;
    uint32_t node_len = LSM_NODE_HDR_SIZE + zlen;
    const uint8_t *node = page_data(page);
    uint8_t *gathered = nullptr;
    uint32_t pages = 1;
    int rc = 0;
    // A node that fits one page is decoded straight from the page buffer and `gathered` stays
    // null. A longer one is read as a run of pages starting at this same page and copied into one
    // contiguous buffer, because the decoder takes a single pointer.
    if (node_len <= LSM_NODE_PAGE_PAYLOAD) {
        count_read(t, type, page);
    } else {
        pagevec v;
        pagevec_init(&v, t->io);
        rc = pagevec_read(&v, page->offset, node_len, LSM_IO_TAG);
        // Counted before the result is tested, so pages of a failed read are included too.
        for (int32_t i = 0; i < v.count; i++)
            count_read(t, type, v.pages[i]);
        if (!rc)
            rc = pagevec_to_buf(&v, type, &gathered);
        // The count must be taken before the vector is finished; it later gives the node's disk
        // size.
        pages = uint32_t(v.count);
        pagevec_fini(&v);
        if (rc)
            return rc;
        node = gathered;
    }

    lsm_payload_fmt fmt = node_fmt(t, leaf, encoding & LSM_ENC_COMPR_MASK);
    auto *mt = static_cast<lsm_mem_tree *>(evl_malloc(sizeof(lsm_mem_tree)));
    arr_mem_tree_init(mt, t->key_size, fmt.val_size, t->cmp);
    mt->max_ext_len = t->max_ext_len;
    if (fmt.key_size) {
        // Fixed entries take key size + value size each; tombstones are
        // shorter on disk, so the raw length may undercount them.
        uint64_t width = uint64_t(fmt.key_size) + fmt.val_size;
        // The header's count is capped by what the raw length can hold, as each fixed entry takes
        // at least its key. With 8-byte keys and values, len 100 and count 1000, most is min(1000,
        // 100 / 8 + 1) = 13 and the data area 13 * 16 = 208 bytes.
        uint64_t most = std::min<uint64_t>(count, len / fmt.key_size + 1);
        arr_mem_tree_allocate(mt, uint32_t(most), uint32_t(std::max<uint64_t>(most * width, 1)));
    } else {
        arr_mem_tree_allocate(mt, count, std::max(len, 1u));
    }
    rc = lsm_seg_buf_2_memtree(t, node + LSM_NODE_HDR_SIZE, zlen, len, encoding, &fmt, mt);
    // The decoder's own tally must match the header, so a payload that ends early or holds extra
    // entries is refused instead of being served as a shorter or longer node.
    if (!rc && mt->nr != count) {
        vol_suffix vs(t, page->offset);
        evl_log(EVL_LOG_ERR, "lsm#%u: %s entry count (%u) at %llu%s is not equal to the header's (%u), err=%d",
                t->ar_nr, t->name, mt->nr, (unsigned long long)page->offset, vs.str(), count, AR_E_CORRUPTED);
        rc = AR_E_CORRUPTED;
    }
    if (!rc && !leaf)
        rc = check_dir_entries(t, mt, page->offset);
    // The gathered copy is released on success and failure alike; from here on only the memtree
    // matters.
    evl_free(gathered);
    if (rc) {
        free_memtree(mt);
        return rc;
    }
    // Sealing returns the pointer to use from now on, so the disk size and the page's private data
    // must be set on the result and not on the old one.
    mt = arr_mem_tree_seal(mt);
    mt->disk_size = uint64_t(pages) * AR_PAGE_SIZE;
    // From here the page owns the memtree, and lsm_page_destruct releases it.
    ar_page_set_private(page, mt, mt->bytes, lsm_page_destruct);
    return 0;
}

}  // namespace

// ---- Loading -----------------------------------------------------------------------------------

int lsm_page_load(lsm_tree *t, uint32_t level, ar_page *page) {
    evl_assert(level < t->max_levels);
    if (level < LSM_FIRST_DISK_LEVEL)
        return 0;
    if (int err = page->error.load(std::memory_order_acquire))
        return err;
    ar_page_io_wait(page);
    evl_mutex_guard g(&page->priv_lock);
    // Tested again because the read, or another thread that held the lock before this one, may
    // have set an error since the first test.
    if (int err = page->error.load(std::memory_order_acquire))
        return err;
    if (page->priv) {
        // Decoded nodes are shared by every handle of the volume: one of an
        // encrypted page goes only to a tree that can decrypt it.
        if (t->decrypt && page->buf &&
            (reinterpret_cast<const lsm_node_hdr_disk *>(page_data(page))->encoding & LSM_ENC_ENCRYPTED))
            return t->decrypt(t->io, nullptr, nullptr, 0);
        return 0;
    }
    int rc = load_locked(t, level, page);
    // A key the decrypt callback cannot get is the reader's fault, not the
    // page's: the page may be read again once a password or a private key
    // is given.
    bool no_key = t->decrypt && (rc == AR_E_PASSWORD_REQUIRED || rc == AR_E_INVALID);
    // A recorded error makes later loads of this page fail at the first test, without a new
    // decode.
    if (rc && !no_key)
        ar_page_set_error(page, rc);
    return rc;
}

// On success the caller gets the page with the reference taken here and must put it. On failure
// the reference is already dropped and *out is null.
int lsm_page_read(lsm_tree *t, uint32_t level, ar_page **out, uint64_t offset) {
    ar_page *page = ar_page_read_async(t->io, offset, LSM_IO_TAG);
    int rc = lsm_page_load(t, level, page);
    if (rc) {
        ar_page_put(page);
        page = nullptr;
    }
    *out = page;
    return rc;
}

void lsm_page_destruct(ar_page *page) {
    evl_assert(is_node_type(get_page_type(page)));
    free_memtree(static_cast<lsm_mem_tree *>(page->priv));
    page->priv = nullptr;
}

// ---- Loaded nodes ----------------------------------------------------------------------------------

lsm_mem_tree *lsm_page_memtree(const ar_page *page) { return static_cast<lsm_mem_tree *>(page->priv); }

bool lsm_page_is_leaf(const ar_page *page) {
    return page->type.load(std::memory_order_relaxed) == AR_PAGE_TYPE_LSM_LEAF;
}

bool lsm_page_is_dir(const ar_page *page) {
    return page->type.load(std::memory_order_relaxed) == AR_PAGE_TYPE_LSM_DIR;
}

// Page number of the node's first page: offset 8192 gives 2. A page without an offset gives 0.
uint64_t lsm_page_first_page(const ar_page *page) {
    return page->offset == AR_PAGE_NO_OFFSET ? 0 : page->offset / AR_PAGE_SIZE;
}

// Recovers the page count stored as bytes at load time: three pages give 12288, and 12288 / 4096 =
// 3. A page with no decoded node gives 0.
uint32_t lsm_page_nr_pages(const ar_page *page) {
    const lsm_mem_tree *mt = lsm_page_memtree(page);
    return mt ? uint32_t(mt->disk_size / AR_PAGE_SIZE) : 0;
}

uint64_t lsm_val2dirval(const lsm_key *val) {
    evl_assert(val->len == LSM_DIR_VAL_SIZE);
    return be64_get(val->data);
}

// ---- Writer -------------------------------------------------------------------------------------------

int lsm_level_write(lsm_tree *t, lsm_merge_state *ms, uint32_t batch_level) {
    // Each node written adds an entry to the batch one level up, so that batch must exist.
    evl_assert(batch_level + 1 < LSM_MERGE_BATCH_LEVELS);
    lsm_mem_tree *mt = &ms->batch[batch_level];
    if (mt->nr == 0)
        return 0;
    bool leaf = batch_level == 0;
    uint8_t type = leaf ? AR_PAGE_TYPE_LSM_LEAF : AR_PAGE_TYPE_LSM_DIR;
    lsm_payload_fmt fmt = node_fmt(t, leaf, LSM_ENC_LZ4);

    // Pages of a tree with an encrypt callback are always encrypted.
    uint32_t overhead = 0;
    if (t->encrypt) {
        // A call with no data only asks how many bytes encryption adds. It also lets a missing key
        // fail here, before anything is allocated or written.
        int r = t->encrypt(t->io, nullptr, nullptr, 0);
        if (r < 0)
            return r;
        evl_assert(uint32_t(r) <= LSM_NODE_CRYPT_MAX);
        overhead = uint32_t(r);
    }

    // Raw blocks of one node lie back to back: at most every byte of the
    // batch with a varint pair and a group word per entry.
    uint64_t raw_need = uint64_t(mt->bytes) + uint64_t(mt->nr) * (6 + LSM_DMAP_WORD_SIZE) + 16;
    uint32_t raw_size = uint32_t(std::min<uint64_t>(raw_need, LSM_NODE_MAX_LEN));
    auto *buf = static_cast<uint8_t *>(evl_malloc(kNodeBufSize));
    auto *raw = static_cast<uint8_t *>(evl_malloc(raw_size));
    lsm_mem_tree *up = &ms->batch[batch_level + 1];
    int rc = 0;

    lsm_mem_node node;
    lsm_mem_node_first(mt, &node);
    lsm_pack_buf pb;
    // An empty key marks the end of the batch. Packing moves `node` past the entries it took, so
    // each round starts where the last one stopped.
    while (node.key.len) {
        lsm_pack_buf_init(&pb, buf + LSM_NODE_HDR_SIZE, kNodeBufSize - LSM_NODE_HDR_SIZE, raw, raw_size);
        uint32_t n = pack_2_seg_buf(&node, LSM_NODE_MAX_ENTRIES, LSM_NODE_PAYLOAD_MAX, overhead, &fmt, &pb);
        // Large entries can fill the size limit before the node has its minimum number of entries.
        // The second call then tops it up, passing 0 in place of the payload limit.
        if (n < LSM_NODE_MIN_FILL && node.key.len)
            n += pack_2_seg_buf(&node, LSM_NODE_MIN_FILL - n, 0, overhead, &fmt, &pb);
        // A node with a single entry is allowed only at the end of the batch. Otherwise a
        // directory level could be as long as the one below it and the tree would never narrow to
        // a root. With two or more, 5 entries make at most 3 nodes.
        evl_assert(n >= 2 || (n == 1 && !node.key.len));
        lsm_key last = pb.last_key;
        // The last key becomes the separator in the directory above, even if it is a tombstone in
        // the leaf. The flag must go, since check_dir_entries rejects deleted directory entries.
        last.deleted = 0;
        uint32_t zlen = pb.zlen;
        uint8_t encoding = LSM_ENC_LZ4;
        if (t->encrypt) {
            uint8_t *payload = buf + LSM_NODE_HDR_SIZE;
            evl_assert(uint64_t(zlen) + overhead <= kNodeBufSize - LSM_NODE_HDR_SIZE);
            // Encrypts in place, over the packed payload only. The header stays readable, so a
            // loader can check the node and see LSM_ENC_ENCRYPTED before it needs a key.
            int r = t->encrypt(t->io, payload, payload, zlen);
            if (r < 0) {
                rc = r;
                break;
            }
            evl_assert(r > 0 && uint32_t(r) <= zlen + overhead);
            zlen = uint32_t(r);
            encoding |= LSM_ENC_ENCRYPTED;
        }

        auto *h = reinterpret_cast<lsm_node_hdr_disk *>(buf);
        memset(h, 0, sizeof *h);
        memcpy(h->magic, leaf ? LSM_NODE_MAGIC_LEAF : LSM_NODE_MAGIC_DIR, sizeof h->magic);
        h->version = LSM_NODE_VERSION;
        h->encoding = encoding;
        be16_put(h->count_be, uint16_t(n));
        be32_put(h->len_be, pb.len);
        // The length after encryption, which tells the loader how many pages to read; len_be keeps
        // the raw length before packing.
        be32_put(h->zlen_be, zlen);
        be32_put(h->seq_be, uint32_t(ms->seq));
        h->id = t->tag;

        pagevec v;
        pagevec_init(&v, t->io);
        rc = pagevec_from_buf(&v, type, buf, LSM_NODE_HDR_SIZE + zlen);
        if (!rc)
            rc = t->alloc_pages(t, &v);
        if (rc) {
            pagevec_fini(&v);
            break;
        }
        uint64_t first = v.pages[0]->offset / AR_PAGE_SIZE;
        uint32_t count = uint32_t(v.count);
        pagevec_fini(&v);

        // Recorded only after the allocation succeeded. If a later node fails, the extents noted
        // so far stay in ms->written.
        lsm_extent_list_add(&ms->written, first, count);
        ms->bytes += uint64_t(count) * AR_PAGE_SIZE;
        t->pages_written += count;

        uint8_t off_be[LSM_DIR_VAL_SIZE];
        // Stored as a byte offset, not a page number: page 5 becomes 20480. This is the form
        // check_dir_entries and lsm_val2dirval expect.
        be64_put(off_be, first * AR_PAGE_SIZE);
        lsm_key val = {off_be, LSM_DIR_VAL_SIZE, 0};
        lsm_mem_tree_add(up, &last, &val);
    }
    lsm_pack_buf_fini(&pb);
    evl_free(raw);
    evl_free(buf);
    return rc;
}

// ---- JSON ------------------------------------------------------------------------------------------------

void lsm_print_page_hdr(const char *prefix, uint64_t offset, const void *hdr) {
    const auto *h = static_cast<const lsm_node_hdr_disk *>(hdr);
    char magic[5];
    // Quotes, backslashes and unprintable bytes become dots, so a bad magic cannot break the JSON
    // string: the bytes a, ", 0x01, z print as a..z.
    for (int i = 0; i < 4; i++)
        magic[i] = h->magic[i] >= 0x20 && h->magic[i] < 0x7F && h->magic[i] != '"' && h->magic[i] != '\\'
                       ? char(h->magic[i])
                       : '.';
    magic[4] = 0;
    printf("%s{\"offset\": %llu, \"magic\": \"%s\", \"ver\": %u, \"encoding\": %u, \"count\": %u, \"len\": %u, "
           "\"zlen\": %u, \"seq\": %u, \"id\": %u}",
           prefix, (unsigned long long)offset, magic, h->version, h->encoding, be16_get(h->count_be),
           be32_get(h->len_be), be32_get(h->zlen_be), be32_get(h->seq_be), h->id);
}
