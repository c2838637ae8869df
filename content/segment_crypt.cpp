// The encryption of segments: key fetch, overheads, encryption and
// decryption through the archive's engine. Keys stay owned by the
// archive's key cache; a segment only borrows one.
#include "content/segment.h"
#include "core/archive.h"
#include "runtime/evl_alloc.h"
#include "runtime/evl_log.h"

#include <zepx/ar_encr.h>
#include <zepx/ar_error.h>

namespace {

// Null when the archive has no engine, logged with `what` as the operation; callers turn that into
// AR_E_INVALID.
const ar_encr_engine *engine_of(const archive *ar, const char *what) {
    if (!ar->encr_engine)
        evl_log(EVL_LOG_ERR, "ar#%u: %s: engine is not initialized", ar->file_id, what);
    return ar->encr_engine;
}

}  // namespace

// Key ids start at 1: with 3 keys, 1 to 3 pass while 0 and 4 give AR_E_CORRUPTED. *key stays null
// on that path.
int ar_segment_crypt_get_key(archive *ar, uint32_t key_id, crypto_key **key) {
    *key = nullptr;
    // The key id comes from a stored header (reads) or the key count.
    if (key_id == 0 || key_id > ar->nr_keys) {
        evl_log(EVL_LOG_ERR, "ar#%u: segment key %u does not exist (%u keys), err=%d", ar->file_id, key_id,
                ar->nr_keys, AR_E_CORRUPTED);
        return AR_E_CORRUPTED;
    }
    return archive_encr_get_key(ar, key_id, key);
}

void ar_segment_crypt_put_key(crypto_key *) {}

uint32_t ar_segment_crypt_overhead(const archive *ar, const crypto_key *key) {
    if (!key || !ar->encr_engine)
        return 0;
    // An engine's overhead must stay below 256: 28 is kept, but 256 would become 0, and
    // ar_segment_encrypt sizes its buffer from this value.
    return uint32_t(ar->encr_engine->get_overhead(key)) & 0xFF;
}

uint32_t ar_segment_crypt_current_overhead(const archive *ar) { return archive_encr_get_overhead(ar) & 0xFF; }

int ar_segment_encrypt(archive *ar, crypto_key *key, const uint8_t *src, uint32_t len, uint8_t **dst,
                       uint32_t *dst_len) {
    *dst = nullptr;
    *dst_len = 0;
    const ar_encr_engine *e = engine_of(ar, "encrypt segment");
    if (!e)
        return AR_E_INVALID;
    // For 4096 bytes and an overhead of 28 the buffer holds 4124. An empty input without overhead
    // still asks for 1 byte.
    uint32_t room = len + ar_segment_crypt_overhead(ar, key);
    auto *out = static_cast<uint8_t *>(evl_malloc(room ? room : 1));
    int n = e->encrypt(ar->file_id, key, out, src, len);
    if (n < 0) {
        evl_free(out);
        evl_log(EVL_LOG_ERR, "ar#%u: segment encryption failed, err=%d", ar->file_id, n);
        return n;
    }
    // The engine must keep to the announced overhead. From here the caller owns the buffer and
    // frees it with evl_free; on failure it was freed above and *dst is null.
    evl_assert(uint32_t(n) <= room);
    *dst = out;
    *dst_len = uint32_t(n);
    return 0;
}

int ar_segment_decrypt(const archive *ar, crypto_key *key, const uint8_t *src, uint32_t len, uint8_t *dst,
                       uint32_t *out_len) {
    *out_len = 0;
    const ar_encr_engine *e = engine_of(ar, "decrypt segment");
    if (!e)
        return AR_E_INVALID;
    int n = e->decrypt(ar->file_id, key, dst, src, len);
    if (n < 0)
        return n;
    // The cast is sound because negative codes have already returned. Plain data can't be longer
    // than its input, so a larger result is treated as damage and *out_len stays 0.
    if (uint32_t(n) > len) {
        evl_log(EVL_LOG_ERR, "ar#%u: segment decryption gave %d bytes out of %u, err=%d", ar->file_id, n, len,
                AR_E_CORRUPTED);
        return AR_E_CORRUPTED;
    }
    *out_len = uint32_t(n);
    return 0;
}
