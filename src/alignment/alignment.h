// The one alignment of a run: names, rows and, once built, columns.
#pragma once
#include <cstdint>

extern int32_t seq_count;
extern int64_t aln_len;
extern char **names;
extern int32_t *name_sizes;
extern char **seqs;
extern char **columns;

void free_alignment();
// The names and rows of the first seq_count slots, not the slot arrays.
void free_records();
// The rows let go once encoded, every form they are held in; the count and
// the writer need only the names.
void release_rows();
// For a process handed the names by another: the store holds count names
// of the given sizes (terminator included), each allocated for the caller
// to fill, and no rows.
void alloc_names(int32_t count, int64_t len, const int32_t *sizes);
