// The objects behind the public interface's handles (quillmere.h). Each
// holds its own tuning, account and guard: the units it is made of count
// on the account and fail into the guard, so two objects never share a
// mutable byte.
#pragma once
#include <cstdint>

#include "alignment/alignment.h"
#include "alignment/fasta_reader.h"
#include "base/failure.h"
#include "base/memory.h"
#include "distance/banded_matrix.h"
#include "distance/engine.h"
#include "quillmere.h"

#include "library/public_call.h"

// Each begins with its base, which new_object fills.
struct qm_alignment {
    object_base base;
    alignment rows;
    fasta_reader reader; // during a load only
};

struct qm_encoding {
    object_base base;
    encoding enc;
    int32_t rows;
    int32_t queries; // rows of the first alignment; all of them for one
    // The caller's hooks for its counts, and whether it gave any.
    qm_progress hooks;
    bool watched;
    // During a count: what the encoding held before it, and a write's walk.
    int64_t held_before;
    band_walk walk;
};
