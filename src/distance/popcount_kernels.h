// Popcount kernels: differences of one row against others over spans of
// planes. Each kernel has its own file; popcount_dispatch.cpp picks one.
#pragma once
#include <cstdint>

// A block holds 256 columns of one width group: per plane, four words.
#define PLANE_BLOCK_WORDS 4
#define PLANE_BLOCK_COLUMNS 256

// Blocks [0, blocks) of one group, `offset` words into every row.
struct plane_span {
    int64_t offset;
    int64_t blocks;
    int32_t width;
};

// counts[r] += positions where row a differs from row b + r * stride, for
// r < rows, over the spans: per block, popcount of the OR over planes of
// a XOR b. Rows go four at a time, so a is read once for four.
typedef void (*row_kernel)(const uint64_t *a, const uint64_t *b, int64_t stride, int64_t rows,
                           const plane_span *spans, int32_t span_count, uint64_t *counts);

void count_rows_portable(const uint64_t *a, const uint64_t *b, int64_t stride, int64_t rows,
                         const plane_span *spans, int32_t span_count, uint64_t *counts);
void count_rows_avx2(const uint64_t *a, const uint64_t *b, int64_t stride, int64_t rows,
                     const plane_span *spans, int32_t span_count, uint64_t *counts);

// The same over blocks of four base planes: counts[r] += positions where
// the base sets of row a and row b + r * stride share no base.
void count_disjoint_portable(const uint64_t *a, const uint64_t *b, int64_t stride, int64_t rows,
                             const plane_span *spans, int32_t span_count, uint64_t *counts);
void count_disjoint_avx2(const uint64_t *a, const uint64_t *b, int64_t stride, int64_t rows,
                         const plane_span *spans, int32_t span_count, uint64_t *counts);

// The AVX2 kernel where the processor has it and `portable` is zero,
// otherwise the portable one.
row_kernel pick_row_kernel(int32_t portable);
row_kernel pick_disjoint_kernel(int32_t portable);
