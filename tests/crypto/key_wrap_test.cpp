// The built-in crypto engine: keys wrapped under passwords and public keys,
// PEM keys, key identifiers and the PBKDF2 setting.
#include <zepx/ar_encr.h>
#include <zepx/ar_error.h>

#include "crypto/encr_engine.h"
#include "crypto/encr_format.h"
#include "crypto/crypto_test_util.h"
#include "support/runtime_fixture.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstring>
#include <functional>
#include <string>

using namespace crypto_test;

namespace {

// Tests derive with 2^10 iterations; the process-wide setting is restored.
class CryptoPasswordWrap : public ::testing::Test {
protected:
    // The old value is read before the new one is set, so a test may choose further values of its
    // own and TearDown still puts back what the process had.
    void SetUp() override {
        saved_ = crypto_pbkdf2_iter_log2();
        archive_set_pbkdf2_iter_log2(10);
    }
    void TearDown() override { archive_set_pbkdf2_iter_log2(saved_); }

    uint8_t saved_ = 0;
};

// The engine hands over a blob that has to be released with free(), so a blob_ptr takes it and the
// bytes are copied out while that handle lives. A failed wrap is recorded without stopping the
// test and gives an empty vector, which has no header to index.
bytes wrap(const crypto_key *k, const char *passwd) {
    uint8_t *b = nullptr;
    int n = engine()->wrap_key(1, k, &b, passwd);
    EXPECT_GT(n, 0);
    blob_ptr owned(b);
    return n > 0 ? bytes(b, b + n) : bytes();
}

// k goes in as a non-null pointer that is not a key. If a failing unwrap left it untouched,
// reset() would adopt it and free_key would later run on it, so the engine has to set it to null
// on every error. On success the handle owns the new key.
int unwrap(const bytes &blob, const char *passwd, key_ptr *out) {
    crypto_key *k = reinterpret_cast<crypto_key *>(out);  // must be cleared on failure
    int rc = engine()->unwrap_key(1, &k, blob.data(), uint32_t(blob.size()), passwd);
    out->reset(k);
    return rc;
}

// Blobs of format 1 with the salt 000102..0f and log2 10 under the password
// "correct horse", built with an independent PBKDF2 and AES implementation.
const struct {
    uint8_t alg;
    const char *key;
    // The first four bytes are format, algorithm, log2 of the iteration count and zero; the salt
    // fills bytes 4 to 19 and the encrypted key starts at byte 20. In the first blob 01 01 0a 00
    // reads as format 1, algorithm 1 and 2^10 = 1024 iterations.
    const char *blob;
} k_golden_blobs[] = {
    {AR_ENCR_AES_128_CBC, "2b7e151628aed2a6abf7158809cf4f3c",
     "01010a00000102030405060708090a0b0c0d0e0f19e5180351fa20647189f32b96d142b272b3eeeda4e896354645e0849a0bc656"},
    {AR_ENCR_AES_256_GCM, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "01070a00000102030405060708090a0b0c0d0e0f9f2ab9f10eaba0e4fb1c6c3249f1a7cf48a7877838d0b04891777e30ecbc925d"
     "303807d9d846be769ca1d1d1118146ef"},
};

// An RSA key pair as PEM texts; the private one encrypted with `pass`.
struct rsa_pem {
    std::string pub, priv;
};

// The pointer leads into the BIO's own memory, which has no terminating null and goes away with
// the BIO. The text is therefore copied by length, and callers must do this before BIO_free.
std::string bio_text(BIO *bio) {
    char *p = nullptr;
    long n = BIO_get_mem_data(bio, &p);
    return std::string(p, size_t(n));
}

// A null `pass` writes the private key unencrypted. The caller gets plain strings only; both BIOs
// and the key pair are released here.
rsa_pem make_rsa(unsigned bits, const char *pass) {
    EVP_PKEY *k = EVP_RSA_gen(bits);
    EXPECT_NE(k, nullptr);
    BIO *pub = BIO_new(BIO_s_mem()), *priv = BIO_new(BIO_s_mem());
    EXPECT_EQ(PEM_write_bio_PUBKEY(pub, k), 1);
    // With no key string and no callback given, OpenSSL takes the last argument as a
    // null-terminated passphrase. That parameter is a non-const void pointer, hence the cast.
    EXPECT_EQ(PEM_write_bio_PrivateKey(priv, k, pass ? EVP_aes_256_cbc() : nullptr, nullptr, 0, nullptr,
                                       const_cast<char *>(pass)),
              1);
    rsa_pem r{bio_text(pub), bio_text(priv)};
    BIO_free(pub);
    BIO_free(priv);
    EVP_PKEY_free(k);
    return r;
}

// One key pair for the whole suite: generation is slow.
const rsa_pem &rsa_2048() {
    // Built on the first call and kept until the process ends, so the returned reference stays
    // valid in every test. Tests that need the private half must load it with this same
    // passphrase.
    static const rsa_pem k = make_rsa(2048, "open sesame");
    return k;
}

// The cursor is local, so this reads just the first key of a text and drops the position after it.
// Without rc_out a failure counts as a test failure; with it the caller judges the code, and the
// handle is null if no key was made.
pkey_ptr load(const std::string &pem, bool priv, const char *pass = nullptr, int *rc_out = nullptr) {
    ar_encr_pkey *k = nullptr;
    const char *cursor = pem.c_str();
    int rc = engine()->load_pkey(1, &k, &cursor, priv, pass);
    if (rc_out)
        *rc_out = rc;
    else
        EXPECT_EQ(rc, 0);
    return pkey_ptr(k);
}

// Exactly 32 is expected back, the length of a SHA-256 digest, so the result can be compared
// directly with spki_sha256.
bytes pkey_id(const ar_encr_pkey *k) {
    bytes id(AR_ENCR_PKEY_ID_SIZE);
    EXPECT_EQ(engine()->get_pkey_id(1, k, id.data(), uint32_t(id.size())), 32);
    return id;
}

// SHA-256 of the SubjectPublicKeyInfo DER of the public key in `pem`.
bytes spki_sha256(const std::string &pem) {
    BIO *bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
    EVP_PKEY *k = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    uint8_t *der = nullptr;
    // Because der is null, i2d_PUBKEY allocates the output and leaves der at its start. Given a
    // buffer of the caller's it would move the pointer past the written bytes, and both the hash
    // and OPENSSL_free below would get the wrong address.
    int n = i2d_PUBKEY(k, &der);
    bytes md(32);
    SHA256(der, size_t(n), md.data());
    OPENSSL_free(der);
    EVP_PKEY_free(k);
    return md;
}

// Ownership and failure work as in wrap, but the secret is a public key and no password or
// iteration count plays a part.
bytes wrap_pkey(const crypto_key *k, ar_encr_pkey *pub) {
    uint8_t *b = nullptr;
    int n = engine()->wrap_key_pkey(1, k, &b, pub);
    EXPECT_GT(n, 0);
    blob_ptr owned(b);
    return n > 0 ? bytes(b, b + n) : bytes();
}

// The handle's own address again serves as a non-null starting value, so a failure that does not
// clear k shows up in the caller's null check.
int unwrap_pkey(const bytes &blob, ar_encr_pkey *priv, key_ptr *out) {
    crypto_key *k = reinterpret_cast<crypto_key *>(out);
    int rc = engine()->unwrap_key_pkey(1, &k, blob.data(), uint32_t(blob.size()), priv);
    out->reset(k);
    return rc;
}

}  // namespace

