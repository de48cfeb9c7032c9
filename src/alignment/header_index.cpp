#include "alignment/header_index.h"

#include <omp.h>

#include <csetjmp>
#include <cstring>

#include "alignment/read_fault.h"
#include "alignment/row_copy.h"
#include "alignment/sequence_body.h"
#include "base/memory.h"

// The input is scanned in parts, each with room for this many headers in
// one shared block; only an input dense with headers needs a second scan
// into a block of the exact size.
#define PART_ROOM 1024
#define PART_BYTES ((int64_t)1 << 20)
#define RELEASED_PART_BYTES ((int64_t)4 << 20)
// A piece read through the descriptor stays in the thread's cache while
// it is scanned.
#define SCAN_PIECE ((int64_t)64 << 10)

static void alloc_headers(header_index *x, int64_t slots)
{
    x->headers = (const char **)mem_alloc(x->account, (slots ? slots : 1) * sizeof *x->headers);
    x->header_slots = slots ? slots : 1;
}

static void free_headers(header_index *x)
{
    if (x->headers)
        mem_free(x->account, x->headers, x->header_slots * sizeof *x->headers);
    x->headers = nullptr;
    x->header_slots = 0;
}

static void free_part_counts(header_index *x)
{
    if (x->part_counts)
        mem_free(x->account, x->part_counts, x->part_slots * sizeof *x->part_counts);
    x->part_counts = nullptr;
    x->part_slots = 0;
}

static void free_pieces(header_index *x)
{
    if (x->pieces)
        mem_unmap(x->account, x->pieces, x->piece_bytes);
    x->pieces = nullptr;
    x->piece_bytes = 0;
}

void free_header_index(header_index *x)
{
    free_pieces(x);
    free_headers(x);
    free_part_counts(x);
    x->header_count = x->next_header = 0;
    x->indexed_begin = x->indexed_end = nullptr;
}

// Headers in [from, to) of an input that starts at base, the first room of
// them noted at out; returns how many there are.
static int64_t scan_part(const char *base, const char *from, const char *to, const char **out, int64_t room)
{
    int64_t n = 0;
    if (from >= to)
        return 0;
    for (const char *p = from > base ? from - 1 : base; (p = body_end(p, to)) < to; n++)
        if (n < room)
            out[n] = p;
    return n;
}

static int64_t read_piece(const header_index *x)
{
    return x->piece > 1 ? x->piece : SCAN_PIECE;
}

// The same through the descriptor, a piece at a time: each piece is read
// with the byte before it, which tells whether its first '>' opens a line.
static int64_t scan_read_part(const header_index *x, const char *base, const char *from, const char *to,
                              const char **out, int64_t room, char *piece)
{
    int64_t n = 0, most = read_piece(x) - 1;
    for (const char *at = from > base ? from : base + 1; at < to;) {
        int64_t size = to - at < most ? to - at : most;
        if (!read_mapped(&x->reads, at - 1, size + 1, piece))
            return -1;
        const char *end = piece + 1 + size;
        for (const char *q = piece + 1; (q = (const char *)memchr(q, '>', end - q)); q++)
            if (q[-1] == '\n') {
                if (n < room)
                    out[n] = at + (q - piece - 1);
                n++;
            }
        at += size;
    }
    return n;
}

// A part whose pages fault gets the count -1.
static int64_t scan_part_guarded(const header_index *x, const char *base, const char *from, const char *to,
                                 const char **out, int64_t room)
{
    sigjmp_buf jump;
    read_fault_arm outer = arm_read_fault(&jump, x->fault_begin, x->fault_size);
    if (sigsetjmp(jump, 0)) {
        restore_read_fault(outer);
        return -1;
    }
    int64_t n = scan_part(base, from, to, out, room);
    restore_read_fault(outer);
    return n;
}

// Part i's headers go at headers + at[i], room for at[i + 1] - at[i] of
// them (at null: PART_ROOM each, side by side).
static bool scan_parts(header_index *x, const char *begin, const char *end, int64_t parts, const int64_t *at,
                       int32_t threads, bool release)
{
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1)
    for (int64_t i = 0; i < parts; i++) {
        const char *from = begin + (end - begin) * i / parts, *to = begin + (end - begin) * (i + 1) / parts;
        const char **out = x->headers + (at ? at[i] : i * PART_ROOM);
        int64_t room = at ? at[i + 1] - at[i] : PART_ROOM;
        if (x->pieces)
            x->part_counts[i] = scan_read_part(x, begin, from, to, out, room,
                                               x->pieces + omp_get_thread_num() * read_piece(x));
        else
            x->part_counts[i] = scan_part_guarded(x, begin, from, to, out, room);
        if (release && !x->pieces)
            release_input_pages(from, to);
    }
    for (int64_t i = 0; i < parts; i++)
        if (x->part_counts[i] < 0)
            return false;
    return true;
}

// A second scan that counts otherwise means the text changed under it; the
// pass then finds the ends itself.
static bool same_counts(const header_index *x, const int64_t *at, int64_t parts)
{
    for (int64_t i = 0; i < parts; i++)
        if (x->part_counts[i] != at[i + 1] - at[i])
            return false;
    return true;
}

bool index_headers(header_index *x, const char *begin, const char *end, int32_t threads, bool release)
{
    free_header_index(x);
    int64_t parts = (end - begin) / PART_BYTES + 1;
    parts = parts < 8 * (int64_t)threads ? parts : 8 * (int64_t)threads;
    // Pages are let go a part at a time: parts in flight stay small.
    if (release && parts < (end - begin) / RELEASED_PART_BYTES)
        parts = (end - begin) / RELEASED_PART_BYTES;
    x->part_slots = 2 * parts + 1;
    x->part_counts = (int64_t *)mem_alloc(x->account, x->part_slots * sizeof *x->part_counts);
    int64_t *at = x->part_counts + parts;
    if (x->reads.by_descriptor) {
        x->piece_bytes = (int64_t)threads * read_piece(x);
        x->pieces = (char *)mem_map(x->account, x->piece_bytes);
    }
    alloc_headers(x, parts * PART_ROOM);
    if (!scan_parts(x, begin, end, parts, nullptr, threads, release))
        return false;
    bool dense = false;
    at[0] = 0;
    for (int64_t i = 0; i < parts; i++) {
        at[i + 1] = at[i] + x->part_counts[i];
        dense |= x->part_counts[i] > PART_ROOM;
    }
    if (!dense) {
        for (int64_t i = 0; i < parts; i++)
            memmove(x->headers + at[i], x->headers + i * PART_ROOM, x->part_counts[i] * sizeof *x->headers);
    } else {
        free_headers(x);
        alloc_headers(x, at[parts]);
        if (!scan_parts(x, begin, end, parts, at, threads, release))
            return false;
        if (!same_counts(x, at, parts))
            free_headers(x);
    }
    x->header_count = x->headers ? at[parts] : 0;
    x->next_header = 0;
    x->indexed_begin = begin;
    x->indexed_end = end;
    free_part_counts(x);
    free_pieces(x);
    return true;
}

const char *indexed_body_end(header_index *x, const char *p, const char *end)
{
    if (!x->headers || p < x->indexed_begin || end != x->indexed_end)
        return body_end(p, end);
    while (x->next_header < x->header_count && x->headers[x->next_header] <= p)
        x->next_header++;
    return x->next_header < x->header_count && x->headers[x->next_header] < end ? x->headers[x->next_header]
                                                                                : end;
}
