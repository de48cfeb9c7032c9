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
// What every object of the interface holds first: its tuning, its account
// and the guard its calls fail into.
struct object_base {
    qm_tuning tuning;
    mem_account account;
    call_guard guard;
};
// A zeroed object of `size` bytes that starts with its base: the tuning
// copied (null: the command's), the tuning's failing request armed for the
// call that makes it. Null, with the error filled, when it can't be had.
void *new_object(size_t size, const qm_tuning *tuning, qm_error *error);
// The failure of the call that was making the object handed on, with what
// the object still held, and the object freed.
void drop_failed_object(object_base *base, qm_error *error);
// Frees an object whose units are released; what was left on its count.
int64_t release_object(object_base *base);

// At least one thread.
static inline int32_t team_of(int threads)
{
    return threads < 1 ? 1 : (int32_t)threads;
}
