// Witness entries of items: what the item layer calls when an item drops
// its entry (a change, a deletion, a removed slice) or a new name or slice
// takes it over.
#include "content/item_witness.h"

#include "core/archive.h"
#include "witness/witness_map.h"

int lsm_witness_item_del(archive *ar, uint64_t witness_id) {
    return lsm_witness_item_del(lsm_witness_map_of(ar->witness_map), witness_id);
}

int lsm_witness_item_add_ref(archive *ar, uint64_t witness_id) {
    return lsm_witness_item_add_ref(lsm_witness_map_of(ar->witness_map), witness_id);
}
