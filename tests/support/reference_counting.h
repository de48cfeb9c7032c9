// Plain forms of the difference counting, that the engine is checked and
// measured against. Both produce the same triangle as count_differences.
#pragma once
#include <cstdint>

struct alignment;

// Every alignment position sweeps the whole triangle once, reading the
// alignment's column strings (make_column_strings); on `threads` threads,
// one parallel region per position.
void count_differences_by_columns(const alignment *a, int32_t *triangle, int32_t threads);
// Row against row, position by position.
void count_differences_by_pairs(int32_t n, int64_t length, int32_t *triangle, char **rows);