// ---- Passwords --------------------------------------------------------------------------

TEST(CryptoPbkdf2, DerivesSha256StandardVectors) {
    // PBKDF2-HMAC-SHA256, first 32 bytes: RFC 7914 section 11 and the
    // common "password"/"salt" vectors.
    const struct {
        const char *passwd;
        const char *salt;
        uint32_t iterations;
        const char *dk;
    } cases[] = {
        {"passwd", "salt", 1, "55a1fa4ae808556f7f2768adb58865222bdc39ffaea92a38ec66276b6d81d7a5"},
        {"Password", "NaCl", 80000, "4ddc1f9a8753e5b38e315758593ec76038f07aaabca1c6f932638d0b67bc52f2"},
        {"password", "salt", 1, "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af"},
        {"password", "salt", 4096, "c5e99f135ad1f1ab1a7a8b1647f2e6c444cbc2788dc83cdd2b05aa5405d79f43"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.passwd) + " " + std::to_string(c.iterations));
        bytes kek(32);
        // The derivation takes the iteration count itself, not its log2, so counts such as 1 and
        // 80000 can be tested although no setting from 10 to 24 yields them. The salt is passed by
        // length, without its terminating null.
        ASSERT_TRUE(crypto_derive_kek(c.passwd, reinterpret_cast<const uint8_t *>(c.salt), strlen(c.salt),
                                      c.iterations, kek.data()));
        EXPECT_EQ(kek, from_hex(c.dk));
    }
}

