// The built-in engine: wrapping keys under passwords (format 1) and public
// keys (format 2), reading PEM keys and key identifiers.
#include "crypto/encr_engine.h"

#include <zepx/ar_error.h>

#include "crypto/encr_format.h"
#include "runtime/evl_log.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

// The engine's public-key handle is a libcrypto key.
static EVP_PKEY *pkey_of(ar_encr_pkey *p) { return reinterpret_cast<EVP_PKEY *>(p); }
// A cast only, taking no reference: the handle and the libcrypto key are one object, so freeing
// the handle drops that key.
static const EVP_PKEY *pkey_of(const ar_encr_pkey *p) { return reinterpret_cast<const EVP_PKEY *>(p); }

namespace {

// A buffer of secret bytes, wiped when it goes.
struct secret_buf {
    // Sized once and never grown, because a reallocation would leave an unwiped copy behind.
    std::vector<uint8_t> b;
    explicit secret_buf(size_t n) : b(n) {}
    // Wipes the whole buffer and not just the part that was filled, on error returns too.
    ~secret_buf() { OPENSSL_cleanse(b.data(), b.size()); }
    uint8_t *data() { return b.data(); }
    size_t size() const { return b.size(); }
};

struct pkey_ctx_free {
    // The context holds its own reference to the key, so freeing it leaves the caller's handle
    // valid.
    void operator()(EVP_PKEY_CTX *c) const { EVP_PKEY_CTX_free(c); }
};
using pkey_ctx_ptr = std::unique_ptr<EVP_PKEY_CTX, pkey_ctx_free>;

// AES-256-CBC with a zero IV, in direction `enc`, under the key-encryption
// key derived from `passwd` and the blob header's salt and log2: the output
// length, or an error (-5014 when the final decryption step fails).
int wrap_key(uint32_t file_id, const uint8_t *hdr, const char *passwd, const uint8_t *in, uint32_t len,
             uint8_t *out, int enc) {
    const char *dir = enc ? "encrypt" : "decrypt";
    uint8_t kek[CRYPTO_KEK_SIZE];
    // The mask keeps the shift below the width of the type. It changes no value in use, as both
    // callers pass a log2 within 10..24: 18 gives 262144 iterations.
    uint32_t iterations = 1u << (hdr[CRYPTO_PASSWD_OFF_LOG2] & 31);
    if (!crypto_derive_kek(passwd, hdr + CRYPTO_PASSWD_OFF_SALT, CRYPTO_PASSWD_SALT_SIZE, iterations, kek)) {
        OPENSSL_cleanse(kek, sizeof kek);
        return crypto_fail(AR_E_INTERNAL, "ar#%u: wrap_key: PKCS5_PBKDF2_HMAC failed on %s", file_id, dir);
    }
    // A constant IV is workable because each blob has its own random salt and thus its own kek, so
    // the pair of kek and IV does not recur.
    static const uint8_t zero_iv[16] = {};
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    evl_assert(ctx);
    // One chain sets rc instead of returning early, so the context and the kek are cleaned up in a
    // single place. Encrypting a 16-byte key gives n = 16 and fin = 16; a 32-byte key gives 32 +
    // 16 = 48. When decrypting, a wrong password normally shows as bad padding in the final step,
    // hence the password error there.
    int rc;
    int n = 0, fin = 0;
    if (EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, kek, zero_iv, enc) != 1)
        rc = crypto_fail(AR_E_INTERNAL, "ar#%u: wrap_key: EVP_CipherInit_ex failed on %s", file_id, dir);
    else if (EVP_CipherUpdate(ctx, out, &n, in, int(len)) != 1)
        rc = crypto_fail(AR_E_INTERNAL, "ar#%u: wrap_key: EVP_CipherUpdate failed on %s", file_id, dir);
    else if (EVP_CipherFinal_ex(ctx, out + n, &fin) != 1)
        rc = crypto_fail(enc ? AR_E_INTERNAL : AR_E_PASSWORD_REQUIRED, "ar#%u: wrap_key: EVP_CipherFinal_ex failed on %s",
                  file_id, dir);
    else
        rc = n + fin;
    EVP_CIPHER_CTX_free(ctx);  // wipes the expanded key
    OPENSSL_cleanse(kek, sizeof kek);
    return rc;
}

