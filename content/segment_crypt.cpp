// The encryption seam of segments: key fetch, overheads, encryption and
// decryption. Archives cannot be encrypted yet, so every operation that
// needs a key refuses with -5004; the pipeline's "SE" paths call only these.
#include "content/segment.h"
#include "core/archive.h"
#include "runtime/evl_log.h"

#include <zepx/ar_error.h>

int ar_segment_crypt_get_key(archive *ar, uint32_t key_id, crypto_key **key) {
    *key = nullptr;
    evl_log(EVL_LOG_ERR, "ar#%u: segment key %u: encrypted segments are not supported", ar->file_id, key_id);
    return AR_E_NOT_SUPPORTED;
}

void ar_segment_crypt_put_key(crypto_key *key) { evl_assert(key == nullptr); }

uint32_t ar_segment_crypt_overhead(const archive *, const crypto_key *key) {
    evl_assert(key == nullptr);
    return 0;
}

uint32_t ar_segment_crypt_current_overhead(const archive *) { return 0; }

int ar_segment_encrypt(archive *, crypto_key *, const uint8_t *, uint32_t, uint8_t **dst, uint32_t *dst_len) {
    *dst = nullptr;
    *dst_len = 0;
    return AR_E_NOT_SUPPORTED;
}

int ar_segment_decrypt(const archive *, crypto_key *, const uint8_t *, uint32_t, uint8_t *, uint32_t *out_len) {
    *out_len = 0;
    return AR_E_NOT_SUPPORTED;
}
