// Archive keys: algorithm, key cache, credentials, key records, rotation
// and the page encryption callbacks.
#include "crypto/archive_encr.h"

#include "core/archive.h"
#include "core/archive_encr.h"
#include "core/archive_lock.h"
#include "core/write_gate.h"
#include "index/lsm.h"
#include "index/lsm_iter.h"
#include "io/be_codec.h"
#include "io/hex.h"
#include "runtime/evl_alloc.h"
#include "runtime/evl_co.h"
#include "runtime/evl_log.h"

#include <zepx/ar_error.h>

#include <openssl/crypto.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <set>

namespace {

using bytes = std::vector<uint8_t>;

// The index is the algorithm number stored in encr_alg, so the order is fixed:
// archive_encr_alg_from_str returns the position, e.g. 7 for "aes-256-gcm". A new algorithm goes
// at the end, together with a new kAlgMax.
const char *const kAlgNames[] = {"none",     "aes-128-cbc", "aes-192-cbc", "aes-256-cbc",
                                 "gost2015", "aes-128-gcm", "aes-192-gcm", "aes-256-gcm"};
// Bounds each index into kAlgNames, so it must name the last entry of that array.
constexpr uint8_t kAlgMax = AR_ENCR_AES_256_GCM;
constexpr const char *kNoEngine = "engine is not initialized";

bool readonly(const archive *ar) { return ar->io.mode == AR_MODE_READONLY; }

// The state is made on first use and lives until archive_encr_fini. Functions that take a const
// archive (cached_key, archive_encr_is_initialized) test ar->encr instead, since they must not
// create it.
ar_encr_state *state_of(archive *ar) {
    if (!ar->encr) {
        ar->encr = new ar_encr_state;
        evl_co_mutex_init(&ar->encr->mutex);
    }
    return ar->encr;
}

// Runs `fn` on a worker thread of the runtime and comes back; directly when
// the caller is no coroutine or runs on a worker already.
template <class F>
int on_worker(F fn) {
    // Decided once, before the move: on the worker evl_co_on_worker() would give another answer,
    // and the way back must match the way out. Callers should treat the call as a suspension point
    // and look again at shared state afterwards.
    bool move = evl_in_coroutine() && !evl_co_on_worker();
    if (move)
        evl_co_migrate_to_thread();
    int r = fn();
    if (move)
        evl_co_migrate_from_thread();
    return r;
}

// ---- Secrets ------------------------------------------------------------------------------

char *secret_dup(const char *s) {
    size_t n = strlen(s);
    auto *p = static_cast<char *>(evl_malloc(n + 1));
    memcpy(p, s, n + 1);
    return p;
}

// OPENSSL_cleanse rather than memset, because a compiler may drop a memset on memory that is about
// to be freed. The length comes from strlen, so the secret must still be terminated here.
void secret_free(char *s) {
    if (!s)
        return;
    OPENSSL_cleanse(s, strlen(s));
    evl_free(s);
}

// Owns a blob that an engine's wrap callback allocated. It is released with free(), so engines
// must allocate it with malloc or a compatible allocator.
struct blob_guard {
    uint8_t *p = nullptr;
    ~blob_guard() { free(p); }
};

// ---- Argument checks ----------------------------------------------------------------------

int invalid(const archive *ar, const char *func, const char *why) {
    evl_log(EVL_LOG_ERR, "ar#%u: %s: %s, rc=%d", ar ? ar->file_id : 0, func, why, AR_E_INVALID);
    return AR_E_INVALID;
}

// The common refusals of a call on an open archive's key map.
int check_open(const archive *ar, const char *func) {
    // The order matters: the null test comes first because the later tests read the archive. The
    // coroutine is required because key map lookups and the key mutex may suspend.
    if (!ar)
        return invalid(ar, func, "no archive given");
    if (!ar->opened || !ar->key_map)
        return invalid(ar, func, "the archive is not open");
    if (!evl_context_current())
        return invalid(ar, func, "must be called inside a runtime coroutine");
    return 0;
}

// check_open for a call that changes the key records: a read-only archive is
// refused with "ar#%u: <what>: read-only archive".
int check_writable(const archive *ar, const char *func, const char *what) {
    if (!ar)
        return invalid(ar, func, "no archive given");
    // Tested before check_open, so a read-only archive gets AR_E_READ_ONLY even when it is not
    // open.
    if (readonly(ar)) {
        evl_log(EVL_LOG_ERR, "ar#%u: %s: read-only archive", ar->file_id, what);
        return AR_E_READ_ONLY;
    }
    return check_open(ar, func);
}

// "ar#%u: <what>: encr alg is not set", or with a user "ar#%u: <what> '<user>': ...".
int check_alg(const archive *ar, const char *what, const char *user = nullptr) {
    if (ar->encr_alg)
        return 0;
    if (user)
        evl_log(EVL_LOG_ERR, "ar#%u: %s '%s': encr alg is not set", ar->file_id, what, user);
    else
        evl_log(EVL_LOG_ERR, "ar#%u: %s: encr alg is not set", ar->file_id, what);
    return AR_E_INVALID;
}

// The length is counted without the terminator, and a name of exactly AR_ENCR_USER_MAX bytes
// passes. An empty name passes too; its record key is the tag byte alone.
int check_user(const archive *ar, const char *func, const char *user) {
    if (!user)
        return invalid(ar, func, "no user name given");
    if (strlen(user) > AR_ENCR_USER_MAX)
        return invalid(ar, func, "user name is 32768 bytes or longer");
    return 0;
}

// ---- Key map ---------------------------------------------------------------------------

lsm_key as_key(const bytes &b) { return lsm_key{const_cast<uint8_t *>(b.data()), uint32_t(b.size()), 0}; }

// 1 with the value copied into *val (when given), 0 when absent, < 0.
int kmap_get(archive *ar, const bytes &key, bytes *val) {
    lsm_iter it;
    lsm_iter_init(ar->key_map, &it);
    lsm_key k = as_key(key);
    int r = lsm_lookup_eq(&it, &k);
    // The value is copied while the iterator still stands on the record; after the release below
    // it.val must not be used.
    if (r > 0 && val)
        val->assign(it.val.data, it.val.data + it.val.len);
    lsm_iter_release(&it);
    return r;
}

// One record per transaction. The insert's error is handed to ar_transaction_finish as well as to
// the caller, while a result of 0 or more finishes the transaction with 0.
int kmap_put(archive *ar, const bytes &key, const uint8_t *val, uint32_t len) {
    lsm_key k = as_key(key);
    lsm_key v{const_cast<uint8_t *>(val), len, 0};
    ar_transaction_start(ar);
    int r = lsm_add(ar->key_map, &k, &v);
    ar_transaction_finish(ar, r < 0 ? r : 0);
    return r;
}

// What the key map holds: the user names (as record keys) and, per key
// index, the number of records that open it.
struct kmap_summary {
    std::set<bytes> users;
    std::map<uint32_t, uint32_t> holders;
};

// Walks the whole key map once. The loop ends with 0 after the last record or with a negative
// error, and that value is returned, so callers may treat any nonzero result as failure. On an
// error the summary is incomplete and must not be used.
int kmap_scan(archive *ar, kmap_summary *s) {
    lsm_iter it;
    lsm_iter_init(ar->key_map, &it);
    uint8_t first = 0;
    // A key of length 0 sorts before every other, so the lookup starts at the first record.
    lsm_key k{&first, 0, 0};
    int r = lsm_lookup_ge(&it, &k, nullptr);
    while (r > 0) {
        const lsm_key &key = it.key;
        if (key.len >= 1 && key.data[0] == AR_KEYREC_USER) {
            s->users.insert(bytes(key.data, key.data + key.len));
            // A user record wraps key 1 and no other, so it counts as a holder of key 1. Example:
            // two users plus one public key with records for keys 1 and 2 give holders {1: 3, 2:
            // 1}.
            s->holders[1]++;
        } else if (key.len >= 5 && key.data[0] == AR_KEYREC_PKEY) {
            // The index is the last four bytes whatever the length of the id before it; the test
            // for 5 bytes covers the tag and the index.
            s->holders[be32_get(key.data + key.len - 4)]++;
        }
        r = lsm_lookup_next(&it);
    }
    lsm_iter_release(&it);
    return r;
}

// The buffer holds two digits per byte plus the terminator, so len must not exceed
// AR_ENCR_KEY_ID_MAX; key_id_of enforces that for the ids used here.
std::string hex_id(const uint8_t *id, uint32_t len) {
    char buf[2 * AR_ENCR_KEY_ID_MAX + 1];
    hex_encode(id, len, buf, sizeof buf);
    return buf;
}

// ---- Key cache and credentials ------------------------------------------------------------

void put_key_to_tree(ar_encr_state *st, uint32_t index, crypto_key *key) {
    bool fresh = st->cache.emplace(index, key).second;
    evl_assert(fresh);
}

// Looks only at the cache and never suspends, so it also serves callers outside a coroutine. The
// pointer returned still belongs to the cache.
crypto_key *cached_key(const archive *ar, uint32_t index) {
    if (!ar->encr)
        return nullptr;
    auto it = ar->encr->cache.find(index);
    return it == ar->encr->cache.end() ? nullptr : it->second;
}

// Drops the private key, its id, the password and the wrapped blob together. The private key is
// freed through ar->encr_engine, so this must run before that pointer is replaced or cleared.
// Calling it with nothing loaded is harmless.
void clear_credentials(archive *ar) {
    ar_encr_state *st = state_of(ar);
    if (st->priv) {
        const ar_encr_engine *e = ar->encr_engine;
        evl_assert(e);  // a loaded private key implies its engine
        e->free_pkey(st->priv);
        st->priv = nullptr;
    }
    OPENSSL_cleanse(st->priv_id, sizeof st->priv_id);
    st->priv_id_len = 0;
    secret_free(st->passwd);
    st->passwd = nullptr;
    st->blob.clear();
}

// The engine, or none after "ar#%u: <what>: engine is not initialized".
const ar_encr_engine *engine_or_log(const archive *ar, const char *what) {
    if (!ar->encr_engine)
        evl_log(EVL_LOG_ERR, "ar#%u: %s: %s", ar->file_id, what, kNoEngine);
    return ar->encr_engine;
}

// archive_encr_new_key: key number nr_keys + 1, cached.
int new_key(archive *ar) {
    const ar_encr_engine *e = engine_or_log(ar, "can't make encryption key");
    if (!e)
        return AR_E_INVALID;
    crypto_key *k = nullptr;
    int r = e->generate_key(ar->file_id, &k, ar->encr_alg);
    if (r < 0)
        return r;
    ar->nr_keys++;
    put_key_to_tree(state_of(ar), ar->nr_keys, k);
    return 0;
}

// Relies on the three GCM algorithms having consecutive numbers. The memory-level feature is taken
// over only when compat_mask allows it, and archive_encr_install_lsm_crypt reads it, so this must
// run first.
void set_encr_features(archive *ar) {
    if (ar->encr_alg >= AR_ENCR_AES_128_GCM && ar->encr_alg <= AR_ENCR_AES_256_GCM)
        ar->features |= AR_FEATURE_AES_GCM;
    if (ar->compat_mask & AR_FEATURE_ENCR_MEM_LEVEL)
        ar->features |= AR_FEATURE_ENCR_MEM_LEVEL;
}

// Key `n`, under the cache mutex. REQUIRES: the algorithm is set.
int get_key_locked(archive *ar, uint32_t n, crypto_key **out) {
    ar_encr_state *st = state_of(ar);
    // Looked up again although get_key has just done so: another coroutine may have loaded the key
    // while this one waited for the mutex, and a second load would trip the assert in
    // put_key_to_tree.
    if (crypto_key *k = cached_key(ar, n)) {
        *out = k;
        return 0;
    }
    // A password opens key 1 only. Later keys, made by archive_encr_use_pub_keys, have public key
    // records alone and need the private key.
    if (n == 1 && st->passwd) {
        const ar_encr_engine *e = engine_or_log(ar, "failed to unwrap encryption key");
        if (!e)
            return AR_E_INVALID;
        crypto_key *k = nullptr;
        int r = on_worker([&] {
            return e->unwrap_key(ar->file_id, &k, st->blob.data(), uint32_t(st->blob.size()), st->passwd);
        });
        // The password is used once, whether it was right or wrong. After a failure the next call
        // finds no credentials and returns AR_E_PASSWORD_REQUIRED until the host sets some again;
        // after a success the cached key makes them needless.
        clear_credentials(ar);
        if (r < 0) {
            evl_log(EVL_LOG_ERR, "ar#%u: failed to unwrap encryption key %u using password (err %d)", ar->file_id, n,
                    r);
            return r;
        }
        put_key_to_tree(st, 1, k);
        *out = k;
        return 0;
    }
    // Reached with neither a cached key nor a usable credential, also when a password is held but
    // n is above 1.
    if (!st->priv) {
        evl_log(EVL_LOG_ERR, "ar#%u: failed to unwrap encryption key %u: set private key or password first",
                ar->file_id, n);
        return AR_E_PASSWORD_REQUIRED;
    }
    bytes val;
    // Each key index has its own record per public key. A private key that opens key 1 may thus
    // have no record for key 2, which ends below in AR_E_PASSWORD_REQUIRED.
    int r = kmap_get(ar, ar_keyrec_pkey(st->priv_id, st->priv_id_len, n), &val);
    if (r < 0)
        return r;
    if (r == 0) {
        evl_log(EVL_LOG_ERR, "ar#%u: %s: can't find pkey_id %s", ar->file_id, "failed to unwrap encryption key",
                hex_id(st->priv_id, st->priv_id_len).c_str());
        return AR_E_PASSWORD_REQUIRED;
    }
    const ar_encr_engine *e = ar->encr_engine;
    // The private key was loaded by this engine, and archive_encr_set_engine drops it before it
    // changes the engine, so the pointer must be set here.
    evl_assert(e);
    crypto_key *k = nullptr;
    r = on_worker([&] { return e->unwrap_key_pkey(ar->file_id, &k, val.data(), uint32_t(val.size()), st->priv); });
    if (r < 0) {
        evl_log(EVL_LOG_ERR, "ar#%u: failed to unwrap encryption key %u using private key (err %d)", ar->file_id, n,
                r);
        return r;
    }
    put_key_to_tree(st, n, k);
    *out = k;
    return 0;
}

// The fast path takes no mutex and serves the page callbacks once the key is cached. Only a miss
// locks, so that one coroutine unwraps the key while the others wait and then find it in the
// cache.
int get_key(archive *ar, uint32_t n, crypto_key **out) {
    *out = nullptr;
    if (crypto_key *k = cached_key(ar, n)) {  // the loop thread alone changes the cache
        *out = k;
        return 0;
    }
    ar_encr_state *st = state_of(ar);
    evl_mutex_guard g(&st->mutex);
    return get_key_locked(ar, n, out);
}

// True for an empty rest as well. The cast is needed because isspace is undefined for negative
// char values, which bytes above 127 become where char is signed.
bool only_space_left(const char *s) {
    for (; *s; s++)
        if (!isspace(static_cast<unsigned char>(*s)))
            return false;
    return true;
}

// Frees a loaded key on every way out. Whoever keeps the key must set p to null, as
// archive_encr_use_priv_key does.
struct pkey_guard {
    const ar_encr_engine *e;
    ar_encr_pkey *p = nullptr;
    ~pkey_guard() {
        if (p)
            e->free_pkey(p);
    }
};

// The next PEM block of `*text` as a public key, else (when that fails) as a
// private key: the private attempt is taken when it succeeds or reads
// further into the text.
int load_any_pkey(archive *ar, const ar_encr_engine *e, const char **text, ar_encr_pkey **out) {
    // Both attempts start at the same place with their own cursor, so a failed public attempt
    // cannot move the start of the private one.
    const char *pub_pos = *text, *priv_pos = *text;
    ar_encr_pkey *pub = nullptr, *priv = nullptr;
    int r = e->load_pkey(ar->file_id, &pub, &pub_pos, 0, nullptr);
    if (r == 0) {
        *text = pub_pos;
        *out = pub;
        return 0;
    }
    int pr = e->load_pkey(ar->file_id, &priv, &priv_pos, 1, nullptr);
    // The attempt that got further gives the more telling error. Example: if the public attempt
    // stops at offset 0 and the private one fails at offset 1700, *text moves to 1700 and the
    // private attempt's error is returned.
    if (pr == 0 || priv_pos > pub_pos) {
        *text = priv_pos;
        *out = priv;
        return pr;
    }
    *text = pub_pos;
    return r;
}

// The engine returns the id's length. Zero and anything above AR_ENCR_KEY_ID_MAX are refused,
// because the callers' id arrays have that size and the length goes straight into record keys.
int key_id_of(archive *ar, const ar_encr_engine *e, ar_encr_pkey *pk, uint8_t *id, uint32_t *len) {
    int r = e->get_pkey_id(ar->file_id, pk, id, AR_ENCR_KEY_ID_MAX);
    if (r < 0)
        return r;
    if (r == 0 || uint32_t(r) > AR_ENCR_KEY_ID_MAX)
        return invalid(ar, "get_pkey_id", "engine gave a key id of a wrong length");
    *len = uint32_t(r);
    return 0;
}

// Wraps `key` for `pk` on a worker thread and stores it as record {id, index}.
int store_pkey_record(archive *ar, const ar_encr_engine *e, const crypto_key *key, ar_encr_pkey *pk,
                      const uint8_t *id, uint32_t id_len, uint32_t index) {
    blob_guard blob;
    // n is the blob's length when it is not negative; the guard frees the blob after kmap_put,
    // also on failure.
    int n = on_worker([&] { return e->wrap_key_pkey(ar->file_id, key, &blob.p, pk); });
    if (n < 0)
        return n;
    int r = kmap_put(ar, ar_keyrec_pkey(id, id_len, index), blob.p, uint32_t(n));
    ar->hdr_dirty = 1;
    return r < 0 ? r : 0;
}

// Checked once when an engine is installed, so that the other functions can call its callbacks
// without testing each for null. A callback added to the engine and used here belongs in this
// list.
bool valid_engine(const ar_encr_engine *e) {
    return e->generate_key && e->get_overhead && e->wrap_key && e->unwrap_key && e->encrypt && e->decrypt &&
           e->keys_equal && e->free_key && e->load_pkey && e->get_pkey_id && e->wrap_key_pkey &&
           e->unwrap_key_pkey && e->free_pkey;
}

}  // namespace

