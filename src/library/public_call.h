// The entry of a public call (quillmere.h): each object holds its account
// and the guard its calls fail into, so that objects used by different
// threads share nothing. A call sets the guard, works through the units,
// and on a failure releases what it took and hands the message on.
#pragma once
#include <cstdint>

#include "base/failure.h"
#include "base/memory.h"
#include "quillmere.h"

// The failure in the guard handed to the caller's error (or dropped), with
// what the object still holds once the call released what it took.
void hand_on_failure(call_guard *guard, int64_t held, qm_error *error);
// A failure met before any object exists: the object itself not allocated.
void fail_unallocated(size_t bytes, qm_error *error);
// At least one thread.
static inline int32_t team_of(int threads)
{
    return threads < 1 ? 1 : (int32_t)threads;
}
