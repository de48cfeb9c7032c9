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

// The guard's jump is set back as it was, so that a failure raised again
// after the call reaches whoever set the guard before.
template <typename F> call_result guarded_call(call_guard *guard, F call)
{
    jmp_buf outer;
    memcpy(outer, guard->jump, sizeof outer);
    call_result result = {0, ""};
    if (setjmp(guard->jump)) {
        result = {guard->code, guard->message ? guard->message : ""};
        release_failure(guard);
    } else {
        call();
    }
    memcpy(guard->jump, outer, sizeof outer);
    return result;
}

// The same, but a failure stays in the guard, its code and message, for
// the caller to raise again at the guard's earlier jump (raise_again) once
// it has let go of what it holds: a jump must not pass frames that hold
// anything with a destructor.
template <typename F> bool call_keeping_failure(call_guard *guard, F call)
{
    jmp_buf outer;
    memcpy(outer, guard->jump, sizeof outer);
    bool returned = false;
    if (setjmp(guard->jump) == 0) {
        call();
        returned = true;
    }
    memcpy(guard->jump, outer, sizeof outer);
    return returned;
}

[[noreturn]] static inline void raise_again(call_guard *guard)
{
    longjmp(guard->jump, 1);
}
