// Slices of an archive.
//
// The slice record and its texts; the slice lifecycle (creation, finishing,
// lists, statistics) grows here.
#pragma once

#include "content/slice_record.h"
