// PHYLIP square distance matrix writer.
#pragma once
#include <cstdint>
#include <cstdio>

// Memory for one block of rows (at least 16 rows are taken at a time).
extern int64_t writer_block_bytes;

void save_phylip_matrix(FILE *stream, int32_t n, const int32_t *name_sizes, char *const *names,
                        const int32_t *triangle);
// Cell by cell with formatted writes: the reference form of the same bytes.
void save_phylip_matrix_by_cells(FILE *stream, int32_t n, const int32_t *name_sizes, char *const *names,
                                 const int32_t *triangle);
