// Rows of an input held whole in memory, copied after the reading pass and
// in parallel; only their extents are noted while reading.
#pragma once
#include <cstdint>

void defer_row(int32_t index, const char *begin, const char *end);
// Copies every row noted so far into one shared block and points seqs at
// them; false when one of them does not have exactly aln_len characters.
bool copy_deferred_rows();
// The same verdict without copying, for a run that is about to fail.
bool check_deferred_rows();
bool row_in_arena(const char *row);
void free_row_arena();
void drop_deferred_rows();
// A page fault per page is the cost of filling a long new row; asking for
// all its pages at once is one call.
void prefault_row(char *row, int64_t size);
