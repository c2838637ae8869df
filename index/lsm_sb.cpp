// The map superblock and the packed-entry encodings shared with tree pages:
// entries, group words, the packer with its LZ4 block budget, the payload
// decoder, the superblock writer, reader and dump, and the pending encrypted
// c0 image.

#include "index/lsm.h"
#include "index/lsm_sb.h"

#include <zepx/ar_error.h>

#include "io/be_codec.h"
#include "runtime/evl_alloc.h"
#include "runtime/evl_log.h"

#include <lz4.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

// Reads a varint: the bytes used, more than `left` when it runs past them,
// 0 when it is longer than 4 bytes.
uint32_t varint_get(const uint8_t *src, uint32_t left, uint32_t *v) {
    *v = 0;
    // Four bytes of 7 bits limit a value to 2^28 - 1, so the shifts stay inside 32 bits. Bytes
    // 0x96 0x01 give 0x16 | 1 << 7 = 150 with 2 bytes used.
    for (uint32_t i = 0; i < LSM_VARINT_MAX; i++) {
        if (i >= left)
            return left + 1;
        *v |= uint32_t(src[i] & 0x7F) << (7 * i);
        if (!(src[i] & 0x80))
            return i + 1;
    }
    // The fourth byte still had bit 7 set. Callers can tell this malformed case (0) from a varint
    // cut off by the end of the data (left + 1).
    return 0;
}

void log_corrupt_len(lsm_tree *t, uint32_t need, uint32_t left) {
    evl_log(EVL_LOG_ERR, "lsm#%u: %s FATAL: archive is corrupted. lsm entry is longer (%u) then segment (%u)",
            t->ar_nr, t->name, need, left);
}

// One raw block: whole entries from `node` into at most `room` bytes,
// opening a group word before each group. Returns the entries packed.
uint32_t pack_2_buf(lsm_mem_node *node, uint32_t max_entries, const lsm_payload_fmt *fmt, uint8_t *buf,
                    uint32_t room, uint32_t *out_len, lsm_key *last_key) {
    // The fixed layout stores no lengths, so a key or value of another size would shift every
    // later entry for the reader; the asserts below stop that. A tombstone's value is not written,
    // so its size is not checked.
    bool fixed = fmt->key_size != 0;
    uint32_t pos = 0, n = 0, group = 0, mask = 0, word_pos = 0;
    while (node->key.len && n < max_entries) {
        const lsm_key &key = node->key, &val = node->val;
        if (fixed) {
            evl_assert(key.len == fmt->key_size);
            evl_assert(key.deleted || val.len == fmt->val_size);
        }
        // Room for a group word is set aside when a group starts, but the word itself is written
        // once the group is complete, because its mask and count are known only then.
        uint32_t word = fmt->deleted_map && group == 0 ? LSM_DMAP_WORD_SIZE : 0;
        // This test comes before the subtraction below, which would otherwise wrap around when
        // fewer than 4 bytes are left.
        if (pos + word > room)
            break;
        uint32_t avail = room - pos - word;
        // Both encoders return the length they need and write nothing when it exceeds `avail`, so
        // a failed attempt leaves neither bytes nor state behind.
        uint32_t elen = fixed ? lsm_fixed_entry_mem2ondisk(&key, &val, buf + pos + word, avail)
                              : lsm_variable_entry_mem2ondisk(&key, &val, buf + pos + word, avail);
        if (elen > avail)
            break;  // a word opened for it was never written
        if (word) {
            word_pos = pos;
            pos += word;
            mask = 0;
        }
        if (!key.deleted)
            mask |= 1u << group;
        pos += elen;
        n++;
        *last_key = key;
        if (fmt->deleted_map && ++group == LSM_DMAP_GROUP) {
            lsm_deleted_map_mem2ondisk(buf + word_pos, mask, group);
            group = 0;
        }
        // The node moves on only after its entry is stored. On return it stands at the first entry
        // not packed, and the caller can go on from there with another block.
        lsm_mem_node_next(node);
    }
    // Closes a group of fewer than 24 entries, so no group reaches into the next block. Three
    // entries with the middle one deleted give mask 0b101 and the word 0x03000005.
    if (group)
        lsm_deleted_map_mem2ondisk(buf + word_pos, mask, group);
    *out_len = pos;
    return n;
}

