// Standard input in an MPI run: read by the first process, whose standard
// input it is, and sent to every process in pieces; each keeps the bytes
// in a file in memory that becomes its own standard input, so every
// process then reads, checks and decompresses the same input as a single
// run would read it. Owns the piece buffer and that file.
#pragma once

// Every process calls it, before the alignment is loaded from standard input.
void share_standard_input();
// After loading: the copy's memory given back.
void drop_shared_input();
// Release function; safe in any state and twice.
void free_shared_input();
