/*
 * Counts the differing bytes of each pair of rows into a packed lower triangle, in two loop
 * orders. The column form adds 0 or 1 to each cell at each position, so it relies on a cleared
 * triangle; the pair form sums a pair fully and stores it once.
 */
#include "reference_counting.h"

#include <cstdio>
#include <cstring>

#include "alignment/alignment.h"
#include "distance/difference_count.h"

static void clear_triangle(int32_t *triangle, int32_t n)
{
    memset(triangle, 0, (size_t)triangle_size(n) * sizeof(int32_t));
}

static inline void count_row(int32_t *triangle, const char *col, int64_t i)
{
    int32_t *row = triangle + pair_index(i, 0);
    for (int64_t j = 0; j < i; j++)
        row[j] += col[i] != col[j];
}

// Threads need no lock, since each row i goes to one thread, which writes that row's cells only.
// Row i costs i comparisons, so rows are handed out dynamically.
static void sweep_column_parallel(int32_t *triangle, const char *col, int32_t n, int32_t threads)
{
#pragma omp parallel shared(triangle, col) num_threads(threads)
    {
#pragma omp for schedule(dynamic, 1) nowait
        for (int64_t i = 1; i < n; i++)
            count_row(triangle, col, i);
    }
}

void count_differences_by_columns(const alignment *a, int32_t *triangle, int32_t threads)
{
    // Cleared before the length check, so an alignment without positions gives zeros.
    clear_triangle(triangle, a->seq_count);
    if (a->aln_len <= 0)
        return;
    for (int64_t c = 0; c < a->aln_len; c++) {
        if (threads > 1) {
            sweep_column_parallel(triangle, a->columns[c], a->seq_count, threads);
            continue;
        }
        for (int64_t i = 1; i < a->seq_count; i++)
            count_row(triangle, a->columns[c], i);
    }
}

void count_differences_by_pairs(int32_t n, int64_t length, int32_t *triangle, char **rows)
{
    fprintf(stderr, "Computing distances (normal)\n");
    clear_triangle(triangle, n);
    for (int64_t i = 1; i < n; i++)
        for (int64_t j = 0; j < i; j++) {
            int32_t d = 0;
            for (int64_t p = 0; p < length; p++)
                d += rows[i][p] != rows[j][p];
            triangle[pair_index(i, j)] = d;
        }
}
