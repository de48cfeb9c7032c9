// Plain-text dumps of an alignment, its columns and a triangle, for
// inspection; the run itself does not write them. Each prints what it is
// given; a row kept in the row store (a null row) is decoded into a
// line's worth of memory taken on the account.
#pragma once
#include <cstdint>
#include <cstdio>

struct alignment;

void print_alignment(const alignment *a, FILE *stream);
void print_columns(const alignment *a, FILE *stream);
void save_triangle_table(FILE *stream, int32_t n, const int32_t *triangle);
