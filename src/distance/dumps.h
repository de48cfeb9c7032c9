// Plain-text dumps of the alignment, its columns and the triangle, for
// inspection; the run itself does not write them.
#pragma once
#include <cstdint>
#include <cstdio>

struct alignment;

void print_alignment(const alignment *a, FILE *stream);
void print_columns(const alignment *a, FILE *stream);
void save_triangle_table(FILE *stream, int32_t n, const int32_t *triangle);