// Decodes the blocks back to back into `dst`. A block may refer to the output of earlier ones, so
// `dst` has to be one continuous buffer that stays in place for the whole loop.
int lz4_decode(lsm_tree *t, const uint8_t *src, uint32_t srclen, uint8_t *dst, uint32_t len) {
    LZ4_streamDecode_t sd;
    LZ4_setStreamDecode(&sd, nullptr, 0);
    uint32_t ip = 0, op = 0;
    while (ip < srclen) {
        if (srclen - ip < LSM_LZ4_BLOCK_HDR) {
            log_corrupt_len(t, LSM_LZ4_BLOCK_HDR, srclen - ip);
            return AR_E_CORRUPTED;
        }
        uint32_t bz = be32_get(src + ip), bl = be32_get(src + ip + 4);
        ip += LSM_LZ4_BLOCK_HDR;
        // The limits are compared with what is left rather than by adding to `ip` or `op`, so
        // large stored lengths cannot wrap. The INT_MAX test is for the int argument of the LZ4
        // call.
        if (bz > srclen - ip || bl > len - op || bz > INT_MAX) {
            evl_log(EVL_LOG_ERR,
                    "lsm#%u: %s FATAL: archive is corrupted. lz4 block (zlen=%u, len=%u) at %u does not fit (%u, %u)",
                    t->ar_nr, t->name, bz, bl, ip - LSM_LZ4_BLOCK_HDR, srclen - ip, len - op);
            return AR_E_CORRUPTED;
        }
        int r = LZ4_decompress_safe_continue(&sd, reinterpret_cast<const char *>(src + ip),
                                             reinterpret_cast<char *>(dst + op), int(bz), int(bl));
        // LZ4 returns the number of bytes produced, or a negative number for malformed input. A
        // block that decodes to fewer bytes than its header says is rejected as well.
        if (r != int(bl)) {
            evl_log(EVL_LOG_ERR, "lsm#%u: %s FATAL: archive is corrupted. lz4 block at %u decodes to %d, not %u",
                    t->ar_nr, t->name, ip - LSM_LZ4_BLOCK_HDR, r, bl);
            return AR_E_CORRUPTED;
        }
        ip += bz;
        op += bl;
    }
    // The blocks may end early without any of them being wrong, for example an empty payload with
    // len 100, so the total is checked at the end.
    if (op != len) {
        evl_log(EVL_LOG_ERR, "lsm#%u: %s FATAL: archive is corrupted. lz4 blocks hold %u bytes, not %u", t->ar_nr,
                t->name, op, len);
        return AR_E_CORRUPTED;
    }
    return 0;
}

// Adds the entries to `mt` as it goes, so after an error `mt` can hold the first part of the
// payload. Discarding it is left to the caller, as decode_c0 does.
int decode_entries(lsm_tree *t, const uint8_t *data, uint32_t len, const lsm_payload_fmt *fmt, lsm_mem_tree *mt) {
    bool fixed = fmt->key_size != 0;
    uint32_t pos = 0, group_left = 0, mask = 0, i = 0;
    while (pos < len) {
        uint8_t deleted = 0;
        if (fmt->deleted_map) {
            if (group_left == 0) {
                if (len - pos < LSM_DMAP_WORD_SIZE) {
                    log_corrupt_len(t, LSM_DMAP_WORD_SIZE, len - pos);
                    return AR_E_CORRUPTED;
                }
                uint32_t count;
                lsm_deleted_map_ondisk2mem(data + pos, &mask, &count);
                // A count of 0 would make `group_left` wrap when it is decremented below, and a
                // count above 24 would need mask bits that the word does not have.
                if (count == 0 || count > LSM_DMAP_GROUP) {
                    evl_log(EVL_LOG_ERR, "lsm#%u: %s FATAL: archive is corrupted. lsm group word (%#x) at %u",
                            t->ar_nr, t->name, be32_get(data + pos), pos);
                    return AR_E_CORRUPTED;
                }
                group_left = count;
                i = 0;
                pos += LSM_DMAP_WORD_SIZE;
            }
            // Without deleted-map words `deleted` stays 0, so directory entries are all live.
            deleted = !((mask >> i) & 1);
        }
        lsm_key key, val;
        uint32_t left = len - pos;
        uint32_t used = fixed ? lsm_fixed_entry_ondisk2mem(data + pos, left, fmt->key_size, fmt->val_size, deleted,
                                                           &key, &val)
                              : lsm_variable_entry_ondisk2mem(data + pos, left, &key, &val);
        // The decoders have two failure results: 0 for lengths that are not allowed, and more than
        // `left` for an entry that runs past the end of the payload.
        if (used == 0) {
            evl_log(EVL_LOG_ERR, "lsm#%u: %s FATAL: archive is corrupted. malformed lsm entry at %u", t->ar_nr,
                    t->name, pos);
            return AR_E_CORRUPTED;
        }
        if (used > left) {
            log_corrupt_len(t, used, left);
            return AR_E_CORRUPTED;
        }
        // The variable decoder always reports a live key, so the mark from the group word is put
        // in here. If a tombstone carries a value, its bytes are skipped through `used` and the
        // value is dropped.
        key.deleted = deleted;
        if (deleted)
            val = {};
        lsm_mem_tree_add(mt, &key, &val);
        pos += used;
        if (fmt->deleted_map) {
            group_left--;
            i++;
        }
    }
    // The last group word promised more entries than the payload holds.
    if (group_left) {
        log_corrupt_len(t, group_left, 0);
        return AR_E_CORRUPTED;
    }
    return 0;
}

