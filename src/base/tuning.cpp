#include "base/tuning.h"

// In the order of qm_tuning: no knob forced, the writer's blocks of 64
// MiB, the data model's limits, the reader's thresholds and pieces, no
// failure, and the reader's own windows.
const qm_tuning default_tuning = DEFAULT_TUNING;

void qm_default_tuning(qm_tuning *tuning)
{
    *tuning = default_tuning;
}