TEST_F(CryptoPasswordWrap, GoldenBlobsUnwrapToTheirKeys) {
    // A wrap and unwrap that share the same mistake would still agree with each other. Fixed blobs
    // made elsewhere catch that, and also any change that would leave stored blobs unreadable.
    for (const auto &g : k_golden_blobs) {
        SCOPED_TRACE(int(g.alg));
        key_ptr k;
        ASSERT_EQ(unwrap(from_hex(g.blob), "correct horse", &k), 0);
        EXPECT_EQ(k->alg, g.alg);
        EXPECT_EQ(key_bytes(k.get()), from_hex(g.key));
    }
}

TEST_F(CryptoPasswordWrap, BlobLayoutMatchesAHandBuiltOne) {
    const struct {
        uint8_t alg;
        // The length is 20 header and salt bytes plus the key padded to the next full block, with
        // a whole extra block when it already fits. Keys of 16 and 24 bytes both become 32, giving
        // 52; a 32-byte key becomes 48, giving 68.
        size_t len;
    } cases[] = {
        {AR_ENCR_AES_128_CBC, 52}, {AR_ENCR_AES_192_CBC, 52}, {AR_ENCR_AES_256_CBC, 68},
        {AR_ENCR_AES_128_GCM, 52}, {AR_ENCR_AES_192_GCM, 52}, {AR_ENCR_AES_256_GCM, 68},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(int(c.alg));
        key_ptr k = generate(c.alg);
        bytes blob = wrap(k.get(), "pässword");
        ASSERT_EQ(blob.size(), c.len);
        EXPECT_EQ(bytes(blob.begin(), blob.begin() + 4), (bytes{1, c.alg, 10, 0}));

        // The expected cipher text: PBKDF2-HMAC-SHA256 over the password's
        // bytes and the blob's salt, then AES-256-CBC with a zero IV.
        uint8_t kek[32];
        // 1024 is 2^10, the count set by the fixture. The password length is in bytes, not
        // characters: in UTF-8 the umlaut takes two, so eight characters are derived from as nine
        // bytes.
        ASSERT_EQ(PKCS5_PBKDF2_HMAC("pässword", int(strlen("pässword")), blob.data() + 4, 16, 1024, EVP_sha256(),
                                    32, kek),
                  1);
        // c.len includes the 20 bytes before the cipher text, so there is more room than the
        // encryption needs. The real length is n + fin: for a 24-byte key 16 bytes come from the
        // update and 16 from the final call.
        bytes expected(c.len);
        int n = 0, fin = 0;
        const uint8_t zero_iv[16] = {};
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, kek, zero_iv), 1);
        EVP_EncryptUpdate(ctx, expected.data(), &n, k->key, int(crypto_key_len(k.get())));
        EVP_EncryptFinal_ex(ctx, expected.data() + n, &fin);
        EVP_CIPHER_CTX_free(ctx);
        EXPECT_EQ(bytes(blob.begin() + 20, blob.end()), bytes(expected.begin(), expected.begin() + n + fin));

        key_ptr back;
        ASSERT_EQ(unwrap(blob, "pässword", &back), 0);
        EXPECT_EQ(engine()->keys_equal(k.get(), back.get()), 1);
    }
}