void log_sb_c0(lsm_tree *t, uint32_t count, uint32_t len, uint32_t zlen) {
    evl_log(EVL_LOG_ERR, "lsm#%u: %s sb c0 image is corrupted (count=%u, len=%u, zlen=%u)", t->ar_nr, t->name, count,
            len, zlen);
}

// Decodes a c0 payload into a new red-black memtree; on success `mt` holds
// exactly `count` entries.
int decode_c0(lsm_tree *t, const uint8_t *buf, uint32_t zlen, uint32_t len, uint8_t encoding, uint32_t count,
              uint32_t key_size, uint32_t val_size, lsm_mem_tree *mt) {
    lsm_mem_tree_init(mt, LSM_MEM_RB, t->cmp);
    // c0 images always carry group words. The decoder takes the compression from the `encoding`
    // argument; the copy in `fmt` is not looked at on this path.
    lsm_payload_fmt fmt = {key_size, val_size, true, uint8_t(encoding & LSM_ENC_COMPR_MASK)};
    int rc = lsm_seg_buf_2_memtree(t, buf, zlen, len, encoding, &fmt, mt);
    if (!rc && mt->nr != count) {
        log_sb_c0(t, count, len, zlen);
        rc = AR_E_CORRUPTED;
    }
    // The tree is freed here on failure, so callers can return the error without any cleanup of
    // `mt`.
    if (rc)
        lsm_mem_tree_free(mt);
    return rc;
}

}  // namespace

// ---- Entry encodings ---------------------------------------------------------------------------

uint32_t lsm_varint_len(uint32_t v) {
    // Values up to 127 take 1 byte, up to 16383 take 2. The longest key or value, LSM_KEY_MAX =
    // 32768, takes 3, within the 4 bytes the reader accepts.
    uint32_t n = 1;
    for (; v >= 0x80; v >>= 7)
        n++;
    return n;
}

// The cast drops the bits above the low byte, so only 7 bits and the continuation mark remain: 300
// is stored as 0xAC 0x02. There is no room check; the caller has to measure first with
// lsm_varint_len.
uint32_t lsm_varint_put(uint8_t *buf, uint32_t v) {
    uint32_t n = 0;
    for (; v >= 0x80; v >>= 7)
        buf[n++] = uint8_t(v | 0x80);
    buf[n++] = uint8_t(v);
    return n;
}

uint32_t lsm_fixed_entry_mem2ondisk(const lsm_key *key, const lsm_key *val, uint8_t *buf, uint32_t room) {
    // A tombstone takes no value bytes, whatever `val` holds.
    uint32_t vlen = key->deleted ? 0 : val->len;
    uint32_t len = key->len + vlen;
    if (len <= room) {
        memcpy(buf, key->data, key->len);
        if (vlen)
            memcpy(buf + key->len, val->data, vlen);
    }
    return len;
}

uint32_t lsm_variable_entry_mem2ondisk(const lsm_key *key, const lsm_key *val, uint8_t *buf, uint32_t room) {
    uint32_t vlen = key->deleted ? 0 : val->len;
    // Example: a 5-byte key with a 200-byte value needs 1 + 2 + 5 + 200 = 208 bytes. The full
    // length is returned even when nothing is written, and the caller compares it with the room.
    uint32_t len = lsm_varint_len(key->len) + lsm_varint_len(vlen) + key->len + vlen;
    if (len <= room) {
        uint32_t pos = lsm_varint_put(buf, key->len);
        pos += lsm_varint_put(buf + pos, vlen);
        memcpy(buf + pos, key->data, key->len);
        if (vlen)
            memcpy(buf + pos + key->len, val->data, vlen);
    }
    return len;
}