// ---- Record keys ----------------------------------------------------------------------------

std::vector<uint8_t> ar_keyrec_user(const char *user) {
    // The key is the tag byte followed by the name without its terminator: "bob" gives 4 bytes.
    // The listing functions undo this by skipping one byte and taking len - 1.
    size_t n = strlen(user);
    bytes k(1 + n);
    k[0] = AR_KEYREC_USER;
    memcpy(k.data() + 1, user, n);
    return k;
}

// Tag byte, key id, then the index as four big-endian bytes. A 20-byte id with index 2 gives 25
// bytes ending in 00 00 00 02. kmap_scan reads the index from this tail, so the layout must change
// in both places.
std::vector<uint8_t> ar_keyrec_pkey(const uint8_t *id, uint32_t id_len, uint32_t index) {
    bytes k(1 + id_len + 4);
    k[0] = AR_KEYREC_PKEY;
    memcpy(k.data() + 1, id, id_len);
    be32_put(k.data() + 1 + id_len, index);
    return k;
}

// ---- Page callbacks -------------------------------------------------------------------------

int decrypt_lsm_page(ar_io *io, void *dst, const void *src, uint32_t len) {
    archive *ar = io->owner;
    crypto_key *k = nullptr;
    // Tree pages use key 1 whatever nr_keys says, so a rotation leaves the pages already written
    // readable.
    if (int r = get_key(ar, 1, &k))
        return r;
    const ar_encr_engine *e = engine_or_log(ar, "decrypt_lsm_page");
    if (!e)
        return AR_E_INVALID;
    // Called with nulls and length 0, the callback is a probe: it loads key 1 and reports whether
    // that worked, without touching data.
    if (!dst && !src && !len)
        return 0;  // the key is at hand
    return e->decrypt(ar->file_id, k, dst, src, len);
}

