// The matrix of an MPI run. The engine's bands of rows (all of one
// height) are dealt out in turn, band b to process b % K, so each process
// has about as many pairs; each counts and formats its own bands on its
// threads, in the pipeline of a single run's banded stage
// (distance/banded_matrix.h). With a new output file
// (run_control/output_file.h) the first line goes in one collective write,
// and every process writes each of its bands at its offset, the sum of the
// sizes of the bands before it, once they are known
// (run_control/mpi_write_queue.h); the first process puts the file in place
// once every write succeeded. Any other output (standard output, a device,
// a pipe) is written by the first process alone, the bands sent to it in
// order.
// Owns the file in memory set aside, the first line's mapping, the
// output's shared handle, the new file's path and the receive buffer.
#pragma once
#include <cstdint>

// Every process calls these, in this order.
void open_mpi_output();
// Counts the last encoding and writes it.
// ring_bytes: as start_write_queue takes it.
void save_mpi_matrix(int64_t ring_bytes, int32_t layout, uint32_t max_dist, int32_t n,
                     const int32_t *name_sizes, char *const *names, int32_t threads);
void finish_mpi_output();
// Release function; safe in any state and twice.
void free_mpi_output();
