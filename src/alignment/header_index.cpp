#include "alignment/header_index.h"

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

static const char *indexed_begin;
static const char *indexed_end;
static const char **headers;
static int64_t header_slots;
static int64_t header_count;
static int64_t next_header;
// Headers each part has, then where each part's headers go in the exact
// block and the total.
static int64_t *part_counts;
static int64_t part_slots;

static void alloc_headers(int64_t slots)
{
    headers = (const char **)mem_alloc((slots ? slots : 1) * sizeof *headers);
    header_slots = slots ? slots : 1;
}

static void free_headers()
{
    if (headers)
        mem_free(headers, header_slots * sizeof *headers);
    headers = nullptr;
    header_slots = 0;
}

static void free_part_counts()
{
    if (part_counts)
        mem_free(part_counts, part_slots * sizeof *part_counts);
    part_counts = nullptr;
    part_slots = 0;
}

void free_header_index()
{
    free_headers();
    free_part_counts();
    header_count = next_header = 0;
    indexed_begin = indexed_end = nullptr;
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

// A part whose pages fault gets the count -1.
static int64_t scan_part_guarded(const char *base, const char *from, const char *to, const char **out, int64_t room)
{
    sigjmp_buf jump;
    sigjmp_buf *outer = arm_read_fault(&jump);
    if (sigsetjmp(jump, 0)) {
        arm_read_fault(outer);
        return -1;
    }
    int64_t n = scan_part(base, from, to, out, room);
    arm_read_fault(outer);
    return n;
}

// Part i's headers go at headers + at[i], room for at[i + 1] - at[i] of
// them (at null: PART_ROOM each, side by side).
static bool scan_parts(const char *begin, const char *end, int64_t parts, const int64_t *at, int32_t threads,
                       bool release)
{
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1)
    for (int64_t i = 0; i < parts; i++) {
        const char *from = begin + (end - begin) * i / parts, *to = begin + (end - begin) * (i + 1) / parts;
        part_counts[i] = scan_part_guarded(begin, from, to, headers + (at ? at[i] : i * PART_ROOM),
                                           at ? at[i + 1] - at[i] : PART_ROOM);
        if (release)
            release_input_pages(from, to);
    }
    for (int64_t i = 0; i < parts; i++)
        if (part_counts[i] < 0)
            return false;
    return true;
}

// A second scan that counts otherwise means the text changed under it; the
// pass then finds the ends itself.
static bool same_counts(const int64_t *at, int64_t parts)
{
    for (int64_t i = 0; i < parts; i++)
        if (part_counts[i] != at[i + 1] - at[i])
            return false;
    return true;
}

bool index_headers(const char *begin, const char *end, int32_t threads, bool release)
{
    free_header_index();
    int64_t parts = (end - begin) / PART_BYTES + 1;
    parts = parts < 8 * (int64_t)threads ? parts : 8 * (int64_t)threads;
    // Pages are let go a part at a time: parts in flight stay small.
    if (release && parts < (end - begin) / RELEASED_PART_BYTES)
        parts = (end - begin) / RELEASED_PART_BYTES;
    part_slots = 2 * parts + 1;
    part_counts = (int64_t *)mem_alloc(part_slots * sizeof *part_counts);
    int64_t *at = part_counts + parts;
    alloc_headers(parts * PART_ROOM);
    if (!scan_parts(begin, end, parts, nullptr, threads, release))
        return false;
    bool dense = false;
    at[0] = 0;
    for (int64_t i = 0; i < parts; i++) {
        at[i + 1] = at[i] + part_counts[i];
        dense |= part_counts[i] > PART_ROOM;
    }
    if (!dense) {
        for (int64_t i = 0; i < parts; i++)
            memmove(headers + at[i], headers + i * PART_ROOM, part_counts[i] * sizeof *headers);
    } else {
        free_headers();
        alloc_headers(at[parts]);
        if (!scan_parts(begin, end, parts, at, threads, release))
            return false;
        if (!same_counts(at, parts))
            free_headers();
    }
    header_count = headers ? at[parts] : 0;
    next_header = 0;
    indexed_begin = begin;
    indexed_end = end;
    free_part_counts();
    return true;
}

const char *indexed_body_end(const char *p, const char *end)
{
    if (!headers || p < indexed_begin || end != indexed_end)
        return body_end(p, end);
    while (next_header < header_count && headers[next_header] <= p)
        next_header++;
    return next_header < header_count && headers[next_header] < end ? headers[next_header] : end;
}
