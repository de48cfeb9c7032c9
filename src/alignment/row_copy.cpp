#include "alignment/row_copy.h"

#include <sys/mman.h>

#include <cstring>

#include "alignment/alignment.h"
#include "alignment/text_scan.h"
#include "run_control/memory.h"
#include "run_control/options.h"

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

struct deferred_row {
    int32_t index;
    int32_t ok;
    const char *begin;
    const char *end;
};

static deferred_row *rows;
static int64_t row_count;
static int64_t row_capacity;

// The copied rows share one block, on huge pages where the system offers
// them: a few hundred page faults to fill it instead of one per 4 KiB page,
// and one cheap release.
#define HUGE_PAGE ((uintptr_t)2 << 20)
static char *arena_block;
static size_t arena_bytes;

// Whole pages inside [p, p + size), the only ones advice may touch.
static void advise_pages(const char *p, int64_t size, int advice)
{
    if (size < (1 << 20))
        return;
    uintptr_t page = 4096;
    uintptr_t from = ((uintptr_t)p + page - 1) & ~(page - 1);
    uintptr_t to = ((uintptr_t)p + size) & ~(page - 1);
    if (to > from)
        madvise((void *)from, to - from, advice);
}

void prefault_row(char *row, int64_t size) { advise_pages(row, size, MADV_POPULATE_WRITE); }

void defer_row(int32_t index, const char *begin, const char *end)
{
    if (row_count == row_capacity) {
        int64_t grown = row_capacity ? 2 * row_capacity : 256;
        rows = row_capacity ? (deferred_row *)mem_realloc(rows, grown * sizeof *rows, row_capacity * sizeof *rows)
                            : (deferred_row *)mem_alloc(grown * sizeof *rows);
        row_capacity = grown;
    }
    rows[row_count++] = {index, 0, begin, end};
}

static char *alloc_arena(int64_t count)
{
    size_t rows_bytes = (size_t)count * (size_t)(aln_len + 1);
    arena_bytes = rows_bytes + HUGE_PAGE;
    arena_block = (char *)mem_alloc(arena_bytes);
    char *first = (char *)(((uintptr_t)arena_block + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1));
    uintptr_t span = rows_bytes & ~(HUGE_PAGE - 1);
    if (span)
        madvise(first, span, MADV_HUGEPAGE);
    return first;
}

bool row_in_arena(const char *row) { return arena_block && row >= arena_block && row < arena_block + arena_bytes; }

void free_row_arena()
{
    if (arena_block)
        mem_free(arena_block, arena_bytes);
    arena_block = nullptr;
    arena_bytes = 0;
}

// With no row to fill, only counts the characters.
static bool copy_row(const deferred_row &r, char *row)
{
    int64_t n = 0;
    for (const char *p = r.begin; p < r.end;) {
        const char *q = skip_plain(p, r.end);
        if (q - p > aln_len - n)
            return false;
        if (row)
            memcpy(row + n, p, q - p);
        n += q - p;
        if (q == r.end)
            break;
        if (!is_space((unsigned char)*q)) {
            if (n == aln_len)
                return false;
            if (row)
                row[n] = *q;
            n++;
        }
        p = q + 1;
    }
    return n == aln_len;
}

// Once copied, the record's pages of the mapped input are let go, so the
// input and the rows are not both held in memory.
static bool copy_and_release(const deferred_row &r, char *row)
{
    prefault_row(row, aln_len + 1);
    bool ok = copy_row(r, row);
    row[aln_len] = 0;
    advise_pages(r.begin, r.end - r.begin, MADV_DONTNEED);
    return ok;
}

static bool all_rows_ok()
{
    bool all_ok = true;
    for (int64_t i = 0; i < row_count; i++)
        all_ok &= rows[i].ok != 0;
    row_count = 0;
    return all_ok;
}

bool check_deferred_rows()
{
#pragma omp parallel for schedule(dynamic, 1) if (thread_count > 1)
    for (int64_t i = 0; i < row_count; i++)
        rows[i].ok = copy_row(rows[i], nullptr);
    return all_rows_ok();
}

bool copy_deferred_rows()
{
    if (row_count == 0)
        return true;
    char *first = alloc_arena(row_count);
    for (int64_t i = 0; i < row_count; i++)
        seqs[rows[i].index] = first + i * (aln_len + 1);
#pragma omp parallel for schedule(dynamic, 1) if (thread_count > 1)
    for (int64_t i = 0; i < row_count; i++)
        rows[i].ok = copy_and_release(rows[i], seqs[rows[i].index]);
    return all_rows_ok();
}

void drop_deferred_rows()
{
    if (rows)
        mem_free(rows, row_capacity * sizeof *rows);
    rows = nullptr;
    row_count = row_capacity = 0;
}
