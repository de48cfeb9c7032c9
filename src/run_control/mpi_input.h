// The input of an MPI run. Only the first process reads, checks and
// encodes the alignment (a file, standard input or gzip, as a single run
// does), on the threads of every process of its node, which wait asleep
// meanwhile. It then sends every process the counts, the names (all in one
// buffer, each with its sizes), the encoded planes and patches and, with
// -sites, the index of the positions the rows compare; each
// holds them as if it had loaded and encoded the input itself, with no
// rows. Owns the buffer the names travel in.
#pragma once
#include <cstdint>

// Every process calls it where a single run loads and encodes.
// receive_fail_after zero or more: on a process other than the first,
// that many requests of taking the alignment succeed and the next one
// fails (tests); -1: none.
void load_and_share_alignment(int64_t receive_fail_after);
// Release function; safe in any state and twice.
void free_shared_input();
