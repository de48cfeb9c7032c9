// A single updating progress line on a terminal during the long stages.
// Owns progress_enabled and progress_delay; silent unless standard error is
// a terminal, so logs and pipes see exactly the stage lines.
#pragma once
#include <cstdint>

#include "quillmere.h"

extern int32_t progress_enabled;
extern double progress_delay; // seconds a stage runs before the line shows

void progress_init();
void progress_start(const char *label);
void progress_update(int64_t done, int64_t total);
void progress_end();
// The line as hooks for the library's long stages: null unless it is
// enabled, so that without a terminal they batch no work for it.
const qm_progress *progress_hooks();
