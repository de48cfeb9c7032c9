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
// The same on the command's account, and its k-th request made to fail.
static inline void start_counting_requests()
{
    start_counting_requests(&run_account);
}

static inline int64_t requests_counted()
{
    return requests_counted(&run_account);
}

static inline void fail_request(int64_t k)
{
    run_account.fail_countdown = k;
}
