// Archive keys: the encryption state of an archive, the key-map records and
// the page encryption callbacks of the index trees. The exported calls are
// in include/zepx/ar_encr.h; core reaches this layer through
// core/archive_encr.h.
//
// Key-map records (the key map's keys compare as byte strings):
//   user        0x01, the user name's bytes (no NUL)
//               -> key 1 wrapped under the user's password (format 1)
//   public key  0x02, the key id, the key index (big-endian u32)
//               -> that key wrapped for the public key (format 2)
// All user records sort before all public-key records.
//
// Threads: the archive's runtime context. The cache mutex serialises
// unwrapping, so that a key is unwrapped once and cached; password and
// public-key wrapping and unwrapping run on a worker thread (the mutex is
// held across), never on the loop thread.
//
// Secrets: kept passwords and cached keys are wiped when they go; no log
// line carries a password, a passphrase or key bytes.
#pragma once

#include <zepx/ar_encr.h>

#include "runtime/evl_sync.h"

#include <cstdint>
#include <map>
#include <vector>

struct archive;
struct ar_io;

constexpr uint8_t AR_KEYREC_USER = 0x01;
constexpr uint8_t AR_KEYREC_PKEY = 0x02;
// Longest user name: its record key (0x01 + name) must fit an index key.
constexpr uint32_t AR_ENCR_USER_MAX = 32767;
constexpr uint32_t AR_ENCR_KEY_ID_MAX = 32;

struct ar_encr_state {
    std::map<uint32_t, crypto_key *> cache;  // unwrapped keys by index
    char *passwd = nullptr;                  // kept for lazy unwrapping of key 1 (wiped)
    std::vector<uint8_t> blob;               // the kept wrapped blob of key 1
    ar_encr_pkey *priv = nullptr;            // loaded private key
    uint8_t priv_id[AR_ENCR_KEY_ID_MAX] = {};
    uint32_t priv_id_len = 0;
    evl_co_mutex mutex;                      // guards cache, passwd, blob and priv
    uint8_t rotated = 0;                     // a key was made by archive_encr_use_pub_keys
};

// The record key of a user, and of public key `id` for key `index`.
std::vector<uint8_t> ar_keyrec_user(const char *user);
std::vector<uint8_t> ar_keyrec_pkey(const uint8_t *id, uint32_t id_len, uint32_t index);

// The page callbacks (lsm_crypt_fn) installed on the index trees.
int decrypt_lsm_page(ar_io *io, void *dst, const void *src, uint32_t len);
int encrypt_lsm_page(ar_io *io, void *dst, const void *src, uint32_t len);
