/*
 * Example host: starts a runtime loop, runs coroutines on it, calls in from
 * a foreign thread, allocates an archive object and prints its settings.
 * Written against the public headers only.
 */
#include <zepx/ar_error.h>
#include <zepx/archive.h>
#include <zepx/evl.h>

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

struct counter_arg {
    int id;
    int steps;
    int *trace;
    int *trace_len;
};

/* A coroutine that takes turns with its siblings. */
static int counter_co(void *p) {
    struct counter_arg *a = p;
    for (int i = 0; i < a->steps; i++) {
        a->trace[(*a->trace_len)++] = a->id;
        evl_co_schedule();
    }
    return a->id * 100;
}

static int run_coroutines(void *unused) {
    (void)unused;
    int trace[16], len = 0;
    struct counter_arg args[2] = {{1, 3, trace, &len}, {2, 3, trace, &len}};
    evl_co *cos[2];
    for (int i = 0; i < 2; i++) {
        cos[i] = evl_co_create(counter_co, &args[i]);
        evl_co_set_name(cos[i], "example counter %d", args[i].id);
    }
    int sum = evl_co_join(cos[0]) + evl_co_join(cos[1]);
    printf("coroutines took turns:");
    for (int i = 0; i < len; i++)
        printf(" %d", trace[i]);
    printf(" (results %d)\n", sum);
    return 0;
}

static int print_settings(void *unused) {
    (void)unused;
    archive *ar = archive_alloc();
    if (!ar) {
        fprintf(stderr, "archive_alloc failed\n");
        return -1;
    }
    /* Header settings wait for a writable open; range checks refuse at once. */
    int rm = archive_set_meta(ar, 1, "example archive");
    int r = archive_set_hash_bits(ar, 99);
    printf("archive settings:\n");
    printf("  compression level: %s\n", archive_get_compr_str(archive_get_compr_lvl(ar)));
    printf("  dedup: %s\n", archive_get_dedup(ar) ? "on" : "off");
    printf("  chunking algorithm: %u\n", archive_get_chunking_alg(ar));
    printf("  plain sort: %s\n", archive_get_plain_sort(ar) ? "on" : "off");
    printf("  split size: %llu\n", (unsigned long long)archive_get_split_size(ar));
    printf("  %s before open: %d (%s)\n", ar_meta_keys[1], rm, ar_strerror(rm));
    printf("  hash bits 99 refused: %d (%s)\n", r, ar_strerror(r));
    printf("  file extension check of \"backup.ZEPX\": %s\n",
           archive_check_file_ext("backup.ZEPX") ? "yes" : "no");
    archive_free(ar);
    return 0;
}

struct foreign_arg {
    evl_context *ctx;
    int result;
};

static void *foreign_thread(void *p) {
    struct foreign_arg *fa = p;
    fa->result = evl_run_in_context(fa->ctx, print_settings, NULL);
    return NULL;
}

int main(void) {
    evl_loop *loop = evl_loop_create("example");
    if (!loop) {
        fprintf(stderr, "cannot start a runtime loop\n");
        return 1;
    }
    evl_context *ctx = evl_context_alloc(loop);

    /* The main thread enters the context and runs coroutines there. */
    int r = evl_run_in_context(ctx, run_coroutines, NULL);

    /* Another thread calls in and works with an archive object. */
    struct foreign_arg fa = {ctx, -1};
    pthread_t t;
    if (pthread_create(&t, NULL, foreign_thread, &fa) != 0) {
        fprintf(stderr, "cannot start a thread\n");
        return 1;
    }
    pthread_join(t, NULL);

    evl_context_put(ctx);
    evl_loop_destroy(loop);
    if (r || fa.result) {
        fprintf(stderr, "example failed: %d %d\n", r, fa.result);
        return 1;
    }
    printf("example done\n");
    return 0;
}
