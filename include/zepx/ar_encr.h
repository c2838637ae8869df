/*
 * Crypto engines: the table of operations through which the library does
 * every cryptographic step, and the built-in engine over OpenSSL libcrypto.
 *
 * A host installs an engine per archive (the archive's encryption calls);
 * the library never looks inside a key: it holds the opaque `crypto_key`
 * and `ar_encr_pkey` handles an engine makes and hands them back to it. A
 * host that brings its own engine defines both structs itself.
 *
 * Conventions of the table:
 * - The first argument of every slot but get_overhead, keys_equal, free_key
 *   and free_pkey is the archive's file id, the number of its "ar#%u" log
 *   lines.
 * - Results: 0 or a length for success, a negative library code for
 *   failure: -5100 (AR_E_INTERNAL) for library and set-up failures and for
 *   unknown formats and algorithms; -5003 (AR_E_CORRUPTED) for malformed
 *   input and data that fails authentication or padding; -5014
 *   (AR_E_PASSWORD_REQUIRED) for a wrong password or a key that does not
 *   unwrap; -5099 (AR_E_INVALID) for an unreadable PEM text, a too small
 *   buffer and lengths beyond the limits below. The built-in engine answers
 *   -5004 (AR_E_NOT_SUPPORTED) for the GOST algorithm when no provider of
 *   its cipher can be loaded.
 * - A failed slot leaves its out-arguments empty (NULL).
 * - Wrapped blobs that wrap_key and wrap_key_pkey return are allocated with
 *   malloc(); the caller releases them with free(). They hold no secret.
 * - Threads: slots never suspend and may be called from any thread, several
 *   at once, also with one key (every encryption with a GCM key takes an IV
 *   of its own). Password wrapping (PBKDF2) and public-key operations are
 *   slow: call them on worker threads, never on an event-loop thread.
 * - Texts (passwords, passphrases, PEM) are NUL-terminated and stay owned
 *   by the caller.
 */
#ifndef ZEPX_AR_ENCR_H
#define ZEPX_AR_ENCR_H

#include <zepx/zepx_defs.h>

#include <stdbool.h>
#include <stdint.h>

ZEPX_EXTERN_C_BEGIN

/* Encryption algorithm ids (u8), stored in archive headers and blobs. */
enum ar_encr_alg {
    AR_ENCR_NONE = 0,        /* "none" */
    AR_ENCR_AES_128_CBC = 1, /* "aes-128-cbc" */
    AR_ENCR_AES_192_CBC = 2, /* "aes-192-cbc" */
    AR_ENCR_AES_256_CBC = 3, /* "aes-256-cbc" */
    AR_ENCR_GOST2015 = 4,    /* "gost2015": Kuznyechik (GOST R 34.12-2015) in CBC mode */
    AR_ENCR_AES_128_GCM = 5, /* "aes-128-gcm" */
    AR_ENCR_AES_192_GCM = 6, /* "aes-192-gcm" */
    AR_ENCR_AES_256_GCM = 7  /* "aes-256-gcm" */
};

/* Largest length encrypt and decrypt take; longer ones give -5099. */
#define AR_ENCR_MAX_LEN 0x7FFFFF00u

/* Size of a key identifier of the built-in engine (a SHA-256 digest). */
#define AR_ENCR_PKEY_ID_SIZE 32

/* An archive key: cipher, raw key bytes and, for GCM, its IV series. */
typedef struct crypto_key crypto_key;
/* A public key, or a private key with its public part. */
typedef struct ar_encr_pkey ar_encr_pkey;