// Passphrase of an encrypted PEM private key; never asks a terminal.
int passphrase_cb(char *buf, int size, int rwflag, void *u) {
    // -1 makes the PEM reader fail. It is returned when no passphrase was given, and for one
    // longer than the buffer, which is refused and not cut short.
    if (!u)
        return -1;
    size_t n = strlen(static_cast<const char *>(u));
    if (n > size_t(size))
        return -1;
    // Copied without the NUL, as libcrypto goes by the returned length.
    memcpy(buf, u, n);
    return int(n);
}

}  // namespace

bool crypto_derive_kek(const char *passwd, const uint8_t *salt, size_t salt_len, uint32_t iterations,
                       uint8_t kek[32]) {
    // The same password, salt and count give the same kek again, which is why unwrapping needs
    // nothing beyond the password and the blob's header. An empty password is accepted as zero
    // bytes of input.
    return PKCS5_PBKDF2_HMAC(passwd, int(strlen(passwd)), salt, int(salt_len), int(iterations), EVP_sha256(),
                             int(CRYPTO_KEK_SIZE), kek) == 1;
}

int crypto_aes_wrap_key_passwd(uint32_t file_id, const crypto_key *key, uint8_t **blob, const char *passwd) {
    // The blob comes from calloc and passes to the caller on success; on an error *blob stays
    // null. The result is the blob's length, or a negative code.
    evl_assert(key && blob);
    *blob = nullptr;
    if (!passwd)
        return crypto_fail(AR_E_INVALID, "ar#%u: wrap_key: no password", file_id);
    uint32_t klen = crypto_key_len(key);
    // The spare 32 bytes cover the CBC padding of at most 16: a 32-byte key fills 20 + 48 = 68 of
    // the 84 bytes.
    auto *b = static_cast<uint8_t *>(calloc(1, CRYPTO_PASSWD_HDR_SIZE + klen + 32));
    evl_assert(b);
    b[CRYPTO_PASSWD_OFF_FMT] = CRYPTO_KEY_FMT_PASSWD;
    b[CRYPTO_PASSWD_OFF_ALG] = key->alg;
    // Read once, into the header. wrap_key takes the count from there, so the blob records the
    // count really used even if the setting changes meanwhile.
    b[CRYPTO_PASSWD_OFF_LOG2] = crypto_pbkdf2_iter_log2();
    b[CRYPTO_PASSWD_OFF_ZERO] = 0;
    // The salt must be in place before wrap_key runs, because the kek is derived from the header
    // as it stands.
    if (RAND_bytes(b + CRYPTO_PASSWD_OFF_SALT, int(CRYPTO_PASSWD_SALT_SIZE)) != 1) {
        free(b);
        return crypto_fail(AR_E_INTERNAL, "ar#%u: wrap_key: RAND_bytes failed", file_id);
    }
    int n = wrap_key(file_id, b, passwd, key->key, klen, b + CRYPTO_PASSWD_HDR_SIZE, 1);
    if (n < 0) {
        free(b);
        return n;
    }
    *blob = b;
    return int(CRYPTO_PASSWD_HDR_SIZE) + n;
}

