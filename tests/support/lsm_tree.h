// A fresh LSM tree for one body of test code.
#pragma once

#include "index/lsm.h"

enum class automerge { on, suspended };

// Creates a tree from `d` over `io` with `create` (lsm_create or the
// constructor of a typed map), background merges on or suspended, runs
// `fn(tree)`, then finishes and frees the tree; returns what `fn` returns.
// REQUIRES: inside a coroutine.
template <class F>
auto on_new_tree(ar_io *io, const lsm_desc &d, F &&fn, automerge merges = automerge::on,
                 lsm_tree *(*create)(ar_io *, const lsm_desc *) = lsm_create) {
    lsm_tree *t = create(io, &d);
    if (merges == automerge::suspended)
        lsm_automerge_suspend(t);
    struct finish {
        lsm_tree *t;
        ~finish() {
            lsm_fini(t);
            lsm_free(t);
        }
    } done{t};
    return fn(t);
}
