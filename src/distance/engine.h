// The counting engine: the pairwise difference counts of all rows at once.
// Data flows in this order:
//   rows -> varying columns and their distinct bytes (scanned a stripe of
//   64 columns at a time) -> code width of each column (bits per code,
//   row 0's byte being code 0) -> windows (runs of chunks of 8 stripes
//   coded together in a buffer) -> bit planes (per row, the columns of one
//   width side by side in blocks of 256) -> tiles (32 x 32 rows, swept a
//   section of planes at a time) -> popcount kernels (one row against
//   four) -> triangle.
// Owns the planes of the last encoding and the working memory of an
// encoding or a count in progress; free_engine() releases all of it.
#pragma once
#include <cstdint>

// The run's column stage: announces itself and encodes the rows of the
// alignment store on `threads` threads.
void make_columns(int32_t threads);

// Encodes rows[0..n) of len bytes each (any byte values; no terminator is
// read). The planes may be laid out differently for another thread count,
// but the counts never differ.
void encode_columns(int32_t n, int64_t len, char *const *rows, int32_t threads);
// Fills every counter of the triangle of the last encoding with the number
// of positions at which the two rows differ.
void count_encoded(int32_t *triangle, int32_t threads);
// Safe in any state, an exit in the middle of a stage included, and twice.
void free_engine();

// Tests only: the planes of the last encoding (null if none) and their
// length in words.
const uint64_t *encoded_planes(int64_t *words);
// Tests only. Non-zero: the portable popcount kernel even where AVX2 is.
extern int32_t force_portable_kernel;
// Tests only. Code buffers of all threads together when each packs windows
// apart; a window never holds fewer than MIN_WINDOW_COLUMNS columns, and
// where the buffers of that many would not fit, the threads share one
// window at a time.
extern int64_t apart_buffer_bytes;
#define MIN_WINDOW_COLUMNS 512
