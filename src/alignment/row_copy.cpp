#include "alignment/row_copy.h"

#include <omp.h>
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

// The copied rows share one block, on huge pages where the system offers
// them: a few hundred page faults to fill it instead of one per 4 KiB page,
// and one cheap release.
#define HUGE_PAGE ((uintptr_t)2 << 20)

// The pieces of rows read through the descriptor stay in the thread's
// cache while they are coded.
#define CODED_PIECE ((int64_t)64 << 10)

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

void prefault_row(char *row, int64_t size)
{
    advise_pages(row, size, MADV_POPULATE_WRITE);
}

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

void defer_row(deferred_rows *d, int32_t index, const char *begin, const char *end)
{
    if (d->count == d->capacity) {
        int64_t grown = d->capacity ? 2 * d->capacity : 256;
        d->rows = d->capacity ? (deferred_row *)mem_realloc(d->account, d->rows, grown * sizeof *d->rows,
                                                            d->capacity * sizeof *d->rows)
                              : (deferred_row *)mem_alloc(d->account, grown * sizeof *d->rows);
        d->capacity = grown;
    }
    d->rows[d->count++] = {index, ROWS_OK, begin, end};
}

static char *alloc_arena(alignment *a, int64_t count)
{
    size_t rows_bytes = (size_t)count * (size_t)(a->aln_len + 1);
    size_t bytes = rows_bytes + HUGE_PAGE;
    a->arena_block = (char *)mem_alloc(a->account, bytes);
    a->arena_bytes = bytes;
    char *first = (char *)(((uintptr_t)a->arena_block + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1));
    mem_prefer_huge_pages(first, rows_bytes);
    return first;
}

bool row_in_arena(const alignment *a, const char *row)
{
    return a->arena_block && row >= a->arena_block && row < a->arena_block + a->arena_bytes;
}

void free_row_arena(alignment *a)
{
    if (a->arena_block)
        mem_free(a->account, a->arena_block, a->arena_bytes);
    a->arena_block = nullptr;
    a->arena_bytes = 0;
}

// With no row to fill, only counts the characters.
static rows_verdict copy_row(const deferred_row &r, int64_t len, char *row)
{
    const char *rest;
    int64_t n = copy_body(r.begin, r.end, row, len, &rest);
    return n == len && rest == r.end ? ROWS_OK : ROWS_UNEQUAL;
}

// Once copied, the record's pages of the mapped input are let go, so the
// input and the rows are not both held in memory.
static rows_verdict copy_and_release(const deferred_row &r, int64_t len, char *row)
{
    prefault_row(row, len + 1);
    rows_verdict verdict = copy_row(r, len, row);
    row[len] = 0;
    advise_pages(r.begin, r.end - r.begin, MADV_DONTNEED);
    return verdict;
}

// A row whose pages the file no longer backs comes back here as unreadable.
static int32_t judge_row_guarded(const deferred_rows *d, const alignment *a, int64_t i, bool copying,
                                 int32_t *faulted)
{
    sigjmp_buf jump;
    read_fault_arm outer = arm_read_fault(&jump, d->fault_begin, d->fault_size);
    if (sigsetjmp(jump, 0)) {
        restore_read_fault(outer);
        *faulted = 1;
        return ROWS_UNREADABLE;
    }
    const deferred_row &r = d->rows[i];
    rows_verdict verdict =
        copying ? copy_and_release(r, a->aln_len, a->seqs[r.index]) : copy_row(r, a->aln_len, nullptr);
    restore_read_fault(outer);
    return verdict;
}

// The row's pages may have been let go since it was judged: read again,
// they fault if the file shrank meanwhile, and the row is then unreadable.
static void note_unequal(deferred_rows *d, deferred_row *r, int64_t len)
{
    sigjmp_buf jump;
    read_fault_arm outer = arm_read_fault(&jump, d->fault_begin, d->fault_size);
    if (sigsetjmp(jump, 0)) {
        restore_read_fault(outer);
        r->verdict = ROWS_UNREADABLE;
        return;
    }
    const char *rest;
    int64_t n = copy_body(r->begin, r->end, nullptr, len, &rest);
    restore_read_fault(outer);
    d->unequal_index = r->index;
    d->unequal_length = rest == r->end ? n : -1;
}

// Rows are noted in input order, so the first found wanting is the one a
// reader of the rows one by one would have refused.
static rows_verdict worst_verdict(deferred_rows *d, int64_t len)
{
    int32_t worst = ROWS_OK;
    for (int64_t i = 0; i < d->count; i++) {
        deferred_row *r = &d->rows[i];
        if (r->verdict == ROWS_UNEQUAL && worst == ROWS_OK)
            note_unequal(d, r, len);
        worst = r->verdict > worst ? r->verdict : worst;
    }
    return (rows_verdict)worst;
}