/* The thirteen operations, in slot order. */
typedef struct ar_encr_engine {
    /* 0: a new random key of algorithm `alg` into *key: 0. */
    int (*generate_key)(uint32_t file_id, crypto_key **key, uint8_t alg);
    /* 1: the bytes an encrypted buffer has beyond its plain text (the
     * output of encrypt is at most its input plus this). */
    int (*get_overhead)(const crypto_key *key);
    /* 2: `key` wrapped under `passwd` into *blob (format 1): the blob
     * length. */
    int (*wrap_key)(uint32_t file_id, const crypto_key *key, uint8_t **blob, const char *passwd);
    /* 3: the key a format-1 blob holds into *key: 0; -5014 for a wrong
     * password. */
    int (*unwrap_key)(uint32_t file_id, crypto_key **key, const uint8_t *blob, uint32_t blob_len,
                      const char *passwd);
    /* 4: `len` bytes of `src` encrypted into `dst`, which has room for len
     * plus the overhead: the output length. `dst` may be `src`. */
    int (*encrypt)(uint32_t file_id, crypto_key *key, void *dst, const void *src, uint32_t len);
    /* 5: an encrypted buffer of `len` bytes decrypted into `dst`, which has
     * room for `len` bytes: the plain length; -5003 when the buffer is
     * short, tampered with or made with another key. `dst` may be `src`. */
    int (*decrypt)(uint32_t file_id, crypto_key *key, void *dst, const void *src, uint32_t len);
    /* 6: 1 when both keys have the same cipher and key bytes, else 0. */
    int (*keys_equal)(const crypto_key *a, const crypto_key *b);
    /* 7: wipes and frees a key. NULL is ignored. */
    void (*free_key)(crypto_key *key);
    /* 8: the next PEM block of the text at *text into *pkey: 0. A private
     * key (with `priv` set) is decrypted with `passphrase` (may be NULL)
     * when it is encrypted; else a public key is read. *text moves past
     * what was read, on failure too, so that a text of several keys yields
     * them one after another. */
    int (*load_pkey)(uint32_t file_id, ar_encr_pkey **pkey, const char **text, uint32_t priv,
                     const char *passphrase);
    /* 9: the key identifier of the public part of `pkey` into `buf`: the
     * identifier length; -5099 when `buf_size` is too small. */
    int (*get_pkey_id)(uint32_t file_id, const ar_encr_pkey *pkey, uint8_t *buf, uint32_t buf_size);
    /* 10: `key` wrapped for the public key into *blob (format 2): the blob
     * length. */
    int (*wrap_key_pkey)(uint32_t file_id, const crypto_key *key, uint8_t **blob, ar_encr_pkey *pkey);
    /* 11: the key a format-2 blob holds, unwrapped with the private key,
     * into *key: 0; -5014 when it does not unwrap. */
    int (*unwrap_key_pkey)(uint32_t file_id, crypto_key **key, const uint8_t *blob, uint32_t blob_len,
                           ar_encr_pkey *pkey);
    /* 12: frees a key handle. NULL is ignored. */
    void (*free_pkey)(ar_encr_pkey *pkey);
} ar_encr_engine;

/* The built-in engine (a static table, never freed). It encrypts with AES
 * in CBC and GCM modes and with Kuznyechik in CBC mode (through the "gost"
 * engine of libcrypto, loaded on first use), wraps keys under passwords with
 * PBKDF2-HMAC-SHA256 and AES-256-CBC, and for RSA public keys with PKCS #1
 * v1.5 padding. Key identifiers are SHA-256 digests of the DER encoding of
 * the public key (SubjectPublicKeyInfo). Any thread. */
ZEPX_API const ar_encr_engine *get_openssl_engine(void);

/* Sets the process-wide log2 of the PBKDF2 iteration count written into new
 * password blobs (default 18: 262144 iterations). A value outside 10..24 is
 * refused with an error line and the setting stays as it was. Blobs keep the
 * count they were made with. Any thread. */
ZEPX_API void archive_set_pbkdf2_iter_log2(uint32_t log2);

/* ---- Archive keys --------------------------------------------------------
 *
 * An encrypted archive has one algorithm and a numbered series of keys. Key
 * 1 is made when the algorithm is set; it encrypts the index pages and,
 * until a rotation, the segments. Keys are stored only wrapped, as records
 * of the archive's key map: key 1 once per password user, and every key
 * once per public key that may open it. Each opening that writes with
 * public keys (archive_encr_use_pub_keys) makes one new key and encrypts its
 * new segments with it.
 *
 * Creating an encrypted archive: open with AR_MODE_CREATE, then
 * archive_encr_set_engine(get_openssl_engine()), archive_encr_set_alg() and
 * archive_encr_set_passwd() (or archive_encr_set_pub_keys()). Opening one:
 * archive_open(), archive_encr_set_engine(), then archive_encr_use_passwd()
 * or archive_encr_use_priv_key(). A commit of an encrypted archive with no
 * key record is refused (the key would be lost).
 *
 * Conventions:
 * - Every call takes the archive first and runs in a coroutine of the
 *   archive's context; the calls that wrap or unwrap keys suspend while the
 *   key derivation (PBKDF2) or the public-key operation runs on a worker
 *   thread.
 * - Changes on an archive opened readonly give AR_E_READ_ONLY (-5007)
 *   before any other check; a missing algorithm, engine or argument, an
 *   archive that is not open and a user name of 32768 bytes or more give
 *   AR_E_INVALID (-5099). Keys that cannot be unwrapped give
 *   AR_E_PASSWORD_REQUIRED (-5014); unknown users AR_E_NOT_FOUND (-5001).
 * - Texts (user names, passwords, passphrases, PEM) are NUL-terminated and
 *   stay owned by the caller; the library keeps its own wiped copies.
 */

