#include <cstdlib>

#include "run_control/program.h"

// Idle threads wait asleep: spinning between parallel stages costs several
// times the CPU of the work itself. The OpenMP runtime reads the setting
// while it loads, before main, so it is set from the earliest hook the
// program has; a user's own OMP_WAIT_POLICY is left as it is.
static void wait_passively_by_default(int, char **, char **) { setenv("OMP_WAIT_POLICY", "passive", 0); }

__attribute__((section(".preinit_array"), used)) static void (*const wait_policy_hook)(int, char **, char **) =
    wait_passively_by_default;

int main(int argc, char **argv)
{
    run_program(argc, argv);
    return 0;
}
