// quillmere-mpi for tests/mpi_runs.py, with three settings before the
// program's own arguments: k, so that on this process (not the first) the
// k-th request of loading the alignment fails (-1: none); the
// size in bytes of the ring where formatted bands wait to be written, and
// the rows of a band (0: the program's own).
#include <cstdlib>

#include "run_control/mpi_input.h"
#include "run_control/mpi_run.h"
#include "run_control/mpi_write_queue.h"
#include "run_control/program.h"

int main(int argc, char **argv)
{
    if (argc < 4)
        return 2;
    const mpi_knobs knobs = {atoll(argv[1]), atoll(argv[2])};
    run_tuning.band_rows = atoi(argv[3]);
    argv[3] = argv[0];
    run_mpi_program(argc - 3, argv + 3, &knobs);
    return 0;
}
