// A library call run under a guard, as the entry of a call sets it: what a
// failure below it said, and its code.
#pragma once
#include <csetjmp>
#include <string>

#include "base/failure.h"

struct call_result {
    int code; // 0: the call returned
    std::string message;
};

template <typename F> call_result guarded_call(call_guard *guard, F call)
{
    if (setjmp(guard->jump)) {
        call_result failed = {guard->code, guard->message ? guard->message : ""};
        release_failure(guard);
        return failed;
    }
    call();
    return {0, ""};
}
