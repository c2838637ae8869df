// The built-in crypto engine over OpenSSL libcrypto (get_openssl_engine):
// ciphers by algorithm id, the key object, encryption of buffers, password
// and public-key wrapping, and the process-wide PBKDF2 setting. Byte formats
// are in crypto/encr_format.h.
//
// Threads: every function is safe from any thread, several at once. The
// only shared state is the one-time load of the "gost" engine and the
// atomic PBKDF2 setting; a key's GCM counter advances atomically, so one
// key may encrypt on several threads at once.
//
// Errors: the library's codes as ar_encr.h describes them, each with one
// error line "ar#%u: <operation>: ..." (level 0). Lines never carry key
// bytes, passwords or derived keys. NULL handles and out-pointers are
// contract violations (fatal checks); NULL texts from a host are -5099.
#pragma once

#include <zepx/ar_encr.h>

#include <openssl/evp.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

// A key of the built-in engine. Made and freed only by the engine.
struct crypto_key {
    const EVP_CIPHER *cipher = nullptr;
    std::atomic<uint64_t> iv_counter{0};  // GCM only: next IV counter
    uint64_t iv_fixed = 0;                // GCM only: IV bytes 8-15
    uint8_t alg = 0;
    uint8_t key[EVP_MAX_KEY_LENGTH] = {};  // the cipher's key length is used
};

// True for the AES-GCM algorithms (5-7).
bool crypto_alg_is_gcm(uint8_t alg);

// The name of an algorithm id for log lines ("unknown" for ids without one).
const char *crypto_alg_name(uint8_t alg);

// Logs a failure at level 0, drops the libcrypto errors queued on this
// thread and returns `rc`.
[[nodiscard]] int crypto_fail(int rc, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// The raw key length of `key` (its cipher's key length).
uint32_t crypto_key_len(const crypto_key *key);

// The cipher of an algorithm id: AES for 1-3 and 5-7, Kuznyechik-CBC for 4
// (get_cipher_by_name), none for every other id and for 4 without a provider.
const EVP_CIPHER *crypto_aes_get_cipher(uint32_t file_id, uint8_t alg);

// The cipher called `name` ("grasshopper-cbc"; the gost engine also knows it
// as "kuznyechik-cbc"). When libcrypto does not know it, the built-in
// engines are loaded and `engine` is taken by its id and made the default
// for its ciphers (once per process, whatever the outcome), then the name is
// looked up again. None on failure, with an error line.
const EVP_CIPHER *get_cipher_by_name(uint32_t file_id, const char *engine, const char *name);

// The error a missing cipher gives: -5004 for the GOST algorithm (known, but
// no provider), -5100 for ids that have no cipher.
[[nodiscard]] int crypto_no_cipher_error(uint8_t alg);

// A new key object for `cipher` and `alg` with the given raw key bytes
// (the cipher's key length) and, for GCM, a random IV counter and fixed
// part. 0, or -5100 after the line "ar#%u: <op>: RAND_bytes failed".
[[nodiscard]] int crypto_key_make(uint32_t file_id, const char *op, const EVP_CIPHER *cipher, uint8_t alg,
                    const uint8_t *raw, crypto_key **out);

// Derives the key-encryption key of a password blob: PBKDF2-HMAC-SHA256 of
// the password bytes (up to the NUL) with `salt` and `iterations`, 32 bytes
// into `kek`. True on success.
bool crypto_derive_kek(const char *passwd, const uint8_t *salt, size_t salt_len, uint32_t iterations,
                       uint8_t kek[32]);

// The log2 of the PBKDF2 iteration count for new blobs (10..24).
uint8_t crypto_pbkdf2_iter_log2();

// ---- The engine's slots ----------------------------------------------------------------

[[nodiscard]] int generate_key_fn(uint32_t file_id, crypto_key **key, uint8_t alg);
int crypto_aes_get_overhead(const crypto_key *key);
[[nodiscard]] int crypto_aes_wrap_key_passwd(uint32_t file_id, const crypto_key *key, uint8_t **blob, const char *passwd);
int crypto_aes_unwrap_key_passwd(uint32_t file_id, crypto_key **key, const uint8_t *blob, uint32_t blob_len,
                                 const char *passwd);
[[nodiscard]] int encrypt_fn(uint32_t file_id, crypto_key *key, void *dst, const void *src, uint32_t len);
int decrypt_fn(uint32_t file_id, crypto_key *key, void *dst, const void *src, uint32_t len);
int crypto_aes_key_equal(const crypto_key *a, const crypto_key *b);
void crypto_aes_key_free(crypto_key *key);
[[nodiscard]] int crypto_aes_load_pkey(uint32_t file_id, ar_encr_pkey **pkey, const char **text, uint32_t priv,
                         const char *passphrase);
[[nodiscard]] int crypto_aes_get_pkey_id(uint32_t file_id, const ar_encr_pkey *pkey, uint8_t *buf, uint32_t buf_size);
int crypto_aes_wrap_key_pkey(uint32_t file_id, const crypto_key *key, uint8_t **blob, ar_encr_pkey *pkey);
[[nodiscard]] int crypto_aes_unwrap_key_pkey(uint32_t file_id, crypto_key **key, const uint8_t *blob, uint32_t blob_len,
                               ar_encr_pkey *pkey);
void crypto_aes_free_pkey(ar_encr_pkey *pkey);