// The decoded key and value point into `src` without a copy, so they are valid only as long as
// that buffer. Both outputs are left alone when the result is 0 or more than `left`.
uint32_t lsm_variable_entry_ondisk2mem(const uint8_t *src, uint32_t left, lsm_key *key, lsm_key *val) {
    uint32_t klen, vlen;
    uint32_t a = varint_get(src, left, &klen);
    if (a == 0 || a > left)
        return a;
    uint32_t b = varint_get(src + a, left - a, &vlen);
    if (b == 0)
        return 0;
    if (b > left - a)
        return left + 1;
    // An empty key is refused because a key length of 0 marks the end of the entries when a
    // memtree is walked. The upper limits also keep the sum below from overflowing.
    if (klen == 0 || klen > LSM_KEY_MAX || vlen > LSM_KEY_MAX)
        return 0;
    uint32_t len = a + b + klen + vlen;
    if (len > left)
        return len;
    *key = {const_cast<uint8_t *>(src + a + b), klen, 0};
    *val = {vlen ? const_cast<uint8_t *>(src + a + b + klen) : nullptr, vlen, 0};
    return len;
}

uint32_t lsm_fixed_entry_ondisk2mem(const uint8_t *src, uint32_t left, uint32_t key_size, uint32_t val_size,
                                    uint8_t deleted, lsm_key *key, lsm_key *val) {
    // With a key size of 0 and a tombstone, an entry would have no bytes and the decode loop would
    // never move on.
    if (key_size == 0 || key_size > LSM_KEY_MAX || val_size > LSM_KEY_MAX)
        return 0;
    uint32_t vlen = deleted ? 0 : val_size;
    uint32_t len = key_size + vlen;
    if (len > left)
        return len;
    *key = {const_cast<uint8_t *>(src), key_size, deleted};
    *val = {vlen ? const_cast<uint8_t *>(src + key_size) : nullptr, vlen, 0};
    return len;
}

void lsm_deleted_map_mem2ondisk(uint8_t *buf, uint32_t live_mask, uint32_t count) {
    // The shift binds tighter than the `|`, so the count lands in the top byte. A full group of 24
    // live entries is 0x18FFFFFF.
    be32_put(buf, (live_mask & LSM_DMAP_MASK) | count << LSM_DMAP_GROUP);
}

void lsm_deleted_map_ondisk2mem(const uint8_t *buf, uint32_t *live_mask, uint32_t *count) {
    // The count can be anything from 0 to 255 here; decode_entries checks the range before using
    // it.
    uint32_t w = be32_get(buf);
    *live_mask = w & LSM_DMAP_MASK;
    *count = w >> LSM_DMAP_GROUP;
}

// ---- Packer and decoder ------------------------------------------------------------------------

void lsm_pack_buf_init(lsm_pack_buf *pb, uint8_t *out, uint32_t out_size, uint8_t *raw, uint32_t raw_size) {
    // Releases the LZ4 state of an earlier use first, so `pb->lz4` must be null or a state from a
    // previous init. `out` and `raw` remain the caller's and must outlive the packing.
    lsm_pack_buf_fini(pb);
    *pb = {};
    pb->out = out;
    pb->out_size = out_size;
    pb->raw = raw;
    pb->raw_size = raw_size;
    pb->lz4 = evl_malloc(sizeof(LZ4_stream_t));
    LZ4_resetStream(static_cast<LZ4_stream_t *>(pb->lz4));
}

void lsm_pack_buf_fini(lsm_pack_buf *pb) {
    // Frees only the LZ4 state; the buffers and the counts in `pb` are untouched.
    evl_free(pb->lz4);
    pb->lz4 = nullptr;
}