int encrypt_lsm_page(ar_io *io, void *dst, const void *src, uint32_t len) {
    archive *ar = io->owner;
    crypto_key *k = nullptr;
    if (int r = get_key(ar, 1, &k))
        return r;
    const ar_encr_engine *e = engine_or_log(ar, "encrypt_lsm_page");
    if (!e)
        return AR_E_INVALID;
    // The same empty call asks here for the extra bytes an encrypted page needs. Only the low 8
    // bits of the engine's answer are passed on.
    if (!dst && !src && !len)
        return e->get_overhead(k) & 0xFF;
    return e->encrypt(ar->file_id, k, dst, src, len);
}

// ---- Core seam ---------------------------------------------------------------------------------

void archive_encr_install_lsm_crypt(archive *ar) {
    if (!ar->encr_alg)
        return;
    // key_map is not in the list: its records must be readable before any key is at hand, since
    // get_key_locked reads the wrapped keys from it. Trees may be absent, hence the null test.
    for (lsm_tree *t : {ar->name_map, ar->data_map, ar->segment_map, ar->dedup_map, ar->nlink_map, ar->slice_map,
                        ar->unused_map, ar->witness_map})
        if (t)
            t->decrypt = decrypt_lsm_page;
    const bool mem_level = ar->features & AR_FEATURE_ENCR_MEM_LEVEL;
    // Only these two trees get the encrypt callback, while all the trees above can decrypt.
    for (lsm_tree *t : {ar->name_map, ar->nlink_map}) {
        if (!t)
            continue;
        t->encrypt = encrypt_lsm_page;
        // The flag is set or cleared explicitly, so a repeated install leaves the trees matching
        // the current features.
        if (mem_level)
            t->flags |= LSM_FLAG_ENCR_C0;
        else
            t->flags &= ~uint32_t(LSM_FLAG_ENCR_C0);
    }
}

