#include "distance/difference_count.h"

#include <cstdio>
#include <cstring>

#include "alignment/alignment.h"
#include "distance/bit_planes.h"
#include "run_control/memory.h"
#include "run_control/options.h"

int32_t *distances = nullptr;
static int64_t distances_count = 0;

int32_t *alloc_distance_triangle(int32_t n)
{
    distances_count = triangle_size(n);
    return (int32_t *)mem_alloc((size_t)distances_count * sizeof(int32_t));
}

void free_distance_triangle()
{
    if (!distances)
        return;
    mem_free(distances, (size_t)distances_count * sizeof(int32_t));
    distances = nullptr;
    distances_count = 0;
}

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

static void sweep_column_parallel(int32_t *triangle, const char *col, int32_t n)
{
#pragma omp parallel shared(triangle, col)
    {
#pragma omp for schedule(dynamic, 1) nowait
        for (int64_t i = 1; i < n; i++)
            count_row(triangle, col, i);
    }
}

// Every alignment position sweeps the whole triangle once; kept as the
// reference that the engine is checked and measured against.
void count_differences_by_columns(int32_t *triangle)
{
    clear_triangle(triangle, seq_count);
    if (aln_len <= 0)
        return;
    for (int64_t c = 0; c < aln_len; c++) {
        if (thread_count > 1) {
            sweep_column_parallel(triangle, columns[c], seq_count);
            continue;
        }
        for (int64_t i = 1; i < seq_count; i++)
            count_row(triangle, columns[c], i);
    }
}

void count_differences(int32_t *triangle)
{
    fprintf(stderr, "Computing distances\n");
    count_encoded(triangle, thread_count);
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
