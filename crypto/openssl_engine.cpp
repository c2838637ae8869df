// The built-in engine: ciphers, keys, encryption of buffers, the PBKDF2
// setting and the engine table. Wrapping lives in crypto/openssl_wrap.cpp.
#define OPENSSL_SUPPRESS_DEPRECATED  // the ENGINE interface loads the gost engine

#include "crypto/encr_engine.h"

#include <zepx/ar_error.h>

#include "crypto/encr_format.h"
#include "runtime/evl_log.h"

#include <openssl/crypto.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

// Encrypts and decrypts buffers through libcrypto's EVP calls, builds and wipes the key objects
// this needs, and publishes them together with the wrapping functions as one engine table. An
// algorithm id is first resolved to a cipher, crypto_key_make binds that cipher to raw key bytes,
// and encrypt_fn and decrypt_fn then run with the pair, each call on a context of its own.
// Encryption changes nothing in a key but its IV counter. Failures pass through crypto_fail, whose
// return value is the code handed up. The PBKDF2 setting is process-wide and affects only blobs
// wrapped after a change.
std::atomic<uint8_t> g_pbkdf2_iter_log2{CRYPTO_PBKDF2_LOG2_DEFAULT};

// Lets each early return in encrypt_fn and decrypt_fn release its context, which also wipes the
// key schedule libcrypto keeps there.
struct cipher_ctx_free {
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};
using cipher_ctx_ptr = std::unique_ptr<EVP_CIPHER_CTX, cipher_ctx_free>;

cipher_ctx_ptr new_cipher_ctx() {
    // A failed allocation ends in the fatal check, not in an error code, so callers use the result
    // untested.
    cipher_ctx_ptr c(EVP_CIPHER_CTX_new());
    evl_assert(c);
    return c;
}

// Whether [a, a + alen) and [b, b + blen) share a byte.
bool overlaps(const void *a, size_t alen, const void *b, size_t blen) {
    // Compared as integers, because ordering pointers into unrelated objects is not defined in
    // C++. Ranges that only touch do not overlap: with a = 100, alen = 10 and b = 110, the second
    // test is 110 < 110 and fails.
    auto pa = reinterpret_cast<uintptr_t>(a), pb = reinterpret_cast<uintptr_t>(b);
    return pa < pb + blen && pb < pa + alen;
}

// The once-per-process load of an engine; false when it failed.
bool load_engine(const char *id) {
    // One flag and one result serve every id: the first call decides, and later calls only read
    // the outcome, a failure included.
    static std::once_flag once;
    static bool loaded = false;
    std::call_once(once, [id] {
        ENGINE_load_builtin_engines();
        ENGINE *e = ENGINE_by_id(id);
        if (e) {
            // ENGINE_by_id gives a structural reference and ENGINE_init a functional one.
            // ENGINE_finish undoes only the latter, so ENGINE_free is still due on each path where
            // the engine was found.
            if (ENGINE_init(e)) {
                loaded = ENGINE_set_default(e, ENGINE_METHOD_CIPHERS) == 1;
                if (!loaded)
                    ENGINE_finish(e);
            }
            ENGINE_free(e);  // the functional reference of ENGINE_init keeps it
        }
        // A failed load leaves errors queued on this thread, and get_cipher_by_name logs its line
        // without clearing them.
        ERR_clear_error();
    });
    return loaded;
}

const EVP_CIPHER *lookup_cipher(const char *name) {
    // The alias works one way only: "grasshopper-cbc" is tried again under its other name, any
    // other name gets a single lookup.
    const EVP_CIPHER *c = EVP_get_cipherbyname(name);
    if (!c && strcmp(name, "grasshopper-cbc") == 0)
        c = EVP_get_cipherbyname("kuznyechik-cbc");
    return c;
}

}  // namespace

bool crypto_alg_is_gcm(uint8_t alg) {
    // Relies on the three GCM ids being consecutive. A GCM id outside the range would take the CBC
    // path in encrypt_fn and decrypt_fn.
    return alg >= AR_ENCR_AES_128_GCM && alg <= AR_ENCR_AES_256_GCM;
}

const char *crypto_alg_name(uint8_t alg) {
    // Indexed by algorithm id, so the order must follow the ids: 7 gives "aes-256-gcm", while 8 is
    // past the end and gives "unknown".
    static const char *const names[] = {"none",     "aes-128-cbc", "aes-192-cbc", "aes-256-cbc",
                                        "gost2015", "aes-128-gcm", "aes-192-gcm", "aes-256-gcm"};
    return alg < sizeof names / sizeof names[0] ? names[alg] : "unknown";
}

