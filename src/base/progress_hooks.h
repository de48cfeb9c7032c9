// The caller's progress hooks (quillmere.h), called where given: a unit
// that runs long says how far it is through them, and stays silent
// without them.
#pragma once
#include <cstdint>

#include "quillmere.h"

static inline void progress_start(const qm_progress *p, const char *label)
{
    if (p && p->start)
        p->start(p->context, label);
}

static inline void progress_update(const qm_progress *p, int64_t done, int64_t total)
{
    if (p && p->update)
        p->update(p->context, done, total);
}

static inline void progress_end(const qm_progress *p)
{
    if (p && p->end)
        p->end(p->context);
}

// A parallel loop stopped by the caller's cancelled hook: every task asks
// stop_now() first and is skipped once the loop is stopped; only thread 0
// of the team, the calling thread, calls the hook, as the loop starts and
// then at most every tenth of a second. The caller raises the failure once
// the region has ended.
struct stop_watch {
    const qm_progress *progress; // null: never stopped
    int64_t next_poll_ns;        // thread 0's alone
    int stopped;                 // read and set atomically
};

// Thread 0's poll, when it is due; whether the loop is stopped.
bool poll_watch(stop_watch *w);

static inline bool stop_now(stop_watch *w)
{
    if (!w->progress)
        return false;
    return poll_watch(w);
}

// A watch asked once as the loop starts, on the calling thread, so even a
// loop whose tasks thread 0 never takes is asked.
static inline stop_watch start_watch(const qm_progress *p)
{
    stop_watch w = {p && p->cancelled ? p : nullptr, 0, 0};
    stop_now(&w);
    return w;
}
