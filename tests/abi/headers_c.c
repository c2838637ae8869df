/* The public headers compile as C11 and link against the shared library. */
#include <zepx/ar_encr.h>
#include <zepx/ar_error.h>
#include <zepx/ar_io.h>
#include <zepx/ar_io_depot.h>
#include <zepx/ar_item.h>
#include <zepx/ar_lock.h>
#include <zepx/ar_slice.h>
#include <zepx/ar_stats.h>
#include <zepx/ar_witness.h>
#include <zepx/ar_space.h>
#include <zepx/archive.h>
#include <zepx/evl.h>
#include <zepx/golomb.h>
#include <zepx/lsm_item.h>
#include <zepx/page.h>
#include <zepx/zepx_defs.h>

#include <stdio.h>
#include <string.h>

int main(void) {
    ar_error err;
    ar_error_init(&err);
    if (err.code != 0 || strcmp(ar_strerror(-5099), "Invalid parameters") != 0) {
        fprintf(stderr, "unexpected error model\n");
        return 1;
    }
    ar_error_fini(&err);
    if (!archive_check_file_ext("a.zepx") || ar_meta_keys[0] == NULL) {
        fprintf(stderr, "unexpected archive helpers\n");
        return 1;
    }
    evl_loop *loop = evl_loop_create("abi-c");
    evl_context *ctx = evl_context_alloc(loop);
    int r = evl_move_to_coroutine(ctx);
    if (r == 0) {
        archive *ar = archive_alloc();
        r = ar ? 0 : 1;
        archive_free(ar);
        evl_move_from_coroutine();
    }
    evl_context_put(ctx);
    evl_loop_destroy(loop);
    return r ? 1 : 0;
}
