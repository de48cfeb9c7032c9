#include "distance/difference_count.h"

#include <cstdio>
#ifdef __linux__
#include <sys/mman.h>
#endif

#include "distance/engine.h"
#include "run_control/memory.h"

int32_t *distances = nullptr;
static int64_t distances_count = 0;

// Threads writing their tiles fault in pages of the same page table, and
// wait on its lock; in huge pages there are few faults to wait for.
static void ask_for_huge_pages(void *block, size_t bytes)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    const uintptr_t huge = (uintptr_t)2 << 20;
    uintptr_t first = ((uintptr_t)block + huge - 1) & ~(huge - 1);
    uintptr_t end = ((uintptr_t)block + bytes) & ~(huge - 1);
    if (end > first)
        madvise((void *)first, end - first, MADV_HUGEPAGE);
#else
    (void)block;
    (void)bytes;
#endif
}

int32_t *alloc_distance_triangle(int32_t n)
{
    distances_count = triangle_size(n);
    int32_t *triangle = (int32_t *)mem_alloc((size_t)distances_count * sizeof(int32_t));
    ask_for_huge_pages(triangle, (size_t)distances_count * sizeof(int32_t));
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
