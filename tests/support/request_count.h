// The allocation requests a piece of work makes on an account, counted by
// its failure countdown (base/memory.h): set far off before the work, read
// back and switched off after it.
#pragma once
#include <cstdint>

#include "base/memory.h"

#define COUNTED_PLENTY ((int64_t)1 << 40)

// The countdown drops by one per request.
static inline void start_counting_requests(mem_account *account)
{
    account->fail_countdown = COUNTED_PLENTY;
}

static inline int64_t requests_counted(mem_account *account)
{
    int64_t requests = COUNTED_PLENTY - account->fail_countdown;
    account->fail_countdown = -1;
    return requests;
}