uint32_t pack_2_seg_buf(lsm_mem_node *node, uint32_t max_entries, uint32_t byte_limit, uint32_t overhead,
                        const lsm_payload_fmt *fmt, lsm_pack_buf *pb) {
    // Appends to what `pb` already holds, so it can be called several times to fill one payload.
    // Each round packs a raw block that fits even if it does not compress, then offers the space
    // saved by compression to the next round.
    bool lz4 = fmt->compression == LSM_ENC_LZ4;
    evl_assert(lz4 || fmt->compression == LSM_ENC_PLAIN);
    uint32_t room = pb->out_size - pb->zlen;
    // `byte_limit` covers the whole payload, including bytes from earlier calls, and 0 means no
    // limit. With a limit of 4036 and 4000 bytes already written, 36 remain.
    if (byte_limit)
        room = byte_limit > pb->zlen ? std::min(room, byte_limit - pb->zlen) : 0;
    room = room > overhead ? room - overhead : 0;

    uint32_t packed = 0;
    while (node->key.len && packed < max_entries) {
        uint32_t b = room;
        if (lz4) {
            // Finds the largest raw block whose worst-case output still fits. Room 4036 gives
            // 4012, less 4013 / 256 = 15, so 3997 bytes; LZ4 can grow these to 3997 + 15 + 16 =
            // 4028, and the 8-byte header makes exactly 4036.
            if (b <= LSM_LZ4_BLOCK_SLACK)
                break;
            b -= LSM_LZ4_BLOCK_SLACK;
            b -= (b + 1) / 256;
        }
        b = std::min(b, pb->raw_size - pb->len);
        // Raw blocks are placed one after another and must not be moved or overwritten between
        // calls, because the LZ4 stream looks back into the earlier ones.
        uint8_t *blk = pb->raw + pb->len;
        uint32_t blk_len;
        uint32_t n = pack_2_buf(node, max_entries - packed, fmt, blk, b, &blk_len, &pb->last_key);
        // The next entry does not fit uncompressed. It stays at `node`, and the return value tells
        // the caller how many entries went in.
        if (!n)
            break;
        packed += n;
        uint8_t *dst = pb->out + pb->zlen;
        uint32_t out_len;
        if (lz4) {
            int z = LZ4_compress_fast_continue(static_cast<LZ4_stream_t *>(pb->lz4), reinterpret_cast<char *>(blk),
                                               reinterpret_cast<char *>(dst + LSM_LZ4_BLOCK_HDR), int(blk_len),
                                               int(room - LSM_LZ4_BLOCK_HDR), 1);
            // The block size chosen above makes a failed compression impossible, so one here means
            // that the budget calculation and LZ4 disagree.
            evl_assert(z > 0 && uint32_t(z) <= room - LSM_LZ4_BLOCK_HDR);
            be32_put(dst, uint32_t(z));
            be32_put(dst + 4, blk_len);
            out_len = LSM_LZ4_BLOCK_HDR + uint32_t(z);
        } else {
            memcpy(dst, blk, blk_len);
            out_len = blk_len;
        }
        room -= out_len;
        pb->zlen += out_len;
        pb->len += blk_len;
    }
    return packed;
}

// Undoes the writer's steps in reverse: decrypt, decompress, then decode. `zlen` is the stored
// size and `len` the size of the packed entries.
int lsm_seg_buf_2_memtree(lsm_tree *t, const uint8_t *buf, uint32_t zlen, uint32_t len, uint8_t encoding,
                          const lsm_payload_fmt *fmt, lsm_mem_tree *mt) {
    const uint8_t *p = buf;
    uint32_t plen = zlen;
    uint8_t *dec = nullptr, *raw = nullptr;
    int rc = 0;
    if (encoding & LSM_ENC_ENCRYPTED) {
        // Returns before anything is allocated or added, so the caller can try again once a
        // password is set.
        if (!t->decrypt)
            return AR_E_PASSWORD_REQUIRED;
        dec = static_cast<uint8_t *>(evl_malloc(std::max(zlen, 1u)));
        int r = t->decrypt(t->io, dec, buf, zlen);
        if (r < 0) {
            evl_free(dec);
            return r;
        }
        // The callback returns the plain size, which has to fit the buffer of `zlen` bytes.
        if (uint32_t(r) > zlen) {
            log_corrupt_len(t, uint32_t(r), zlen);
            evl_free(dec);
            return AR_E_CORRUPTED;
        }
        p = dec;
        plen = uint32_t(r);
    }
    const uint8_t *data = p;
    switch (encoding & LSM_ENC_COMPR_MASK) {
    case LSM_ENC_LZ4:
        raw = static_cast<uint8_t *>(evl_malloc(std::max(len, 1u)));
        rc = lz4_decode(t, p, plen, raw, len);
        data = raw;
        break;
    case LSM_ENC_PLAIN:
        if (plen != len) {
            log_corrupt_len(t, len, plen);
            rc = AR_E_CORRUPTED;
        }
        break;
    default:
        evl_log(EVL_LOG_ERR, "lsm#%u: %s FATAL: archive is corrupted. lsm encoding (%d) is unknown", t->ar_nr,
                t->name, encoding & LSM_ENC_COMPR_MASK);
        rc = AR_E_CORRUPTED;
    }
    if (!rc)
        rc = decode_entries(t, data, len, fmt, mt);
    // The buffers are freed only after decoding, since the keys and values handed to the memtree
    // point into them.
    evl_free(raw);
    evl_free(dec);
    return rc;
}

// ---- Superblock -------------------------------------------------------------------------------------