TEST_F(CryptoPasswordWrap, SaltsAreFreshPerBlob) {
    key_ptr k = generate(AR_ENCR_AES_128_CBC);
    // Key, password and count are the same and the IV is zero, so the salt alone makes the two
    // blobs differ. A repeated salt would show that the same key was wrapped twice.
    bytes a = wrap(k.get(), "pw"), b = wrap(k.get(), "pw");
    EXPECT_NE(bytes(a.begin() + 4, a.begin() + 20), bytes(b.begin() + 4, b.begin() + 20));
}

TEST_F(CryptoPasswordWrap, BadBlobsAndWrongPasswordsAreRefused) {
    // A wrong key gives valid-looking padding about once in 256 tries, so freshly wrapped blobs
    // would make some cases fail now and then. One fixed blob gives the same outcome on every run.
    const bytes good = from_hex(k_golden_blobs[0].blob);  // AES-128 key: C1 holds the key, C2 the padding
    const struct {
        const char *name;
        std::function<void(bytes &)> spoil;
        const char *passwd;
        int rc;
        // Codes overlap between cases, so the text tells which check refused the blob. With the
        // last block cut, the key's own last byte 3c (60) is read as padding and is over 16; in
        // the key size case the blob still decrypts to 16 bytes while its algorithm byte now asks
        // for 24.
        const char *line;
    } cases[] = {
        {"wrong password", [](bytes &) {}, "Correct horse", AR_E_PASSWORD_REQUIRED, "EVP_CipherFinal_ex failed on decrypt"},
        {"empty password", [](bytes &) {}, "", AR_E_PASSWORD_REQUIRED, "EVP_CipherFinal_ex failed on decrypt"},
        {"format 2", [](bytes &b) { b[0] = 2; }, "correct horse", AR_E_INTERNAL, "Unsupported key format 2"},
        {"empty blob", [](bytes &b) { b.clear(); }, "correct horse", AR_E_CORRUPTED, "Invalid key size 0: must be at least 20"},
        {"header cut", [](bytes &b) { b.resize(19); }, "correct horse", AR_E_CORRUPTED,
         "Invalid key size 19: must be at least 20"},
        {"log2 9", [](bytes &b) { b[2] = 9; }, "correct horse", AR_E_CORRUPTED,
         "Invalid number of PBKDF2 iterations 9: must be in range [10 - 24]"},
        // 2^25 iterations would take long: refused before any derivation.
        {"log2 25", [](bytes &b) { b[2] = 25; }, "correct horse", AR_E_CORRUPTED,
         "Invalid number of PBKDF2 iterations 25: must be in range [10 - 24]"},
        {"algorithm 0", [](bytes &b) { b[1] = 0; }, "correct horse", AR_E_INTERNAL, "Unsupported encr alg 0 (none)"},
        {"algorithm 8", [](bytes &b) { b[1] = 8; }, "correct horse", AR_E_INTERNAL, "Unsupported encr alg 8"},
        {"other log2", [](bytes &b) { b[2] = 11; }, "correct horse", AR_E_PASSWORD_REQUIRED, "failed on decrypt"},
        {"salt byte", [](bytes &b) { b[4] ^= 1; }, "correct horse", AR_E_PASSWORD_REQUIRED, "failed on decrypt"},
        // Flipping the last byte of C1 turns the padding byte into 0x11.
        {"cipher byte", [](bytes &b) { b[35] ^= 1; }, "correct horse", AR_E_PASSWORD_REQUIRED, "failed on decrypt"},
        {"last block cut", [](bytes &b) { b.resize(36); }, "correct horse", AR_E_PASSWORD_REQUIRED,
         "failed on decrypt"},
        {"partial block", [](bytes &b) { b.pop_back(); }, "correct horse", AR_E_PASSWORD_REQUIRED,
         "failed on decrypt"},
        // A 24-byte key's blob posing as a 16-byte key's: the length differs.
        {"key size", [](bytes &b) { b[1] = AR_ENCR_AES_192_CBC; }, "correct horse", AR_E_PASSWORD_REQUIRED,
         "Invalid wrapped key size 16: must be 24"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bytes b = good;
        c.spoil(b);
        log_capture log;
        key_ptr k;
        EXPECT_EQ(unwrap(b, c.passwd, &k), c.rc);
        EXPECT_EQ(k, nullptr);
        EXPECT_EQ(log.count(c.line, EVL_LOG_ERR), 1u);
        // Both non-empty passwords in the table contain "horse", the wrong one included, so a log
        // line that quotes the password fails here.
        for (const auto &l : log.lines())
            EXPECT_EQ(l.text.find("horse"), std::string::npos) << l.text;
    }
}

TEST_F(CryptoPasswordWrap, UnwrappedGcmCopiesStartNewIvSeries) {
    key_ptr k = generate(AR_ENCR_AES_128_GCM);
    // The blob holds only the key, not the IV counter or the fixed part. Two copies that started
    // from the same pair would encrypt different data under the same key and IV, which destroys
    // both the secrecy and the authentication of GCM.
    bytes blob = wrap(k.get(), "pw");
    key_ptr a, b;
    ASSERT_EQ(unwrap(blob, "pw", &a), 0);
    ASSERT_EQ(unwrap(blob, "pw", &b), 0);
    EXPECT_EQ(engine()->keys_equal(a.get(), b.get()), 1);
    EXPECT_NE(a->iv_counter.load(), b->iv_counter.load());
    EXPECT_NE(a->iv_fixed, b->iv_fixed);
}

TEST_F(CryptoPasswordWrap, SettingTakesOnlyTheAllowedRange) {
    log_capture log;
    // The upper bound itself is accepted. Nothing is derived while it is set, since 2^24 is over
    // 16 million iterations.
    archive_set_pbkdf2_iter_log2(24);
    EXPECT_EQ(crypto_pbkdf2_iter_log2(), 24);
    // 9 and 25 lie just outside the range. 256 + 12 has the low byte 12, so a setter that narrowed
    // the value to eight bits before checking it would wrongly accept it.
    for (uint32_t bad : {0u, 9u, 25u, 256u + 12u}) {
        archive_set_pbkdf2_iter_log2(bad);
        EXPECT_EQ(crypto_pbkdf2_iter_log2(), 24) << bad;
    }
    EXPECT_EQ(log.count("archive_set_pbkdf2_iter_log2: Invalid value", EVL_LOG_ERR), 4u);
    archive_set_pbkdf2_iter_log2(11);
    key_ptr k = generate(AR_ENCR_AES_128_CBC);
    bytes blob = wrap(k.get(), "pw");
    EXPECT_EQ(blob[2], 11);
    // Changed between wrap and unwrap on purpose: an unwrap that used the current setting would
    // derive another key from 1024 instead of 2048 iterations and fail.
    archive_set_pbkdf2_iter_log2(10);
    key_ptr back;
    EXPECT_EQ(unwrap(blob, "pw", &back), 0);  // the blob keeps its own count
}

// ---- Public keys ------------------------------------------------------------------------

TEST(CryptoPkey, KeyIdIsTheSha256OfThePublicKeyInfo) {
    const rsa_pem &pem = rsa_2048();
    pkey_ptr pub = load(pem.pub, false);
    pkey_ptr priv = load(pem.priv, true, "open sesame");
    ASSERT_TRUE(pub && priv);
    EXPECT_EQ(pkey_id(pub.get()), spki_sha256(pem.pub));
    // Both halves must give one id, otherwise the holder of a private key could not tell which
    // wrapped keys are meant for it.
    EXPECT_EQ(pkey_id(priv.get()), pkey_id(pub.get()));

    log_capture log;
    // One byte too short for the id, so the first call tests the exact edge. The second passes 16
    // so that its log line can be counted apart from that of the first.
    uint8_t small[31];
    EXPECT_EQ(engine()->get_pkey_id(1, pub.get(), small, sizeof small), AR_E_INVALID);
    EXPECT_EQ(engine()->get_pkey_id(1, pub.get(), small, 16), AR_E_INVALID);
    EXPECT_EQ(log.count("ar#1: get_pkey_id: Invalid buf_sz 16: must be at least 32", EVL_LOG_ERR), 1u);
}

TEST(CryptoPkey, WrapsForThePublicKeyAndUnwrapsWithThePrivateOne) {
    const rsa_pem &pem = rsa_2048();
    pkey_ptr pub = load(pem.pub, false);
    pkey_ptr priv = load(pem.priv, true, "open sesame");
    for (uint8_t alg : {AR_ENCR_AES_128_CBC, AR_ENCR_AES_256_CBC, AR_ENCR_AES_192_GCM}) {
        SCOPED_TRACE(int(alg));
        key_ptr k = generate(alg);
        bytes blob = wrap_pkey(k.get(), pub.get());
        // RSA output is as long as the modulus, here 2048 / 8 = 256 bytes, whatever the size of
        // the wrapped key. Only the algorithm byte in the four-byte header tells the key sizes
        // apart.
        ASSERT_EQ(blob.size(), 4u + 256u);
        EXPECT_EQ(bytes(blob.begin(), blob.begin() + 4), (bytes{2, alg, 0, 0}));
        key_ptr back;
        ASSERT_EQ(unwrap_pkey(blob, priv.get(), &back), 0);
        EXPECT_EQ(engine()->keys_equal(k.get(), back.get()), 1);
        EXPECT_NE(wrap_pkey(k.get(), pub.get()), blob);  // PKCS #1 v1.5 padding is random
    }
}

TEST(CryptoPkey, BadBlobsAndWrongKeysAreRefused) {
    const rsa_pem &pem = rsa_2048();
    pkey_ptr pub = load(pem.pub, false);
    pkey_ptr priv = load(pem.priv, true, "open sesame");
    // A 1024-bit key takes at most 128 bytes of cipher text, so the 256-byte value is refused for
    // its length alone and the result does not hang on chance padding.
    pkey_ptr stranger = load(make_rsa(1024, nullptr).priv, true);
    key_ptr k = generate(AR_ENCR_AES_128_GCM);
    const bytes good = wrap_pkey(k.get(), pub.get());
    const struct {
        const char *name;
        std::function<void(bytes &)> spoil;
        // Borrowed from the handles above, which must outlive the table.
        ar_encr_pkey *key;
        int rc;
        const char *line;
    } cases[] = {
        {"format 1", [](bytes &b) { b[0] = 1; }, priv.get(), AR_E_INTERNAL, "Unsupported format 1"},
        {"empty", [](bytes &b) { b.clear(); }, priv.get(), AR_E_CORRUPTED, "Invalid buf_sz 0: must be at least 4"},
        {"header cut", [](bytes &b) { b.resize(3); }, priv.get(), AR_E_CORRUPTED,
         "Invalid buf_sz 3: must be at least 4"},
        {"algorithm 9", [](bytes &b) { b[1] = 9; }, priv.get(), AR_E_INTERNAL, "Unsupported encr alg 9"},
        {"cipher byte", [](bytes &b) { b[100] ^= 1; }, priv.get(), AR_E_PASSWORD_REQUIRED, "EVP_PKEY_decrypt"},
        {"cut", [](bytes &b) { b.resize(b.size() - 1); }, priv.get(), AR_E_PASSWORD_REQUIRED, "EVP_PKEY_decrypt"},
        {"other private key", [](bytes &) {}, stranger.get(), AR_E_PASSWORD_REQUIRED, "EVP_PKEY_decrypt"},
        // A 16-byte key posing as a 32-byte one.
        {"key size", [](bytes &b) { b[1] = AR_ENCR_AES_256_GCM; }, priv.get(), AR_E_PASSWORD_REQUIRED,
         "EVP_PKEY_decrypt failed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bytes b = good;
        c.spoil(b);
        log_capture log;
        key_ptr out;
        EXPECT_EQ(unwrap_pkey(b, c.key, &out), c.rc);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(log.count(std::string("ar#1: unwrap_key_pkey: ") + c.line, EVL_LOG_ERR), 1u);
    }
}

TEST(CryptoPkey, TextOfSeveralKeysYieldsThemInTurn) {
    const rsa_pem &a = rsa_2048();
    rsa_pem b = make_rsa(1024, nullptr);
    // Two different keys, so the ids show which one each call read. The blank lines between and
    // after them must neither stop the second read nor count as a key.
    std::string text = a.pub + "\n" + b.pub + "\n  \n";
    const char *cursor = text.c_str();
    ar_encr_pkey *k1 = nullptr, *k2 = nullptr, *k3 = nullptr;
    ASSERT_EQ(engine()->load_pkey(1, &k1, &cursor, 0, nullptr), 0);
    pkey_ptr p1(k1);
    ASSERT_EQ(engine()->load_pkey(1, &k2, &cursor, 0, nullptr), 0);
    pkey_ptr p2(k2);
    EXPECT_EQ(pkey_id(k1), spki_sha256(a.pub));
    EXPECT_EQ(pkey_id(k2), spki_sha256(b.pub));
    // A caller that walks such a text can stop here by seeing that only white space is left,
    // without making a call that fails.
    EXPECT_EQ(std::string(cursor).find_first_not_of(" \n"), std::string::npos);

    log_capture log;
    // A failed read still uses up the remaining text, so the cursor ends on the terminating null
    // and a loop over it cannot stall at the same place.
    EXPECT_EQ(engine()->load_pkey(1, &k3, &cursor, 0, nullptr), AR_E_INVALID);
    EXPECT_EQ(k3, nullptr);
    EXPECT_EQ(*cursor, '\0');
    EXPECT_EQ(log.count("ar#1: load_pkey: PEM_read_bio_PUBKEY failed", EVL_LOG_ERR), 1u);
}

TEST(CryptoPkey, UnreadablePemTextsAreInvalid) {
    const rsa_pem &pem = rsa_2048();
    rsa_pem plain = make_rsa(1024, nullptr);
    // Half of the text keeps the BEGIN line but loses the END line.
    std::string cut = pem.pub.substr(0, pem.pub.size() / 2);
    const struct {
        const char *name;
        std::string text;
        uint32_t priv;
        const char *pass;
        const char *line;
    } cases[] = {
        {"not pem", "hello world\n", 0, nullptr, "PEM_read_bio_PUBKEY failed"},
        {"empty", "", 1, nullptr, "PEM_read_bio_PrivateKey failed"},
        {"cut public key", cut, 0, nullptr, "PEM_read_bio_PUBKEY failed"},
        {"wrong passphrase", pem.priv, 1, "open sesamE", "PEM_read_bio_PrivateKey failed"},
        // No passphrase for an encrypted key: refused, never asked for.
        {"no passphrase", pem.priv, 1, nullptr, "PEM_read_bio_PrivateKey failed"},
        {"public key as private", plain.pub, 1, nullptr, "PEM_read_bio_PrivateKey failed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        log_capture log;
        // Passing &rc keeps load from reporting the expected failure as an error of the test.
        int rc = 0;
        pkey_ptr k = load(c.text, c.priv, c.pass, &rc);
        EXPECT_EQ(rc, AR_E_INVALID);
        EXPECT_EQ(k, nullptr);
        EXPECT_EQ(log.count(std::string("ar#1: load_pkey: ") + c.line, EVL_LOG_ERR), 1u);
    }
    // An unencrypted private key needs no passphrase.
    EXPECT_TRUE(load(plain.priv, true));
}
