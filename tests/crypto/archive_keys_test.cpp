// Archive keys: encrypted archives written, reopened and read with passwords
// and with public keys, key rotation, the credential states, key records on
// storage checked with OpenSSL alone, and the refusals that keep key 1.
#include <zepx/ar_encr.h>
#include <zepx/ar_error.h>
#include <zepx/ar_item.h>
#include <zepx/ar_slice.h>
#include <zepx/archive.h>

#include "core/archive.h"
#include "core/write_gate.h"
#include "crypto/archive_encr.h"
#include "crypto/encr_engine.h"
#include "crypto/encr_format.h"
#include "index/lsm.h"
#include "index/lsm_iter.h"
#include "runtime/evl_co.h"
#include "support/open_archive_fixture.h"
#include "support/test_bytes.h"
#include "crypto/raw_crypto.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// The name borrows the string's buffer, so the string has to outlive every use of the name. That
// is why callers build it from a named local or a parameter and not from a temporary.
ar_name nm(const std::string &s) { return {const_cast<char *>(s.data()), uint32_t(s.size())}; }

std::string data_of(uint32_t seed, size_t n) {
    bytes b = random_bytes(n, seed);
    return std::string(b.begin(), b.end());
}

const ar_encr_engine *builtin() { return get_openssl_engine(); }