int crypto_aes_unwrap_key_passwd(uint32_t file_id, crypto_key **key, const uint8_t *blob, uint32_t blob_len,
                                 const char *passwd) {
    evl_assert(key);
    *key = nullptr;
    if (!blob || !passwd)
        return crypto_fail(AR_E_INVALID, "ar#%u: unwrap_key: no %s", file_id, blob ? "password" : "key");
    // Tested before the size, so that a blob of another format is reported as such even when it is
    // short. The length test guards the read of byte 0, and an empty blob falls through to the
    // size error.
    if (blob_len && blob[CRYPTO_PASSWD_OFF_FMT] != CRYPTO_KEY_FMT_PASSWD)
        return crypto_fail(AR_E_INTERNAL, "ar#%u: unwrap_key: Unsupported key format %u", file_id,
                    blob[CRYPTO_PASSWD_OFF_FMT]);
    if (blob_len < CRYPTO_PASSWD_HDR_SIZE)
        return crypto_fail(AR_E_CORRUPTED, "ar#%u: unwrap_key: Invalid key size %u: must be at least %u", file_id,
                    blob_len, unsigned(CRYPTO_PASSWD_HDR_SIZE));
    uint8_t log2 = blob[CRYPTO_PASSWD_OFF_LOG2];
    // Checked before the derivation, whose work doubles with each step: 24 already means 16777216
    // iterations.
    if (log2 < CRYPTO_PBKDF2_LOG2_MIN || log2 > CRYPTO_PBKDF2_LOG2_MAX)
        return crypto_fail(AR_E_CORRUPTED,
                    "ar#%u: unwrap_key: Invalid number of PBKDF2 iterations %u: must be in range [%u - %u]",
                    file_id, log2, unsigned(CRYPTO_PBKDF2_LOG2_MIN), unsigned(CRYPTO_PBKDF2_LOG2_MAX));
    uint8_t alg = blob[CRYPTO_PASSWD_OFF_ALG];
    // Resolved ahead of wrap_key, so an algorithm without a cipher fails without the cost of
    // PBKDF2.
    const EVP_CIPHER *cipher = crypto_aes_get_cipher(file_id, alg);
    if (!cipher)
        return crypto_fail(crypto_no_cipher_error(alg), "ar#%u: unwrap_key: Unsupported encr alg %u (%s)", file_id, alg,
                    crypto_alg_name(alg));

    uint32_t clen = blob_len - uint32_t(CRYPTO_PASSWD_HDR_SIZE);
    // Leaves slack because libcrypto may write up to one block more than the input length while
    // decrypting.
    secret_buf plain(size_t(clen) + 32);
    int n = wrap_key(file_id, blob, passwd, blob + CRYPTO_PASSWD_HDR_SIZE, clen, plain.data(), 0);
    if (n < 0)
        return n;
    int klen = EVP_CIPHER_get_key_length(cipher);
    // A wrong password can end in valid padding by chance. If the last byte comes out as 01, a
    // 32-byte cipher text yields 31 bytes where aes-128 needs 16, and this too is reported as a
    // password error.
    if (n != klen)
        return crypto_fail(AR_E_PASSWORD_REQUIRED, "ar#%u: unwrap_key: Invalid wrapped key size %d: must be %d", file_id,
                    n, klen);
    // The key bytes are copied into the new object, and `plain` is wiped on return.
    return crypto_key_make(file_id, "unwrap_key", cipher, alg, plain.data(), key);
}

int crypto_aes_wrap_key_pkey(uint32_t file_id, const crypto_key *key, uint8_t **blob, ar_encr_pkey *pkey) {
    evl_assert(key && blob && pkey);
    *blob = nullptr;
    pkey_ctx_ptr ctx(EVP_PKEY_CTX_new(pkey_of(pkey), nullptr));
    if (!ctx)
        return crypto_fail(AR_E_INTERNAL, "ar#%u: wrap_key_pkey: EVP_PKEY_CTX_new failed", file_id);
    // No padding mode is set here or in the unwrapping, so both use the key type's default and
    // must be changed together. A key type that cannot encrypt fails at this step.
    if (EVP_PKEY_encrypt_init(ctx.get()) <= 0)
        return crypto_fail(AR_E_INTERNAL, "ar#%u: wrap_key_pkey: EVP_PKEY_encrypt_init failed", file_id);
    uint32_t klen = crypto_key_len(key);
    size_t size = 0;
    // With a null output the call only reports the space needed, such as 256 bytes for a 2048-bit
    // RSA key.
    if (EVP_PKEY_encrypt(ctx.get(), nullptr, &size, key->key, klen) <= 0)
        return crypto_fail(AR_E_INTERNAL, "ar#%u: wrap_key_pkey: EVP_PKEY_encrypt failed", file_id);
    // calloc also supplies the two zero bytes at offset 2 that the format asks for.
    auto *b = static_cast<uint8_t *>(calloc(1, size + CRYPTO_PKEY_HDR_SIZE));
    evl_assert(b);
    b[CRYPTO_PKEY_OFF_FMT] = CRYPTO_KEY_FMT_PKEY;
    b[CRYPTO_PKEY_OFF_ALG] = key->alg;
    // `size` goes in as the room available and comes back as the bytes written, so the length
    // returned below is the real one.
    if (EVP_PKEY_encrypt(ctx.get(), b + CRYPTO_PKEY_HDR_SIZE, &size, key->key, klen) <= 0) {
        free(b);
        return crypto_fail(AR_E_INTERNAL, "ar#%u: wrap_key_pkey: EVP_PKEY_encrypt failed", file_id);
    }
    *blob = b;
    return int(size + CRYPTO_PKEY_HDR_SIZE);
}

