// The allocation requests a piece of work makes on an account, counted by
// its failure countdown (base/memory.h): set far off before the work, read
// back and switched off after it.
#pragma once
#include <cstdint>

#include "base/memory.h"
#include "run_control/program.h"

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
static inline void start_counting_requests()
{
    mem_fail_countdown = COUNTED_PLENTY;
    run_account.fail_countdown = COUNTED_PLENTY;
}

static inline int64_t requests_counted()
{
    int64_t process_wide = COUNTED_PLENTY - mem_fail_countdown;
    int64_t command = COUNTED_PLENTY - run_account.fail_countdown;
    mem_fail_countdown = -1;
    run_account.fail_countdown = -1;
    return process_wide > command ? process_wide : command;
}

// The k-th request of either account fails, whichever comes first: over
// every k below requests_counted() (the larger of the two counts), every
// request of each fails once.
static inline void fail_request(int64_t k)
{
    mem_fail_countdown = k;
    run_account.fail_countdown = k;
}
