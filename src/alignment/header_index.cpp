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
// The longest header line the pass is spared reading; longer ones it
// reads itself.
#define LONG_LINE ((int64_t)64 << 10)
// Fewer names than this are read on the calling thread alone.
#define PARALLEL_NAMES 256

// The headers' positions and their lines' extents share one block.
static void alloc_headers(header_index *x, int64_t slots)
{
    slots = slots ? slots : 1;
    size_t bytes = (size_t)slots * (sizeof *x->headers + 2 * sizeof *x->line_lengths);
    x->headers = (const char **)mem_alloc(x->account, bytes);
    x->header_slots = slots;
    x->line_lengths = (int32_t *)(x->headers + slots);
    x->name_lengths = x->line_lengths + slots;
}

static void free_headers(header_index *x)
{
    if (x->headers)
        mem_free(x->account, x->headers,
                 (size_t)x->header_slots * (sizeof *x->headers + 2 * sizeof *x->line_lengths));
    x->headers = nullptr;
    x->line_lengths = x->name_lengths = nullptr;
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

// Where a part's headers and their lines go: the first room of them.
struct part_slots {
    const char **headers;
    int32_t *lines;
    int32_t *names;
    int64_t room;
};

// Lengths of a header's line read so far, [line, end) (end: where the
// text at hand stops, the input's end among them when at_input_end): its
// length, and in *name the name's, the carriage returns that end the line
// left out. -1: the pass reads the header itself; UNMEASURED: the line goes
// past the text at hand.
#define UNMEASURED (-2)

static int32_t line_within(const char *line, const char *end, bool at_input_end, int32_t *name)
{
    const char *nl = (const char *)memchr(line, '\n', (size_t)(end - line));
    *name = -1;
    if (!nl)
        return at_input_end ? -1 : UNMEASURED;
    int32_t n = (int32_t)(nl - line);
    int32_t length = n;
    while (n > 0 && line[n - 1] == '\r')
        n--;
    *name = n;
    return n > 0 ? length : -1;
}

static void note_header(const part_slots *out, int64_t n, const char *header, const char *line,
                        const char *end, bool at_input_end)
{
    if (n >= out->room)
        return;
    out->headers[n] = header;
    out->lines[n] = line_within(line, end, at_input_end, &out->names[n]);
}

// Headers in [from, to) of an input held in memory, noted in out; returns
// how many there are. Lines are looked at as far as the longest the pass
// is spared.
static int64_t scan_part(const header_index *x, const char *from, const char *to, const char *input_end,
                         const part_slots *out)
{
    int64_t n = 0;
    if (from >= to)
        return 0;
    for (const char *p = from > x->base ? from - 1 : x->base; (p = body_end(p, to)) < to; n++) {
        const char *end = input_end - (p + 1) < LONG_LINE ? input_end : p + 1 + LONG_LINE;
        note_header(out, n, p, p + 1, end, end == input_end);
    }
    return n;
}

static int64_t read_piece(const header_index *x)
{
    return x->piece > 1 ? x->piece : SCAN_PIECE;
}

// The same through the descriptor, a piece at a time: each piece is read
// with the byte before it, which tells whether its first '>' opens a line.
// A line that goes on past its piece is measured later.
static int64_t scan_read_part(const header_index *x, const char *from, const char *to, const char *input_end,
                              const part_slots *out, char *piece)
{
    int64_t n = 0, most = read_piece(x) - 1;
    for (const char *at = from > x->base ? from : x->base + 1; at < to;) {
        int64_t size = to - at < most ? to - at : most;
        if (!read_mapped(&x->reads, at - 1, size + 1, piece))
            return -1;
        const char *end = piece + 1 + size;
        for (const char *q = piece + 1; (q = (const char *)memchr(q, '>', end - q)); q++)
            if (q[-1] == '\n')
                note_header(out, n++, at + (q - piece - 1), q + 1, end, at + size == input_end);
        at += size;
    }
    return n;
}

// A part whose pages fault gets the count -1.
static int64_t scan_part_guarded(const header_index *x, const char *from, const char *to,
                                 const char *input_end, const part_slots *out)
{
    sigjmp_buf jump;
    read_fault_arm outer = arm_read_fault(&jump, x->fault_begin, x->fault_size);
    if (sigsetjmp(jump, 0)) {
        restore_read_fault(outer);
        return -1;
    }
    int64_t n = scan_part(x, from, to, input_end, out);
    restore_read_fault(outer);
    return n;
}

// Part i's headers go at headers + at[i], room for at[i + 1] - at[i] of
// them (at null: PART_ROOM each, side by side).
static bool scan_parts(header_index *x, const char *begin, const char *end, const char *input_end,
                       int64_t parts, const int64_t *at, int32_t threads, bool release)
{
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1)
    for (int64_t i = 0; i < parts; i++) {
        const char *from = begin + (end - begin) * i / parts, *to = begin + (end - begin) * (i + 1) / parts;
        int64_t first = at ? at[i] : i * PART_ROOM;
        part_slots out = {x->headers + first, x->line_lengths + first, x->name_lengths + first,
                          at ? at[i + 1] - at[i] : PART_ROOM};
        if (x->pieces)
            x->part_counts[i] = scan_read_part(x, from, to, input_end, &out,
                                               x->pieces + omp_get_thread_num() * read_piece(x));
        else
            x->part_counts[i] = scan_part_guarded(x, from, to, input_end, &out);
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

static void move_part(header_index *x, int64_t to, int64_t from, int64_t count)
{
    memmove(x->headers + to, x->headers + from, count * sizeof *x->headers);
    memmove(x->line_lengths + to, x->line_lengths + from, count * sizeof *x->line_lengths);
    memmove(x->name_lengths + to, x->name_lengths + from, count * sizeof *x->name_lengths);
}

// Lines that went on past the piece they started in, read on their own,
// up to the longest the pass is spared.
static int32_t measure_line(const header_index *x, const char *h, const char *input_end, char *buf,
                            int32_t *name)
{
    const char *from = h + 1;
    int64_t size = input_end - from < LONG_LINE ? input_end - from : LONG_LINE;
    *name = -1;
    if (!read_mapped(&x->reads, from, size, buf))
        return -1;
    return line_within(buf, buf + size, from + size == input_end, name);
}

static void measure_lines(header_index *x, const char *input_end, int32_t threads)
{
    int64_t count = x->header_count, unmeasured = 0;
    for (int64_t i = 0; i < count; i++)
        unmeasured += x->line_lengths[i] == UNMEASURED;
    if (unmeasured == 0)
        return;
    threads = unmeasured > PARALLEL_NAMES ? threads : 1;
    x->piece_bytes = (int64_t)threads * LONG_LINE;
    x->pieces = (char *)mem_map(x->account, x->piece_bytes);
#pragma omp parallel for num_threads(threads) if (threads > 1) schedule(dynamic, 64)
    for (int64_t i = 0; i < count; i++)
        if (x->line_lengths[i] == UNMEASURED)
            x->line_lengths[i] =
                measure_line(x, x->headers[i], input_end, x->pieces + omp_get_thread_num() * LONG_LINE,
                             &x->name_lengths[i]);
    free_pieces(x);
}

bool index_headers(header_index *x, const char *base, const char *begin, const char *end,
                   const char *input_end, int32_t threads, bool release)
{
    free_header_index(x);
    x->base = base;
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
    if (!scan_parts(x, begin, end, input_end, parts, nullptr, threads, release))
        return false;
    bool dense = false;
    at[0] = 0;
    for (int64_t i = 0; i < parts; i++) {
        at[i + 1] = at[i] + x->part_counts[i];
        dense |= x->part_counts[i] > PART_ROOM;
    }
    if (!dense) {
        for (int64_t i = 0; i < parts; i++)
            move_part(x, at[i], i * PART_ROOM, x->part_counts[i]);
    } else {
        free_headers(x);
        alloc_headers(x, at[parts]);
        if (!scan_parts(x, begin, end, input_end, parts, at, threads, release))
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
    if (x->headers)
        measure_lines(x, input_end, threads);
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

const char *next_indexed_header(header_index *x, const char *p)
{
    while (x->next_header < x->header_count && x->headers[x->next_header] <= p)
        x->next_header++;
    return x->next_header < x->header_count ? x->headers[x->next_header] : nullptr;
}

bool read_indexed_names(const header_index *x, int64_t from, int64_t to, int32_t row, char **names,
                        int32_t threads)
{
    int32_t unreadable = 0;
#pragma omp parallel for num_threads(threads) if (threads > 1 && to - from > PARALLEL_NAMES)                 \
    schedule(dynamic, 256) reduction(|                                                                       \
                                     : unreadable)
    for (int64_t i = from; i < to; i++) {
        char *name = names[row + (i - from)];
        int32_t n = x->name_lengths[i];
        if (read_mapped(&x->reads, x->headers[i] + 1, n, name))
            name[n] = 0;
        else
            unreadable = 1;
    }
    return !unreadable;
}
