/*
 * Takes and releases the packed triangle of pair counts on an account, and hands the counting
 * itself to count_encoded().
 */
#include "distance/difference_count.h"

#include "distance/engine.h"

// Four rows need 4 * 3 / 2 = 6 counters, 24 bytes.
int32_t *alloc_distance_triangle(mem_account *account, int32_t n, size_t *bytes)
{
    *bytes = (size_t)triangle_size(n) * sizeof(int32_t);
    int32_t *triangle = (int32_t *)mem_alloc(account, *bytes);
    // The tiles fill it from every thread at once.
    mem_prefer_huge_pages(triangle, *bytes);
    return triangle;
}

void free_distance_triangle(mem_account *account, int32_t **triangle, size_t *bytes)
{
    if (*triangle)
        mem_free(account, *triangle, *bytes);
    *triangle = nullptr;
    *bytes = 0;
}

void count_differences(encoding *enc, int32_t *triangle, int32_t threads)
{
    count_encoded(enc, triangle, threads);
}
