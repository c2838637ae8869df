// The built-in crypto engine: ciphers against standard vectors, encrypted
// buffer layout and round trips, tampered buffers, keys and their IVs.
#include <zepx/ar_encr.h>
#include <zepx/ar_error.h>

#include "crypto/encr_engine.h"
#include "crypto/crypto_test_util.h"
#include "support/runtime_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <thread>
#include <vector>

using namespace crypto_test;

namespace {

// The round-trip and in-place tests take their algorithms from here, so one that is missing from
// this list is not covered by them.
const uint8_t k_all_algs[] = {AR_ENCR_AES_128_CBC, AR_ENCR_AES_192_CBC, AR_ENCR_AES_256_CBC, AR_ENCR_GOST2015,
                              AR_ENCR_AES_128_GCM, AR_ENCR_AES_192_GCM, AR_ENCR_AES_256_GCM};

// The algorithms this machine can run (GOST needs the gost engine).
std::vector<uint8_t> runnable_algs() {
    // GOST is left out when its cipher cannot be had, so the tests still cover the AES algorithms
    // on such a machine instead of failing.
    std::vector<uint8_t> v;
    for (uint8_t a : k_all_algs)
        if (a != AR_ENCR_GOST2015 || gost_available())
            v.push_back(a);
    return v;
}

// i * 31 alone repeats every 256 bytes; adding i >> 8 shifts each following run by one, so swapped
// or repeated stretches show up. With seed 1, byte 0 is 1, byte 1 is 32 and byte 256 is 2.
bytes pattern(size_t n, uint8_t seed = 1) {
    bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = uint8_t(seed + i * 31 + (i >> 8));
    return b;
}

// Room is made for the largest possible growth and then cut to the length returned: 100 bytes
// under CBC get 132 and use 128. The key is not const because a GCM encryption advances its IV
// counter.
bytes encrypt(crypto_key *k, const bytes &plain) {
    bytes out(plain.size() + size_t(engine()->get_overhead(k)));
    int n = engine()->encrypt(1, k, out.data(), plain.data(), uint32_t(plain.size()));
    EXPECT_GT(n, 0);
    out.resize(n > 0 ? size_t(n) : 0);
    return out;
}

// Decrypts into a fresh buffer: the plain text, or the error in *rc.
bytes decrypt(crypto_key *k, const bytes &buf, int *rc) {
    // At least one byte, so the engine gets a real pointer even for an empty buffer. The plain
    // text is never longer than its encrypted form, so buf.size() is otherwise enough. An empty
    // plain text and an error both return an empty vector; *rc tells them apart.
    bytes out(std::max<size_t>(buf.size(), 1));
    *rc = engine()->decrypt(1, k, out.data(), buf.data(), uint32_t(buf.size()));
    out.resize(*rc > 0 ? size_t(*rc) : 0);
    return out;
}

// Reads the IV counter as stored at the start of a GCM buffer, lowest byte first, on any host: 02
// 01 followed by zeros gives 258.
uint64_t le64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = v << 8 | p[i];
    return v;
}

// NIST SP 800-38A, F.2: CBC with the IV 000102..0f over four blocks.
const char *const k_nist_plain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";

}  // namespace

// ---- Ciphers against known answers ----------------------------------------------------

