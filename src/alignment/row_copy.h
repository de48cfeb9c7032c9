// Rows of an input held whole in memory, copied after the reading pass and
// in parallel; only their extents are noted while reading. Rows coded into
// the row store, a window of the input at a time, are read through the
// descriptor of a mapped file, a piece per thread, and coded into a lane
// per thread, whose rows then go to their blocks. deferred_rows owns the
// noted extents and, while rows are coded, the pieces and the lanes; the
// one block the copied rows share (the arena) is the alignment's. Every
// block is taken on the calling thread before or between parallel
// regions; the threads only fill and judge rows.
#pragma once
#include <cstdint>

#include "alignment/input_source.h"

struct alignment;
struct mem_account;

// Verdicts on the noted rows, worst last: a row that cannot be read (its
// file shrank under the mapping) outweighs one of the wrong length.
enum rows_verdict { ROWS_OK, ROWS_UNEQUAL, ROWS_UNREADABLE };

struct deferred_row {
    int32_t index;
    int32_t verdict;
    const char *begin;
    const char *end;
};

// Zeroed, nothing is noted.
struct deferred_rows {
    deferred_row *rows;
    int64_t count;
    int64_t capacity;
    // Set by a verdict of ROWS_UNEQUAL: the first such row and its
    // characters (-1: more than aln_len, counted no further).
    int32_t unequal_index;
    int64_t unequal_length;
    // The mapping whose faults the copying threads take.
    const char *fault_begin;
    int64_t fault_size;
    // Rows coded into the row store are read through the descriptor, a
    // piece (of piece bytes; 0: the default) per thread at a time.
    mapped_reads reads;
    int64_t piece;
    char *pieces;
    int64_t piece_bytes;
    // Rows coded into the row store wait here, a lane per thread, until
    // their blocks are taken.
    char *lanes;
    int64_t lanes_size;
    int64_t lane_bytes;
    int32_t lane_count;
    mem_account *account;
};

void defer_row(deferred_rows *d, int32_t index, const char *begin, const char *end);
// Copies every row noted so far into the alignment's arena on the given
// number of threads and points its seqs at them; each must have exactly
// aln_len characters. The noted extents are let go.
rows_verdict copy_deferred_rows(deferred_rows *d, alignment *a, int32_t threads);
// The same, each row coded into the alignment's row store instead (opened
// by the first call), in rounds as long as the threads' lanes hold; with
// release (rows in a mapping not read through its descriptor), each row's
// pages of the input are let go once coded. The noted extents are
// forgotten, the working memory kept for the rows noted next.
rows_verdict encode_deferred_rows(deferred_rows *d, alignment *a, int32_t threads, bool release);
// The same verdict without copying, for a run that is about to fail.
rows_verdict check_deferred_rows(deferred_rows *d, const alignment *a, int32_t threads);
// Release function (the noted extents and all working memory); safe in
// any state and twice.
void drop_deferred_rows(deferred_rows *d);

bool row_in_arena(const alignment *a, const char *row);
// Release function; safe in any state and twice.
void free_row_arena(alignment *a);
// A page fault per page is the cost of filling a long new row; asking for
// all its pages at once is one call.
void prefault_row(char *row, int64_t size);
// Every page of the input that [begin, end) touches let go: a private
// read-only mapping reads them again if asked.
void release_input_pages(const char *begin, const char *end);
