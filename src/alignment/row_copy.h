// Rows of an input held whole in memory, copied after the reading pass and
// in parallel; only their extents are noted while reading.
#pragma once
#include <cstdint>

void defer_row(int32_t index, const char *begin, const char *end);
// Copies every row noted so far; false when one of them does not have
// exactly aln_len characters.
bool copy_deferred_rows();
void drop_deferred_rows();
// A page fault per page is the cost of filling a long new row; asking for
// all its pages at once is one call.
void prefault_row(char *row, int64_t size);
