#include <cstdlib>

#include "run_control/mpi_run.h"

// Idle threads wait asleep, as in the single-process program (see main.cpp).
__attribute__((constructor(101))) static void wait_passively_by_default()
{
    setenv("OMP_WAIT_POLICY", "passive", 0);
}

int main(int argc, char **argv)
{
    const mpi_knobs knobs = {-1, 0};
    run_mpi_program(argc, argv, &knobs);
    return 0;
}
