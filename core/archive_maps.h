// The nine maps of an archive: their descriptors, creation, the space
// callbacks through which they get and return tree pages, the after-merge
// callback and waiting for all merges.
//
// Maps, in the order of creation: name map ("imap"), slice map ("smap"),
// data map ("dmap"), segment map ("segment_map"), dedup map ("dedup_map"),
// hard-link map ("nlink_map"), unused-space map ("umap"), key map
// ("keymap") and witness map ("witness"). A named-lock tree is kept beside
// each of the first six.
//
// Threads: the maps are created during the open, before the archive is
// visible; the callbacks run in the coroutines of the archive's context
// that write tree pages (merges, flushes). Page allocation happens under
// the archive write mutex (the allocator takes it), so tree, segment and
// header pages never interleave.
#pragma once

#include "index/lsm.h"

#include <cstdint>

struct archive;
struct pagevec;

// Fills `desc` for a map of `ar`: every field zero (12 levels at most,
// variable key and value sizes, default order and merge), then the name
// and tag, the three space callbacks with the archive as their context,
// and ar_lsm_after_merge. `name` must outlive the map.
void prepare_map_desc(archive *ar, lsm_desc *desc, const char *name, uint8_t tag);

// Creates the nine maps on the archive's I/O object in the order above,
// each lock tree right after its map. The name map orders names as plain
// bytes when the archive has AR_FEATURE_PLAIN_SORT, else in path order; the
// unused-space map's automatic merges stay suspended until the open resumes
// them. Cannot fail.
// REQUIRES: no map exists; every lock tree is unused.
void archive_maps_create(archive *ar);

// Space callbacks (context: the archive).
// Waits for I/O room (delay_for_io_room), then reserves pages for the
// vector and writes it with tag 3; they stay pending until persisted.
int ar_lsm_alloc_pages(lsm_tree *t, pagevec *v);
// Persists the pending pages [first, first + count).
int ar_lsm_persist_pages(lsm_tree *t, uint64_t first, uint32_t count);
// Returns pages [first, first + count) to the allocator.
int ar_lsm_free_pages(lsm_tree *t, uint64_t first, uint32_t count);

// After every merge: a merge that ended with 0 marks the header dirty, so
// that the next commit records the new roots. Returns `rc`.
int ar_lsm_after_merge(lsm_tree *t, int rc);

// Before a tree write: when the archive has no write error, the I/O
// object's write queues have no room and the archive's queued bytes are
// over its limit, waits once until the write gate wakes tree writers.
// Suspends.
void delay_for_io_room(archive *ar);
