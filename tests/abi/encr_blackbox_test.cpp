// Encrypted archives seen through the public interface and the shared
// library only: what the library wrote is decrypted here with OpenSSL alone
// (the password blob unwrapped with PBKDF2 and AES-256-CBC, the segments
// found in the volume files and decrypted with AES-GCM), and the archive
// reopens only with the right password.
#include <zepx/ar_encr.h>
#include <zepx/ar_error.h>
#include <zepx/ar_io.h>
#include <zepx/ar_item.h>
#include <zepx/ar_slice.h>
#include <zepx/archive.h>
#include <zepx/evl.h>

#include "blackbox_fixture.h"
#include "crypto/raw_crypto.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

std::string bytes_of(uint32_t seed, size_t n) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char &c : s)
        c = char(rng());
    return s;
}

// The blobs the built-in engine wrapped with passwords: the host sees them
// through an engine table of its own that forwards to the built-in one.
std::vector<raw_crypto::bytes> g_blobs;

int recording_wrap(uint32_t id, const crypto_key *k, uint8_t **blob, const char *pw) {
    int n = get_openssl_engine()->wrap_key(id, k, blob, pw);
    if (n > 0)
        g_blobs.emplace_back(*blob, *blob + n);
    return n;
}

class EncrBlackBox : public blackbox_fixture {
protected:
    EncrBlackBox() : blackbox_fixture("zepx-encr-bb-", "encr-blackbox") {}

    void SetUp() override {
        blackbox_fixture::SetUp();
        archive_set_pbkdf2_iter_log2(12);
    }
    void TearDown() override {
        archive_set_pbkdf2_iter_log2(18);
        blackbox_fixture::TearDown();
    }

    archive *open(uint32_t mode, const ar_encr_engine *engine) {
        int r = 0;
        archive *ar = open_file("enc.zepx", mode, &r);
        EXPECT_EQ(archive_encr_set_engine(ar, engine), 0);
        return ar;
    }
};

TEST_F(EncrBlackBox, WhatTheLibraryWroteDecryptsWithOpenSslAlone) {
    const std::string data = bytes_of(7, 300000);
    ar_encr_engine recording = *get_openssl_engine();
    recording.wrap_key = recording_wrap;
    g_blobs.clear();
    run([&] {
        archive *ar = open(AR_MODE_APPEND | AR_MODE_CREATE, &recording);
        ASSERT_EQ(archive_set_meta(ar, AR_META_TYPE, "backup"), 0);
        ASSERT_EQ(archive_set_compr_lvl(ar, AR_COMPR_NONE), 0);
        ASSERT_EQ(archive_encr_set_alg(ar, uint8_t(archive_encr_alg_from_str("aes-256-gcm"))), 0);
        ASSERT_EQ(archive_encr_set_passwd(ar, "host", "correct horse"), 0);
        ASSERT_EQ(archive_slice_create(ar, AR_SLICE_FULL), 0);
        std::string name = "/data";
        ar_name n = nm(name);
        ar_item *item = nullptr;
        ASSERT_EQ(archive_item_open(ar, &n, 1, AR_ITEM_CREATE | AR_ITEM_WRITE, &item), 0);
        ar_stream *s = nullptr;
        ASSERT_EQ(archive_item_get_write_stream(item, 0, &s), 0);
        EXPECT_EQ(archive_stream_write(s, 0, data.data(), uint32_t(data.size()), 0), 0);
        EXPECT_EQ(archive_stream_close(s), 0);
        EXPECT_EQ(archive_item_complete(item), 0);
        EXPECT_EQ(archive_item_close(item), 0);
        EXPECT_EQ(archive_close(ar, nullptr), 0);
        EXPECT_EQ(archive_free(ar), 0);
    });

    // The key, from the stored blob and the password only.
    ASSERT_EQ(g_blobs.size(), 1u);
    EXPECT_FALSE(raw_crypto::unwrap_passwd_blob(g_blobs[0], "wrong horse"));
    auto key = raw_crypto::unwrap_passwd_blob(g_blobs[0], "correct horse");
    ASSERT_TRUE(key);
    ASSERT_EQ(key->size(), 32u);

    // Every chunk of the data is in an encrypted segment of the volume files.
    auto segs = raw_crypto::scan_encrypted_segments(root_.string());
    ASSERT_FALSE(segs.empty());
    size_t total = 0;
    for (const auto &seg : segs) {
        EXPECT_EQ(seg.key_id, 1u);
        auto plain = raw_crypto::gcm_decrypt(*key, seg.payload);
        ASSERT_TRUE(plain);
        ASSERT_EQ(plain->size(), seg.len);
        std::string text(plain->begin(), plain->end());
        EXPECT_NE(data.find(text), std::string::npos) << "a segment that is no piece of the data";
        total += text.size();
    }
    EXPECT_EQ(total, data.size());

    // Reading back needs the password.
    run([&] {
        archive *ar = open(AR_MODE_READONLY, get_openssl_engine());
        EXPECT_EQ(archive_encr_use_passwd(ar, "host", "wrong horse", 1), AR_E_PASSWORD_REQUIRED);
        EXPECT_EQ(archive_encr_use_passwd(ar, "host", "correct horse", 1), 0);
        std::string name = "/data";
        ar_name n = nm(name);
        ar_item *item = nullptr;
        ASSERT_GT(archive_item_query(ar, &n, UINT32_MAX, &item), 0);
        ar_stream *s = nullptr;
        ASSERT_EQ(archive_item_get_read_stream(item, 0, &s), 0);
        std::string got(archive_stream_get_size(s), '\0');
        EXPECT_EQ(archive_stream_read_simple(s, 0, got.data(), uint32_t(got.size())), int(got.size()));
        EXPECT_TRUE(got == data);
        EXPECT_EQ(archive_stream_close(s), 0);
        EXPECT_EQ(archive_item_close(item), 0);
        EXPECT_EQ(archive_close(ar, nullptr), 0);
        EXPECT_EQ(archive_free(ar), 0);
    });
}

}  // namespace