// The newest key is the current one, so its number is nr_keys. With the key cached this returns at
// once; otherwise it may unwrap the key and suspend, or fail for lack of a credential.
int archive_encr_check_write(archive *ar) {
    if (!ar->encr_alg)
        return 0;
    crypto_key *k = nullptr;
    return archive_encr_get_key(ar, ar->nr_keys, &k);
}

int archive_encr_check_commit(archive *ar) {
    if (!ar->encr_alg || !ar->key_map)
        return 0;
    kmap_summary s;
    if (int r = kmap_scan(ar, &s))
        return r;
    // Key 1 must have a record; so must a key made by this opening.
    const bool rotated = ar->encr && ar->encr->rotated;
    // Example: after a rotation from 1 to 2 keys in this opening, both key 1 and key 2 need a
    // record. Without a rotation only key 1 is tested.
    if (s.holders.count(1) && (!rotated || s.holders.count(ar->nr_keys)))
        return 0;
    // Names the key that lacks a record: key 1 when nothing holds it, else the newest key.
    evl_log(EVL_LOG_ERR, "ar#%u: can't commit encrypted archive: no password or public key holds its key %u, rc=%d",
            ar->file_id, s.holders.count(1) ? ar->nr_keys : 1u, AR_E_INVALID);
    return AR_E_INVALID;
}

void archive_encr_fini(archive *ar) {
    if (!ar->encr)
        return;
    // Credentials and cached keys are freed while the engine pointer and the state still exist;
    // only then are both dropped. A second call finds no state and returns.
    clear_credentials(ar);
    for (auto &[index, key] : ar->encr->cache)
        ar->encr_engine->free_key(key);  // cached keys imply their engine
    delete ar->encr;
    ar->encr = nullptr;
    ar->encr_engine = nullptr;
}

// ---- Exported calls -----------------------------------------------------------------------------