int lsm_sb_create(lsm_tree *t, uint32_t *size, uint8_t **image) {
    // The read lock is held to the end, encryption included, so that the c0 image and the level
    // records describe the same state of the tree.
    evl_read_guard g(&t->lock);
    // c0 is empty while an image is pending; the image goes back unchanged,
    // with or without an encrypt callback, so that nothing of it is lost.
    const lsm_c0_image *pending = t->c0_image;
    evl_assert(!pending || t->c0.nr == 0);
    // An empty c0 is never encrypted: its image would not open without the
    // password.
    bool encrypt = !pending && t->encrypt && (t->flags & LSM_FLAG_ENCR_C0) && t->c0.nr;
    int overhead = 0;
    if (encrypt) {
        // A call without buffers asks the callback how many bytes encryption adds at most.
        overhead = t->encrypt(t->io, nullptr, nullptr, 0);
        if (overhead < 0)
            return overhead;
    }
    uint32_t raw_size = t->c0.bytes;
    // This size lets all of c0 go into a single LZ4 block. For 1000 raw bytes the bound is 1019
    // and the room 1027; pack_2_seg_buf then allows 1027 - 24 - 1004 / 256 = 1000 raw bytes.
    uint32_t out_size = pending ? pending->zlen
                                : uint32_t(LZ4_compressBound(int(raw_size))) + uint32_t(overhead) + LSM_LZ4_BLOCK_HDR;
    // Zero-filled, because the reserved bytes and the unused level records are never written
    // below.
    auto *img = static_cast<uint8_t *>(evl_zmalloc(LSM_SB_HDR_SIZE + size_t(out_size)));
    uint8_t *payload = img + LSM_SB_HDR_SIZE;
    uint32_t count = 0, len = 0, zlen = 0;
    uint8_t encoding = LSM_ENC_LZ4;

    if (pending) {
        memcpy(payload, const_cast<lsm_c0_image *>(pending)->data(), pending->zlen);
        count = pending->count;
        len = pending->len;
        zlen = pending->zlen;
        // lsm_sb_read removed the encrypted bit when it stored the image, so it is put back here.
        encoding = pending->encoding | LSM_ENC_ENCRYPTED;
    } else if (t->c0.nr) {
        auto *raw = static_cast<uint8_t *>(evl_malloc(raw_size));
        lsm_pack_buf pb;
        lsm_pack_buf_init(&pb, payload, out_size, raw, raw_size);
        lsm_mem_node node;
        lsm_mem_node_first(&t->c0, &node);
        lsm_payload_fmt fmt = {t->key_size, t->val_size, true, LSM_ENC_LZ4};
        count = pack_2_seg_buf(&node, LSM_SB_C0_MAX_ENTRIES, 0, uint32_t(overhead), &fmt, &pb);
        // Leaving entries out would lose them, so c0 must fit completely: at most 65535 entries,
        // with `c0.bytes` covering their packed size including the group words.
        evl_assert(count == t->c0.nr);
        len = pb.len;
        zlen = pb.zlen;
        lsm_pack_buf_fini(&pb);
        evl_free(raw);
        if (encrypt) {
            // Encrypts in place. Only `zlen` changes to the encrypted size; `len` keeps the size
            // before compression, which the reader needs for its output buffer.
            int r = t->encrypt(t->io, payload, payload, zlen);
            evl_assert(r != 0);
            if (r < 0) {
                evl_free(img);
                return r;
            }
            evl_assert(uint32_t(r) <= zlen + uint32_t(overhead));
            zlen = uint32_t(r);
            encoding |= LSM_ENC_ENCRYPTED;
        }
    }

    evl_assert(t->nr_levels >= LSM_FIRST_DISK_LEVEL && t->max_levels >= LSM_FIRST_DISK_LEVEL);
    auto *sb = reinterpret_cast<lsm_sb_disk *>(img);
    memcpy(sb->magic, LSM_SB_MAGIC, sizeof sb->magic);
    sb->version = LSM_SB_VERSION;
    sb->nr_ctree = uint8_t(t->nr_levels - LSM_FIRST_DISK_LEVEL);
    sb->nr_max_ctree = uint8_t(t->max_levels - LSM_FIRST_DISK_LEVEL);
    be32_put(sb->seq_be, t->seq);
    be32_put(sb->max_ext_len_be, t->max_ext_len);
    be32_put(sb->key_size_be, t->key_size);
    be32_put(sb->val_size_be, t->val_size);
    for (uint32_t l = LSM_FIRST_DISK_LEVEL; l < t->nr_levels; l++) {
        const lsm_level &lvl = t->levels[l];
        lsm_sb_level_disk *rec = &sb->levels[l - LSM_FIRST_DISK_LEVEL];
        // In memory a negative root means an empty level; on disk that is all ones.
        be64_put(rec->root_be, lvl.root < 0 ? LSM_SB_ROOT_NONE : uint64_t(lvl.root));
        be64_put(rec->size_be, lvl.size);
        be32_put(rec->gen_be, uint32_t(lvl.gen));
        be64_put(rec->nr_be, lvl.nr);
    }
    sb->c0_encoding = encoding;
    be16_put(sb->c0_count_be, uint16_t(count));
    be32_put(sb->zlen_be, zlen);
    be32_put(sb->len_be, len);
    *size = LSM_SB_HDR_SIZE + zlen;
    *image = img;
    // The caller now owns the image, a block from evl_zmalloc. It may be larger than `*size`,
    // which counts only the header and the bytes in use.
    return 0;
}

