// A proof checker of the tests' own: SHA-256 through OpenSSL's one-shot
// digest and a fold written here, sharing nothing with the library's tree
// code. Each step hashes the two 32-byte inputs with the smaller (by
// memcmp) first.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace wcheck {

inline std::string sha256(const std::string &in) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (EVP_Digest(in.data(), in.size(), out, &len, EVP_sha256(), nullptr) != 1)
        return {};
    return std::string(reinterpret_cast<char *>(out), len);
}

// The hash of the single byte `b`.
inline std::string sha256_byte(uint8_t b) { return sha256(std::string(1, char(b))); }

inline std::string fold(std::string h, const std::vector<std::string> &path) {
    for (const std::string &p : path) {
        bool first = memcmp(h.data(), p.data(), 32) < 0;
        h = sha256(first ? h + p : p + h);
    }
    return h;
}

// True when the path is not empty and folds `item` to `root`.
inline bool verify(const std::string &item, const std::vector<std::string> &path, const std::string &root) {
    if (path.empty() || item.size() != 32 || root.size() != 32)
        return false;
    for (const std::string &p : path)
        if (p.size() != 32)
            return false;
    return fold(item, path) == root;
}

inline std::string unhex(const std::string &hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string hex(const std::string &bytes) {
    static const char *d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(d[c >> 4]);
        out.push_back(d[c & 15]);
    }
    return out;
}

}  // namespace wcheck
