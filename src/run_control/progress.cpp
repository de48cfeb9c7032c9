/*
 * Keeps one percentage line on standard error up to date while a stage runs, and offers the
 * library a table of callbacks that lead back to the same line. Initialising must come first,
 * since it fills that table. Starting a stage then resets the clock that updates are throttled
 * against, and ending it wipes whatever was drawn.
 */
#include "run_control/progress.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>

progress_line run_progress;

static double now_seconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

static void hook_start(void *p, const char *label)
{
    progress_start((progress_line *)p, label);
}

static void hook_update(void *p, int64_t done, int64_t total)
{
    progress_update((progress_line *)p, done, total);
}

static void hook_end(void *p)
{
    progress_end((progress_line *)p);
}

void progress_init(progress_line *p)
{
    *p = progress_line{};
    p->enabled = isatty(STDERR_FILENO);
    p->delay = 1.0;
    // The hooks carry p itself, so a copy of the struct would still report to the original.
    p->hooks = qm_progress{hook_start, hook_update, hook_end, p, nullptr};
}

void progress_start(progress_line *p, const char *label)
{
    p->label = label;
    p->began = p->last = now_seconds();
    p->shown = 0;
}

void progress_update(progress_line *p, int64_t done, int64_t total)
{
    // A total of zero would divide by zero in the percentage below.
    if (!p->enabled || total <= 0)
        return;
    double now = now_seconds();
    // A few updates a second are enough for the eye and cost nothing.
    if (now - p->began < p->delay || (p->shown && now - p->last < 0.2))
        return;
    p->last = now;
    p->shown = 1;
    fprintf(stderr, "\r%s: %3d%% (%d s)", p->label, (int)(done * 100 / total), (int)(now - p->began));
}

// Erases the line, so the next stage line starts on a clean line.
void progress_end(progress_line *p)
{
    if (p->shown)
        fprintf(stderr, "\r\033[K");
    p->shown = 0;
}

const qm_progress *progress_hooks(progress_line *p)
{
    return p->enabled ? &p->hooks : nullptr;
}
