// Witness entries of items: deletion and references. No entries are made
// yet, so there is nothing to change.
#include "content/item_witness.h"

int lsm_witness_item_del(archive *, uint64_t) { return 0; }

int lsm_witness_item_add_ref(archive *, uint64_t) { return 0; }
