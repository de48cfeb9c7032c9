#include "alignment/row_copy.h"

#include <sys/mman.h>

#include <csetjmp>
#include <cstring>

#include "alignment/alignment.h"
#include "alignment/read_fault.h"
#include "alignment/row_store.h"
#include "alignment/sequence_body.h"
#include "base/memory.h"

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

struct deferred_row {
    int32_t index;
    int32_t verdict;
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

// Every page the range touches, those it shares with a neighbour too: the
// mapping is private and never written, so a page let go too early is only
// read again. Short rows would otherwise keep a page each.
void release_input_pages(const char *begin, const char *end)
{
    uintptr_t page = 4096;
    uintptr_t from = (uintptr_t)begin & ~(page - 1);
    uintptr_t to = ((uintptr_t)end + page - 1) & ~(page - 1);
    if (to > from)
        madvise((void *)from, to - from, MADV_DONTNEED);
}

void defer_row(int32_t index, const char *begin, const char *end)
{
    if (row_count == row_capacity) {
        int64_t grown = row_capacity ? 2 * row_capacity : 256;
        rows = row_capacity ? (deferred_row *)mem_realloc(rows, grown * sizeof *rows, row_capacity * sizeof *rows)
                            : (deferred_row *)mem_alloc(grown * sizeof *rows);
        row_capacity = grown;
    }
    rows[row_count++] = {index, ROWS_OK, begin, end};
}

static char *alloc_arena(int64_t count)
{
    size_t rows_bytes = (size_t)count * (size_t)(aln_len + 1);
    size_t bytes = rows_bytes + HUGE_PAGE;
    arena_block = (char *)mem_alloc(bytes);
    arena_bytes = bytes;
    char *first = (char *)(((uintptr_t)arena_block + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1));
    mem_prefer_huge_pages(first, rows_bytes);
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
static rows_verdict copy_row(const deferred_row &r, char *row)
{
    const char *rest;
    int64_t n = copy_body(r.begin, r.end, row, aln_len, &rest);
    return n == aln_len && rest == r.end ? ROWS_OK : ROWS_UNEQUAL;
}

// Once copied, the record's pages of the mapped input are let go, so the
// input and the rows are not both held in memory.
static rows_verdict copy_and_release(const deferred_row &r, char *row)
{
    prefault_row(row, aln_len + 1);
    rows_verdict verdict = copy_row(r, row);
    row[aln_len] = 0;
    advise_pages(r.begin, r.end - r.begin, MADV_DONTNEED);
    return verdict;
}

// A row whose pages the file no longer backs comes back here as unreadable.
static int32_t judge_row_guarded(int64_t i, bool copying, int32_t *faulted)
{
    sigjmp_buf jump;
    sigjmp_buf *outer = arm_read_fault(&jump);
    if (sigsetjmp(jump, 0)) {
        arm_read_fault(outer);
        *faulted = 1;
        return ROWS_UNREADABLE;
    }
    const deferred_row &r = rows[i];
    rows_verdict verdict = copying ? copy_and_release(r, seqs[r.index]) : copy_row(r, nullptr);
    arm_read_fault(outer);
    return verdict;
}

static rows_verdict worst_verdict()
{
    int32_t worst = ROWS_OK;
    for (int64_t i = 0; i < row_count; i++)
        worst = rows[i].verdict > worst ? rows[i].verdict : worst;
    return (rows_verdict)worst;
}

// Threads take rows by the huge page (or less, to give each a few turns):
// each then fills pages of its own, and the kernel zeroes them in parallel
// instead of one after the other. After a fault a thread leaves its later
// rows alone: they would only fault again.
static rows_verdict judge_rows(int32_t threads, bool copying)
{
    int64_t chunk = (int64_t)(HUGE_PAGE / (uintptr_t)(aln_len + 1));
    if (chunk > row_count / (2 * (int64_t)threads))
        chunk = row_count / (2 * (int64_t)threads);
    chunk = chunk > 1 ? chunk : 1;
#pragma omp parallel num_threads(threads) if (threads > 1)
    {
        int32_t faulted = 0;
#pragma omp for schedule(dynamic, chunk)
        for (int64_t i = 0; i < row_count; i++)
            rows[i].verdict = faulted ? ROWS_UNREADABLE : judge_row_guarded(i, copying, &faulted);
    }
    return worst_verdict();
}

rows_verdict check_deferred_rows(int32_t threads) { return judge_rows(threads, false); }

rows_verdict copy_deferred_rows(int32_t threads)
{
    if (row_count == 0)
        return ROWS_OK;
    char *first = alloc_arena(row_count);
    for (int64_t i = 0; i < row_count; i++)
        seqs[rows[i].index] = first + i * (aln_len + 1);
    rows_verdict verdict = judge_rows(threads, true);
    drop_deferred_rows();
    return verdict;
}

static int32_t encode_row_guarded(int64_t i, row_coder *c, bool release)
{
    sigjmp_buf jump;
    sigjmp_buf *outer = arm_read_fault(&jump);
    if (sigsetjmp(jump, 0)) {
        arm_read_fault(outer);
        return ROWS_UNREADABLE;
    }
    const deferred_row &r = rows[i];
    coder_start(c, r.index);
    const char *rest = coder_feed(c, r.begin, r.end);
    rows_verdict verdict = coder_length(c) == aln_len && rest == r.end ? ROWS_OK : ROWS_UNEQUAL;
    if (verdict == ROWS_OK)
        coder_finish(c);
    if (release)
        release_input_pages(r.begin, r.end);
    arm_read_fault(outer);
    return verdict;
}

// Each thread codes a few rows of a round, as many as fit in a few MiB:
// short rows would otherwise make a round for next to nothing.
#define ROUND_BYTES_PER_THREAD ((int64_t)4 << 20)
#define MAX_ROUND_ROWS_PER_THREAD 64

// Blocks are taken on the main thread only, between rounds. Once a row is
// found wanting, every row is judged as check_deferred_rows would.
rows_verdict encode_deferred_rows(int32_t threads, bool release)
{
    if (row_count == 0)
        return ROWS_OK;
    int64_t per_thread = ROUND_BYTES_PER_THREAD / (aln_len + 1);
    per_thread = per_thread < 1 ? 1 : per_thread > MAX_ROUND_ROWS_PER_THREAD ? MAX_ROUND_ROWS_PER_THREAD : per_thread;
    int64_t round = per_thread * threads < row_count ? per_thread * threads : row_count;
    store_open(aln_len, seqs[0], (int32_t)round);
    for (int64_t from = 0; from < row_count; from += round) {
        int32_t k = (int32_t)(row_count - from < round ? row_count - from : round);
        store_arm(k);
#pragma omp parallel for num_threads(threads) if (threads > 1) schedule(dynamic, 1)
        for (int32_t t = 0; t < k; t++)
            rows[from + t].verdict = encode_row_guarded(from + t, store_coder(t), release);
        bool wanting = false;
        for (int32_t t = 0; t < k; t++)
            if (rows[from + t].verdict == ROWS_OK)
                store_commit(store_coder(t));
            else
                wanting = true;
        if (wanting) {
            rows_verdict verdict = judge_rows(threads, false);
            drop_deferred_rows();
            return verdict;
        }
    }
    drop_deferred_rows();
    return ROWS_OK;
}

void drop_deferred_rows()
{
    if (rows)
        mem_free(rows, row_capacity * sizeof *rows);
    rows = nullptr;
    row_count = row_capacity = 0;
}
