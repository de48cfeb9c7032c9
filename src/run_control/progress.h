// A single updating progress line on a terminal during the long stages.
// Owns progress_enabled and progress_delay; silent unless standard error is
// a terminal, so logs and pipes see exactly the stage lines.
#pragma once
#include <cstdint>

extern int32_t progress_enabled;
extern double progress_delay;  // seconds a stage runs before the line shows

void progress_init();
void progress_start(const char *label);
void progress_update(int64_t done, int64_t total);
void progress_end();
