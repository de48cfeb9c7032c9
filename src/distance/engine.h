// The counting engine: the pairwise difference counts of all rows at once.
// Data flows in this order:
//   rows -> scan against row 0, a chunk of stripes of 64 columns at a time
//   (varying columns, their distinct bytes, how many rows leave row 0) ->
//   classes: sparse columns (few rows leave row 0) and dense ones with the
//   code width of each (bits per code, row 0's byte being code 0) -> groups
//   (a group of one width may take narrower codes too) and positions ->
//   each row coded alone, a block of rows at a time: its dense codes into
//   bit planes (per row, the columns of one group side by side in blocks of
//   256), its bytes of the stripes where it leaves row 0 in a sparse column
//   into patches ->
//   tiles (32 x 32 rows, swept a section of planes at a time, with popcount
//   kernels of one row against four; then the patches of each pair) ->
//   triangle.
// Under the acgt and iupac rules each byte stands for a set of bases; only
// columns where two rows have disjoint sets are kept, and a pair counts
// where its sets share no base. A kept column where few rows have a set
// other than row 0's is sparse, its rows' stripes patches as under the all
// rule; the dense ones are coded as four base planes (bit p of a row: base
// p is in its set).
// Owns the planes and patches of the last encoding and the working memory
// of an encoding or a count in progress; free_engine() releases all of it.
#pragma once
#include <cstdint>

// What makes a position count for a pair. COUNT_ALL: the two bytes differ.
// COUNT_ACGT: both are A, C, G or T (any case, U as T) and differ.
// COUNT_IUPAC: their base sets (IUPAC codes, any case, U as T; any other
// byte all four bases) are disjoint.
enum count_rule { COUNT_ALL, COUNT_ACGT, COUNT_IUPAC };

struct alignment;
struct row_view;

// The run's column stage: announces itself and encodes the rows of the
// alignment on `threads` threads.
void make_columns(const alignment *a, int32_t threads, count_rule rule = COUNT_ALL);

// Encodes the rows of the view (any byte values; no terminator is read).
// The layout never depends on the thread count or the scheduling.
void encode_view(const row_view *rows, int32_t threads, count_rule rule = COUNT_ALL);
// The same for rows[0..n) of len bytes each, all held by the caller.
void encode_columns(int32_t n, int64_t len, char *const *rows, int32_t threads, count_rule rule = COUNT_ALL);
// Fills every counter of the triangle of the last encoding with the number
// of positions that count for the two rows under its rule.
void count_encoded(int32_t *triangle, int32_t threads);
// Safe in any state, an exit in the middle of a stage included, and twice.
void free_engine();

// Pairs are counted in tiles of TILE_ROWS x TILE_ROWS rows; bands are
// best in whole tile rows.
#define TILE_ROWS 32
// Which counters a row r of a band needs: every column (the diagonal
// zero), those before r, or those after r. Counters past max_dist may hold
// any value past it: a tile stops counting once all of its are.
enum band_side { BAND_ALL, BAND_BEFORE, BAND_AFTER };
// Band k holds rows [k * rows, (k + 1) * rows), the last one fewer; rows 0:
// bands of any heights, and identical rows are then counted apart.
struct band_request {
    int32_t side;
    uint32_t max_dist;
    int64_t rows;
};
// A band of rows [b0, b1) of the last encoding is counted in tiles, each
// on any thread of a team of at most `threads`, into band[(r - b0) * n + c].
// Where many rows are identical, the tiles count each of them once and the
// band is complete only after its fill tasks, run once all its tiles are.
void start_band_count(const band_request *want, int32_t threads);
int64_t band_tiles(int64_t b0, int64_t b1);
void count_band_part(const band_request *want, int64_t b0, int64_t b1, int64_t tile, int32_t *band);
int64_t band_fills(int64_t b0, int64_t b1);
void fill_band_part(const band_request *want, int64_t b0, int64_t b1, int64_t task, int32_t *band);
void end_band_count();

// The last encoding handed from one process to others (encoding_transfer.cpp):
// its scalars in a header of fixed size, its arrays as blocks of bytes (the
// planes, then the patch arrays; an empty block where there is none). The
// sweep and the kernel are not part of it: each count makes its own.
#define ENCODING_WIDTHS 9
#define ENCODING_BLOCKS 9
struct encoding_header {
    int32_t n;
    int32_t rule;
    int64_t len;
    int64_t stripes;
    int64_t patch_total;
    int64_t group_columns[ENCODING_WIDTHS];
    uint8_t base_sets[256];
};
struct encoding_block {
    void *data;
    int64_t bytes;
};
// On the process that encoded: the header and blocks of the last encoding.
void export_encoding(encoding_header *h, encoding_block *blocks);
// On one that receives it: any encoding released, then the arrays of the
// header's allocated, their blocks given for the caller to fill. Once they
// are filled, the engine counts as if it had encoded the rows itself.
void take_encoding(const encoding_header *h, encoding_block *blocks);

// Tests only: the planes of the last encoding (null if none) and their
// length in words.
const uint64_t *encoded_planes(int64_t *words);
// Tests only. Above zero: bands count identical rows once however few are;
// below zero, never.
extern int32_t forced_folding;
// Tests only. Non-zero: the portable popcount kernel even where AVX2 is.
extern int32_t force_portable_kernel;
// Tests only. Above zero: stripes per chunk of the scan (at most 256).
extern int32_t forced_chunk_stripes;
// Tests only. Above zero: byte sets the scan keeps per stripe (at most 64);
// stripes with more columns of width 2 or more are scanned again.
extern int32_t forced_slab_sets;
// Tests only. Zero or more: columns where at most this many rows leave
// row 0 are sparse (still only where few rows differ in their stripe),
// under a rule even where they spare no block of planes.
extern int32_t forced_sparse_limit;
