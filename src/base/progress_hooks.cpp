/*
 * Rate-limits the cancelled hook with a monotonic clock and passes its answer to the whole team
 * through one atomic flag.
 */
#include "base/progress_hooks.h"

#include <omp.h>

#include <ctime>

static int64_t monotonic_ns()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

bool poll_watch(stop_watch *w)
{
    if (__atomic_load_n(&w->stopped, __ATOMIC_RELAXED))
        return true;
    if (omp_get_thread_num() != 0)
        return false;
    int64_t now = monotonic_ns();
    // A new watch holds 0 here, so its first poll is due at once.
    if (now < w->next_poll_ns)
        return false;
    w->next_poll_ns = now + 100000000;
    if (!w->progress->cancelled(w->progress->context))
        return false;
    __atomic_store_n(&w->stopped, 1, __ATOMIC_RELAXED);
    return true;
}
