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

static bool copy_row(const deferred_row &r)
{
    char *row = seqs[r.index];
    prefault_row(row, aln_len);
    int64_t n = 0;
    for (const char *p = r.begin; p < r.end;) {
        const char *q = skip_plain(p, r.end);
        if (q - p > aln_len - n)
            return false;
        memcpy(row + n, p, q - p);
        n += q - p;
        if (q == r.end)
            break;
        if (!is_space((unsigned char)*q)) {
            if (n == aln_len)
                return false;
            row[n++] = *q;
        }
        p = q + 1;
    }
    return n == aln_len;
}

// Once copied, the record's pages of the mapped input are let go, so the
// input and the rows are not both held in memory.
static bool copy_and_release(const deferred_row &r)
{
    bool ok = copy_row(r);
    advise_pages(r.begin, r.end - r.begin, MADV_DONTNEED);
    return ok;
}

bool copy_deferred_rows()
{
#pragma omp parallel for schedule(dynamic, 1) if (thread_count > 1)
    for (int64_t i = 0; i < row_count; i++)
        rows[i].ok = copy_and_release(rows[i]);
    bool all_ok = true;
    for (int64_t i = 0; i < row_count; i++)
        all_ok &= rows[i].ok != 0;
    row_count = 0;
    return all_ok;
}

void drop_deferred_rows()
{
    if (rows)
        mem_free(rows, row_capacity * sizeof *rows);
    rows = nullptr;
    row_count = row_capacity = 0;
}