// Checks and decodes everything before it takes the write lock, so a damaged superblock leaves the
// tree as it was.
int lsm_sb_read(lsm_tree *t, const uint8_t *buf, uint32_t len) {
    if (len < LSM_SB_HDR_SIZE) {
        evl_log(EVL_LOG_ERR, "lsm#%u: %s sb size (%u) is invalid", t->ar_nr, t->name, len);
        return AR_E_CORRUPTED;
    }
    const auto *sb = reinterpret_cast<const lsm_sb_disk *>(buf);
    if (memcmp(sb->magic, LSM_SB_MAGIC, sizeof sb->magic)) {
        evl_log(EVL_LOG_ERR, "lsm#%u: %s sb corrupted", t->ar_nr, t->name);
        return AR_E_CORRUPTED;
    }
    if (sb->version > LSM_SB_VERSION) {
        evl_log(EVL_LOG_ERR, "lsm#%u: %s sb version is newer (%d) then supported (%d)", t->ar_nr, t->name,
                sb->version, LSM_SB_VERSION);
        return AR_E_CORRUPTED;
    }
    uint32_t max_disk = LSM_MAX_LEVELS - LSM_FIRST_DISK_LEVEL;
    uint32_t min_disk = LSM_MIN_LEVELS - LSM_FIRST_DISK_LEVEL;
    // The level count must be checked before the loop below, which uses it as an index into the
    // ten records.
    if (sb->nr_ctree > max_disk || sb->nr_max_ctree < sb->nr_ctree || sb->nr_max_ctree < min_disk ||
        sb->nr_max_ctree > max_disk) {
        evl_log(EVL_LOG_ERR, "lsm#%u: %s sb - wrong nr_ctree", t->ar_nr, t->name);
        return AR_E_CORRUPTED;
    }
    uint32_t key_size = be32_get(sb->key_size_be), val_size = be32_get(sb->val_size_be);
    bool levels_ok = true;
    for (uint32_t i = 0; i < sb->nr_ctree; i++) {
        uint64_t root = be64_get(sb->levels[i].root_be);
        // Roots are page offsets, so they must be multiples of 4096, and they must fit a signed
        // 64-bit value because negative roots mean an empty level.
        if (root != LSM_SB_ROOT_NONE && (root % 4096 || root > uint64_t(INT64_MAX)))
            levels_ok = false;
    }
    if (key_size > LSM_KEY_MAX || val_size > LSM_KEY_MAX || !levels_ok) {
        evl_log(EVL_LOG_ERR, "lsm#%u: %s sb corrupted", t->ar_nr, t->name);
        return AR_E_CORRUPTED;
    }

    const uint8_t *payload = buf + LSM_SB_HDR_SIZE;
    uint8_t encoding = sb->c0_encoding;
    uint32_t count = be16_get(sb->c0_count_be), zlen = be32_get(sb->zlen_be), clen = be32_get(sb->len_be);
    // The image must fill the rest of the buffer exactly, and a c0 without entries must have no
    // bytes. The subtraction cannot wrap, as the header size was checked first.
    if (zlen != len - LSM_SB_HDR_SIZE || (count == 0 && (clen || zlen))) {
        log_sb_c0(t, count, clen, zlen);
        return AR_E_CORRUPTED;
    }
    lsm_mem_tree c0 = {};
    lsm_c0_image *pending = nullptr;
    // An encrypted image is not opened here. It is kept as it is until lsm_decrypt_c0 runs, so a
    // superblock can be read without the password.
    if (count && (encoding & LSM_ENC_ENCRYPTED)) {
        pending = static_cast<lsm_c0_image *>(evl_malloc(sizeof(lsm_c0_image) + zlen));
        *pending = {clen, zlen, uint16_t(count), uint8_t(encoding & ~LSM_ENC_ENCRYPTED)};
        memcpy(pending->data(), payload, zlen);
    } else if (count) {
        if (int rc = decode_c0(t, payload, zlen, clen, encoding, count, key_size, val_size, &c0))
            return rc;
    }

    evl_write_guard g(&t->lock);
    // Loading over existing entries or another pending image would lose them, so the tree must be
    // fresh.
    evl_assert(lsm_mem_tree_empty(&t->c0) && !t->c0_image);
    t->sb_version = sb->version;
    t->seq = be32_get(sb->seq_be);
    t->nr_levels = sb->nr_ctree + LSM_FIRST_DISK_LEVEL;
    t->max_levels = sb->nr_max_ctree + LSM_FIRST_DISK_LEVEL;
    t->max_ext_len = be32_get(sb->max_ext_len_be);
    t->key_size = key_size;
    t->val_size = val_size;
    t->c0.max_ext_len = t->c1.max_ext_len = t->max_ext_len;
    if (c0.nr) {
        lsm_mem_tree_move(&c0, &t->c0);
        lsm_mem_tree_free(&c0);
        t->levels[0].gen++;
    }
    t->c0_image = pending;
    for (uint32_t l = LSM_FIRST_DISK_LEVEL; l < t->nr_levels; l++) {
        const lsm_sb_level_disk &rec = sb->levels[l - LSM_FIRST_DISK_LEVEL];
        uint64_t root = be64_get(rec.root_be);
        // Turns the all-ones root back into -1, the reverse of what lsm_sb_create stores.
        lsm_set_root(t, l, be32_get(rec.gen_be), root == LSM_SB_ROOT_NONE ? -1 : int64_t(root), be64_get(rec.size_be),
                     be64_get(rec.nr_be));
    }
    return 0;
}

