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
