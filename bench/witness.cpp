// Witness tree: the rate of adding witness hashes (target: at least
// 300,000 items per second) and the time of a warm proof query (target:
// under 20 µs), on an archive in a local directory.
//
// Three passes:
// - map: N hashes straight into the archive's witness map inside one
//   transaction, with every node stored as it completes;
// - items: archive_witness_item_add on M opened, complete items (the
//   items are made before the clock starts), each with its transaction,
//   name lock and record write;
// - proofs: after sealing and a commit, archive_witness_proof_query of Q
//   random items, checked once each in a cold pass, then timed warm.
//
// Usage: bench_witness [directory] [N] [M] [Q]
// Defaults: "benchdata" beside the program, N = 2,000,000, M = 10,000,
// Q = 100,000. The archive is deleted afterwards.

#include "core/archive.h"
#include "core/archive_lock.h"
#include "witness/witness_map.h"

#include <zepx/ar_error.h>
#include <zepx/ar_io.h>
#include <zepx/ar_item.h>
#include <zepx/ar_slice.h>
#include <zepx/ar_witness.h>
#include <zepx/archive.h>
#include <zepx/evl.h>

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

double since(clock_type::time_point t0) { return std::chrono::duration<double>(clock_type::now() - t0).count(); }

struct job {
    std::string dir;
    uint64_t n, m, q;
    int rc = 0;
};

void hash_of(uint64_t k, uint8_t *out) {
    unsigned len = 0;
    EVP_Digest(&k, sizeof(k), out, &len, EVP_sha256(), nullptr);
}

int fail(const char *what, int r) {
    fprintf(stderr, "bench_witness: %s: %d (%s)\n", what, r, ar_strerror(r));
    return r ? r : -1;
}

int run(job *j) {
    ar_io_dir *dir = nullptr;
    int r = ar_io_open_local_dir(j->dir.c_str(), nullptr, &dir, nullptr);
    if (r)
        return fail("open directory", r);
    archive *ar = archive_alloc();
    r = archive_open(ar, dir, "witness.zepx", AR_MODE_APPEND | AR_MODE_CREATE, nullptr);
    ar_io_dir_put(dir);
    if (r)
        return fail("open archive", r);
    archive_set_meta(ar, AR_META_TYPE, "bench");
    if ((r = archive_slice_create(ar, AR_SLICE_FULL)))
        return fail("slice", r);
    lsm_witness_map *map = lsm_witness_map_of(ar->witness_map);

    // Pass 1: the map.
    std::vector<uint8_t> hashes(j->n * 32);
    for (uint64_t k = 0; k < j->n; k++)
        hash_of(k, &hashes[k * 32]);
    std::vector<uint64_t> ids(j->n);
    auto t0 = clock_type::now();
    ar_transaction_start(ar);
    for (uint64_t k = 0; k < j->n && r == 0; k++)
        r = lsm_witness_item_add(map, &hashes[k * 32], 32, &ids[k]);
    if (r == 0)
        r = lsm_witness_tree_flush(map);
    ar_transaction_finish(ar, r);
    double s_map = since(t0);
    if (r)
        return fail("map add", r);
    printf("map: %llu hashes in %.3f s: %.0f items/s (target >= 300000), tree depth %u\n",
           (unsigned long long)j->n, s_map, double(j->n) / s_map, unsigned(map->draft_cnt));
    if ((r = archive_commit(ar)))
        return fail("commit", r);

    // Pass 2: the exported call on opened items.
    std::vector<ar_item *> items(j->m);
    for (uint64_t k = 0; k < j->m && r == 0; k++) {
        std::string name = "/item/" + std::to_string(k);
        ar_name nm = {name.data(), uint32_t(name.size())};
        r = archive_item_add(ar, &nm, 1, &items[k]);
        if (r == 0)
            r = archive_item_complete(items[k]);
    }
    if (r)
        return fail("items", r);
    t0 = clock_type::now();
    uint8_t h[32];
    for (uint64_t k = 0; k < j->m && r == 0; k++) {
        hash_of(j->n + k, h);
        r = archive_witness_item_add(items[k], h, 32);
    }
    double s_items = since(t0);
    if (r)
        return fail("item add", r);
    printf("items: %llu archive_witness_item_add in %.3f s: %.0f items/s\n", (unsigned long long)j->m, s_items,
           double(j->m) / s_items);
    for (ar_item *i : items)
        archive_item_close(i);

    // Pass 3: proofs of the sealed tree.
    if ((r = archive_witness_tree_complete(ar, 1, "bench", 5)) || (r = archive_commit(ar)))
        return fail("seal", r);
    std::mt19937_64 rng(7);
    std::vector<uint64_t> pick(j->q);
    for (uint64_t &p : pick)
        p = rng() % j->n;
    ar_item_info info;
    ar_item_info_init(&info);
    uint64_t bad = 0;
    t0 = clock_type::now();
    for (uint64_t k : pick) {
        info.witness_id = ids[k];
        lsm_witness_proof *p = nullptr;
        if ((r = archive_witness_proof_query(ar, &info, &p)))
            return fail("proof", r);
        if (memcmp(p->item_hash, &hashes[k * 32], 32) != 0)
            bad++;
        archive_witness_proof_free(p);
    }
    double s_cold = since(t0);
    uint32_t depth = 0;
    t0 = clock_type::now();
    for (uint64_t k : pick) {
        info.witness_id = ids[k];
        lsm_witness_proof *p = nullptr;
        if ((r = archive_witness_proof_query(ar, &info, &p)))
            return fail("proof", r);
        depth = p->depth;
        archive_witness_proof_free(p);
    }
    double s_warm = since(t0);
    printf("proofs: %llu queries, depth %u: first pass %.2f us, warm %.2f us per query (target < 20)%s\n",
           (unsigned long long)j->q, depth, s_cold * 1e6 / double(j->q), s_warm * 1e6 / double(j->q),
           bad ? ", ITEM HASH MISMATCH" : "");
    r = archive_close(ar, nullptr);
    archive_free(ar);
    return bad ? -1 : r;
}

}  // namespace

int main(int argc, char **argv) {
    job j;
    j.dir = argc > 1 ? argv[1] : (std::filesystem::path(argv[0]).parent_path() / "benchdata").string();
    j.n = argc > 2 ? strtoull(argv[2], nullptr, 0) : 2000000;
    j.m = argc > 3 ? strtoull(argv[3], nullptr, 0) : 10000;
    j.q = argc > 4 ? strtoull(argv[4], nullptr, 0) : 100000;
    std::filesystem::create_directories(j.dir);
    evl_loop *loop = evl_loop_create("bench");
    evl_context *ctx = evl_context_alloc(loop);
    j.rc = evl_run_in_context(
        ctx, [](void *arg) { return run(static_cast<job *>(arg)); }, &j);
    evl_context_put(ctx);
    evl_loop_destroy(loop);
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(j.dir, ec))
        if (e.path().filename().string().rfind("witness", 0) == 0)
            std::filesystem::remove(e.path(), ec);
    return j.rc ? 1 : 0;
}
