// Plain-text dumps of an alignment, its columns and a triangle, for
// inspection; the run itself does not write them. Each prints what it is
// given; a row kept in the row store (a null row) is decoded into a
// line's worth of memory taken on the account.
#pragma once
#include <cstdint>
#include <cstdio>

#include "base/memory.h"

void print_alignment(FILE *stream, mem_account *account, int32_t n, int64_t len, char *const *names,
                     char *const *rows);
void print_columns(FILE *stream, int64_t len, char *const *columns);
void save_triangle_table(FILE *stream, int32_t n, const int32_t *triangle);