int crypto_aes_unwrap_key_pkey(uint32_t file_id, crypto_key **key, const uint8_t *blob, uint32_t blob_len,
                               ar_encr_pkey *pkey) {
    evl_assert(key && pkey);
    *key = nullptr;
    if (!blob)
        return crypto_fail(AR_E_INVALID, "ar#%u: unwrap_key_pkey: no key", file_id);
    // Same order as for passwords: the format first, if there is a byte to read, then the size.
    if (blob_len && blob[CRYPTO_PKEY_OFF_FMT] != CRYPTO_KEY_FMT_PKEY)
        return crypto_fail(AR_E_INTERNAL, "ar#%u: unwrap_key_pkey: Unsupported format %u", file_id,
                    blob[CRYPTO_PKEY_OFF_FMT]);
    if (blob_len < CRYPTO_PKEY_HDR_SIZE)
        return crypto_fail(AR_E_CORRUPTED, "ar#%u: unwrap_key_pkey: Invalid buf_sz %u: must be at least %u", file_id,
                    blob_len, unsigned(CRYPTO_PKEY_HDR_SIZE));
    uint8_t alg = blob[CRYPTO_PKEY_OFF_ALG];
    const EVP_CIPHER *cipher = crypto_aes_get_cipher(file_id, alg);
    if (!cipher)
        return crypto_fail(crypto_no_cipher_error(alg), "ar#%u: unwrap_key_pkey: Unsupported encr alg %u %s", file_id,
                    alg, crypto_alg_name(alg));
    pkey_ctx_ptr ctx(EVP_PKEY_CTX_new(pkey_of(pkey), nullptr));
    if (!ctx)
        return crypto_fail(AR_E_INTERNAL, "ar#%u: unwrap_key_pkey: EVP_PKEY_CTX_new failed", file_id);
    if (EVP_PKEY_decrypt_init(ctx.get()) <= 0)
        return crypto_fail(AR_E_INTERNAL, "ar#%u: unwrap_key_pkey: EVP_PKEY_decrypt_init failed", file_id);
    const uint8_t *ct = blob + CRYPTO_PKEY_HDR_SIZE;
    size_t clen = blob_len - CRYPTO_PKEY_HDR_SIZE;
    size_t size = 0;
    // Failures of the decryption itself give the password error, which sets a private key that
    // does not fit apart from a damaged header or a libcrypto setup failure.
    if (EVP_PKEY_decrypt(ctx.get(), nullptr, &size, ct, clen) <= 0)
        return crypto_fail(AR_E_PASSWORD_REQUIRED, "ar#%u: unwrap_key_pkey: EVP_PKEY_decrypt(null) failed", file_id);
    // `size` is an upper bound at this point, for RSA the modulus length, well above the 16 to 32
    // bytes of an AES key.
    secret_buf plain(size);
    // The call replaces `size` with the real length, so the comparison has a meaning only after it
    // succeeds. A result of the wrong length must not reach crypto_key_make, which copies the
    // cipher's key length unchecked.
    if (EVP_PKEY_decrypt(ctx.get(), plain.data(), &size, ct, clen) <= 0 ||
        size != size_t(EVP_CIPHER_get_key_length(cipher)))
        return crypto_fail(AR_E_PASSWORD_REQUIRED, "ar#%u: unwrap_key_pkey: EVP_PKEY_decrypt failed", file_id);
    return crypto_key_make(file_id, "unwrap_key", cipher, alg, plain.data(), key);
}

