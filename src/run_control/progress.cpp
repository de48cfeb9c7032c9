#include "run_control/progress.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>

int32_t progress_enabled = 0;
double progress_delay = 1.0;

static const char *progress_label;
static double progress_began;
static double progress_last;
static int32_t progress_shown;

static double now_seconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

void progress_init()
{
    progress_enabled = isatty(STDERR_FILENO);
}

void progress_start(const char *label)
{
    progress_label = label;
    progress_began = progress_last = now_seconds();
    progress_shown = 0;
}

void progress_update(int64_t done, int64_t total)
{
    if (!progress_enabled || total <= 0)
        return;
    double now = now_seconds();
    // A few updates a second are enough for the eye and cost nothing.
    if (now - progress_began < progress_delay || (progress_shown && now - progress_last < 0.2))
        return;
    progress_last = now;
    progress_shown = 1;
    fprintf(stderr, "\r%s: %3d%% (%d s)", progress_label, (int)(done * 100 / total),
            (int)(now - progress_began));
}

// Erases the line, so the next stage line starts on a clean line.
void progress_end()
{
    if (progress_shown)
        fprintf(stderr, "\r\033[K");
    progress_shown = 0;
}

static void hook_start(void *, const char *label)
{
    progress_start(label);
}

static void hook_update(void *, int64_t done, int64_t total)
{
    progress_update(done, total);
}

static void hook_end(void *)
{
    progress_end();
}

static const qm_progress line_hooks = {hook_start, hook_update, hook_end, nullptr};

const qm_progress *progress_hooks()
{
    return progress_enabled ? &line_hooks : nullptr;
}