TEST(CryptoCipher, AesCbcDecryptsNistVectors) {
    const struct {
        uint8_t alg;
        const char *key;
        const char *cipher;  // C1..C4
    } cases[] = {
        {AR_ENCR_AES_128_CBC, "2b7e151628aed2a6abf7158809cf4f3c",
         "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
         "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
        {AR_ENCR_AES_192_CBC, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
         "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
         "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
        {AR_ENCR_AES_256_CBC, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
         "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
         "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
    };
    const bytes iv = from_hex("000102030405060708090a0b0c0d0e0f");
    const bytes plain = from_hex(k_nist_plain);
    for (const auto &c : cases) {
        SCOPED_TRACE(int(c.alg));
        key_ptr k = key_with(c.alg, from_hex(c.key));
        // The vectors carry no padding: C3 is altered so that the last block
        // reads as a full padding block. P3 is lost; P1 and P2 must come out
        // as the standard gives them.
        bytes ct = from_hex(c.cipher);
        // CBC xors the decrypted last block with C3, so C3 xor P4 xor 0x10 turns every byte of it
        // into 0x10. For AES-128 the first byte goes from 73 to 73 ^ f6 ^ 10 = 95, and the
        // decrypted 85 xor 95 is 10.
        for (size_t i = 0; i < 16; i++)
            ct[32 + i] ^= plain[48 + i] ^ 0x10;
        int rc;
        bytes out = decrypt(k.get(), cat({iv, ct}), &rc);
        // Four blocks go in and the last is removed as padding, which leaves 64 - 16 = 48 bytes.
        // Only the first 32 are compared, because the third block came from the altered C3.
        ASSERT_EQ(rc, 48);
        EXPECT_EQ(bytes(out.begin(), out.begin() + 32), bytes(plain.begin(), plain.begin() + 32));
    }
}

TEST(CryptoCipher, AesGcmMatchesReferenceVectorsBothWays) {
    // 16-byte IVs: counter 1 (little-endian) and the fixed part cafebabefacedbad.
    // Reference values from an independent AES-GCM implementation.
    const bytes fixed = from_hex("cafebabefacedbad");
    const bytes plain = from_hex(
        "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
        "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39");
    const struct {
        uint8_t alg;
        const char *key;
        size_t plain_len;
        const char *tag;
        const char *cipher;
    } cases[] = {
        {AR_ENCR_AES_128_GCM, "feffe9928665731c6d6a8f9467308308", 60, "dd1507133a276a398cb1507405d41f85",
         "9d3c4a745b2287577331fe3f2e8c2e9fec6881da4c52d6212f4a6c578440ba1d"
         "7d367b524689c2822ab6e679340b02e7193472d1f607902786949ab4"},
        {AR_ENCR_AES_256_GCM, "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", 60,
         "79ea4fab7dfce9479cad81f62ff2d792",
         "c3123d37e8718fad805915bf5b846fac2d03047af8e15526730fd10a01413548"
         "c6340ee7d97ec7fcc86f04b689440bc9d10c17421465eac8cdb90958"},
        {AR_ENCR_AES_128_GCM, "feffe9928665731c6d6a8f9467308308", 0, "24ef839287d6dbe345f32efdd0eb3f3b", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.key) + " len " + std::to_string(c.plain_len));
        key_ptr k = key_with(c.alg, from_hex(c.key), 1, fixed);
        // 60 bytes are three full blocks and 12 more, so the vector also shows that GCM adds no
        // padding: the whole buffer is 32 + 60 = 92 bytes.
        bytes p(plain.begin(), plain.begin() + c.plain_len);
        // The tag stands before the cipher text, at bytes 16 to 31. The first IV carries the
        // counter as it was set, 1, so the step comes after the value is taken.
        bytes expected = cat({from_hex("0100000000000000"), fixed, from_hex(c.tag), from_hex(c.cipher)});
        EXPECT_EQ(encrypt(k.get(), p), expected);
        // An encrypted empty text is just the 32-byte header, which decrypt refuses, so that case
        // is checked in one direction only.
        if (c.plain_len) {
            int rc;
            EXPECT_EQ(decrypt(k.get(), expected, &rc), p);
            EXPECT_EQ(rc, int(c.plain_len));
        }
    }
}

TEST(CryptoCipher, GostAlgorithmIsKuznyechik) {
    if (!gost_available())
        GTEST_SKIP() << "the gost engine is not installed";
    // GOST R 34.12-2015, A.1: one block under the standard key. With the IV
    // P xor padding, the block decrypts to a full padding block exactly when
    // the cipher maps C back to P.
    key_ptr k = key_with(AR_ENCR_GOST2015,
                         from_hex("8899aabbccddeeff0011223344556677fedcba98765432100123456789abcdef"));
    bytes iv = from_hex("1122334455667700ffeeddccbbaa9988");
    // iv starts as the standard's plain block P. Decryption gives P xor IV, and with IV = P xor
    // 0x10 that leaves 0x10 in all 16 bytes: the first byte is 11 ^ 01 = 10.
    for (auto &b : iv)
        b ^= 0x10;
    int rc;
    decrypt(k.get(), cat({iv, from_hex("7f679d90bebc24305a468d42b9d4edcd")}), &rc);
    // Zero is a success with an empty plain text, since the whole block was padding. A different
    // cipher would decrypt to bytes that are not valid padding and give an error instead.
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(engine()->get_overhead(k.get()), 32);
}

// ---- Encrypted buffers ------------------------------------------------------------------

TEST(CryptoBuffer, RoundTripsEveryAlgorithmAndSizeEdge) {
    const size_t sizes[] = {0, 1, 15, 16, 17, 100, 4096, 262144 + 5};
    for (uint8_t alg : runnable_algs()) {
        key_ptr k = generate(alg);
        ASSERT_TRUE(k);
        bool gcm = crypto_alg_is_gcm(alg);
        EXPECT_EQ(engine()->get_overhead(k.get()), 32);
        for (size_t n : sizes) {
            SCOPED_TRACE("alg " + std::to_string(alg) + " size " + std::to_string(n));
            bytes plain = pattern(n, uint8_t(n));
            bytes enc = encrypt(k.get(), plain);
            // CBC adds 1 to 16 padding bytes after the 16-byte IV: sizes 0 and 15 give 32, while
            // 16 and 17 give 48. Growth therefore reaches 32 at multiples of 16, the overhead that
            // callers must reserve.
            size_t want = gcm ? n + 32 : 16 + (n / 16 + 1) * 16;
            EXPECT_EQ(enc.size(), want);
            EXPECT_LE(enc.size(), n + 32);
            int rc;
            bytes back = decrypt(k.get(), enc, &rc);
            // Only GCM is affected: an empty CBC text still has a padding block after its IV, so
            // it decrypts to zero bytes.
            if (gcm && n == 0) {
                EXPECT_EQ(rc, AR_E_CORRUPTED);  // a header alone is never a GCM buffer
                continue;
            }
            EXPECT_EQ(rc, int(n));
            EXPECT_EQ(back, plain);
        }
    }
}

TEST(CryptoBuffer, LengthsFollowTheLayout) {
    key_ptr gcm = generate(AR_ENCR_AES_128_GCM);
    key_ptr cbc = generate(AR_ENCR_AES_256_CBC);
    EXPECT_EQ(encrypt(gcm.get(), pattern(100)).size(), 132u);
    // 100 bytes are padded to 112, and the 96 below gain a full block and also become 112. With
    // the IV both make 128, so a CBC length does not give the exact plain size.
    EXPECT_EQ(encrypt(cbc.get(), pattern(100)).size(), 128u);
    EXPECT_EQ(encrypt(cbc.get(), pattern(96)).size(), 128u);
}

TEST(CryptoBuffer, EncryptsAndDecryptsInPlace) {
    // Index pages are encrypted in their own buffer.
    for (uint8_t alg : runnable_algs()) {
        for (size_t n : {size_t(1), size_t(100), size_t(4096)}) {
            SCOPED_TRACE("alg " + std::to_string(alg) + " size " + std::to_string(n));
            key_ptr k = generate(alg);
            bytes plain = pattern(n, 7);
            bytes buf = plain;
            // The plain text starts at byte 0, where the output puts its IV and, for GCM, its tag.
            // The engine must move or read the input before writing them, or the first bytes would
            // be lost; the extra 32 bytes are the room for that growth.
            buf.resize(n + 32);
            int enc = engine()->encrypt(1, k.get(), buf.data(), buf.data(), uint32_t(n));
            ASSERT_GT(enc, 0);
            // Taken before the in-place decryption below overwrites the encrypted bytes.
            bytes copy(buf.begin(), buf.begin() + enc);
            int rc;
            EXPECT_EQ(decrypt(k.get(), copy, &rc), plain);  // the same bytes as out of place
            int dec = engine()->decrypt(1, k.get(), buf.data(), buf.data(), uint32_t(enc));
            ASSERT_EQ(dec, int(n));
            EXPECT_EQ(bytes(buf.begin(), buf.begin() + dec), plain);
        }
    }
}

TEST(CryptoBuffer, MalformedOrTamperedBuffersAreCorrupt) {
    key_ptr gcm = generate(AR_ENCR_AES_256_GCM);
    key_ptr gcm_other = generate(AR_ENCR_AES_256_GCM);
    key_ptr cbc = generate(AR_ENCR_AES_128_CBC);
    // 96 bytes: the last CBC block is a full padding block, so flipping the
    // last byte of the block before it always spoils the padding.
    const bytes plain = pattern(96, 3);
    const bytes gcm_buf = encrypt(gcm.get(), plain);
    const bytes cbc_buf = encrypt(cbc.get(), plain);
    const struct {
        const char *name;
        crypto_key *key;
        // Points to one of the two intact buffers. Each case spoils its own copy, so no change
        // carries over to the next.
        const bytes *buf;
        // In a GCM buffer byte 3 belongs to the counter, 12 to the fixed part, 20 to the tag and
        // 40 to the cipher text. CBC has no tag, so its cases spoil the length or the padding:
        // byte 128 - 17 = 111 turns the final 0x10 into 0x11, which is over a block.
        std::function<void(bytes &)> spoil;
        const char *line;
    } cases[] = {
        {"gcm empty", gcm.get(), &gcm_buf, [](bytes &b) { b.clear(); }, "src_size 0 is less then iv+tag length 32"},
        {"gcm header only", gcm.get(), &gcm_buf, [](bytes &b) { b.resize(32); },
         "src_size 32 is less then iv+tag length 32"},
        {"gcm short by one", gcm.get(), &gcm_buf, [](bytes &b) { b.pop_back(); }, "EVP_DecryptFinal_ex failed"},
        {"gcm iv byte", gcm.get(), &gcm_buf, [](bytes &b) { b[3] ^= 1; }, "EVP_DecryptFinal_ex failed"},
        {"gcm fixed byte", gcm.get(), &gcm_buf, [](bytes &b) { b[12] ^= 0x80; }, "EVP_DecryptFinal_ex failed"},
        {"gcm tag byte", gcm.get(), &gcm_buf, [](bytes &b) { b[20] ^= 1; }, "EVP_DecryptFinal_ex failed"},
        {"gcm cipher byte", gcm.get(), &gcm_buf, [](bytes &b) { b[40] ^= 1; }, "EVP_DecryptFinal_ex failed"},
        {"gcm other key", gcm_other.get(), &gcm_buf, [](bytes &) {}, "EVP_DecryptFinal_ex failed"},
        {"cbc empty", cbc.get(), &cbc_buf, [](bytes &b) { b.clear(); }, "src_size 0 is less then iv length 16"},
        {"cbc iv only", cbc.get(), &cbc_buf, [](bytes &b) { b.resize(16); }, "src_size 16 is less then iv length 16"},
        {"cbc partial block", cbc.get(), &cbc_buf, [](bytes &b) { b.pop_back(); }, "EVP_DecryptFinal_ex failed"},
        {"cbc padding", cbc.get(), &cbc_buf, [](bytes &b) { b[b.size() - 17] ^= 1; }, "EVP_DecryptFinal_ex failed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bytes b = *c.buf;
        c.spoil(b);
        log_capture log;
        int rc;
        decrypt(c.key, b, &rc);
        // Damage of every kind gives the same code, so the log line is what shows which check
        // caught it.
        EXPECT_EQ(rc, AR_E_CORRUPTED);
        EXPECT_EQ(log.count(std::string("ar#1: decrypt: ") + c.line, EVL_LOG_ERR), 1u);
    }
}

TEST(CryptoBuffer, LengthsBeyondTheLimitAreInvalid) {
    key_ptr k = generate(AR_ENCR_AES_128_GCM);
    uint8_t buf[64] = {};
    log_capture log;
    // The array has only 64 bytes, so the length must be refused before anything is read or
    // written. UINT32_MAX also covers a check that adds 32 in 32 bits: the sum would wrap to 31
    // and look small.
    EXPECT_EQ(engine()->encrypt(1, k.get(), buf, buf, AR_ENCR_MAX_LEN + 1), AR_E_INVALID);
    EXPECT_EQ(engine()->decrypt(1, k.get(), buf, buf, UINT32_MAX), AR_E_INVALID);
    EXPECT_EQ(log.count("Invalid src_size", EVL_LOG_ERR), 2u);
}

// ---- Keys -------------------------------------------------------------------------------

TEST(CryptoKey, GcmIvCounterStepsByOnePerEncryption) {
    key_ptr k = generate(AR_ENCR_AES_128_GCM);
    bytes a = encrypt(k.get(), pattern(100));
    bytes b = encrypt(k.get(), pattern(100));
    // The unsigned difference is 1 even if the counter wraps from its highest value to 0 between
    // the two calls, so the starting value does not matter.
    EXPECT_EQ(le64(b.data()) - le64(a.data()), 1u);
    EXPECT_TRUE(std::equal(a.begin() + 8, a.begin() + 16, b.begin() + 8));  // fixed part
    EXPECT_NE(bytes(a.begin() + 32, a.end()), bytes(b.begin() + 32, b.end()));
}

TEST(CryptoKey, OneGcmKeyGivesEveryThreadItsOwnIv) {
    key_ptr k = generate(AR_ENCR_AES_256_GCM);
    constexpr int threads = 8, per_thread = 250;
    // Sized before the threads start, and each thread appends to its own element, so no lock is
    // needed. The lists are read only after every join.
    std::vector<std::vector<uint64_t>> seen(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
        pool.emplace_back([&, t] {
            uint8_t plain[64] = {}, out[96];
            for (int i = 0; i < per_thread; i++) {
                // A failed encryption is not recorded here; it leaves the total below 2000 and so
                // fails the final check. 96 is 64 bytes of data plus the 32-byte header.
                if (engine()->encrypt(1, k.get(), out, plain, sizeof plain) == 96)
                    seen[t].push_back(le64(out));
            }
        });
    for (auto &th : pool)
        th.join();
    // Equal counters collapse in the set, so it holds 8 * 250 = 2000 values only if no two
    // encryptions shared one. The fixed part belongs to the key and is the same for all threads,
    // so the counter alone must keep the IVs apart.
    std::set<uint64_t> all;
    for (const auto &v : seen)
        all.insert(v.begin(), v.end());
    EXPECT_EQ(all.size(), size_t(threads * per_thread));
}

TEST(CryptoKey, CbcEncryptionsTakeFreshIvs) {
    key_ptr k = generate(AR_ENCR_AES_192_CBC);
    bytes a = encrypt(k.get(), pattern(64));
    bytes b = encrypt(k.get(), pattern(64));
    // The plain texts are equal, so under one key and one IV the outputs would be identical and
    // show that the same data was stored twice.
    EXPECT_NE(bytes(a.begin(), a.begin() + 16), bytes(b.begin(), b.begin() + 16));
    EXPECT_NE(a, b);
}

TEST(CryptoKey, KeysEqualComparesCipherAndKeyBytesOnly) {
    const bytes raw = from_hex("000102030405060708090a0b0c0d0e0f");
    key_ptr a = key_with(AR_ENCR_AES_128_GCM, raw, 5, from_hex("0101010101010101"));
    key_ptr b = key_with(AR_ENCR_AES_128_GCM, raw, 900, from_hex("0202020202020202"));
    // The same 16 bytes under another mode: key length and content match, so only a comparison of
    // the algorithm can tell them apart.
    key_ptr other_alg = key_with(AR_ENCR_AES_128_CBC, raw);
    bytes raw2 = raw;
    // The last byte is changed, so a comparison that stops short of the full key length would miss
    // it.
    raw2[15] ^= 1;
    key_ptr other_bytes = key_with(AR_ENCR_AES_128_GCM, raw2);
    EXPECT_EQ(engine()->keys_equal(a.get(), b.get()), 1);
    EXPECT_EQ(engine()->keys_equal(a.get(), other_alg.get()), 0);
    EXPECT_EQ(engine()->keys_equal(a.get(), other_bytes.get()), 0);

    key_ptr g1 = generate(AR_ENCR_AES_256_CBC), g2 = generate(AR_ENCR_AES_256_CBC);
    EXPECT_EQ(crypto_key_len(g1.get()), 32u);
    EXPECT_EQ(engine()->keys_equal(g1.get(), g2.get()), 0);
}

TEST(CryptoKey, GenerateRefusesIdsWithoutCipher) {
    // 0 and 8 lie directly below and above the ids in use, and 255 is the largest value the
    // parameter can hold. The first argument, 7, comes back in the log as ar#7.
    for (int alg : {0, 8, 9, 255}) {
        SCOPED_TRACE(alg);
        log_capture log;
        crypto_key *k = reinterpret_cast<crypto_key *>(&log);  // must be cleared
        EXPECT_EQ(engine()->generate_key(7, &k, uint8_t(alg)), AR_E_INTERNAL);
        EXPECT_EQ(k, nullptr);
        EXPECT_EQ(log.count("ar#7: generate_key: Unsupported encr alg " + std::to_string(alg), EVL_LOG_ERR), 1u);
    }
}

TEST(CryptoGost, MissingEngineIsNotSupported) {
    // A process whose libcrypto finds no gost engine.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The variable must be set before libcrypto first looks for the engine, and earlier tests may
    // already have loaded it, so a newly started process is used. The second generate checks that
    // a failed lookup gives the same error again, and unwrap must report the missing cipher, not a
    // wrong password. The child exits with 0 only if all three agree and k is null.
    EXPECT_EXIT(
        {
            setenv("OPENSSL_ENGINES", "/nonexistent-engines", 1);
            crypto_key *k = nullptr;
            int rc = engine()->generate_key(3, &k, AR_ENCR_GOST2015);
            int again = engine()->generate_key(3, &k, AR_ENCR_GOST2015);
            bytes blob = from_hex("01040a00000102030405060708090a0b0c0d0e0f00000000000000000000000000000000");
            int unwrap = engine()->unwrap_key(3, &k, blob.data(), uint32_t(blob.size()), "pw");
            std::exit(rc == AR_E_NOT_SUPPORTED && again == AR_E_NOT_SUPPORTED && unwrap == AR_E_NOT_SUPPORTED &&
                              !k
                          ? 0
                          : 1);
        },
        ::testing::ExitedWithCode(0), "ar#3: get_cipher_by_name: Failed to load gost engine");
}