typedef struct archive archive;

/* Installs `engine` (NULL: none) after freeing every cached key through the
 * previous one; a loaded private key and a kept password are forgotten.
 * Refused with AR_E_INVALID while a key is cached that no key record holds
 * (it would be lost) and while segments are in flight or items are open. */
ZEPX_API int archive_encr_set_engine(archive *ar, const ar_encr_engine *engine);
/* Sets the algorithm (enum ar_encr_alg) of an archive without one and makes
 * key 1. The same algorithm again: 0. */
ZEPX_API int archive_encr_set_alg(archive *ar, uint8_t alg);
ZEPX_API uint8_t archive_encr_get_alg(const archive *ar);
/* The id of an algorithm name ("aes-256-gcm"...), -1 for another text. */
ZEPX_API int archive_encr_alg_from_str(const char *name);
/* The name of an algorithm id, "none" for an unknown id. */
ZEPX_API const char *archive_encr_alg_get_str(uint8_t alg);
/* Copies the algorithm, the key count and every key record of `src` into
 * `ar`, which must be new (created by this opening, not yet committed) and
 * without algorithm. A source without algorithm: 0. */
ZEPX_API int archive_copy_encr_setup(archive *ar, archive *src);
/* Wraps key 1 under `passwd` for `user` (replacing the user's record). */
ZEPX_API int archive_encr_set_passwd(archive *ar, const char *user, const char *passwd);
/* Removes the user's record. Refused with AR_E_INVALID when it is the last
 * record that opens key 1. */
ZEPX_API int archive_encr_rm_user(archive *ar, const char *user);
/* > 0 when the user exists, 0 when not, < 0 on errors. */
ZEPX_API int archive_encr_has_user(archive *ar, const char *user);
/* Gives the user's password. With `verify` the key is unwrapped now (a
 * wrong password gives AR_E_PASSWORD_REQUIRED); without, the password is
 * kept and checked when key 1 is first needed. */
ZEPX_API int archive_encr_use_passwd(archive *ar, const char *user, const char *passwd, uint8_t verify);
/* Loads the first PEM private key of `pem` (decrypted with `passphrase`,
 * which may be NULL) to unwrap keys; it must hold a record for key 1.
 * Refused once a key is cached. */
ZEPX_API int archive_encr_use_priv_key(archive *ar, const char *pem, const char *passphrase);
/* Wraps key 1 for every PEM public (or private) key of `pem`. */
ZEPX_API int archive_encr_set_pub_keys(archive *ar, const char *pem);
/* Writing with public keys: the first call of an opening makes a new key,
 * which encrypts the segments written from then on; the new key is wrapped
 * for every PEM public key of `pem`, each of which must hold the latest key
 * before the rotation. */
ZEPX_API int archive_encr_use_pub_keys(archive *ar, const char *pem);
/* True when a password is kept or a key is cached. */
ZEPX_API bool archive_encr_is_initialized(const archive *ar);

/* The password users of an archive's key map. `name` is the current user
 * name (NUL-terminated, owned by the list). */
typedef struct ar_encr_user_list {
    char *name;
    void *priv; /* the list's iterator */
} ar_encr_user_list;
/* > 0 with the first user in list->name, 0 when there is none, < 0 on
 * errors; on 0 and errors the list is released already. */
ZEPX_API int archive_encr_user_list_start(archive *ar, ar_encr_user_list *list);
/* > 0 with the next user, 0 at the end, < 0 on errors. */
ZEPX_API int archive_encr_user_list_next(archive *ar, ar_encr_user_list *list);
ZEPX_API void archive_encr_user_list_release(archive *ar, ar_encr_user_list *list);

/* Key `index` (1..number of keys) into *key, unwrapped when needed; the key
 * stays owned by the archive until archive_encr_set_engine() or
 * archive_free(). */
ZEPX_API int archive_encr_get_key(archive *ar, uint32_t index, crypto_key **key);
/* The engine's overhead for the current key, 0 without an algorithm or
 * while the current key is not unwrapped yet. */
ZEPX_API uint32_t archive_encr_get_overhead(const archive *ar);
/* The number of keys (the index of the current key). */
ZEPX_API uint32_t archive_encr_get_nr_keys(const archive *ar);

ZEPX_EXTERN_C_END

#endif /* ZEPX_AR_ENCR_H */