extern "C" ZEPX_API int archive_encr_set_engine(archive *ar, const ar_encr_engine *engine) {
    const char *func = "archive_encr_set_engine";
    if (!ar)
        return invalid(ar, func, "no archive given");
    if (engine && !valid_engine(engine))
        return invalid(ar, func, "engine has empty slots");
    ar_encr_state *st = state_of(ar);
    // With no key cached the engine can be changed freely. Otherwise the cached key objects are
    // about to be freed, so nothing may still be working with them.
    if (!st->cache.empty()) {
        if (!ar->inflight.empty() || ar->opened_items_cnt)
            return invalid(ar, func, "segments are in flight or items are open");
        // A cached key that no record holds would be lost with the cache.
        if (ar->key_map && ar->encr_alg) {
            if (!evl_context_current())
                return invalid(ar, func, "must be called inside a runtime coroutine");
            kmap_summary s;
            if (int r = kmap_scan(ar, &s))
                return r;
            // Example: after archive_encr_set_alg key 1 exists only in the cache, so the engine
            // can't be replaced until archive_encr_set_passwd or archive_encr_set_pub_keys has
            // stored a record for it.
            for (const auto &[index, key] : st->cache) {
                if (!s.holders.count(index)) {
                    evl_log(EVL_LOG_ERR,
                            "ar#%u: can't replace encr engine: key %u is held by no password or public key, rc=%d",
                            ar->file_id, index, AR_E_INVALID);
                    return AR_E_INVALID;
                }
            }
        }
    }
    // Outside a coroutine nothing can hold the mutex (no coroutine of the
    // archive's context runs: the archive is not open yet).
    const bool lock = evl_in_coroutine();
    if (lock)
        evl_co_mutex_lock(&st->mutex);
    // The old engine made these keys and must free them, so the pointer is changed only
    // afterwards.
    for (auto &[index, key] : st->cache)
        ar->encr_engine->free_key(key);
    st->cache.clear();
    // A private key is an object of the old engine and has to go. A waiting password is plain text
    // with a wrapped blob, bound to no engine object, and stays for the new engine to use.
    if (st->priv)
        clear_credentials(ar);
    ar->encr_engine = engine;
    if (lock)
        evl_co_mutex_unlock(&st->mutex);
    return 0;
}

extern "C" ZEPX_API int archive_encr_set_alg(archive *ar, uint8_t alg) {
    const char *func = "archive_encr_set_alg";
    if (!ar)
        return invalid(ar, func, "no archive given");
    if (readonly(ar)) {
        evl_log(EVL_LOG_ERR, "ar#%u: can't set encr alg %s: read-only archive", ar->file_id,
                archive_encr_alg_get_str(alg));
        return AR_E_READ_ONLY;
    }
    // Asking for the algorithm already in force succeeds before the open check, so it needs no
    // open archive and no engine. Any other change of a set algorithm, also back to 0, is refused
    // below.
    if (alg == ar->encr_alg)
        return 0;
    if (int r = check_open(ar, func))
        return r;
    if (ar->encr_alg) {
        evl_log(EVL_LOG_ERR, "ar#%u: can't set encr alg %s: already set to %s", ar->file_id,
                archive_encr_alg_get_str(alg), archive_encr_alg_get_str(ar->encr_alg));
        return AR_E_INVALID;
    }
    if (alg > kAlgMax) {
        evl_log(EVL_LOG_ERR, "ar#%u: can't set encr alg %u: unknown algorithm", ar->file_id, unsigned(alg));
        return AR_E_INVALID;
    }
    if (!ar->encr_engine) {
        evl_log(EVL_LOG_ERR, "ar#%u: can't set encr alg %s: %s", ar->file_id, archive_encr_alg_get_str(alg),
                kNoEngine);
        return AR_E_INVALID;
    }
    // Keys are numbered from 1 without gaps, and an unencrypted archive must have none; a count
    // left over here means the stored state contradicts itself.
    if (ar->nr_keys != 0) {
        evl_log(EVL_LOG_ERR, "ar#%u: can't set encr alg %s: unencrypted archive has %u keys", ar->file_id,
                archive_encr_alg_get_str(alg), ar->nr_keys);
        return AR_E_CORRUPTED;
    }
    // Set before new_key because that passes encr_alg to the engine. It goes back to 0 on failure,
    // so the archive stays unencrypted with nr_keys still 0.
    ar->encr_alg = alg;
    if (int r = new_key(ar)) {
        ar->encr_alg = 0;
        return r;
    }
    // Features before callbacks: the install step reads AR_FEATURE_ENCR_MEM_LEVEL from
    // ar->features.
    set_encr_features(ar);
    archive_encr_install_lsm_crypt(ar);
    ar->hdr_dirty = 1;
    return 0;
}

extern "C" ZEPX_API uint8_t archive_encr_get_alg(const archive *ar) { return ar ? ar->encr_alg : 0; }

// The comparison is exact and case-sensitive. "none" gives 0, so callers must test for -1, not for
// 0, to detect an unknown name.
extern "C" ZEPX_API int archive_encr_alg_from_str(const char *name) {
    if (!name)
        return -1;
    for (uint8_t i = 0; i <= kAlgMax; i++)
        if (strcmp(name, kAlgNames[i]) == 0)
            return i;
    return -1;
}

// A number above kAlgMax yields "none" rather than null, which keeps the result usable in log
// formats.
extern "C" ZEPX_API const char *archive_encr_alg_get_str(uint8_t alg) {
    return alg <= kAlgMax ? kAlgNames[alg] : kAlgNames[0];
}

