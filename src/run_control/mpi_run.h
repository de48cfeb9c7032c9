// The run across the processes of an MPI job: every process reads the
// input file and codes its share of the rows, or the first process reads
// and encodes the alignment and sends it to every process (run_control/
// mpi_input.h); the rows of the matrix are shared out among the processes,
// and each formats and writes only its own (run_control/mpi_output.h).
// Standard error carries the lines of a single run, told by the first
// process, and one line on the processes taking part.
// Owns mpi_rank and mpi_size.
#pragma once
#include <cstdint>

extern int32_t mpi_rank; // 0: the process that speaks for the run
extern int32_t mpi_size;

// Knobs of the run for tests, the program's own where -1 and 0.
struct mpi_knobs {
    int64_t receive_fail_after; // load_and_share_alignment
    int64_t ring_bytes;         // start_write_queue
};

void run_mpi_program(int argc, char **argv, const mpi_knobs *knobs);