int crypto_fail(int rc, const char *fmt, ...) {
    // The queued libcrypto errors are dropped unprinted, so the caller's text has to name the call
    // that failed.
    va_list ap;
    va_start(ap, fmt);
    evl_vlog(EVL_LOG_ERR, fmt, ap);
    va_end(ap);
    ERR_clear_error();
    return rc;
}

uint32_t crypto_key_len(const crypto_key *key) {
    // For aes-192-cbc this is 24; the bytes of key->key from 24 on keep the zeros of their
    // initialiser.
    return uint32_t(EVP_CIPHER_get_key_length(key->cipher));
}

const EVP_CIPHER *get_cipher_by_name(uint32_t file_id, const char *engine, const char *name) {
    // Looked up before any loading, so a libcrypto that already knows the name never touches the
    // engine.
    if (const EVP_CIPHER *c = lookup_cipher(name))
        return c;
    if (!load_engine(engine)) {
        // The load is not retried, but this line appears again on each later call that still
        // cannot find the cipher.
        evl_log(EVL_LOG_ERR, "ar#%u: get_cipher_by_name: Failed to load %s engine", file_id, engine);
        return nullptr;
    }
    const EVP_CIPHER *c = lookup_cipher(name);
    if (!c)
        evl_log(EVL_LOG_ERR, "ar#%u: get_cipher_by_name: Failed to get %s cipher", file_id, name);
    return c;
}

const EVP_CIPHER *crypto_aes_get_cipher(uint32_t file_id, uint8_t alg) {
    // The AES getters return pointers to libcrypto's own constant objects: nothing is to be freed,
    // and crypto_aes_key_equal can compare ciphers by address.
    switch (alg) {
    case AR_ENCR_AES_128_CBC: return EVP_aes_128_cbc();
    case AR_ENCR_AES_192_CBC: return EVP_aes_192_cbc();
    case AR_ENCR_AES_256_CBC: return EVP_aes_256_cbc();
    case AR_ENCR_GOST2015: return get_cipher_by_name(file_id, "gost", "grasshopper-cbc");
    case AR_ENCR_AES_128_GCM: return EVP_aes_128_gcm();
    case AR_ENCR_AES_192_GCM: return EVP_aes_192_gcm();
    case AR_ENCR_AES_256_GCM: return EVP_aes_256_gcm();
    default: return nullptr;
    }
}

int crypto_no_cipher_error(uint8_t alg) {
    return alg == AR_ENCR_GOST2015 ? AR_E_NOT_SUPPORTED : AR_E_INTERNAL;
}

int crypto_key_make(uint32_t file_id, const char *op, const EVP_CIPHER *cipher, uint8_t alg,
                    const uint8_t *raw, crypto_key **out) {
    // Copies `raw`, which stays the caller's to wipe. `out` is written only on success, so callers
    // set it to null beforehand.
    auto key = std::make_unique<crypto_key>();
    key->cipher = cipher;
    key->alg = alg;
    size_t len = size_t(EVP_CIPHER_get_key_length(cipher));
    evl_assert(len > 0 && len <= sizeof key->key);
    memcpy(key->key, raw, len);
    // CBC keys leave both IV fields at zero, since encrypt_fn draws a random IV for each CBC
    // buffer.
    if (crypto_alg_is_gcm(alg)) {
        uint8_t iv[16];
        if (RAND_bytes(iv, sizeof iv) != 1) {
            // Released from the unique_ptr so that crypto_aes_key_free wipes the key bytes; the
            // pointer's plain delete would leave them in freed memory.
            crypto_aes_key_free(key.release());
            return crypto_fail(AR_E_INTERNAL, "ar#%u: %s: RAND_bytes failed", file_id, op);
        }
        // Bytes 0-7 start the counter and bytes 8-15 become the fixed part. GCM must not repeat an
        // IV under one key, and the random start keeps a key that is unwrapped again from going
        // through the same IVs as its earlier object.
        uint64_t counter;
        memcpy(&counter, iv, 8);
        memcpy(&key->iv_fixed, iv + 8, 8);
        key->iv_counter.store(counter, std::memory_order_relaxed);
    }
    *out = key.release();
    return 0;
}

