// Rows of an input held whole in memory, copied after the reading pass and
// in parallel; only their extents are noted while reading. Owns the noted
// extents and the one block the copied rows share.
#pragma once
#include <cstdint>

// Verdicts on the noted rows, worst last: a row that cannot be read (its
// file shrank under the mapping) outweighs one of the wrong length.
enum rows_verdict { ROWS_OK, ROWS_UNEQUAL, ROWS_UNREADABLE };

void defer_row(int32_t index, const char *begin, const char *end);
// Copies every row noted so far into one shared block on the given number
// of threads and points seqs at them; each must have exactly aln_len
// characters. The noted extents are let go.
rows_verdict copy_deferred_rows(int32_t threads);
// The same, each row coded into the row store instead, in rounds of a few
// rows per thread; with release (rows in a mapping), each row's pages
// of the input are let go once coded.
rows_verdict encode_deferred_rows(int32_t threads, bool release);
// The same verdict without copying, for a run that is about to fail.
rows_verdict check_deferred_rows(int32_t threads);
bool row_in_arena(const char *row);
// Release functions; safe in any state and twice.
void free_row_arena();
void drop_deferred_rows();
// A page fault per page is the cost of filling a long new row; asking for
// all its pages at once is one call.
void prefault_row(char *row, int64_t size);
// The input's whole pages in [begin, end) let go: a private read-only
// mapping reads them again if asked.
void release_input_pages(const char *begin, const char *end);
