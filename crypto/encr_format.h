// Byte formats of the built-in crypto engine: wrapped keys and encrypted
// buffers.
//
// Stored on disk: do not change. Wrapped keys are the values of key records;
// encrypted buffers are segment payloads and index pages.
//
// Wrapped key, format 1 (password):
//   offset 0   u8   format, 1
//   offset 1   u8   algorithm id of the wrapped key
//   offset 2   u8   log2 of the PBKDF2 iteration count (10..24)
//   offset 3   u8   0
//   offset 4   16   salt, random
//   offset 20       AES-256-CBC (zero IV, PKCS #7 padding) of the raw key
//                   bytes under PBKDF2-HMAC-SHA256(password, salt, 2^log2)
//
// Wrapped key, format 2 (public key):
//   offset 0   u8   format, 2
//   offset 1   u8   algorithm id
//   offset 2   u16  0
//   offset 4        public-key encryption of the raw key bytes (PKCS #1 v1.5
//                   for RSA keys)
//
// Encrypted buffer, GCM (algorithms 5-7), no additional authenticated data:
//   offset 0   u64  IV counter, little-endian (the value before its increment)
//   offset 8   8    IV fixed part of the key
//   offset 16  16   GCM tag
//   offset 32       cipher text, as long as the plain text
// Encrypted buffer, CBC (algorithms 1-4):
//   offset 0        random IV of the cipher's IV length (16)
//   then            cipher text with PKCS #7 padding
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint8_t CRYPTO_KEY_FMT_PASSWD = 1;
constexpr uint8_t CRYPTO_KEY_FMT_PKEY = 2;

constexpr size_t CRYPTO_PASSWD_OFF_FMT = 0;
constexpr size_t CRYPTO_PASSWD_OFF_ALG = 1;
constexpr size_t CRYPTO_PASSWD_OFF_LOG2 = 2;
constexpr size_t CRYPTO_PASSWD_OFF_ZERO = 3;
constexpr size_t CRYPTO_PASSWD_OFF_SALT = 4;
constexpr size_t CRYPTO_PASSWD_SALT_SIZE = 16;
constexpr size_t CRYPTO_PASSWD_HDR_SIZE = 20;

constexpr size_t CRYPTO_PKEY_OFF_FMT = 0;
constexpr size_t CRYPTO_PKEY_OFF_ALG = 1;
constexpr size_t CRYPTO_PKEY_HDR_SIZE = 4;

// PBKDF2 iteration counts a format-1 blob may carry, as log2.
constexpr uint8_t CRYPTO_PBKDF2_LOG2_MIN = 10;
constexpr uint8_t CRYPTO_PBKDF2_LOG2_MAX = 24;
constexpr uint8_t CRYPTO_PBKDF2_LOG2_DEFAULT = 18;
// Key-encryption key: PBKDF2-HMAC-SHA256 output for AES-256.
constexpr size_t CRYPTO_KEK_SIZE = 32;

constexpr size_t CRYPTO_GCM_OFF_COUNTER = 0;
constexpr size_t CRYPTO_GCM_OFF_FIXED = 8;
constexpr size_t CRYPTO_GCM_OFF_TAG = 16;
constexpr size_t CRYPTO_GCM_IV_SIZE = 16;
constexpr size_t CRYPTO_GCM_TAG_SIZE = 16;
constexpr size_t CRYPTO_GCM_HDR_SIZE = 32;

static_assert(CRYPTO_PASSWD_OFF_SALT + CRYPTO_PASSWD_SALT_SIZE == CRYPTO_PASSWD_HDR_SIZE);
static_assert(CRYPTO_GCM_OFF_FIXED + 8 == CRYPTO_GCM_IV_SIZE);
static_assert(CRYPTO_GCM_OFF_TAG == CRYPTO_GCM_IV_SIZE);
static_assert(CRYPTO_GCM_OFF_TAG + CRYPTO_GCM_TAG_SIZE == CRYPTO_GCM_HDR_SIZE);