int generate_key_fn(uint32_t file_id, crypto_key **out, uint8_t alg) {
    evl_assert(out);
    *out = nullptr;
    const EVP_CIPHER *cipher = crypto_aes_get_cipher(file_id, alg);
    if (!cipher)
        return crypto_fail(crypto_no_cipher_error(alg), "ar#%u: generate_key: Unsupported encr alg %u (%s)", file_id,
                    alg, crypto_alg_name(alg));
    // The context exists only for EVP_CIPHER_CTX_rand_key, which lets the cipher itself decide how
    // its keys are made.
    cipher_ctx_ptr ctx = new_cipher_ctx();
    if (EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1)
        return crypto_fail(AR_E_INTERNAL, "ar#%u: generate_key: EVP_EncryptInit_ex failed (alg %s)", file_id,
                    crypto_alg_name(alg));
    uint8_t raw[EVP_MAX_KEY_LENGTH];
    // crypto_key_make copies the cipher's key length, so the context must produce exactly that
    // many bytes.
    evl_assert(EVP_CIPHER_CTX_get_key_length(ctx.get()) == EVP_CIPHER_get_key_length(cipher));
    if (EVP_CIPHER_CTX_rand_key(ctx.get(), raw) != 1) {
        OPENSSL_cleanse(raw, sizeof raw);
        return crypto_fail(AR_E_INTERNAL, "ar#%u: generate_key: EVP_CIPHER_CTX_rand_key failed (alg %s)", file_id,
                    crypto_alg_name(alg));
    }
    int rc = crypto_key_make(file_id, "generate_key", cipher, alg, raw, out);
    // Wiped whether or not the key was made, as the key object holds its own copy.
    OPENSSL_cleanse(raw, sizeof raw);
    return rc;
}

int crypto_aes_get_overhead(const crypto_key *key) {
    evl_assert(key);
    if (crypto_alg_is_gcm(key->alg))
        return int(CRYPTO_GCM_HDR_SIZE);
    // An upper bound for CBC, because padding adds 1 to 16 bytes: 100 plain bytes become 16 + 112
    // = 128, within 100 + 32. For GCM the overhead is exact.
    return EVP_CIPHER_get_iv_length(key->cipher) + EVP_CIPHER_get_block_size(key->cipher);
}

int encrypt_fn(uint32_t file_id, crypto_key *key, void *dst, const void *src, uint32_t len) {
    // `dst` must have room for `len` plus crypto_aes_get_overhead. After a failure it may be
    // partly written, and an overlapping `src` may already have been moved.
    evl_assert(key && dst && (src || !len));
    if (len > AR_ENCR_MAX_LEN)
        return crypto_fail(AR_E_INVALID, "ar#%u: encrypt: Invalid src_size %u: must be at most %u", file_id, len,
                    AR_ENCR_MAX_LEN);
    bool gcm = crypto_alg_is_gcm(key->alg);
    size_t hdr = gcm ? CRYPTO_GCM_HDR_SIZE : size_t(EVP_CIPHER_get_iv_length(key->cipher));
    auto *out = static_cast<uint8_t *>(dst);
    auto *in = static_cast<const uint8_t *>(src);
    // In place (or overlapping): the plain text moves behind the header
    // first; libcrypto then works with equal input and output pointers.
    if (len && in != out + hdr && overlaps(out, len + size_t(crypto_aes_get_overhead(key)), in, len)) {
        // Must come before the IV and tag are stored: with src == dst they would overwrite the
        // first 32 (GCM) or 16 (CBC) plain bytes.
        memmove(out + hdr, in, len);
        in = out + hdr;
    }

    cipher_ctx_ptr ctx = new_cipher_ctx();
    uint8_t iv[EVP_MAX_IV_LENGTH];
    if (gcm) {
        // Cipher and key go in first and the IV later, because the 16-byte IV length differs from
        // GCM's default of 12 and has to be set before the IV is given.
        if (EVP_EncryptInit_ex(ctx.get(), key->cipher, nullptr, key->key, nullptr) != 1)
            return crypto_fail(AR_E_INTERNAL, "ar#%u: encrypt: EVP_EncryptInit_ex failed", file_id);
        if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(CRYPTO_GCM_IV_SIZE), nullptr) != 1)
            return crypto_fail(AR_E_INTERNAL, "ar#%u: encrypt: EVP_CTRL_GCM_SET_IVLEN failed", file_id);
        // Returns the value before the increment, so threads sharing the key get different
        // counters; relaxed order is enough for that. A value stays used up even if a later step
        // fails.
        uint64_t counter = key->iv_counter.fetch_add(1, std::memory_order_relaxed);
        // Written byte by byte to be little-endian on any host: counter 0x0102 gives 02 01 and
        // then six zero bytes.
        for (int i = 0; i < 8; i++)
            iv[CRYPTO_GCM_OFF_COUNTER + i] = uint8_t(counter >> (8 * i));
        memcpy(iv + CRYPTO_GCM_OFF_FIXED, &key->iv_fixed, 8);
        if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, iv) != 1)
            return crypto_fail(AR_E_INTERNAL, "ar#%u: encrypt: EVP_EncryptInit_ex failed", file_id);
        // decrypt_fn takes the IV from here and not from its key object, so another object with
        // the same key bytes can read the buffer.
        memcpy(out, iv, CRYPTO_GCM_IV_SIZE);
    } else {
        if (RAND_bytes(iv, int(hdr)) != 1)
            return crypto_fail(AR_E_INTERNAL, "ar#%u: encrypt: RAND_bytes failed", file_id);
        if (EVP_EncryptInit_ex(ctx.get(), key->cipher, nullptr, key->key, iv) != 1)
            return crypto_fail(AR_E_INTERNAL, "ar#%u: encrypt: EVP_EncryptInit_ex failed", file_id);
        memcpy(out, iv, hdr);
    }

    int n = 0, fin = 0;
    // CBC holds back an incomplete last block, which the final call pads and writes: 100 bytes
    // give n = 96 and fin = 16. GCM gives n = len and fin = 0.
    if (EVP_EncryptUpdate(ctx.get(), out + hdr, &n, in, int(len)) != 1)
        return crypto_fail(AR_E_INTERNAL, "ar#%u: encrypt: EVP_EncryptUpdate failed", file_id);
    if (EVP_EncryptFinal_ex(ctx.get(), out + hdr + n, &fin) != 1)
        return crypto_fail(AR_E_INTERNAL, "ar#%u: encrypt: EVP_EncryptFinal_ex failed", file_id);
    // The tag exists only after the final call, and goes into the gap left between the IV and the
    // cipher text.
    if (gcm && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(CRYPTO_GCM_TAG_SIZE),
                                   out + CRYPTO_GCM_OFF_TAG) != 1)
        return crypto_fail(AR_E_INTERNAL, "ar#%u: encrypt: EVP_CTRL_GCM_GET_TAG failed", file_id);
    return int(hdr) + n + fin;
}

