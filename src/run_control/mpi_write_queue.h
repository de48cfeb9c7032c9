// The bands a process has formatted for the shared output file, each
// written at its offset once the sizes of every process's band of the same
// round are known. The sizes are gathered without waiting; a band's text
// waits in a ring meanwhile, so a process that is ahead goes on counting
// while the others catch up, and none waits for the slowest at every band.
// A text too large for the ring waits for its round at once. Owns the ring
// and the gathered sizes.
#pragma once
#include <mpi.h>

#include <cstdint>

// Tests only. Above zero: the ring's size in bytes.
extern int64_t forced_ring_bytes;

// Every process, before the walk of the bands; `base` bytes of the output
// lie before the first band.
void start_write_queue(MPI_File file, int64_t base);
// One band a round, on every process in the same order (an empty one too).
void queue_band_text(const char *text, int64_t size);
// Every band queued written; whether every write succeeded.
bool drain_write_queue();
// Release function; safe in any state and twice.
void free_write_queue();