// Copies the wrapped key records as they are, so no password is needed and both archives share the
// same keys. Engine and credentials are not copied: the target needs its own before it can use a
// key.
extern "C" ZEPX_API int archive_copy_encr_setup(archive *ar, archive *src) {
    const char *func = "archive_copy_encr_setup";
    if (!ar || !src)
        return invalid(ar, func, !ar ? "no archive given" : "no source archive given");
    if (int r = check_writable(ar, func, "can't copy encr setup"))
        return r;
    if (!src->opened || !src->key_map)
        return invalid(ar, func, "the source archive is not open");
    if (ar->encr_alg) {
        evl_log(EVL_LOG_ERR, "ar#%u: can't copy encr setup: encr alg already set to %s", ar->file_id,
                archive_encr_alg_get_str(ar->encr_alg));
        return AR_E_INVALID;
    }
    // Only an archive without a header yet qualifies, since data already written was not encrypted
    // with the source's keys.
    if (ar->cur_hdr_offs != AR_OFFS_NONE) {
        evl_log(EVL_LOG_ERR, "ar#%u: can't copy encr setup: archive must be new", ar->file_id);
        return AR_E_INVALID;
    }
    if (!src->encr_alg)
        return 0;
    if (ar->nr_keys != 0) {
        evl_log(EVL_LOG_ERR, "ar#%u: can't copy encr setup: unencrypted archive has %u keys", ar->file_id,
                ar->nr_keys);
        return AR_E_CORRUPTED;
    }
    ar->nr_keys = src->nr_keys;
    ar->encr_alg = src->encr_alg;
    set_encr_features(ar);
    archive_encr_install_lsm_crypt(ar);
    lsm_iter it;
    lsm_iter_init(src->key_map, &it);
    uint8_t first = 0;
    lsm_key k{&first, 0, 0};
    int r = lsm_lookup_ge(&it, &k, nullptr);
    while (r > 0) {
        // Own copies of key and value, so the insert into the other map does not depend on what
        // the source iterator holds.
        bytes key(it.key.data, it.key.data + it.key.len);
        bytes val(it.val.data, it.val.data + it.val.len);
        r = kmap_put(ar, key, val.data(), uint32_t(val.size()));
        // The iterator moves on only after a successful insert; a failed one leaves r negative and
        // ends the loop.
        if (r >= 0)
            r = lsm_lookup_next(&it);
    }
    lsm_iter_release(&it);
    // The algorithm and key count are set already, so a partial copy of the records could leave
    // keys that nobody can open. The kept write error stops such a state from being committed.
    if (r < 0)
        archive_set_write_error(ar, r);
    ar->hdr_dirty = 1;
    return r < 0 ? r : 0;
}

extern "C" ZEPX_API int archive_encr_set_passwd(archive *ar, const char *user, const char *passwd) {
    const char *func = "archive_encr_set_passwd";
    if (int r = check_writable(ar, func, "can't set password"))
        return r;
    if (int r = check_user(ar, func, user))
        return r;
    if (!passwd)
        return invalid(ar, func, "no password given");
    if (int r = check_alg(ar, "can't set password for", user))
        return r;
    crypto_key *k1 = nullptr;
    // Key 1 must be at hand before it can be wrapped for another user: it is cached right after
    // archive_encr_set_alg, and otherwise comes from a credential given earlier.
    if (int r = archive_encr_get_key(ar, 1, &k1))
        return r;
    const ar_encr_engine *e = engine_or_log(ar, "can't set password");
    if (!e)
        return AR_E_INVALID;
    blob_guard blob;
    // The password wraps key 1 rather than the data, so setting one rewrites a single record and
    // no pages. The wrapping runs on a worker to keep the loop free.
    int n = on_worker([&] { return e->wrap_key(ar->file_id, k1, &blob.p, passwd); });
    if (n < 0)
        return n;
    int r = kmap_put(ar, ar_keyrec_user(user), blob.p, uint32_t(n));
    ar->hdr_dirty = 1;
    return r;
}

extern "C" ZEPX_API int archive_encr_rm_user(archive *ar, const char *user) {
    const char *func = "archive_encr_rm_user";
    if (int r = check_writable(ar, func, "can't disable user"))
        return r;
    if (int r = check_user(ar, func, user))
        return r;
    if (int r = check_alg(ar, "can't disable user", user))
        return r;
    // The last record that opens key 1 stays: without it the archive is lost.
    kmap_summary s;
    if (int r = kmap_scan(ar, &s))
        return r;
    bytes key = ar_keyrec_user(user);
    // The user must exist for the refusal to apply. Example: one user and one public key give
    // holders[1] == 2, so the user may go; with that user alone the count is 1 and the call is
    // refused.
    if (s.users.count(key) && s.holders[1] == 1) {
        evl_log(EVL_LOG_ERR, "ar#%u: can't disable user '%s': it is the last one that opens the archive's key, rc=%d",
                ar->file_id, user, AR_E_INVALID);
        return AR_E_INVALID;
    }
    lsm_key k = as_key(key);
    ar_transaction_start(ar);
    int r = lsm_del(ar->key_map, &k);
    ar_transaction_finish(ar, r < 0 ? r : 0);
    ar->hdr_dirty = 1;
    return r;
}

extern "C" ZEPX_API int archive_encr_has_user(archive *ar, const char *user) {
    const char *func = "archive_encr_has_user";
    if (int r = check_open(ar, func))
        return r;
    if (int r = check_user(ar, func, user))
        return r;
    // Gives 1 when the user has a record, 0 when not, or a negative error, so the result must not
    // be read as a plain boolean. No password is checked.
    return kmap_get(ar, ar_keyrec_user(user), nullptr);
}

extern "C" ZEPX_API int archive_encr_use_passwd(archive *ar, const char *user, const char *passwd, uint8_t verify) {
    const char *func = "archive_encr_use_passwd";
    if (int r = check_open(ar, func))
        return r;
    if (int r = check_user(ar, func, user))
        return r;
    if (!passwd)
        return invalid(ar, func, "no password given");
    if (int r = check_alg(ar, "can't use password for", user))
        return r;
    bytes blob;
    int r = kmap_get(ar, ar_keyrec_user(user), &blob);
    if (r < 0)
        return r;
    if (r == 0) {
        evl_log(EVL_LOG_ERR, "ar#%u: can't use password for '%s': user not found", ar->file_id, user);
        return AR_E_NOT_FOUND;
    }
    ar_encr_state *st = state_of(ar);
    // With verify the password is tried now and a wrong one is reported here. Without it the
    // password is only stored, and a wrong one shows up when get_key_locked first needs key 1.
    if (verify) {
        const ar_encr_engine *e = engine_or_log(ar, "can't use password");
        if (!e)
            return AR_E_INVALID;
        crypto_key *k = nullptr;
        r = on_worker([&] { return e->unwrap_key(ar->file_id, &k, blob.data(), uint32_t(blob.size()), passwd); });
        if (r < 0)
            return r;
        // Taken only after the slow unwrapping. Key 1 may have been cached in the meantime, so the
        // cache is looked at under the mutex.
        evl_mutex_guard g(&st->mutex);
        if (crypto_key *k1 = cached_key(ar, 1)) {
            // The copy just unwrapped serves only for the comparison and is freed whatever the
            // outcome; the cached key stays, since others may hold its pointer.
            int eq = e->keys_equal(k1, k);
            e->free_key(k);
            if (!eq) {
                evl_log(EVL_LOG_ERR, "ar#%u: can't use password for '%s': invalid password", ar->file_id, user);
                return AR_E_PASSWORD_REQUIRED;
            }
            return 0;
        }
        clear_credentials(ar);
        // Key 1 was not cached, so the unwrapped key moves into the cache, which now owns it.
        put_key_to_tree(st, 1, k);
        return 0;
    }
    evl_mutex_guard g(&st->mutex);
    // The password is kept only while no key is cached. Password and blob are stored as a pair, so
    // the later unwrapping needs no lookup by user name.
    if (st->cache.empty()) {
        clear_credentials(ar);
        st->passwd = secret_dup(passwd);
        st->blob = std::move(blob);
    }
    return 0;
}

