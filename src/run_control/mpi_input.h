// The input of an MPI run. Where it is a regular file that every process
// can open, each process reads it whole, with the checks of a single run,
// and codes its share of the rows (an even run of them, in order) on its
// own threads; the column scan's findings are combined by reductions so
// that all lay out the same encoding, and each process's coded rows are
// then broadcast from it to the others (distance/engine.h:
// encode_view_part). With -sites each indexes the positions itself.
// Otherwise (standard input, a pipe, a file some process cannot open) only
// the first process reads, checks and encodes the alignment (a file,
// standard input or gzip, as a single run does), on the threads of every
// process of its node, which wait asleep meanwhile. It then sends every
// process the counts, the names (all in one buffer, each with its sizes),
// the encoded planes and patches and, with -sites, the index of the
// positions the rows compare; each holds them as if it had loaded and
// encoded the input itself, with no rows. Owns the buffer the names travel
// in.
#pragma once
#include <cstdint>

// Every process calls it where a single run loads and encodes.
// receive_fail_after zero or more: on a process other than the first,
// that many requests of loading the alignment (reading and coding it, or
// taking it from the first process) succeed and the next one fails
// (tests); -1: none.
void load_and_share_alignment(int64_t receive_fail_after);
// Release function; safe in any state and twice.
void free_shared_input();
