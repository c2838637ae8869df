// Test hooks of the segment pipeline (not used in production).
//
// The encoded hook runs in a segment's encoding coroutine, on the loop,
// after the segment was encoded (or dropped) and before it is marked done;
// it may suspend, which lets a test reorder when encodings finish. Set and
// clear it from a coroutine of the archive's loop while no encoding runs.
#pragma once

struct ar_segment;

using ar_segment_hook_fn = void (*)(ar_segment *seg, void *arg);

// `fn` (null: none) with its argument.
void ar_segment_set_encoded_hook(ar_segment_hook_fn fn, void *arg);
