// quillmere-mpi for tests/mpi_runs.py, with one setting before the
// program's own arguments: k, so that on this process (not the first) the
// k-th request of taking the alignment it is sent fails.
#include <cstdlib>

#include "run_control/mpi_input.h"
#include "run_control/mpi_run.h"

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    receive_fail_countdown = atoll(argv[1]);
    argv[1] = argv[0];
    run_mpi_program(argc - 1, argv + 1);
    return 0;
}