int crypto_aes_load_pkey(uint32_t file_id, ar_encr_pkey **pkey, const char **text, uint32_t priv,
                         const char *passphrase) {
    evl_assert(pkey && text);
    *pkey = nullptr;
    const char *what = priv ? "PEM_read_bio_PrivateKey" : "PEM_read_bio_PUBKEY";
    if (!*text)
        return crypto_fail(AR_E_INVALID, "ar#%u: load_pkey: %s failed", file_id, what);
    // Used to work out how far the reader got: with total = 1000 and 400 bytes still pending,
    // *text moves on by 600. A host can therefore load several keys from one text by calling
    // again.
    size_t total = strlen(*text);
    // The BIO reads the caller's text in place without copying it, so the text has to stay valid
    // until BIO_free.
    BIO *bio = BIO_new_mem_buf(*text, int(total));
    if (!bio)
        return crypto_fail(AR_E_INTERNAL, "ar#%u: load_pkey: BIO_new_mem_buf failed", file_id);
    void *pass = const_cast<char *>(passphrase);
    EVP_PKEY *k = priv ? PEM_read_bio_PrivateKey(bio, nullptr, passphrase_cb, pass)
                       : PEM_read_bio_PUBKEY(bio, nullptr, passphrase_cb, pass);
    *text += total - size_t(BIO_pending(bio));
    // Only now, as BIO_pending needs the live BIO. *text has been advanced even if no key was
    // read.
    BIO_free(bio);
    if (!k)
        return crypto_fail(AR_E_INVALID, "ar#%u: load_pkey: %s failed", file_id, what);
    *pkey = reinterpret_cast<ar_encr_pkey *>(k);
    // The caller owns the key and returns it through crypto_aes_free_pkey.
    return 0;
}

int crypto_aes_get_pkey_id(uint32_t file_id, const ar_encr_pkey *pkey, uint8_t *buf, uint32_t buf_size) {
    evl_assert(pkey);
    // The id is the SHA-256 of the key's public part in DER form, 32 bytes. i2d_PUBKEY leaves out
    // private parts, so a private key and its public key give the same id, and records can be
    // matched to a loaded private key.
    const EVP_MD *md = EVP_sha256();
    int md_size = EVP_MD_get_size(md);
    if (!buf || buf_size < uint32_t(md_size))
        return crypto_fail(AR_E_INVALID, "ar#%u: get_pkey_id: Invalid buf_sz %d: must be at least %d", file_id,
                    int(buf_size), md_size);
    // Null tells i2d_PUBKEY to allocate the buffer itself, which is why it is released with
    // OPENSSL_free and not free.
    uint8_t *der = nullptr;
    int der_len = i2d_PUBKEY(pkey_of(pkey), &der);
    if (der_len <= 0)
        return crypto_fail(AR_E_INTERNAL, "ar#%u: get_pkey_id: i2d_PUBKEY failed", file_id);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    unsigned int out_len = 0;
    int rc = md_size;
    // A chain again, so that the digest context and the DER buffer are freed whichever step fails.
    // `rc` keeps the digest size unless one does.
    if (!ctx || EVP_DigestInit_ex(ctx, md, nullptr) != 1)
        rc = crypto_fail(AR_E_INTERNAL, "ar#%u: get_pkey_id: EVP_DigestInit_ex failed", file_id);
    else if (EVP_DigestUpdate(ctx, der, size_t(der_len)) != 1)
        rc = crypto_fail(AR_E_INTERNAL, "ar#%u: get_pkey_id: EVP_DigestUpdate failed", file_id);
    else if (EVP_DigestFinal_ex(ctx, buf, &out_len) != 1)
        rc = crypto_fail(AR_E_INTERNAL, "ar#%u: get_pkey_id: EVP_DigestFinal_ex failed", file_id);
    EVP_MD_CTX_free(ctx);
    OPENSSL_free(der);
    return rc;
}

void crypto_aes_free_pkey(ar_encr_pkey *pkey) {
    // Drops one reference; a null handle is accepted and does nothing.
    EVP_PKEY_free(pkey_of(pkey));
}