// Threads take rows by the huge page (or less, to give each a few turns):
// each then fills pages of its own, and the kernel zeroes them in parallel
// instead of one after the other. After a fault a thread leaves its later
// rows alone: they would only fault again.
static rows_verdict judge_rows(deferred_rows *d, const alignment *a, int32_t threads, bool copying)
{
    int64_t row_count = d->count;
    int64_t chunk = (int64_t)(HUGE_PAGE / (uintptr_t)(a->aln_len + 1));
    if (chunk > row_count / (2 * (int64_t)threads))
        chunk = row_count / (2 * (int64_t)threads);
    chunk = chunk > 1 ? chunk : 1;
#pragma omp parallel num_threads(threads) if (threads > 1)
    {
        int32_t faulted = 0;
#pragma omp for schedule(dynamic, chunk)
        for (int64_t i = 0; i < row_count; i++)
            d->rows[i].verdict = faulted ? ROWS_UNREADABLE : judge_row_guarded(d, a, i, copying, &faulted);
    }
    return worst_verdict(d, a->aln_len);
}

rows_verdict check_deferred_rows(deferred_rows *d, const alignment *a, int32_t threads)
{
    return judge_rows(d, a, threads, false);
}

rows_verdict copy_deferred_rows(deferred_rows *d, alignment *a, int32_t threads)
{
    if (d->count == 0)
        return ROWS_OK;
    char *first = alloc_arena(a, d->count);
    for (int64_t i = 0; i < d->count; i++)
        a->seqs[d->rows[i].index] = first + i * (a->aln_len + 1);
    rows_verdict verdict = judge_rows(d, a, threads, true);
    drop_deferred_rows(d);
    return verdict;
}

static int64_t read_piece(const deferred_rows *d)
{
    return d->piece > 0 ? d->piece : CODED_PIECE;
}

// A short read is the file shrinking under the mapping, as a fault would
// be; a row found too long is not read further.
static int32_t encode_read_row(const deferred_rows *d, const alignment *a, int64_t i, row_coder *c,
                               char *piece)
{
    const deferred_row &r = d->rows[i];
    coder_start(c, r.index);
    const char *p = r.begin;
    while (p < r.end) {
        int64_t size = r.end - p < read_piece(d) ? r.end - p : read_piece(d);
        if (!read_mapped(&d->reads, p, size, piece))
            return ROWS_UNREADABLE;
        if (coder_feed(&a->store, c, piece, piece + size) != piece + size)
            break;
        p += size;
    }
    rows_verdict verdict = coder_length(c) == a->aln_len && p == r.end ? ROWS_OK : ROWS_UNEQUAL;
    if (verdict == ROWS_OK)
        coder_finish(&a->store, c);
    return verdict;
}

static int32_t encode_row_guarded(const deferred_rows *d, const alignment *a, int64_t i, row_coder *c,
                                  bool release)
{
    if (d->pieces)
        return encode_read_row(d, a, i, c, d->pieces + omp_get_thread_num() * read_piece(d));
    sigjmp_buf jump;
    read_fault_arm outer = arm_read_fault(&jump, d->fault_begin, d->fault_size);
    if (sigsetjmp(jump, 0)) {
        restore_read_fault(outer);
        return ROWS_UNREADABLE;
    }
    const deferred_row &r = d->rows[i];
    coder_start(c, r.index);
    const char *rest = coder_feed(&a->store, c, r.begin, r.end);
    rows_verdict verdict = coder_length(c) == a->aln_len && rest == r.end ? ROWS_OK : ROWS_UNEQUAL;
    if (verdict == ROWS_OK)
        coder_finish(&a->store, c);
    if (release)
        release_input_pages(r.begin, r.end);
    restore_read_fault(outer);
    return verdict;
}

// Each thread codes rows one after the other into a lane of its own, in
// the form the store keeps them, until some lane has no room for one more:
// the calling thread then takes their blocks, and the threads copy the
// lanes into them. A round is that long, not a few rows, so that threads
// seldom wait for each other, and the copies fill fresh pages in parallel.
#define LANE_BYTES ((int64_t)4 << 20)

// A row in a lane: its coded block or its whole text follows.
struct lane_entry {
    int32_t row;
    int32_t whole;
    int64_t count;
    int64_t byte_count;
    char *to; // the block it goes to
};

static int64_t entry_bytes(int64_t payload)
{
    return (int64_t)sizeof(lane_entry) + (payload + 7) / 8 * 8;
}

static int64_t payload_bytes(const lane_entry *e, int64_t len)
{
    return e->whole ? len + 1 : e->count * 16 + e->byte_count;
}

// Lanes follow a cache line per thread for what each holds.
static char *lane_of(const deferred_rows *d, int32_t t)
{
    return d->lanes + 64 * (int64_t)d->lane_count + (int64_t)t * d->lane_bytes;
}

static int64_t *lane_used(const deferred_rows *d, int32_t t)
{
    return (int64_t *)(d->lanes + 64 * (int64_t)t);
}

static void take_lanes(deferred_rows *d, const alignment *a, int32_t threads)
{
    if (d->lanes)
        return;
    int64_t worst = entry_bytes(a->aln_len + 1);
    d->lane_bytes = worst > LANE_BYTES ? worst : LANE_BYTES;
    d->lane_count = threads;
    d->lanes_size = 64 * (int64_t)threads + (int64_t)threads * d->lane_bytes;
    d->lanes = (char *)mem_map(d->account, (size_t)d->lanes_size);
}

