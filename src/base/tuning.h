// The knobs of the engine, the reader and the writer (quillmere.h): the
// command's values, which a unit given no tuning of its own reads.
#pragma once
#include <climits>

#include "quillmere.h"

// The values, for a tuning that must hold them before any code runs.
#define DEFAULT_TUNING                                                                                       \
    {                                                                                                        \
        0, 0, 0, -1, 0, 0, (int64_t)64 << 20, INT_MAX, INT_MAX, (int64_t)4 << 20, 0, (int64_t)1 << 30,       \
            (int64_t)64 << 20, 0, -1, 0, 4096                                                                \
    }

extern const qm_tuning default_tuning;

static inline const qm_tuning *tuning_or_default(const qm_tuning *tuning)
{
    return tuning ? tuning : &default_tuning;
}
