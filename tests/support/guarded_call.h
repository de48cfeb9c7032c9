// A library call run under a guard, as the entry of a call sets it: what a
// failure below it said, and its code.
#pragma once
#include <csetjmp>
#include <cstring>
#include <string>

#include "base/failure.h"

struct call_result {
    int code; // 0: the call returned
    std::string message;
};

// Whether the call returned; the jump is set here and nothing of this
// frame changes after it, so nothing can be clobbered.
template <typename F> static inline bool returns_under(call_guard *guard, F &call)
{
    if (setjmp(guard->jump))
        return false;
    call();
    return true;
}

// A failure stays in the guard, its code and message, for the caller to
// raise again at the guard's earlier jump (raise_again) once it has let go
// of what it holds: a jump must not pass frames that hold anything with a
// destructor. The guard's jump is set back as it was.
template <typename F> bool call_keeping_failure(call_guard *guard, F call)
{
    jmp_buf outer;
    memcpy(outer, guard->jump, sizeof outer);
    bool returned = returns_under(guard, call);
    memcpy(guard->jump, outer, sizeof outer);
    return returned;
}

// The same, with the failure taken out of the guard.
template <typename F> call_result guarded_call(call_guard *guard, F call)
{
    if (call_keeping_failure(guard, call))
        return {0, ""};
    call_result failed = {guard->code, guard->message ? guard->message : ""};
    release_failure(guard);
    return failed;
}

[[noreturn]] static inline void raise_again(call_guard *guard)
{
    longjmp(guard->jump, 1);
}
