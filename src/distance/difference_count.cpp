#include "distance/difference_count.h"

#include <cstdio>

#include "distance/engine.h"
#include "base/memory.h"

int32_t *distances = nullptr;
static int64_t distances_count = 0;

int32_t *alloc_distance_triangle(int32_t n)
{
    distances_count = triangle_size(n);
    size_t size = (size_t)distances_count * sizeof(int32_t);
    int32_t *triangle = (int32_t *)mem_alloc(size);
    // The tiles fill it from every thread at once.
    mem_prefer_huge_pages(triangle, size);
    return triangle;
}

void free_distance_triangle()
{
    if (!distances)
        return;
    mem_free(distances, (size_t)distances_count * sizeof(int32_t));
    distances = nullptr;
    distances_count = 0;
}

void count_differences(int32_t *triangle, int32_t threads)
{
    fprintf(stderr, "Computing distances\n");
    count_encoded(triangle, threads);
}