// Rows from *next on, coded by thread t into its lane until the rows end,
// its lane is full or another's is (*stop).
static void code_into_lane(deferred_rows *d, alignment *a, int32_t t, int64_t *next, int32_t *stop,
                           bool release)
{
    row_coder *c = store_coder(&a->store, t);
    char *lane = lane_of(d, t);
    int64_t used = 0, worst = entry_bytes(a->aln_len + 1);
    for (;;) {
        if (d->lane_bytes - used < worst)
            __atomic_store_n(stop, 1, __ATOMIC_RELAXED);
        if (__atomic_load_n(stop, __ATOMIC_RELAXED))
            break;
        int64_t i = __atomic_fetch_add(next, 1, __ATOMIC_RELAXED);
        if (i >= d->count)
            break;
        lane_entry *e = (lane_entry *)(lane + used);
        c->whole = (char *)(e + 1);
        int32_t verdict = encode_row_guarded(d, a, i, c, release);
        d->rows[i].verdict = verdict;
        // A row found wanting ends the round: every row is judged after.
        if (verdict != ROWS_OK) {
            __atomic_store_n(stop, 1, __ATOMIC_RELAXED);
            break;
        }
        if (!c->is_whole && c->count == 0)
            continue;
        *e = {c->row, c->is_whole, c->count, c->byte_count, nullptr};
        if (!c->is_whole)
            coder_pack(c, (unsigned char *)(e + 1));
        used += entry_bytes(payload_bytes(e, a->aln_len));
    }
    c->whole = nullptr;
    *lane_used(d, t) = used;
}

// On the calling thread: the blocks of the lanes' rows, kept in the store
// or, for rows held whole, in the row slots.
static void place_lanes(deferred_rows *d, alignment *a)
{
    for (int32_t t = 0; t < d->lane_count; t++)
        for (int64_t at = 0; at < *lane_used(d, t);) {
            lane_entry *e = (lane_entry *)(lane_of(d, t) + at);
            if (e->whole)
                e->to = a->seqs[e->row] = (char *)mem_alloc(a->account, (size_t)a->aln_len + 1);
            else
                e->to = (char *)store_place(&a->store, e->row, e->count, e->byte_count);
            at += entry_bytes(payload_bytes(e, a->aln_len));
        }
}

static void copy_lane(deferred_rows *d, const alignment *a, int32_t t)
{
    for (int64_t at = 0; at < *lane_used(d, t);) {
        lane_entry *e = (lane_entry *)(lane_of(d, t) + at);
        int64_t payload = payload_bytes(e, a->aln_len);
        memcpy(e->to, e + 1, (size_t)payload);
        at += entry_bytes(payload);
    }
    *lane_used(d, t) = 0;
}

// Blocks are taken on the calling thread only, between rounds. Once a row
// is found wanting, every row is judged as check_deferred_rows would.
rows_verdict encode_deferred_rows(deferred_rows *d, alignment *a, int32_t threads, bool release)
{
    if (d->count == 0)
        return ROWS_OK;
    row_store *st = &a->store;
    if (!store_is_open(st))
        store_open(st, a->aln_len, a->seqs[0], threads);
    threads = threads < st->coder_slots ? threads : st->coder_slots;
    take_lanes(d, a, threads);
    threads = threads < d->lane_count ? threads : d->lane_count;
    if (d->reads.by_descriptor && !d->pieces) {
        d->piece_bytes = (int64_t)threads * read_piece(d);
        d->pieces = (char *)mem_map(d->account, (size_t)d->piece_bytes);
    }
    for (int64_t next = 0; next < d->count;) {
        int64_t from = next;
        int32_t stop = 0;
#pragma omp parallel num_threads(threads) if (threads > 1)
        code_into_lane(d, a, omp_get_thread_num(), &next, &stop, release);
        next = next < d->count ? next : d->count;
        bool wanting = false;
        for (int64_t i = from; i < next; i++)
            wanting |= d->rows[i].verdict != ROWS_OK;
        if (wanting) {
            for (int32_t t = 0; t < threads; t++)
                *lane_used(d, t) = 0;
            rows_verdict verdict = judge_rows(d, a, threads, false);
            d->count = 0;
            return verdict;
        }
        place_lanes(d, a);
#pragma omp parallel num_threads(threads) if (threads > 1)
        copy_lane(d, a, omp_get_thread_num());
    }
    d->count = 0;
    return ROWS_OK;
}

void drop_deferred_rows(deferred_rows *d)
{
    if (d->lanes)
        mem_unmap(d->account, d->lanes, (size_t)d->lanes_size);
    d->lanes = nullptr;
    d->lanes_size = d->lane_bytes = 0;
    d->lane_count = 0;
    if (d->pieces)
        mem_unmap(d->account, d->pieces, d->piece_bytes);
    d->pieces = nullptr;
    d->piece_bytes = 0;
    if (d->rows)
        mem_free(d->account, d->rows, d->capacity * sizeof *d->rows);
    d->rows = nullptr;
    d->count = d->capacity = 0;
}
