#include <cstdlib>

#include "run_control/program.h"

// Idle threads wait asleep: spinning between parallel stages costs several
// times the CPU of the work itself. This runs before the OpenMP runtime
// reads its settings (see the build); a user's own OMP_WAIT_POLICY is kept.
__attribute__((constructor(101))) static void wait_passively_by_default()
{
    setenv("OMP_WAIT_POLICY", "passive", 0);
}

int main(int argc, char **argv)
{
    run_program(argc, argv);
    return 0;
}
