// The PHYLIP matrix written cell by cell with formatted writes: the plain
// form of the same bytes that the program's writer is checked against.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

void save_phylip_matrix_by_cells(FILE *stream, int32_t n, const int32_t *name_sizes, char *const *names,
                                 const int32_t *triangle);
// A name as a comma-separated table's cell: quoted, its quotes doubled,
// where it holds a comma or a double quote.
std::string csv_cell(const std::string &name);
