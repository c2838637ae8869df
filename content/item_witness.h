// What the item layer calls in the witness layer: dropping an item's
// witness entry when the item changes, and adding a reference to it when a
// new name or slice takes the entry over. The witness layer implements them
// (witness/witness_items.cpp); content reaches it only through this header.
//
// Threads: coroutines of the archive's runtime context; both may suspend.
// Callers pass a non-zero witness item id and run inside a transaction.
#pragma once

#include <cstdint>

struct archive;

// Deletes the witness entry `witness_id`. 0 or a negative code.
[[nodiscard]] int lsm_witness_item_del(archive *ar, uint64_t witness_id);
// Adds one reference to the witness entry `witness_id`. 0 or a negative code.
[[nodiscard]] int lsm_witness_item_add_ref(archive *ar, uint64_t witness_id);
