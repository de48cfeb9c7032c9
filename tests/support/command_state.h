// The command's reader, alignment and settings (run_control/program.h),
// which tests of the reader load through as the command does: a failure
// comes back to run_guard, and every block is counted on run_account.
#pragma once
#include <cstdint>

#include "base/memory.h"
#include "run_control/program.h"
#include "support/guarded_call.h"

static inline int64_t command_held()
{
    return run_account.held;
}

// What the exit hook releases of a load.
static inline void release_command_load()
{
    free_reader(&run_reader);
    free_alignment(&run_alignment);
}