int decrypt_fn(uint32_t file_id, crypto_key *key, void *dst, const void *src, uint32_t len) {
    evl_assert(key && dst && (src || !len));
    if (len > AR_ENCR_MAX_LEN)
        return crypto_fail(AR_E_INVALID, "ar#%u: decrypt: Invalid src_size %u: must be at most %u", file_id, len,
                    AR_ENCR_MAX_LEN);
    bool gcm = crypto_alg_is_gcm(key->alg);
    auto *out = static_cast<uint8_t *>(dst);
    auto *in = static_cast<const uint8_t *>(src);
    size_t hdr;
    if (gcm) {
        hdr = CRYPTO_GCM_HDR_SIZE;
        if (len <= hdr)
            return crypto_fail(AR_E_CORRUPTED, "ar#%u: decrypt: src_size %u is less then iv+tag length %d", file_id,
                        len, int(hdr));
    } else {
        hdr = size_t(EVP_CIPHER_get_iv_length(key->cipher));
        // encrypt_fn makes at least 32 bytes for CBC, since padding adds a whole block even to
        // empty input. Lengths 17 to 31 pass this check and fail in EVP_DecryptFinal_ex.
        if (len <= hdr)
            return crypto_fail(AR_E_CORRUPTED, "ar#%u: decrypt: src_size %u is less then iv length %d", file_id, len,
                        int(hdr));
    }
    // The header is read before the output may overwrite it.
    uint8_t iv[EVP_MAX_IV_LENGTH], tag[CRYPTO_GCM_TAG_SIZE];
    memcpy(iv, in, gcm ? CRYPTO_GCM_IV_SIZE : hdr);
    if (gcm)
        memcpy(tag, in + CRYPTO_GCM_OFF_TAG, sizeof tag);
    size_t clen = len - hdr;
    const uint8_t *ct = in + hdr;
    // Equal pointers are fine for libcrypto, shifted ones are not. In place with GCM and len =
    // 132, the 100 cipher bytes move from offset 32 to 0, which is why the header was copied out
    // first.
    if (ct != out && overlaps(out, len, in, len)) {
        memmove(out, ct, clen);
        ct = out;
    }

    cipher_ctx_ptr ctx = new_cipher_ctx();
    if (gcm) {
        if (EVP_DecryptInit_ex(ctx.get(), key->cipher, nullptr, key->key, nullptr) != 1)
            return crypto_fail(AR_E_INTERNAL, "ar#%u: decrypt: EVP_DecryptInit_ex failed", file_id);
        if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(CRYPTO_GCM_IV_SIZE), nullptr) != 1)
            return crypto_fail(AR_E_INTERNAL, "ar#%u: encrypt: EVP_CTRL_GCM_SET_IVLEN failed", file_id);
        // Has to precede EVP_DecryptFinal_ex, which compares this tag with the computed one.
        if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(sizeof tag), tag) != 1)
            return crypto_fail(AR_E_INTERNAL, "ar#%u: encrypt: EVP_CTRL_GCM_SET_TAG failed", file_id);
        if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, iv) != 1)
            return crypto_fail(AR_E_INTERNAL, "ar#%u: decrypt: EVP_DecryptInit_ex failed", file_id);
    } else if (EVP_DecryptInit_ex(ctx.get(), key->cipher, nullptr, key->key, iv) != 1) {
        return crypto_fail(AR_E_INTERNAL, "ar#%u: decrypt: EVP_DecryptInit_ex failed", file_id);
    }

    int n = 0, fin = 0;
    if (EVP_DecryptUpdate(ctx.get(), out, &n, ct, int(clen)) != 1)
        return crypto_fail(AR_E_INTERNAL, "ar#%u: decrypt: EVP_DecryptUpdate failed", file_id);
    // GCM data is verified only here, when `dst` already holds plain text, so the caller must
    // discard `dst` on an error. For CBC this step checks just the length and the padding.
    if (EVP_DecryptFinal_ex(ctx.get(), out + n, &fin) != 1)
        return crypto_fail(AR_E_CORRUPTED, "ar#%u: decrypt: EVP_DecryptFinal_ex failed", file_id);
    evl_assert(uint64_t(n) + uint64_t(fin) <= len);
    return n + fin;
}