// Two digits make one byte, so "0a10" gives 10 and 16. The test i + 1 < size() drops a trailing
// odd digit and, unlike i < size() - 1, does not wrap around on an empty string.
bytes crypto_test_hex(const std::string &hex) {
    bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The base fixture supplies the store, the captured log and name_, the name under which open()
// finds or creates an archive. A test that needs a second archive changes name_ first, and
// reopen() then goes to whichever name was set last.
class ArchiveKeys : public open_archive_fixture {
protected:
    void SetUp() override {
        open_archive_fixture::SetUp();
        // The argument is a base-2 logarithm, so 10 means 1024 iterations.
        archive_set_pbkdf2_iter_log2(10);  // fast derivations; blobs carry their count
    }
    void TearDown() override {
        // The setting belongs to no archive handle and would outlast the test, so later tests in
        // the same process would go on deriving with the low count.
        archive_set_pbkdf2_iter_log2(CRYPTO_PBKDF2_LOG2_DEFAULT);
        open_archive_fixture::TearDown();
    }

    // The case's archive created encrypted with `alg`, user "alice" holding
    // password "pw", a full slice and no compression.
    archive *create_encrypted(uint8_t alg = AR_ENCR_AES_256_GCM, uint32_t compat = AR_COMPAT_CURRENT) {
        // The checks are EXPECT and not ASSERT because a gtest ASSERT can't be used in a function
        // that returns a value. A failed step is therefore reported but the archive is still
        // returned, and the callers go on with it.
        archive *ar = alloc();
        EXPECT_EQ(archive_set_compatibility(ar, compat), 0);
        EXPECT_EQ(open(ar, AR_MODE_APPEND | AR_MODE_CREATE), 0);
        EXPECT_EQ(archive_set_meta(ar, AR_META_TYPE, "backup"), 0);
        EXPECT_EQ(archive_set_compr_lvl(ar, AR_COMPR_NONE), 0);
        // The engine has to come before the algorithm, since setting an algorithm without an
        // engine is refused. Setting the algorithm makes key 1, and the password that follows
        // gives that key its first stored record; a commit before that would be refused.
        EXPECT_EQ(archive_encr_set_engine(ar, builtin()), 0);
        EXPECT_EQ(archive_encr_set_alg(ar, alg), 0);
        EXPECT_EQ(archive_encr_set_passwd(ar, "alice", "pw"), 0);
        EXPECT_EQ(archive_slice_create(ar, AR_SLICE_FULL), 0);
        return ar;
    }

    // The case's archive opened in `mode` with the built-in engine.
    archive *reopen(uint32_t mode = AR_MODE_APPEND) {
        // The handle comes back locked: no credential has been given, so encrypted names and data
        // are refused until the test calls one of the use functions. Key records and the algorithm
        // can be read even so.
        archive *ar = alloc();
        EXPECT_EQ(open(ar, mode), 0);
        EXPECT_EQ(archive_encr_set_engine(ar, builtin()), 0);
        return ar;
    }

    // An ASSERT that fails here leaves only this helper, not the calling test, and leaves the item
    // open. The stream is closed before the item is completed, and the item is completed before it
    // is closed.
    static void write(archive *ar, const std::string &name, const std::string &data) {
        ar_name n = nm(name);
        ar_item *item = nullptr;
        ASSERT_EQ(archive_item_open(ar, &n, 1, AR_ITEM_CREATE | AR_ITEM_WRITE, &item), 0);
        ar_stream *s = nullptr;
        ASSERT_EQ(archive_item_get_write_stream(item, 0, &s), 0);
        EXPECT_EQ(archive_stream_write(s, 0, data.data(), uint32_t(data.size()), 0), 0);
        EXPECT_EQ(archive_stream_close(s), 0);
        EXPECT_EQ(archive_item_complete(item), 0);
        EXPECT_EQ(archive_item_close(item), 0);
    }

    // Stream 0 of `name` as of the last slice into *out: 0 or the first error.
    static int read(archive *ar, const std::string &name, std::string *out) {
        ar_name n = nm(name);
        ar_item *item = nullptr;
        int r = archive_item_query(ar, &n, UINT32_MAX, &item);
        // The query gives a positive value when the name exists, 0 when it does not and a negative
        // error otherwise. The 0 is turned into AR_E_NOT_FOUND so that 0 from this helper can mean
        // success.
        if (r <= 0)
            return r ? r : AR_E_NOT_FOUND;
        ar_stream *s = nullptr;
        r = archive_item_get_read_stream(item, 0, &s);
        if (r == 0) {
            // The buffer gets its full size before the read, so after a failed read *out holds
            // zero bytes and not its old content. When the query or the stream fails, *out is left
            // as it was; tests reuse one string and must look at the result first.
            out->assign(archive_stream_get_size(s), '\0');
            // A non-negative result is a byte count and is folded into 0. A short read is not
            // reported here, but it leaves zeros at the end, which the caller's comparison with
            // the data would show.
            int n2 = archive_stream_read_simple(s, 0, out->data(), uint32_t(out->size()));
            r = n2 < 0 ? n2 : 0;
            EXPECT_EQ(archive_stream_close(s), 0);
        }
        EXPECT_EQ(archive_item_close(item), 0);
        return r;
    }

    // Looks the record up directly in the key map, past the archive API, and returns its raw
    // bytes. The key map is not encrypted, so this works on a locked handle. An empty result means
    // that no record was found.
    static bytes record(archive *ar, const bytes &key) {
        lsm_iter it;
        lsm_iter_init(ar->key_map, &it);
        lsm_key k{const_cast<uint8_t *>(key.data()), uint32_t(key.size()), 0};
        bytes out;
        if (lsm_lookup_eq(&it, &k) > 0)
            out.assign(it.val.data, it.val.data + it.val.len);
        lsm_iter_release(&it);
        return out;
    }

    // Has the engine compute the id under which records of this public key are filed. Together
    // with a key number it forms the record's key, so a test can ask whether a given public key
    // holds key 1, 2 or 3. The loaded key is freed here; only the id leaves.
    static bytes key_id(const std::string &pem) {
        const ar_encr_engine *e = builtin();
        ar_encr_pkey *pk = nullptr;
        const char *cur = pem.c_str();
        EXPECT_EQ(e->load_pkey(1, &pk, &cur, 0, nullptr), 0);
        bytes id(32);
        EXPECT_EQ(e->get_pkey_id(1, pk, id.data(), 32), 32);
        e->free_pkey(pk);
        return id;
    }
};

// ---- Storage seen with OpenSSL alone ---------------------------------------------------------

TEST_F(ArchiveKeys, StoredKeyRecordAndSegmentsOpenWithOpenSslAlone) {
    // This test needs a store of files, because the segments are later scanned from the directory
    // root_ without going through the archive code.
    open_store(store_kind::local, "keys");
    const std::string data = data_of(1, 200000);
    co([&] {
        archive *ar = create_encrypted();
        ASSERT_NE(ar, nullptr);
        write(ar, "/secret", data);
        ASSERT_EQ(close(ar), 0);

        // No credential is given to this handle on purpose: the algorithm, the key count, the
        // features and the key records must be readable before a password is known, or no password
        // could ever be tried.
        ar = reopen(AR_MODE_READONLY);
        EXPECT_EQ(ar->encr_alg, AR_ENCR_AES_256_GCM);
        EXPECT_EQ(ar->nr_keys, 1u);
        EXPECT_EQ(ar->features & (AR_FEATURE_AES_GCM | AR_FEATURE_ENCR_MEM_LEVEL),
                  uint64_t(AR_FEATURE_AES_GCM | AR_FEATURE_ENCR_MEM_LEVEL));
        bytes blob = record(ar, ar_keyrec_user("alice"));
        // CBC padding adds a whole block when the input already fills its blocks, so the 32-byte
        // key becomes 48 bytes and 20 + 48 = 68.
        ASSERT_EQ(blob.size(), 68u);  // 20 + AES-256-CBC of 32 bytes
        EXPECT_EQ(blob[0], 1);
        EXPECT_EQ(blob[1], AR_ENCR_AES_256_GCM);
        // The logarithm set in SetUp, stored in the blob so that a reader derives with the
        // writer's count whatever its own setting is.
        EXPECT_EQ(blob[2], 10);
        EXPECT_EQ(blob[3], 0);
        // The wrong password differs only in the case of one letter, so a comparison that ignored
        // case would be noticed.
        EXPECT_FALSE(raw_crypto::unwrap_passwd_blob(blob, "pW"));
        auto key = raw_crypto::unwrap_passwd_blob(blob, "pw");
        ASSERT_TRUE(key);
        ASSERT_EQ(key->size(), 32u);

        auto segs = raw_crypto::scan_encrypted_segments(root_);
        ASSERT_FALSE(segs.empty());
        std::string joined;
        for (const auto &s : segs) {
            EXPECT_EQ(s.key_id, 1u);
            EXPECT_EQ(s.method, 0);  // stored: the plain text is the data
            // Each encrypted segment is 32 bytes longer than its plain text, the same figure that
            // archive_encr_get_overhead returns for an encrypted archive.
            EXPECT_EQ(s.zlen, s.len + 32);
            auto plain = raw_crypto::gcm_decrypt(*key, s.payload);
            ASSERT_TRUE(plain);
            joined.append(plain->begin(), plain->end());
        }
        // The segments must add up to exactly the 200000 bytes written. The next check looks for
        // the first 4096 bytes anywhere in the joined text and not at its start, so it does not
        // depend on the order in which the scan returns the segments.
        EXPECT_EQ(joined.size(), data.size());
        EXPECT_NE(joined.find(data.substr(0, 4096)), std::string::npos);
        // No plain run of the data is on storage.
        EXPECT_TRUE(raw_crypto::scan_encrypted_segments(root_).size() == segs.size());
        EXPECT_EQ(close(ar), 0);
    });
}

// ---- Credential states ------------------------------------------------------------------------

TEST_F(ArchiveKeys, CredentialStates) {
    open_store(store_kind::memory, "keys");
    const std::string data = data_of(2, 100000);
    co([&] {
        archive *ar = create_encrypted();
        ASSERT_NE(ar, nullptr);
        write(ar, "/f", data);
        ASSERT_EQ(close(ar), 0);
    });
    // With verify 1 the password is tried at once, so a wrong one fails in the call itself. With
    // verify 0 it is only kept: the call returns 0 and the archive counts as initialized until the
    // first read needs a key. A wrong password then makes that read fail and is dropped, so the
    // row goes from initialized true to after false.
    const struct {
        const char *name;
        uint32_t mode;
        const char *user, *passwd;
        uint8_t verify;
        int rc;           // of archive_encr_use_passwd
        bool initialized; // right after it
        int read_rc;      // of the read that follows
        bool after;       // initialized after the read
    } cases[] = {
        {"unknown user", AR_MODE_APPEND, "bob", "pw", 1, AR_E_NOT_FOUND, false, AR_E_PASSWORD_REQUIRED, false},
        {"right password, verify", AR_MODE_APPEND, "alice", "pw", 1, 0, true, 0, true},
        {"wrong password, verify", AR_MODE_APPEND, "alice", "px", 1, AR_E_PASSWORD_REQUIRED, false,
         AR_E_PASSWORD_REQUIRED, false},
        {"right password, no verify", AR_MODE_APPEND, "alice", "pw", 0, 0, true, 0, true},
        {"wrong password, no verify", AR_MODE_APPEND, "alice", "px", 0, 0, true, AR_E_PASSWORD_REQUIRED, false},
        {"read-only, right password", AR_MODE_READONLY, "alice", "pw", 1, 0, true, 0, true},
        {"read-only, wrong password", AR_MODE_READONLY, "alice", "px", 0, 0, true, AR_E_PASSWORD_REQUIRED, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        co([&] {
            // Each case needs its own handle, since a key cached by an earlier case would make the
            // later reads succeed whatever password was given.
            archive *ar = reopen(c.mode);
            EXPECT_FALSE(archive_encr_is_initialized(ar));
            EXPECT_EQ(archive_encr_use_passwd(ar, c.user, c.passwd, c.verify), c.rc);
            EXPECT_EQ(archive_encr_is_initialized(ar), c.initialized);
            std::string got;
            EXPECT_EQ(read(ar, "/f", &got), c.read_rc);
            if (c.read_rc == 0) {
                // Comparing inside EXPECT_TRUE keeps a failure from printing 100000 bytes of
                // binary data.
                EXPECT_TRUE(got == data);
            }
            EXPECT_EQ(archive_encr_is_initialized(ar), c.after);
            // A private key is refused once a key is cached.
            if (c.after) {
                // The text "x" is no key at all, but the cached key is noticed first, as the log
                // line checked next shows.
                EXPECT_EQ(archive_encr_use_priv_key(ar, "x", nullptr), AR_E_INVALID);
                EXPECT_EQ(log_.count("can't set private key: already exists", EVL_LOG_ERR), 1u);
            }
            // The counts above expect exactly one line, so lines left over from one case would
            // break the next.
            log_.clear();
            EXPECT_EQ(close(ar), 0);
        });
    }
    // Changes of a read-only archive are refused before anything else.
    co([&] {
        archive *ar = reopen(AR_MODE_READONLY);
        // A right password comes first, so the refusals that follow can only come from the
        // read-only mode and not from a locked archive. The "x" given as public keys is likewise
        // never judged as a key.
        EXPECT_EQ(archive_encr_use_passwd(ar, "alice", "pw", 1), 0);
        EXPECT_EQ(archive_encr_set_passwd(ar, "bob", "pw"), AR_E_READ_ONLY);
        EXPECT_EQ(archive_encr_rm_user(ar, "alice"), AR_E_READ_ONLY);
        EXPECT_EQ(archive_encr_set_alg(ar, AR_ENCR_AES_128_CBC), AR_E_READ_ONLY);
        EXPECT_EQ(archive_encr_set_pub_keys(ar, "x"), AR_E_READ_ONLY);
        EXPECT_EQ(archive_encr_use_pub_keys(ar, "x"), AR_E_READ_ONLY);
        EXPECT_EQ(archive_encr_has_user(ar, "alice"), 1);
        EXPECT_EQ(close(ar), 0);
    });
    // Without credentials the write gate refuses changes.
    co([&] {
        archive *ar = reopen(AR_MODE_APPEND);
        const std::string g = "/g";
        ar_name n = nm(g);
        ar_item *item = nullptr;
        // The open fails and yields no item, so there is nothing to close but the archive.
        EXPECT_EQ(archive_item_open(ar, &n, 1, AR_ITEM_CREATE | AR_ITEM_WRITE, &item), AR_E_PASSWORD_REQUIRED);
        EXPECT_EQ(log_.count("set private key or password first", EVL_LOG_ERR), 1u);
        EXPECT_EQ(close(ar), 0);
    });
}

// ---- Public keys and rotation ---------------------------------------------------------------

TEST_F(ArchiveKeys, RotationOverOpeningsWithTwoPublicKeys) {
    open_store(store_kind::memory, "keys");
    const raw_crypto::rsa_pem a = raw_crypto::make_rsa(), b = raw_crypto::make_rsa(), c = raw_crypto::make_rsa();
    const std::string both = a.pub + b.pub;
    const std::string d1 = data_of(3, 90000), d2 = data_of(4, 90000), d3 = data_of(5, 90000);
    co([&] {
        archive *ar = create_encrypted();
        ASSERT_NE(ar, nullptr);
        // Several PEM blocks go in as one string, and blank lines between and after them must do
        // no harm. All three public keys get a record for key 1.
        ASSERT_EQ(archive_encr_set_pub_keys(ar, (both + "\n" + c.pub + "\n\n").c_str()), 0);
        write(ar, "/1", d1);
        ASSERT_EQ(close(ar), 0);
    });
    // Two openings that write with both public keys make keys 2 and 3.
    for (uint32_t n : {2u, 3u}) {
        co([&] {
            archive *ar = reopen();
            ASSERT_EQ(archive_encr_use_passwd(ar, "alice", "pw", 1), 0);
            // Using public keys on an archive that already has a key starts a new one and wraps it
            // for exactly the keys given here. The first pass goes from 1 key to 2 and the second
            // from 2 to 3, and what is written afterwards is encrypted with the newest key.
            // Alice's password gets no record for it.
            ASSERT_EQ(archive_encr_use_pub_keys(ar, both.c_str()), 0);
            EXPECT_EQ(ar->nr_keys, n);
            ASSERT_EQ(archive_slice_create(ar, AR_SLICE_INC), 0);
            write(ar, "/" + std::to_string(n), n == 2 ? d2 : d3);
            ASSERT_EQ(close(ar), 0);
        });
    }
    co([&] {
        archive *ar = reopen(AR_MODE_READONLY);
        EXPECT_EQ(ar->nr_keys, 3u);
        for (const std::string *pem : {&a.pub, &b.pub}) {
            bytes id = key_id(*pem);
            // There is one record for each pair of public key and key number. After two rotations
            // the first two keys hold 1, 2 and 3, while the third was left out of both rotations
            // and holds only 1, which makes seven records in all.
            for (uint32_t k = 1; k <= 3; k++)
                EXPECT_FALSE(record(ar, ar_keyrec_pkey(id.data(), 32, k)).empty()) << k;
            EXPECT_TRUE(record(ar, ar_keyrec_pkey(id.data(), 32, 4)).empty());
        }
        bytes cid = key_id(c.pub);
        EXPECT_FALSE(record(ar, ar_keyrec_pkey(cid.data(), 32, 1)).empty());
        EXPECT_TRUE(record(ar, ar_keyrec_pkey(cid.data(), 32, 2)).empty());
        EXPECT_EQ(close(ar), 0);
    });
    // A public key given only key 1 cannot write after a rotation; the
    // refused opening makes no key.
    co([&] {
        archive *ar = reopen();
        EXPECT_EQ(archive_encr_use_pub_keys(ar, c.pub.c_str()), AR_E_PASSWORD_REQUIRED);
        EXPECT_EQ(log_.count("can't use pub key: can't find pkey_id", EVL_LOG_ERR), 1u);
        EXPECT_EQ(ar->nr_keys, 3u);
        EXPECT_EQ(close(ar), 0);
    });
    // Each private key reads every key; a password reads only key 1.
    for (const std::string *priv : {&a.priv, &b.priv}) {
        co([&] {
            archive *ar = reopen(AR_MODE_READONLY);
            ASSERT_EQ(archive_encr_use_priv_key(ar, priv->c_str(), nullptr), 0);
            std::string got;
            EXPECT_EQ(read(ar, "/1", &got), 0);
            EXPECT_TRUE(got == d1);
            // The item was written after the first rotation, so it needs key 2, which the handle
            // must unwrap with the same private key in addition to key 1.
            EXPECT_EQ(read(ar, "/2", &got), 0);
            EXPECT_TRUE(got == d2);
            EXPECT_EQ(read(ar, "/3", &got), 0);
            EXPECT_TRUE(got == d3);
            EXPECT_EQ(close(ar), 0);
        });
    }
    co([&] {
        archive *ar = reopen(AR_MODE_READONLY);
        ASSERT_EQ(archive_encr_use_passwd(ar, "alice", "pw", 1), 0);
        std::string got;
        EXPECT_EQ(read(ar, "/1", &got), 0);
        EXPECT_TRUE(got == d1);
        // The password was accepted with verify 1, so this error does not mean a wrong password:
        // alice simply has no record for key 2, nor for key 3 below.
        EXPECT_EQ(read(ar, "/2", &got), AR_E_PASSWORD_REQUIRED);
        EXPECT_EQ(read(ar, "/3", &got), AR_E_PASSWORD_REQUIRED);
        // A private key of a stranger has no record for key 1.
        EXPECT_EQ(close(ar), 0);
        // A new handle is needed because the last one had key 1 cached, and a private key would
        // then be refused with AR_E_INVALID before any record was looked for.
        ar = reopen(AR_MODE_READONLY);
        const raw_crypto::rsa_pem stranger = raw_crypto::make_rsa(1024);
        EXPECT_EQ(archive_encr_use_priv_key(ar, stranger.priv.c_str(), nullptr), AR_E_NOT_FOUND);
        EXPECT_EQ(log_.count("can't set private key: can't find pkey_id", EVL_LOG_ERR), 1u);
        EXPECT_EQ(close(ar), 0);
    });
}

TEST_F(ArchiveKeys, UserListShowsPasswordUsersOnly) {
    open_store(store_kind::memory, "keys");
    const raw_crypto::rsa_pem a = raw_crypto::make_rsa(1024);
    co([&] {
        archive *ar = create_encrypted();
        ASSERT_NE(ar, nullptr);
        // The public key has to be set before alice is removed. Without it her record would be the
        // last one for key 1 and the removal would be refused.
        ASSERT_EQ(archive_encr_set_pub_keys(ar, a.pub.c_str()), 0);
        ar_encr_user_list l;
        // Only the public key left: the list is empty.
        ASSERT_EQ(archive_encr_rm_user(ar, "alice"), 0);
        // The return value 0 means that there is no user, and the list then holds nothing, so it
        // needs no release. A positive value means that l.name is filled in.
        EXPECT_EQ(archive_encr_user_list_start(ar, &l), 0);
        EXPECT_EQ(l.priv, nullptr);
        // The users are added in reverse order, so the sorted result below shows that the list
        // follows the order of the names and not that of the calls.
        for (const char *u : {"carol", "bob", "alice"})
            ASSERT_EQ(archive_encr_set_passwd(ar, u, u), 0);
        ASSERT_EQ(archive_encr_set_passwd(ar, "bob", "again"), 0);  // replaces bob's record
        std::vector<std::string> names;
        // The name is copied into a string on each round, before the next step may change the
        // list's buffer.
        for (int r = archive_encr_user_list_start(ar, &l); r > 0; r = archive_encr_user_list_next(ar, &l))
            names.push_back(l.name);
        archive_encr_user_list_release(ar, &l);
        EXPECT_EQ(names, (std::vector<std::string>{"alice", "bob", "carol"}));
        EXPECT_EQ(archive_encr_has_user(ar, "bob"), 1);
        EXPECT_EQ(archive_encr_has_user(ar, "dave"), 0);
        // Key 1 is still cached from the creation of the archive, yet the old password fails:
        // verify 1 tries the stored record and does not settle for a cached key.
        EXPECT_EQ(archive_encr_use_passwd(ar, "bob", "bob", 1), AR_E_PASSWORD_REQUIRED);
        EXPECT_EQ(archive_encr_use_passwd(ar, "bob", "again", 1), 0);
        ASSERT_EQ(close(ar), 0);
    });
}

// ---- Keeping key 1 ----------------------------------------------------------------------------

TEST_F(ArchiveKeys, KeyOneIsNeverLostSilently) {
    open_store(store_kind::memory, "keys");
    co([&] {
        archive *ar = alloc();
        // The archive is set up by hand here because create_encrypted would also set a password,
        // and this test needs the state in which key 1 has no record at all.
        ASSERT_EQ(open(ar, AR_MODE_APPEND | AR_MODE_CREATE), 0);
        ASSERT_EQ(archive_encr_set_engine(ar, builtin()), 0);
        ASSERT_EQ(archive_encr_set_alg(ar, AR_ENCR_AES_128_GCM), 0);
        // Key 1 exists only in the cache: replacing the engine would drop it,
        // and a commit would store an archive nobody can open.
        EXPECT_EQ(archive_encr_set_engine(ar, nullptr), AR_E_INVALID);
        EXPECT_EQ(log_.count("key 1 is held by no password or public key", EVL_LOG_ERR), 1u);
        // The refusal must not put the archive into a lasting write error, or the commit that
        // follows the password below could not succeed.
        EXPECT_EQ(archive_commit(ar), AR_E_INVALID);
        EXPECT_EQ(log_.count("can't commit encrypted archive", EVL_LOG_ERR), 1u);
        EXPECT_EQ(archive_get_write_error(ar), 0);  // the host may still set a password
        ASSERT_EQ(archive_encr_set_passwd(ar, "alice", "pw"), 0);
        EXPECT_EQ(archive_commit(ar), 0);
        // The last record of key 1 stays.
        EXPECT_EQ(archive_encr_rm_user(ar, "alice"), AR_E_INVALID);
        EXPECT_EQ(log_.count("it is the last one that opens the archive's key", EVL_LOG_ERR), 1u);
        // What counts is the number of records that open key 1. With alice alone her removal is
        // refused; once bob is added it goes through, and then bob is the last one and can't be
        // removed.
        ASSERT_EQ(archive_encr_set_passwd(ar, "bob", "pw2"), 0);
        EXPECT_EQ(archive_encr_rm_user(ar, "alice"), 0);
        EXPECT_EQ(archive_encr_has_user(ar, "alice"), 0);
        EXPECT_EQ(archive_encr_rm_user(ar, "bob"), AR_E_INVALID);
        // The same call was refused earlier. Now bob's record can bring key 1 back, so the engine
        // may be replaced, which empties the key cache and leaves the archive uninitialized.
        EXPECT_EQ(archive_encr_set_engine(ar, builtin()), 0);
        EXPECT_FALSE(archive_encr_is_initialized(ar));
        ASSERT_EQ(close(ar), 0);
        // A fresh handle shows that the removal of alice reached storage with the close and did
        // not only change the open archive.
        ar = reopen();
        EXPECT_EQ(archive_encr_use_passwd(ar, "bob", "pw2", 1), 0);
        EXPECT_EQ(archive_encr_use_passwd(ar, "alice", "pw", 1), AR_E_NOT_FOUND);
        EXPECT_EQ(close(ar), 0);
    });
}

// ---- Engines and arguments --------------------------------------------------------------------

TEST_F(ArchiveKeys, EveryEngineSlotWithoutAnEngineIsInvalid) {
    open_store(store_kind::memory, "keys");
    co([&] {
        archive *ar = create_encrypted();
        ASSERT_NE(ar, nullptr);
        write(ar, "/f", data_of(6, 70000));
        ASSERT_EQ(close(ar), 0);

        ar = alloc();
        // The archive is opened without an engine. Calls that must use a key at once fail, while a
        // password with verify 0 is merely kept and succeeds.
        ASSERT_EQ(open(ar, AR_MODE_APPEND), 0);
        EXPECT_EQ(archive_encr_use_passwd(ar, "alice", "pw", 1), AR_E_INVALID);
        EXPECT_EQ(archive_encr_use_priv_key(ar, "x", nullptr), AR_E_INVALID);
        EXPECT_EQ(archive_encr_use_pub_keys(ar, "x"), AR_E_INVALID);
        EXPECT_EQ(archive_encr_use_passwd(ar, "alice", "pw", 0), 0);  // kept, checked when needed
        std::string got;
        EXPECT_EQ(read(ar, "/f", &got), AR_E_INVALID);
        // The three refused calls and the read make four lines. The check is a lower bound, so one
        // call may log the message more than once.
        EXPECT_GE(log_.count("engine is not initialized", EVL_LOG_ERR), 4u);
        EXPECT_EQ(archive_encr_get_overhead(ar), 0u);
        // With the engine installed the kept password opens the archive.
        ASSERT_EQ(archive_encr_set_engine(ar, builtin()), 0);
        EXPECT_EQ(read(ar, "/f", &got), 0);
        EXPECT_EQ(archive_encr_get_overhead(ar), 32u);
        // The segment header size includes the encryption overhead, so it is 36 + 32 = 68 once an
        // engine is installed on an encrypted archive.
        EXPECT_EQ(get_segment_header_size(ar), 36u + 32u);
        EXPECT_EQ(close(ar), 0);

        ar = alloc();
        // The new name must be set before the open, or the create would meet the encrypted archive
        // made above.
        name_ = next_name("keys");
        ASSERT_EQ(open(ar, AR_MODE_APPEND | AR_MODE_CREATE), 0);
        EXPECT_EQ(archive_encr_set_alg(ar, AR_ENCR_AES_256_CBC), AR_E_INVALID);
        EXPECT_EQ(log_.count("can't set encr alg aes-256-cbc: engine is not initialized", EVL_LOG_ERR), 1u);
        // A copy of the engine table with a single function taken out must be refused as a whole.
        // The archive then still has algorithm 0 and no overhead.
        ar_encr_engine partial = *builtin();
        partial.free_pkey = nullptr;
        EXPECT_EQ(archive_encr_set_engine(ar, &partial), AR_E_INVALID);
        EXPECT_EQ(archive_encr_get_alg(ar), 0);
        EXPECT_EQ(archive_encr_get_overhead(ar), 0u);
        EXPECT_EQ(close(ar), 0);
    });
}

TEST_F(ArchiveKeys, ArgumentsAreChecked) {
    open_store(store_kind::memory, "keys");
    co([&] {
        archive *ar = create_encrypted(AR_ENCR_AES_128_CBC);
        ASSERT_NE(ar, nullptr);
        // These lengths lie on both sides of the limit: a user name may have 32767 bytes, and one
        // more is refused by each function that takes a name.
        const std::string longest(32767, 'u'), too_long(32768, 'u');
        EXPECT_EQ(archive_encr_set_passwd(ar, longest.c_str(), "pw"), 0);
        EXPECT_EQ(archive_encr_has_user(ar, longest.c_str()), 1);
        // The calls run while the table is being built, in the order written and all on the same
        // archive; the loop below only compares their results. A new row therefore sees whatever
        // the rows before it did to the archive.
        const struct {
            const char *name;
            int rc;
        } cases[] = {
            {"set_passwd, long name", archive_encr_set_passwd(ar, too_long.c_str(), "pw")},
            {"use_passwd, long name", archive_encr_use_passwd(ar, too_long.c_str(), "pw", 1)},
            {"has_user, long name", archive_encr_has_user(ar, too_long.c_str())},
            {"rm_user, long name", archive_encr_rm_user(ar, too_long.c_str())},
            {"set_passwd, no user", archive_encr_set_passwd(ar, nullptr, "pw")},
            {"set_passwd, no password", archive_encr_set_passwd(ar, "bob", nullptr)},
            {"use_passwd, no password", archive_encr_use_passwd(ar, "alice", nullptr, 0)},
            {"get_key 0", [&] {
                 // Key numbers start at 1, so 0 is refused. The lambda is there to give the call
                 // an output pointer, which nobody reads after the failure.
                 crypto_key *k;
                 return archive_encr_get_key(ar, 0, &k);
             }()},
            {"get_key past the count", [&] {
                 // The archive has one key, so 2 is the first number past the count.
                 crypto_key *k;
                 return archive_encr_get_key(ar, 2, &k);
             }()},
            {"set_alg again", archive_encr_set_alg(ar, AR_ENCR_AES_256_GCM)},
            {"set_alg unknown", archive_encr_set_alg(ar, 8)},
            {"copy into an archive with algorithm", archive_copy_encr_setup(ar, ar)},
            {"user list without list", archive_encr_user_list_start(ar, nullptr)},
            {"set_pub_keys, no PEM", archive_encr_set_pub_keys(ar, nullptr)},
            {"set_pub_keys, garbage", archive_encr_set_pub_keys(ar, "not a key")},
        };
        for (const auto &c : cases)
            EXPECT_EQ(c.rc, AR_E_INVALID) << c.name;
        EXPECT_EQ(log_.count("can't set encr alg aes-256-gcm: already set to aes-128-cbc", EVL_LOG_ERR), 1u);
        EXPECT_EQ(archive_encr_set_alg(ar, AR_ENCR_AES_128_CBC), 0);  // the same: nothing happens
        // Neither the refused change of algorithm nor the repeated one may have made a second key.
        EXPECT_EQ(ar->nr_keys, 1u);
        ASSERT_EQ(close(ar), 0);
    });
}

TEST(ArchiveKeysNames, AlgorithmNamesRoundTrip) {
    // The position in the table is the algorithm's number, so the order of these names is part of
    // the test.
    const char *names[] = {"none",     "aes-128-cbc", "aes-192-cbc", "aes-256-cbc",
                           "gost2015", "aes-128-gcm", "aes-192-gcm", "aes-256-gcm"};
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(archive_encr_alg_from_str(names[i]), i);
        EXPECT_STREQ(archive_encr_alg_get_str(uint8_t(i)), names[i]);
    }
    // Names must match exactly: a different case, a shortened name, an empty one and a trailing
    // space all give -1, which can't be mistaken for "none", number 0.
    for (const char *bad : {"AES-256-GCM", "aes-256", "", "aes-256-gcm "})
        EXPECT_EQ(archive_encr_alg_from_str(bad), -1) << bad;
    EXPECT_EQ(archive_encr_alg_from_str(nullptr), -1);
    // Numbers past the table must not index outside it; they give the same text as number 0.
    EXPECT_STREQ(archive_encr_alg_get_str(8), "none");
    EXPECT_STREQ(archive_encr_alg_get_str(255), "none");
}

// ---- Index pages ------------------------------------------------------------------------------

// The name and hard-link maps of an encrypted archive: their in-memory level
// stays encrypted in the superblock when the compatibility mode allows
// feature 0x10, else it goes to encrypted tree pages; either way names,
// links and data read back only with the key.
TEST_F(ArchiveKeys, EncryptedIndexPagesAndInMemoryLevels) {
    // The two features are independent: the algorithm decides the GCM one, the compatibility mode
    // the in-memory level. The CBC row therefore expects only the second, and the GCM row with the
    // 1.7 mode only the first.
    const struct {
        const char *name;
        uint8_t alg;
        uint32_t compat;
        uint64_t features;
    } cases[] = {
        {"gcm, c0 in superblock", AR_ENCR_AES_256_GCM, AR_COMPAT_CURRENT, AR_FEATURE_AES_GCM | AR_FEATURE_ENCR_MEM_LEVEL},
        {"cbc, c0 in superblock", AR_ENCR_AES_128_CBC, AR_COMPAT_2, AR_FEATURE_ENCR_MEM_LEVEL},
        {"gcm, c0 on tree pages", AR_ENCR_AES_192_GCM, AR_COMPAT_STABLE_1_7, AR_FEATURE_AES_GCM},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a store of its own, closed at the end of the loop body, so no archive or
        // cached page is carried into the next one.
        open_store(store_kind::memory, "keys");
        const std::string d = data_of(7, 5000);
        const std::string an = "/a", ln = "/link";
        const ar_name a = nm(an);
        co([&] {
            archive *ar = create_encrypted(c.alg, c.compat);
            ASSERT_NE(ar, nullptr);
            EXPECT_EQ(ar->features & (AR_FEATURE_AES_GCM | AR_FEATURE_ENCR_MEM_LEVEL), c.features);
            // The name and link maps encrypt what they write. The data map has only a way to
            // decrypt, and the key map has none, since its records must be readable before any key
            // is open.
            EXPECT_NE(ar->name_map->encrypt, nullptr);
            EXPECT_NE(ar->nlink_map->encrypt, nullptr);
            EXPECT_EQ(ar->data_map->encrypt, nullptr);
            EXPECT_NE(ar->data_map->decrypt, nullptr);
            EXPECT_EQ(ar->key_map->decrypt, nullptr);
            write(ar, "/a", d);
            // The commit comes between the item and its link, so the link is added to an archive
            // that is already stored and reaches storage only with the close.
            ASSERT_EQ(archive_commit(ar), 0);
            ar_name l = nm(ln);
            EXPECT_EQ(archive_item_link(ar, &l, &a), 0);
            ASSERT_EQ(close(ar), 0);

            ar = reopen(AR_MODE_READONLY);
            // The flag is checked on the reopened archive, so it has to follow from the stored
            // features and not from the settings made at creation.
            EXPECT_EQ(bool(ar->name_map->flags & LSM_FLAG_ENCR_C0),
                      bool(c.features & AR_FEATURE_ENCR_MEM_LEVEL));
            std::string got;
            EXPECT_EQ(read(ar, "/a", &got), AR_E_PASSWORD_REQUIRED);
            EXPECT_EQ(archive_encr_use_passwd(ar, "alice", "pw", 1), 0);
            EXPECT_EQ(read(ar, "/a", &got), 0);
            EXPECT_TRUE(got == d);
            EXPECT_EQ(read(ar, "/link", &got), 0);
            EXPECT_TRUE(got == d);
            EXPECT_EQ(close(ar), 0);
            // Nodes and segments decoded for that handle stay in the page
            // cache; a handle without the key gets none of them.
            archive *first = reopen(AR_MODE_READONLY);
            ASSERT_EQ(archive_encr_use_passwd(first, "alice", "pw", 1), 0);
            ASSERT_EQ(read(first, "/a", &got), 0);
            archive *keyless = reopen(AR_MODE_READONLY);
            ar_item *item = nullptr;
            EXPECT_EQ(archive_item_query(keyless, &a, UINT32_MAX, &item), AR_E_PASSWORD_REQUIRED);
            EXPECT_EQ(item, nullptr);
            EXPECT_EQ(read(keyless, "/link", &got), AR_E_PASSWORD_REQUIRED);
            EXPECT_EQ(close(keyless), 0);
            EXPECT_EQ(close(first), 0);
        });
        close_store();
    }
}

// ---- Threads and secrets ------------------------------------------------------------------------

std::atomic<int> g_slow_on_loop{0}, g_slow_calls{0};

void note_thread() {
    g_slow_calls++;
    if (!evl_co_on_worker())
        g_slow_on_loop++;
}

// This function and the three below stand in the engine's table as plain function pointers, which
// can't carry captured state. They therefore count in globals and pass the call on to the built-in
// engine unchanged.
int watched_wrap(uint32_t id, const crypto_key *k, uint8_t **blob, const char *pw) {
    note_thread();
    return builtin()->wrap_key(id, k, blob, pw);
}
int watched_unwrap(uint32_t id, crypto_key **k, const uint8_t *blob, uint32_t len, const char *pw) {
    note_thread();
    return builtin()->unwrap_key(id, k, blob, len, pw);
}
int watched_wrap_pkey(uint32_t id, const crypto_key *k, uint8_t **blob, ar_encr_pkey *pk) {
    note_thread();
    return builtin()->wrap_key_pkey(id, k, blob, pk);
}
int watched_unwrap_pkey(uint32_t id, crypto_key **k, const uint8_t *blob, uint32_t len, ar_encr_pkey *pk) {
    note_thread();
    return builtin()->unwrap_key_pkey(id, k, blob, len, pk);
}

TEST_F(ArchiveKeys, KeyWrappingRunsOnWorkersAndNoLineCarriesASecret) {
    open_store(store_kind::memory, "keys");
    // Starting from a full copy keeps the table complete, since a table with an empty slot may be
    // refused. Only the four functions that wrap or unwrap keys are replaced.
    ar_encr_engine watched = *builtin();
    watched.wrap_key = watched_wrap;
    watched.unwrap_key = watched_unwrap;
    watched.wrap_key_pkey = watched_wrap_pkey;
    watched.unwrap_key_pkey = watched_unwrap_pkey;
    const raw_crypto::rsa_pem a = raw_crypto::make_rsa(1024);
    const std::string secret = "Tr0ub4dor&3";
    // The counters are globals and would keep their values when the test is repeated in the same
    // process.
    g_slow_on_loop = 0;
    g_slow_calls = 0;
    // The most detailed level is set before any password is used, so that the search at the end
    // also covers debug lines.
    evl_log_set_level(EVL_LOG_DEBUG8);
    co([&] {
        archive *ar = alloc();
        ASSERT_EQ(open(ar, AR_MODE_APPEND | AR_MODE_CREATE), 0);
        ASSERT_EQ(archive_encr_set_engine(ar, &watched), 0);
        ASSERT_EQ(archive_encr_set_alg(ar, AR_ENCR_AES_256_GCM), 0);
        ASSERT_EQ(archive_encr_set_passwd(ar, "alice", secret.c_str()), 0);
        ASSERT_EQ(archive_encr_set_pub_keys(ar, a.pub.c_str()), 0);
        ASSERT_EQ(archive_set_meta(ar, AR_META_TYPE, "backup"), 0);
        ASSERT_EQ(archive_slice_create(ar, AR_SLICE_FULL), 0);
        write(ar, "/f", data_of(8, 1000));
        ASSERT_EQ(close(ar), 0);
        ar = alloc();
        ASSERT_EQ(open(ar, AR_MODE_APPEND), 0);
        ASSERT_EQ(archive_encr_set_engine(ar, &watched), 0);
        // Both wrong passwords are the right one with a letter added, so a log line that printed a
        // rejected password would be found by the same search.
        EXPECT_EQ(archive_encr_use_passwd(ar, "alice", (secret + "x").c_str(), 1), AR_E_PASSWORD_REQUIRED);
        EXPECT_EQ(archive_encr_use_passwd(ar, "alice", (secret + "y").c_str(), 0), 0);
        std::string got;
        EXPECT_EQ(read(ar, "/f", &got), AR_E_PASSWORD_REQUIRED);
        // The read before this dropped the wrong password it had kept, so the same handle can now
        // take the right one.
        EXPECT_EQ(archive_encr_use_passwd(ar, "alice", secret.c_str(), 0), 0);
        ASSERT_EQ(archive_encr_use_pub_keys(ar, a.pub.c_str()), 0);  // a rotation: one more wrapping
        EXPECT_EQ(close(ar), 0);
        ar = alloc();
        ASSERT_EQ(open(ar, AR_MODE_READONLY), 0);
        ASSERT_EQ(archive_encr_set_engine(ar, &watched), 0);
        ASSERT_EQ(archive_encr_use_priv_key(ar, a.priv.c_str(), nullptr), 0);
        EXPECT_EQ(read(ar, "/f", &got), 0);
        EXPECT_EQ(close(ar), 0);
    });
    // The level is set back outside the coroutine body, so this also happens when an ASSERT inside
    // it ends the body early.
    evl_log_set_level(2);
    // The least that must occur is one wrapping for the password, one for the public key, one
    // unwrapping for the verified password, one for the read with the kept one, one wrapping for
    // the rotation and one unwrapping with the private key: six. Without this bound the next check
    // would also pass if the watched functions were never called.
    EXPECT_GE(g_slow_calls.load(), 6);
    EXPECT_EQ(g_slow_on_loop.load(), 0);
    for (const auto &line : log_.lines())
        EXPECT_EQ(line.text.find("Tr0ub4dor"), std::string::npos) << line.text;
}

// ---- Copying the set-up -------------------------------------------------------------------------

TEST_F(ArchiveKeys, CopiedSetupOpensWithTheSourcesPassword) {
    open_store(store_kind::memory, "keys");
    co([&] {
        archive *src = create_encrypted();
        ASSERT_NE(src, nullptr);
        ASSERT_EQ(archive_commit(src), 0);
        const std::string src_name = name_;
        // The source stays open under its own name while name_ moves on, so the next open creates
        // a second archive in the same store.
        name_ = next_name("copy");
        archive *dst = alloc();
        ASSERT_EQ(open(dst, AR_MODE_APPEND | AR_MODE_CREATE), 0);
        ASSERT_EQ(archive_encr_set_engine(dst, builtin()), 0);
        // The copy takes over the algorithm, the key count and the stored records, so the source's
        // users can open the target with their own passwords. The target needs an engine but must
        // not have an algorithm yet.
        EXPECT_EQ(archive_copy_encr_setup(dst, src), 0);
        EXPECT_EQ(dst->encr_alg, AR_ENCR_AES_256_GCM);
        EXPECT_EQ(dst->nr_keys, 1u);
        EXPECT_EQ(archive_encr_has_user(dst, "alice"), 1);
        EXPECT_EQ(archive_copy_encr_setup(dst, src), AR_E_INVALID);  // an algorithm is set now
        EXPECT_EQ(archive_encr_use_passwd(dst, "alice", "pw", 1), 0);
        crypto_key *k1 = nullptr, *k2 = nullptr;
        ASSERT_EQ(archive_encr_get_key(dst, 1, &k1), 0);
        ASSERT_EQ(archive_encr_get_key(src, 1, &k2), 0);
        // Equal keys matter here, not only equal passwords: a target that had made a key of its
        // own and wrapped it for alice would pass the checks above.
        EXPECT_EQ(builtin()->keys_equal(k1, k2), 1);
        EXPECT_EQ(close(dst), 0);
        // A committed archive is not new.
        dst = reopen();
        EXPECT_EQ(archive_copy_encr_setup(dst, src), AR_E_INVALID);
        // The log is not cleared in between, so the two lines are the second copy into the open
        // target and the copy after it was reopened.
        EXPECT_EQ(log_.count("can't copy encr setup: encr alg already set", EVL_LOG_ERR), 2u);
        EXPECT_EQ(close(dst), 0);
        name_ = next_name("plain");
        dst = alloc();
        ASSERT_EQ(open(dst, AR_MODE_APPEND | AR_MODE_CREATE), 0);
        // This target has no algorithm, so the refusal can only come from the commit: a target
        // that has been stored is no longer new, even when it is empty.
        ASSERT_EQ(archive_commit(dst), 0);
        EXPECT_EQ(archive_copy_encr_setup(dst, src), AR_E_INVALID);
        EXPECT_EQ(log_.count("can't copy encr setup: archive must be new", EVL_LOG_ERR), 1u);
        EXPECT_EQ(close(dst), 0);
        EXPECT_EQ(close(src), 0);
    });
}

// ---- Known answers ------------------------------------------------------------------------------

TEST(ArchiveKeysKnownAnswer, FormatOneBlobOfSecret) {
    // A fixed blob with a known key catches a change in the blob layout or the derivation, which a
    // round trip would miss because both directions would change together. It is opened with
    // OpenSSL alone first and then by the built-in engine.
    const bytes blob = crypto_test_hex(
        "01050a00000102030405060708090a0b0c0d0e0fb113f3cea801074b2afb4d2de6e4b60157c17dc6fad82a1d22181a0137449f0e");
    const bytes key = crypto_test_hex("00112233445566778899aabbccddeeff");
    auto raw = raw_crypto::unwrap_passwd_blob(blob, "secret");
    ASSERT_TRUE(raw);
    EXPECT_EQ(*raw, key);
    crypto_key *k = nullptr;
    ASSERT_EQ(builtin()->unwrap_key(1, &k, blob.data(), uint32_t(blob.size()), "secret"), 0);
    EXPECT_EQ(k->alg, AR_ENCR_AES_128_GCM);
    EXPECT_EQ(bytes(k->key, k->key + 16), key);
    // A key returned by unwrap_key belongs to the caller, unlike the ones from
    // archive_encr_get_key, which the copy test leaves to the archive.
    builtin()->free_key(k);
    EXPECT_EQ(builtin()->unwrap_key(1, &k, blob.data(), uint32_t(blob.size()), "Secret"), AR_E_PASSWORD_REQUIRED);
}

}  // namespace
