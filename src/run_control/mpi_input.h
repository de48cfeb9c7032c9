// The input of an MPI run. Standard input is read by the first process,
// whose standard input it is, and sent to every process in pieces; each
// keeps the bytes in a file in memory that becomes its own standard input,
// so every process then reads, checks and decompresses the same input as a
// single run would read it. A file is read by every process. Owns the
// piece buffer and that file.
#pragma once

// Every process calls it, before the alignment is loaded from standard input.
void share_standard_input();
// After loading: the copy's memory given back.
void drop_shared_input();
// Every process calls it before the matrix is written: a node that reads
// another copy of the file would write rows of another matrix, so the run
// ends unless every process holds as many sequences of one length, with
// the same names.
void refuse_different_alignments();
// Release function; safe in any state and twice.
void free_shared_input();
