#include "library/public_call.h"

#include <cstdio>
#include <cstdlib>

void hand_on_failure(call_guard *guard, int64_t held, qm_error *error)
{
    if (error) {
        free(error->message);
        error->code = guard->code;
        error->message = guard->message;
        error->held = held;
        guard->message = nullptr;
    }
    release_failure(guard);
}

void fail_unallocated(size_t bytes, qm_error *error)
{
    call_guard guard = {};
    if (setjmp(guard.jump) == 0)
        fail_call(&guard, 10, "Error: can't allocate %zu bytes\n", bytes);
    hand_on_failure(&guard, 0, error);
}

void qm_error_clear(qm_error *error)
{
    if (!error)
        return;
    free(error->message);
    *error = qm_error{0, nullptr, 0};
}

const char *qm_version(void)
{
    return QUILLMERE_VERSION;
}
