// Helpers of the crypto engine tests: hex texts, keys with chosen bytes,
// owning handles.
#pragma once

#include <zepx/ar_encr.h>

#include "crypto/encr_engine.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace crypto_test {

using bytes = std::vector<uint8_t>;

inline bytes from_hex(const std::string &hex) {
    bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

inline bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline const ar_encr_engine *engine() { return get_openssl_engine(); }

struct key_free {
    void operator()(crypto_key *k) const { engine()->free_key(k); }
};
using key_ptr = std::unique_ptr<crypto_key, key_free>;

struct pkey_free {
    void operator()(ar_encr_pkey *k) const { engine()->free_pkey(k); }
};
using pkey_ptr = std::unique_ptr<ar_encr_pkey, pkey_free>;

struct blob_free {
    void operator()(uint8_t *b) const { free(b); }
};
using blob_ptr = std::unique_ptr<uint8_t, blob_free>;

// True when the GOST cipher can be had (the gost engine is installed).
inline bool gost_available() { return crypto_aes_get_cipher(0, AR_ENCR_GOST2015) != nullptr; }

inline key_ptr generate(uint8_t alg) {
    crypto_key *k = nullptr;
    EXPECT_EQ(engine()->generate_key(1, &k, alg), 0) << "alg " << int(alg);
    return key_ptr(k);
}

// A key of `alg` with the given raw bytes; GCM keys get the IV counter and
// fixed part given.
inline key_ptr key_with(uint8_t alg, const bytes &raw, uint64_t counter = 0, const bytes &fixed = bytes(8)) {
    crypto_key *k = nullptr;
    const EVP_CIPHER *c = crypto_aes_get_cipher(1, alg);
    EXPECT_NE(c, nullptr);
    EXPECT_EQ(raw.size(), size_t(EVP_CIPHER_get_key_length(c)));
    EXPECT_EQ(crypto_key_make(1, "test", c, alg, raw.data(), &k), 0);
    k->iv_counter = counter;
    EXPECT_EQ(fixed.size(), 8u);
    memcpy(&k->iv_fixed, fixed.data(), 8);
    return key_ptr(k);
}

inline bytes key_bytes(const crypto_key *k) { return bytes(k->key, k->key + crypto_key_len(k)); }

}  // namespace crypto_test