int lsm_decrypt_c0(lsm_tree *t) {
    // A first look without the lock spares the common case; the pointer is read again under the
    // lock, since another caller may have finished the work meanwhile.
    if (!t->c0_image)
        return 0;
    if (!t->decrypt)
        return AR_E_PASSWORD_REQUIRED;
    evl_write_guard g(&t->lock);
    lsm_c0_image *img = t->c0_image;
    if (!img)
        return 0;  // decoded while this coroutine waited for the lock
    auto *dec = static_cast<uint8_t *>(evl_malloc(std::max(img->zlen, 1u)));
    int r = t->decrypt(t->io, dec, img->data(), img->zlen);
    // On any failure the image stays attached to the tree, so a later call can try again and
    // lsm_sb_create can still write it back.
    int rc = r < 0 ? r : 0;
    if (!rc && uint32_t(r) > img->zlen) {
        log_corrupt_len(t, uint32_t(r), img->zlen);
        rc = AR_E_CORRUPTED;
    }
    lsm_mem_tree c0 = {};
    // The stored encoding has no encrypted bit, so the payload is not decrypted a second time.
    if (!rc)
        rc = decode_c0(t, dec, uint32_t(r), img->len, img->encoding, img->count, t->key_size, t->val_size, &c0);
    evl_free(dec);
    if (rc)
        return rc;
    evl_assert(lsm_mem_tree_empty(&t->c0));
    lsm_mem_tree_move(&c0, &t->c0);
    lsm_mem_tree_free(&c0);
    t->levels[0].gen++;
    // The image is released only after its entries are in c0. From here on lsm_sb_create packs c0
    // again instead of copying the image.
    evl_free(img);
    t->c0_image = nullptr;
    return 0;
}

void lsm_dump_sb(const uint8_t *buf, uint32_t len, const char *name) {
    // Prints one JSON member without outer braces or a newline, so the caller has to supply those.
    // Apart from the length nothing is validated, which allows damaged superblocks to be dumped
    // too.
    if (len < LSM_SB_HDR_SIZE) {
        printf("\"%s\": {\"sb_size\": %u}", name, len);
        return;
    }
    const auto *sb = reinterpret_cast<const lsm_sb_disk *>(buf);
    printf("\"%s\": {\"sb_size\": %u, \"magic\": \"%.*s\", \"ver\": %u, \"seq\": %u, \"nr_ctree\": %u, "
           "\"nr_max_ctree\": %u, \"max_ext_len\": %u, \"c0_count\": %u, \"ctree\": [",
           name, len, 4, reinterpret_cast<const char *>(sb->magic), sb->version, be32_get(sb->seq_be), sb->nr_ctree,
           sb->nr_max_ctree, be32_get(sb->max_ext_len_be), be16_get(sb->c0_count_be));
    // `nr_ctree` is a raw byte here and may be as large as 255, so it is limited to the records
    // that exist.
    uint32_t n = std::min<uint32_t>(sb->nr_ctree, LSM_SB_LEVELS);
    for (uint32_t i = 0; i < n; i++) {
        const lsm_sb_level_disk &rec = sb->levels[i];
        // An empty level shows its stored root, 18446744073709551615, rather than -1.
        printf("{\"offset\": %llu, \"tree_nr\": %llu, \"tree_sz\": %llu}%s",
               (unsigned long long)be64_get(rec.root_be), (unsigned long long)be64_get(rec.nr_be),
               (unsigned long long)be64_get(rec.size_be), i + 1 < n ? "," : "");
    }
    printf("]}");
}
