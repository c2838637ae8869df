// Reading what an archive stored with OpenSSL alone, sharing no code with
// the library: unwrapping a password blob (PBKDF2-HMAC-SHA256 and AES-256-CBC
// with a zero IV), finding encrypted segments in the volume files by their
// page and header layout, and decrypting their AES-GCM payloads.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace raw_crypto {

using bytes = std::vector<uint8_t>;

inline uint32_t be32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The raw key of a format-1 blob (1, alg, log2, 0, salt[16], AES-256-CBC
// text), or none when the password does not fit.
inline std::optional<bytes> unwrap_passwd_blob(const bytes &blob, const std::string &passwd) {
    if (blob.size() < 20 || blob[0] != 1)
        return std::nullopt;
    uint8_t kek[32];
    if (PKCS5_PBKDF2_HMAC(passwd.data(), int(passwd.size()), blob.data() + 4, 16, 1 << blob[2], EVP_sha256(), 32,
                          kek) != 1)
        return std::nullopt;
    static const uint8_t iv[16] = {};
    bytes out(blob.size());
    int n = 0, fin = 0;
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    bool ok = EVP_DecryptInit_ex(c, EVP_aes_256_cbc(), nullptr, kek, iv) == 1 &&
              EVP_DecryptUpdate(c, out.data(), &n, blob.data() + 20, int(blob.size() - 20)) == 1 &&
              EVP_DecryptFinal_ex(c, out.data() + n, &fin) == 1;
    EVP_CIPHER_CTX_free(c);
    if (!ok)
        return std::nullopt;
    out.resize(size_t(n + fin));
    return out;
}

// The plain text of an AES-GCM buffer (IV 16 bytes, tag 16 bytes, cipher
// text), or none when it does not authenticate.
inline std::optional<bytes> gcm_decrypt(const bytes &key, const bytes &buf) {
    if (buf.size() <= 32)
        return std::nullopt;
    const EVP_CIPHER *cipher = key.size() == 16 ? EVP_aes_128_gcm() : key.size() == 24 ? EVP_aes_192_gcm()
                                                                                       : EVP_aes_256_gcm();
    bytes out(buf.size() - 32);
    int n = 0, fin = 0;
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    bool ok = EVP_DecryptInit_ex(c, cipher, nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, 16, nullptr) == 1 &&
              EVP_DecryptInit_ex(c, nullptr, nullptr, key.data(), buf.data()) == 1 &&
              EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t *>(buf.data() + 16)) == 1 &&
              EVP_DecryptUpdate(c, out.data(), &n, buf.data() + 32, int(buf.size() - 32)) == 1 &&
              EVP_DecryptFinal_ex(c, out.data() + n, &fin) == 1;
    EVP_CIPHER_CTX_free(c);
    if (!ok)
        return std::nullopt;
    out.resize(size_t(n + fin));
    return out;
}

// An encrypted segment as stored: header fields and the zlen payload bytes.
struct stored_segment {
    uint32_t len, zlen, key_id;
    uint8_t method;
    bytes payload;
};

// Every "SE" segment in the files under `dir`: 4096-byte pages of type 255
// ('A', 0xFF, 0, 0, CRC) whose payload starts with "SE" and version 1; the
// payload continues over the next pages' 4088 bytes each.
inline std::vector<stored_segment> scan_encrypted_segments(const std::string &dir) {
    std::vector<stored_segment> out;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file())
            continue;
        std::ifstream f(entry.path(), std::ios::binary);
        bytes file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        auto page_ok = [&](size_t p) { return p + 4096 <= file.size() && file[p] == 'A' && file[p + 1] == 0xFF; };
        for (size_t p = 0; p + 4096 <= file.size(); p += 4096) {
            const uint8_t *h = file.data() + p + 8;
            if (!page_ok(p) || h[0] != 'S' || h[1] != 'E' || h[2] != 0 || h[3] != 1)
                continue;
            stored_segment s{be32(h + 4), be32(h + 8), be32(h + 12), h[16], {}};
            size_t at = p, skip = 8 + 36;
            while (s.payload.size() < s.zlen && page_ok(at)) {
                size_t take = std::min<size_t>(4096 - skip, s.zlen - s.payload.size());
                s.payload.insert(s.payload.end(), file.begin() + long(at + skip), file.begin() + long(at + skip + take));
                at += 4096;
                skip = 8;
            }
            if (s.payload.size() == s.zlen)
                out.push_back(std::move(s));
        }
    }
    return out;
}

// A new RSA key pair as PEM texts.
struct rsa_pem {
    std::string pub, priv;
};

inline rsa_pem make_rsa(unsigned bits = 2048) {
    EVP_PKEY *k = EVP_RSA_gen(bits);
    rsa_pem out;
    auto text_of = [](BIO *b) {
        char *data = nullptr;
        long n = BIO_get_mem_data(b, &data);
        std::string s(data, size_t(n));
        BIO_free(b);
        return s;
    };
    BIO *b = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(b, k);
    out.pub = text_of(b);
    b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
    out.priv = text_of(b);
    EVP_PKEY_free(k);
    return out;
}

}  // namespace raw_crypto
