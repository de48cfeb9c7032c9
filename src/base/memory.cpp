/*
 * Requests memory from the C heap or directly from the system and keeps the account's running
 * total in step. Each request first consults the test countdown, then reports failure through the
 * guard or adds its size. Releases trust the caller's size, so a wrong one skews the total for
 * good. The page helpers leave the account alone and only tune how a large block's pages are
 * faulted in or given back.
 */
#include "base/memory.h"

#include <omp.h>
#include <sys/mman.h>

#include <cstdlib>

#include "base/failure.h"

// Tests make the n-th request fail as if the heap were exhausted.
static bool refused(int64_t *countdown)
{
    if (*countdown < 0)
        return false;
    // From 2, two requests pass and the third sees 0 and fails, leaving -1, so later requests pass
    // again.
    return (*countdown)-- == 0;
}

void *mem_alloc(mem_account *account, size_t size)
{
    void *block = refused(&account->fail_countdown) ? nullptr : malloc(size);
    if (!block)
        fail_call(account->guard, 10, "Error: can't allocate %zu bytes\n", size);
    account->held += (int64_t)size;
    return block;
}

void *mem_calloc(mem_account *account, size_t count, size_t elem_size)
{
    void *block = refused(&account->fail_countdown) ? nullptr : calloc(count, elem_size);
    if (!block)
        fail_call(account->guard, 11, "Error: can't allocate %zu bytes\n", count * elem_size);
    account->held += (int64_t)(count * elem_size);
    return block;
}

void *mem_realloc(mem_account *account, void *block, size_t new_size, size_t old_size)
{
    // A failed realloc leaves the old block allocated, so its owner must still release it with
    // old_size.
    void *resized = refused(&account->fail_countdown) ? nullptr : realloc(block, new_size);
    if (!resized)
        fail_call(account->guard, 12, "Error: can't reallocate %zu bytes into %zu bytes\n", old_size,
                  new_size);
    // Both sizes are made signed first, so shrinking 100 bytes to 40 adds -60.
    account->held += (int64_t)new_size - (int64_t)old_size;
    return resized;
}

void mem_free(mem_account *account, void *block, size_t size)
{
    free(block);
    account->held -= (int64_t)size;
}

void *mem_map(mem_account *account, size_t size)
{
    // mmap signals failure with MAP_FAILED, not null, so a refusal takes the same value.
    void *block = refused(&account->fail_countdown)
                      ? MAP_FAILED
                      : mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED)
        fail_call(account->guard, 10, "Error: can't allocate %zu bytes\n", size);
    account->held += (int64_t)size;
    return block;
}

void mem_unmap(mem_account *account, void *block, size_t size)
{
    munmap(block, size);
    account->held -= (int64_t)size;
}

static const uintptr_t HUGE_PAGE_BYTES = (uintptr_t)2 << 20;

void mem_prefer_huge_pages(void *block, size_t size)
{
    const uintptr_t huge = HUGE_PAGE_BYTES;
    // Rounds inwards: a 6 MiB block at 3 MiB is advised from 4 to 8 MiB.
    uintptr_t from = ((uintptr_t)block + huge - 1) & ~(huge - 1);
    uintptr_t to = ((uintptr_t)block + size) & ~(huge - 1);
    if (to > from)
        madvise((void *)from, to - from, MADV_HUGEPAGE);
}

void mem_touch_pages(void *block, size_t size, int32_t threads)
{
    if (size == 0)
        return;
    threads = threads > 1 ? threads : 1;
    const uintptr_t page = 4096;
    uintptr_t from = (uintptr_t)block, to = from + size;
    // Rounded down so chunks meet on huge page boundaries; the clamps below keep writes inside the
    // block.
    uintptr_t first = from & ~(HUGE_PAGE_BYTES - 1);
    int64_t chunks = (int64_t)((to - first + HUGE_PAGE_BYTES - 1) / HUGE_PAGE_BYTES);
#pragma omp parallel for schedule(static, 1) num_threads(threads) if (threads > 1 && chunks > 1)
    for (int64_t c = 0; c < chunks; c++) {
        uintptr_t start = first + (uintptr_t)c * HUGE_PAGE_BYTES, end = start + HUGE_PAGE_BYTES;
        start = start > from ? start : from;
        end = end < to ? end : to;
        // From an unaligned 5000 the next write is at 8192, so no page is skipped.
        for (uintptr_t p = start; p < end; p = (p + page) & ~(page - 1))
            *(volatile char *)p = 0;
    }
}

// Below this, waking the team costs about what it saves.
#define DROP_MIN_BYTES ((size_t)256 << 20)
#define DROP_CHUNK_BYTES ((uintptr_t)16 << 20)

void mem_drop_pages(void *block, size_t size, int32_t threads)
{
    if (threads <= 1 || size < DROP_MIN_BYTES)
        return;
    // Rounding outwards would discard neighbouring data, since MADV_DONTNEED drops whole pages.
    uintptr_t from = ((uintptr_t)block + HUGE_PAGE_BYTES - 1) & ~(HUGE_PAGE_BYTES - 1);
    uintptr_t to = ((uintptr_t)block + size) & ~(HUGE_PAGE_BYTES - 1);
    if (to <= from)
        return;
    int64_t chunks = (int64_t)((to - from + DROP_CHUNK_BYTES - 1) / DROP_CHUNK_BYTES);
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads)
    for (int64_t c = 0; c < chunks; c++) {
        uintptr_t start = from + (uintptr_t)c * DROP_CHUNK_BYTES;
        uintptr_t end = start + DROP_CHUNK_BYTES < to ? start + DROP_CHUNK_BYTES : to;
        madvise((void *)start, end - start, MADV_DONTNEED);
    }
}
