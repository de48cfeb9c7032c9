/*
 * Moves failures from a call's guard to the caller's qm_error, and creates and frees the objects
 * that hold those guards. The message string changes owner on the way, so one heap string travels
 * from guard to error to qm_error_clear.
 */
#include "library/public_call.h"

#include "base/tuning.h"
#include "library/public_objects.h"

#include <cstdio>
#include <cstdlib>

void hand_on_failure(call_guard *guard, int64_t held, qm_error *error)
{
    if (error) {
        // An earlier message is freed here, so the caller's error must start with a null or heap
        // pointer.
        free(error->message);
        error->code = guard->code;
        error->message = guard->message;
        error->held = held;
        // The caller owns the string now; release_failure must not find it.
        guard->message = nullptr;
    }
    release_failure(guard);
}

void fail_unallocated(size_t bytes, qm_error *error)
{
    call_guard guard = {};
    // A jump back returns non-zero here, skipping the branch.
    if (setjmp(guard.jump) == 0)
        fail_call(&guard, 10, "Error: can't allocate %zu bytes\n", bytes);
    hand_on_failure(&guard, 0, error);
}

void *new_object(size_t size, const qm_tuning *tuning, qm_error *error)
{
    object_base *base = (object_base *)calloc(1, size);
    if (!base) {
        fail_unallocated(size, error);
        return nullptr;
    }
    base->tuning = *tuning_or_default(tuning);
    base->account = new_account(&base->guard);
    // Set after new_account, whose result overwrites the whole account.
    base->account.fail_countdown = base->tuning.fail_after;
    return base;
}

void drop_failed_object(object_base *base, qm_error *error)
{
    // Guard and count live inside the object, so this precedes the free.
    hand_on_failure(&base->guard, base->account.held, error);
    free(base);
}

int64_t release_object(object_base *base)
{
    int64_t left = base->account.held;
    free(base);
    return left;
}

int64_t qm_alignment_held(const qm_alignment *alignment)
{
    return alignment->base.account.held;
}

int64_t qm_encoding_held(const qm_encoding *encoding)
{
    return encoding->base.account.held;
}

void qm_error_clear(qm_error *error)
{
    if (!error)
        return;
    // Resetting the pointer afterwards makes a second clear harmless.
    free(error->message);
    *error = qm_error{0, nullptr, 0};
}

const char *qm_version(void)
{
    return QUILLMERE_VERSION;
}
