// Rows against row 0, a stripe of 64 columns at a time: which columns
// vary, their distinct bytes, how many rows leave row 0 in each, and the
// codes of the bytes. For the engine's own files.
#pragma once
#include <cstdint>
#include <cstring>

#include "alignment/row_view.h"
#include "base/stripes.h"

// Stripes of the longest window read at once.
#define MAX_WINDOW_STRIPES 256

// Byte set of one column: bit c of word c / 64 for byte value c.
typedef uint64_t byte_set[4];

// A stripe where a row differs from row 0: the differing columns.
struct stripe_diff {
    uint64_t diff;
    int32_t row;
    int32_t stripe; // counted from the first stripe scanned
};

// Scans stripes [first, first + count) of rows [from, n) against row 0
// (from at least 1), and returns how many stripe diffs it wrote to diffs
// (at most (n - from) count, in row order). masks[k] gets the varying
// columns of stripe first + k among those rows; for each varying column
// 64 k + b, seen gets its byte set (row 0's byte included) and leaving the
// number of rows that differ from row 0 there. Entries of constant columns
// are left as they were. Where touched is given, touched[(i - from + 1) *
// count + k] becomes 1 where row i differs from row 0 in stripe first + k,
// else 0.
int64_t scan_stripes(int32_t n, const row_view *rows, int32_t from, int64_t first, int32_t count,
                     stripe_diff *diffs, uint8_t *touched, uint64_t *masks, byte_set *seen, int32_t *leaving);
// Bits per code for a column of this byte set (at least two bytes).
int32_t code_width(const byte_set seen);
// Code of byte x (not base) in a column of byte set seen whose row 0 byte
// is base: base is 0, the other bytes 1, 2, ... in byte order.
uint32_t code_of(const byte_set seen, unsigned char base, unsigned char x);
