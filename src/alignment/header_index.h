// Where the headers of an input held whole lie, found in parallel before
// the reading pass walks it: the pass then finds each body's end by lookup
// instead of scanning the body on one thread, and takes each header's name
// as its line's extent tells, without reading it. A window of the input is
// indexed at a time. A mapped file is read through its descriptor, a piece
// per thread, so that the scan maps none of its pages. A header_index owns
// the sorted positions, their lines' extents and, while it scans, the
// pieces; zeroed, it is empty.
#pragma once
#include <cstdint>

#include "alignment/input_source.h"

struct mem_account;

struct header_index {
    const char *indexed_begin;
    const char *indexed_end;
    const char *base; // the input's first byte: a '>' there is the pass's to find
    const char **headers;
    int64_t header_slots;
    int64_t header_count;
    int64_t next_header;
    // Per header, the bytes of its line after the '>' and of its name, the
    // carriage returns that end the line left out; below zero: the pass
    // reads the header itself (no line end near, an empty name, an
    // unreadable page).
    int32_t *line_lengths;
    int32_t *name_lengths;
    // Headers each part has, then where each part's headers go in the exact
    // block and the total.
    int64_t *part_counts;
    int64_t part_slots;
    // The mapping whose faults the scanning threads take.
    const char *fault_begin;
    int64_t fault_size;
    // Read through the descriptor, a piece (of piece bytes; 0: the
    // default) per thread at a time.
    mapped_reads reads;
    int64_t piece;
    char *pieces;
    int64_t piece_bytes;
    mem_account *account;
};

// Notes every header of [begin, end) of the input [base, input_end) by the
// body rule, and the extent of its line, on the given number of threads,
// in place of what was noted; false when pages of the input fault (its
// file shrank). With release, the pages of each part are let go once
// scanned (a mapping read through its descriptor has none to let go).
// Blocks are taken before and after the scans, on the calling thread.
bool index_headers(header_index *x, const char *base, const char *begin, const char *end,
                   const char *input_end, int32_t threads, bool release);
// body_end(p, end), by lookup when the index covers [p, end); p moves
// forward from one call to the next.
const char *indexed_body_end(header_index *x, const char *p, const char *end);
// The first noted header after p (null: none); p moves forward from one
// call to the next. Its place among the noted headers is x->next_header.
const char *next_indexed_header(header_index *x, const char *p);
// The noted names [from, to), header `from` that of row `row`, read into
// the alignment's name blocks (sized by name_lengths) on the given number of
// threads; false when a page of the input can no longer be read.
bool read_indexed_names(const header_index *x, int64_t from, int64_t to, int32_t row, char **names,
                        int32_t threads);
// Release function; safe in any state and twice.
void free_header_index(header_index *x);
