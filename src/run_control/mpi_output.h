// The matrix of an MPI run. Its rows are cut into rounds, and each round
// into one band of rows per process, the bands of about the same number of
// cells; every process formats its band into a file in memory. With a new
// output file (run_control/output_file.h) every process writes its band at
// its offset, the sum of the sizes of the bands before it, in one
// collective write a round, and the first process puts the file in place
// once every write succeeded. Any other output (standard output, a device,
// a pipe) is written by the first process alone, the bands sent to it in
// order. Without the triangle every process counts only its own bands, in
// the engine's tiles (distance/engine.h), before it formats them.
// Owns the band file and its mapping, the band's counters, the output's
// shared handle, the new file's path and the receive buffer.
#pragma once
#include <cstdint>

// Every process calls these, in this order; a null triangle: counted here.
void open_mpi_output();
void save_mpi_matrix(int32_t layout, uint32_t max_dist, int32_t n, const int32_t *name_sizes, char *const *names,
                     const int32_t *triangle, int32_t threads);
void finish_mpi_output();
// Release function; safe in any state and twice.
void free_mpi_output();