extern "C" ZEPX_API int archive_encr_use_priv_key(archive *ar, const char *pem, const char *passphrase) {
    const char *func = "archive_encr_use_priv_key";
    if (int r = check_open(ar, func))
        return r;
    if (!pem)
        return invalid(ar, func, "no PEM text given");
    ar_encr_state *st = state_of(ar);
    if (int r = check_alg(ar, "can't set private key"))
        return r;
    // A private key can be set only before the first key is loaded or made.
    if (!st->cache.empty()) {
        evl_log(EVL_LOG_ERR, "ar#%u: can't set private key: already exists", ar->file_id);
        return AR_E_INVALID;
    }
    const ar_encr_engine *e = engine_or_log(ar, "can't set private key");
    if (!e)
        return AR_E_INVALID;
    pkey_guard pk{e};
    // Only the first PEM block is read; the text after it is ignored, unlike in the public key
    // calls.
    const char *cursor = pem;
    // A passphrase-protected key is derived from its passphrase: a worker's job.
    int r = on_worker([&] { return e->load_pkey(ar->file_id, &pk.p, &cursor, 1, passphrase); });
    if (r < 0)
        return r;
    uint8_t id[AR_ENCR_KEY_ID_MAX];
    uint32_t id_len = 0;
    if ((r = key_id_of(ar, e, pk.p, id, &id_len)))
        return r;
    // Requires a record for key 1, which the page callbacks need. Records for later keys are
    // looked up only when such a key is asked for.
    r = kmap_get(ar, ar_keyrec_pkey(id, id_len, 1), nullptr);
    if (r < 0)
        return r;
    if (r == 0) {
        evl_log(EVL_LOG_ERR, "ar#%u: %s: can't find pkey_id %s", ar->file_id, "can't set private key",
                hex_id(id, id_len).c_str());
        return AR_E_NOT_FOUND;
    }
    evl_mutex_guard g(&st->mutex);
    // Any earlier credential goes first, so a private key and a password are not held side by
    // side.
    clear_credentials(ar);
    st->priv = pk.p;
    // Ownership has passed to the state; without this the guard would free the key that st->priv
    // points to.
    pk.p = nullptr;
    memcpy(st->priv_id, id, id_len);
    st->priv_id_len = id_len;
    return 0;
}

extern "C" ZEPX_API int archive_encr_set_pub_keys(archive *ar, const char *pem) {
    const char *func = "archive_encr_set_pub_keys";
    if (int r = check_writable(ar, func, "can't set public keys"))
        return r;
    if (!pem)
        return invalid(ar, func, "no PEM text given");
    if (int r = check_alg(ar, "can't set public keys"))
        return r;
    crypto_key *k1 = nullptr;
    if (int r = archive_encr_get_key(ar, 1, &k1))
        return r;
    const ar_encr_engine *e = engine_or_log(ar, "can't set public keys");
    if (!e)
        return AR_E_INVALID;
    const char *cursor = pem;
    // Runs at least once, so a text without a key reaches the loader and fails there instead of
    // passing as a success. Records stored for earlier blocks remain when a later block fails.
    do {
        pkey_guard pk{e};
        if (int r = load_any_pkey(ar, e, &cursor, &pk.p))
            return r;
        uint8_t id[AR_ENCR_KEY_ID_MAX];
        uint32_t id_len = 0;
        if (int r = key_id_of(ar, e, pk.p, id, &id_len))
            return r;
        if (int r = store_pkey_record(ar, e, k1, pk.p, id, id_len, 1))
            return r;
    } while (!only_space_left(cursor));
    return 0;
}

