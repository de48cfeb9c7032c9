// The texts a process has formatted for the shared output file, each
// written at its offset once the sizes of every process's band of the same
// round are known. The sizes are gathered without waiting; a band's text
// waits in a ring meanwhile, so a process that is ahead goes on counting
// while the others catch up, and none waits for the slowest at every band.
// A text too large for the ring waits for its round at once. Owns the ring
// and the gathered sizes.
#pragma once
#include <mpi.h>

#include <cstdint>

// Every process, before its first text.
// Above zero, ring_bytes is the ring's size (tests); else the program's.
void start_write_queue(MPI_File file, int64_t ring_bytes);
// One text a round (the first line, then a band), on every process in the
// same order, an empty one too: the round's texts follow one another in
// the order of the processes.
void queue_band_text(const char *text, int64_t size);
// Every band queued written; whether every write succeeded.
bool drain_write_queue();
// Release function; safe in any state and twice.
void free_write_queue();