int crypto_aes_key_equal(const crypto_key *a, const crypto_key *b) {
    evl_assert(a && b);
    // The IV counter and fixed part are left out: two objects unwrapped from the same blob differ
    // there and still count as equal.
    if (a->cipher != b->cipher || a->alg != b->alg)
        return 0;
    return CRYPTO_memcmp(a->key, b->key, crypto_key_len(a)) == 0 ? 1 : 0;
}

void crypto_aes_key_free(crypto_key *key) {
    if (!key)
        return;
    // OPENSSL_cleanse is used because a plain memset just before the delete could be optimised
    // away.
    OPENSSL_cleanse(key->key, sizeof key->key);
    key->iv_fixed = 0;
    key->iv_counter.store(0, std::memory_order_relaxed);
    delete key;
}

uint8_t crypto_pbkdf2_iter_log2() {
    return g_pbkdf2_iter_log2.load(std::memory_order_relaxed);
}

extern "C" ZEPX_API void archive_set_pbkdf2_iter_log2(uint32_t log2) {
    // Checked before the value is narrowed to 8 bits, where 266 would turn into 10. A refused
    // value leaves the former setting in force.
    if (log2 < CRYPTO_PBKDF2_LOG2_MIN || log2 > CRYPTO_PBKDF2_LOG2_MAX) {
        evl_log(EVL_LOG_ERR, "archive_set_pbkdf2_iter_log2: Invalid value %u: must be in range [%u - %u]", log2,
                unsigned(CRYPTO_PBKDF2_LOG2_MIN), unsigned(CRYPTO_PBKDF2_LOG2_MAX));
        return;
    }
    g_pbkdf2_iter_log2.store(uint8_t(log2), std::memory_order_relaxed);
}

extern "C" ZEPX_API const ar_encr_engine *get_openssl_engine(void) {
    // Filled by position, so the order must match the slots of ar_encr_engine. The table is
    // static: its pointer stays valid and is not the caller's to free.
    static const ar_encr_engine engine = {
        generate_key_fn,
        crypto_aes_get_overhead,
        crypto_aes_wrap_key_passwd,
        crypto_aes_unwrap_key_passwd,
        encrypt_fn,
        decrypt_fn,
        crypto_aes_key_equal,
        crypto_aes_key_free,
        crypto_aes_load_pkey,
        crypto_aes_get_pkey_id,
        crypto_aes_wrap_key_pkey,
        crypto_aes_unwrap_key_pkey,
        crypto_aes_free_pkey,
    };
    return &engine;
}
