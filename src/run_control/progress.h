// A single updating progress line on a terminal during the long stages.
// A progress_line is silent unless standard error is a terminal, so logs
// and pipes see exactly the stage lines; the library's long stages reach
// it through its hooks. The command has one, run_progress.
#pragma once
#include <cstdint>

#include "quillmere.h"

struct progress_line {
    int32_t enabled;
    double delay; // seconds a stage runs before the line shows
    const char *label;
    double began;
    double last;
    int32_t shown;
    qm_progress hooks;
};

// Enabled where standard error is a terminal, shown after a second.
void progress_init(progress_line *p);
void progress_start(progress_line *p, const char *label);
void progress_update(progress_line *p, int64_t done, int64_t total);
void progress_end(progress_line *p);
// The line as hooks for the library's long stages: null unless it is
// enabled, so that without a terminal they batch no work for it.
const qm_progress *progress_hooks(progress_line *p);

extern progress_line run_progress;