extern "C" ZEPX_API int archive_encr_use_pub_keys(archive *ar, const char *pem) {
    const char *func = "archive_encr_use_pub_keys";
    if (int r = check_writable(ar, func, "can't use public key"))
        return r;
    if (!pem)
        return invalid(ar, func, "no PEM text given");
    if (int r = check_alg(ar, "can't use public key"))
        return r;
    const ar_encr_engine *e = engine_or_log(ar, "can't use public key");
    if (!e)
        return AR_E_INVALID;
    ar_encr_state *st = state_of(ar);
    const char *cursor = pem;
    do {
        pkey_guard pk{e};
        // Only public keys are accepted here, while archive_encr_set_pub_keys also takes private
        // ones.
        if (int r = e->load_pkey(ar->file_id, &pk.p, &cursor, 0, nullptr))
            return r;
        uint8_t id[AR_ENCR_KEY_ID_MAX];
        uint32_t id_len = 0;
        if (int r = key_id_of(ar, e, pk.p, id, &id_len))
            return r;
        // The key must hold the newest key from before the rotation. Example with 3 keys: the
        // first block is checked against key 3 and gets key 4, so nr_keys is 4 and rotated is set;
        // the second block is checked against 4 - 1 = 3 and gets key 4 too.
        uint32_t latest = st->rotated ? ar->nr_keys - 1 : ar->nr_keys;
        int r = kmap_get(ar, ar_keyrec_pkey(id, id_len, latest), nullptr);
        if (r < 0)
            return r;
        if (r == 0) {
            evl_log(EVL_LOG_ERR, "ar#%u: %s: can't find pkey_id %s", ar->file_id, "can't use pub key",
                    hex_id(id, id_len).c_str());
            return AR_E_PASSWORD_REQUIRED;
        }
        if (!st->rotated) {
            // The new key becomes current only once a record holds it.
            crypto_key *k = nullptr;
            if ((r = e->generate_key(ar->file_id, &k, ar->encr_alg)) < 0)
                return r;
            r = store_pkey_record(ar, e, k, pk.p, id, id_len, ar->nr_keys + 1);
            if (r) {
                // The key is not in the cache yet, so it must be freed here; nr_keys is unchanged
                // and the archive goes on with its old key.
                e->free_key(k);
                return r;
            }
            evl_mutex_guard g(&st->mutex);
            // The count and the cache entry change together under the mutex, so nobody sees a
            // current key number without its key. rotated makes later blocks and calls share this
            // key instead of making another.
            ar->nr_keys++;
            put_key_to_tree(st, ar->nr_keys, k);
            st->rotated = 1;
            ar->hdr_dirty = 1;
            // Goes on to the loop's condition, so the rest of the text is still tested for a
            // further block.
            continue;
        }
        crypto_key *cur = cached_key(ar, ar->nr_keys);
        evl_assert(cur);
        if ((r = store_pkey_record(ar, e, cur, pk.p, id, id_len, ar->nr_keys)))
            return r;
    } while (!only_space_left(cursor));
    return 0;
}

// A waiting password counts although it has not been tried yet, so true does not promise that key
// 1 can be opened.
extern "C" ZEPX_API bool archive_encr_is_initialized(const archive *ar) {
    if (!ar || !ar->encr)
        return false;
    return ar->encr->passwd || !ar->encr->cache.empty();
}

extern "C" ZEPX_API int archive_encr_user_list_start(archive *ar, ar_encr_user_list *list) {
    const char *func = "archive_encr_user_list_start";
    if (!list)
        return invalid(ar, func, "no list given");
    // Cleared before anything can fail, so archive_encr_user_list_release may be called on the
    // list after any later error.
    list->name = nullptr;
    list->priv = nullptr;
    if (int r = check_open(ar, func))
        return r;
    auto *it = new lsm_iter;
    lsm_iter_init(ar->key_map, it);
    list->priv = it;
    // The bare tag byte sorts before every longer key that starts with it, so the lookup lands on
    // the first user record if there is one.
    uint8_t first = AR_KEYREC_USER;
    lsm_key k{&first, 1, 0};
    int r = lsm_lookup_ge(it, &k, nullptr);
    // The lookup may land on a record of another kind when there are no users; that counts as an
    // empty list.
    if (r > 0 && it->key.len >= 1 && it->key.data[0] == AR_KEYREC_USER) {
        // Record keys carry no terminator, so the name is copied with its length; the copy belongs
        // to the list until the next step or the release.
        list->name = evl_strndup(reinterpret_cast<const char *>(it->key.data + 1), it->key.len - 1);
        return 1;
    }
    archive_encr_user_list_release(ar, list);
    return r < 0 ? r : 0;
}

extern "C" ZEPX_API int archive_encr_user_list_next(archive *ar, ar_encr_user_list *list) {
    if (!list || !list->priv)
        return invalid(ar, "archive_encr_user_list_next", "no started list given");
    auto *it = static_cast<lsm_iter *>(list->priv);
    int r = lsm_lookup_next(it);
    // At the end or on an error the last name and the iterator are left in place, so the caller
    // must still release the list.
    if (r <= 0)
        return r;
    evl_assert(it->key.len > 0);
    if (it->key.data[0] != AR_KEYREC_USER)
        return 0;
    evl_free(list->name);
    list->name = evl_strndup(reinterpret_cast<const char *>(it->key.data + 1), it->key.len - 1);
    return 1;
}

// Accepts a list that is empty or already released, since both fields are set to null. It frees
// the iterator as well as the name, so a walk broken off early must end here too.
extern "C" ZEPX_API void archive_encr_user_list_release(archive *ar, ar_encr_user_list *list) {
    if (!list)
        return;
    if (auto *it = static_cast<lsm_iter *>(list->priv)) {
        lsm_iter_release(it);
        delete it;
    }
    list->priv = nullptr;
    evl_free(list->name);
    list->name = nullptr;
}

extern "C" ZEPX_API int archive_encr_get_key(archive *ar, uint32_t index, crypto_key **key) {
    const char *func = "archive_encr_get_key";
    if (!key)
        return invalid(ar, func, "no key pointer given");
    *key = nullptr;
    if (!ar)
        return invalid(ar, func, "no archive given");
    if (!ar->encr_alg)
        return invalid(ar, func, "encr alg is not set");
    // Keys are numbered from 1, so index 0 is refused as well as anything above nr_keys.
    if (index == 0 || index > ar->nr_keys) {
        evl_log(EVL_LOG_ERR, "ar#%u: %s: key %u does not exist (%u keys), rc=%d", ar->file_id, func, index,
                ar->nr_keys, AR_E_INVALID);
        return AR_E_INVALID;
    }
    // A cached key is returned even outside a coroutine; only a miss may suspend and needs the
    // runtime. The caller must not free the key, as the cache owns it.
    if (crypto_key *k = cached_key(ar, index)) {
        *key = k;
        return 0;
    }
    if (!evl_context_current())
        return invalid(ar, func, "must be called inside a runtime coroutine");
    return get_key(ar, index, key);
}

extern "C" ZEPX_API uint32_t archive_encr_get_overhead(const archive *ar) {
    if (!ar || !ar->encr_alg || !ar->encr_engine)
        return 0;
    // Looks only at the cache and loads nothing, so 0 can also mean that the current key has not
    // been opened yet.
    const crypto_key *k = cached_key(ar, ar->nr_keys);
    return k ? uint32_t(ar->encr_engine->get_overhead(k)) : 0;
}

extern "C" ZEPX_API uint32_t archive_encr_get_nr_keys(const archive *ar) { return ar ? ar->nr_keys : 0; }
