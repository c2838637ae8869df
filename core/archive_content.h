// What the archive core calls in the content layer: the steps of a commit
// and of a format upgrade that touch slices. The content layer implements
// them (content/archive_slice.cpp, content/slice_list.cpp); core reaches
// content only through this header.
//
// Threads: coroutines of the archive's runtime context; every call
// suspends (slice map). Errors: negative library codes.
#pragma once

#include <cstdint>

struct archive;

// Every commit: records the archive's last segment id in the current slice
// and saves it when it changed. 0 or the save's error. Suspends.
[[nodiscard]] int ar_slice_update_last_segment(archive *ar);

// Conversion of format versions below 6: the last and current slice and
// every saved slice take the archive's last segment id; the full window
// becomes [0, last segment id]. Suspends. REQUIRES: inside a transaction.
[[nodiscard]] int ar_slice_compat_set_last_segment(archive *ar);

// Flushes the data buffered in opened items (ar_item_flush in tree order,
// syncing records when `final`) and hands the packing segments to the
// segment writer; with `final` waits until the segment write queue is empty.
// Suspends. Used by the commit and the global flusher.
void archive_flush_items(archive *ar, bool final);

// Formats below version 2 kept no space totals: the sums of the user and
// compressed sizes over every listed slice (from slice 0, default list
// flags). 0 with both sums set, or the list's error (sums unchanged).
// Suspends.
[[nodiscard]] int ar_slice_compat_sum_sizes(archive *ar, uint64_t *user_bytes, uint64_t *compr_bytes);
