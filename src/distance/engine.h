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
//   triangle, band of rows, or rectangle of queries by references.
// Under the acgt and iupac rules each byte stands for a set of bases; only
// columns where two rows have disjoint sets are kept, and a pair counts
// where its sets share no base. A kept column where few rows have a set
// other than row 0's is sparse, its rows' stripes patches as under the all
// rule; the dense ones are coded as four base planes (bit p of a row: base
// p is in its set).
// An encoding owns its planes and patches and the working memory of an
// encoding or a count in progress, all counted on its account; a failed
// request fails the call through the account's guard, and free_encoding()
// then releases what is held. Encodings are independent: each is used by
// one caller thread at a time, several at once.
#pragma once
#include <cstdint>

#include "base/memory.h"
#include "base/progress_hooks.h"
#include "distance/engine_state.h"
#include "distance/engine_terms.h"
#include "quillmere.h"

struct alignment;
struct row_view;

struct encoding {
    engine_state engine;
    fold_state folding;
    mem_account *account;
    const qm_tuning *tuning;     // never null once initialised
    const qm_progress *progress; // null: silent
    // The rows were encoded in an order that keeps near ones together
    // (distance/row_order.h): band counts under a threshold then pass by
    // the pairs of groups of rows bounded past it.
    bool ordered;
};

// Empty, its blocks to be counted on account; tuning null: the command's.
void init_encoding(encoding *enc, mem_account *account, const qm_tuning *tuning, const qm_progress *progress);

// The run's column stage: encodes the rows of the alignment on `threads`
// threads.
void make_columns(encoding *enc, const alignment *a, int32_t threads, count_rule rule = COUNT_ALL);

// The same for queries against references of one length: the queries'
// rows, then the references', in one encoding.
void encode_references(encoding *enc, const alignment *queries, const alignment *references, int32_t threads,
                       count_rule rule = COUNT_ALL);
// Encodes the rows of the view (any byte values; no terminator is read).
// The layout never depends on the thread count or the scheduling.
void encode_view(encoding *enc, const row_view *rows, int32_t threads, count_rule rule = COUNT_ALL);
// Several processes (or threads) may encode one view together, each
// coding a part of its rows: the parts scan their own rows, combine what
// they found through the hooks below, so that all lay out the same
// encoding, and each codes its own rows into its planes and patches; once
// every part's rows are copied in (encoding_part_blocks), each encoding is
// byte for byte the one encode_view makes. Every part calls the hooks in
// the same order: unite and sum replace the values by their union or sum
// over the parts; settle, called after each part's blocks are taken and
// before the next hook, lets a part that failed to take them end with the
// others.
struct encoding_share {
    int32_t first_row; // rows [first_row, end_row) are this part's; row 0 is every part's
    int32_t end_row;
    void *context;
    void (*unite)(void *context, uint64_t *words, int64_t count);
    void (*sum)(void *context, int32_t *values, int64_t count);
    void (*settle)(void *context);
};
void encode_view_part(encoding *enc, const row_view *rows, int32_t threads, count_rule rule,
                      const encoding_share *share);
// The same for rows[0..n) of len bytes each, all held by the caller.
void encode_columns(encoding *enc, int32_t n, int64_t len, char *const *rows, int32_t threads,
                    count_rule rule = COUNT_ALL);
// Fills every counter of the triangle of the encoding with the number of
// positions that count for the two rows under its rule.
void count_encoded(encoding *enc, int32_t *triangle, int32_t threads);
// The counts of rows [0, split) (queries) against rows [split, n)
// (references): out[i * (n - split) + (j - split)], each pair once, no
// pair of two queries or of two references.
void count_rectangle(encoding *enc, int32_t split, int32_t *out, int32_t threads);
// After a loop watched for the caller's cancelled hook, the call fails as
// interrupted if the hook stopped it; its blocks must be released first.
void fail_if_stopped(encoding *enc, const stop_watch *watch);
// Safe in any state, a failure in the middle of a stage included, and
// twice; the encoding is then empty and may encode again.
void free_encoding(encoding *enc);

// A band of rows [b0, b1) of the encoding is counted in tiles, each on any
// thread of a team of at most `threads`, into band[(r - b0) * n + c], or
// for the references, band[(r - b0) * (n - split) + (c - split)]. Where
// many rows are identical, the tiles count each of them once and the band
// is complete only after its fill tasks, run once all its tiles are.
// Only the start and the end take or release blocks.
// With hits: hits[(r - b0) * sides + s], for the s-th TILE_ROWS counters
// of row r's band row (band_hit_sides of them), set where one of them may
// be within max_dist; the counters of the others are left unwritten, so
// a band under a threshold costs its near tiles, not its n columns.
void start_band_count(encoding *enc, const band_request *want, int32_t threads);
int64_t band_tiles(const encoding *enc, const band_request *want, int64_t b0, int64_t b1);
int64_t band_hit_sides(const encoding *enc, const band_request *want);
void count_band_part(const encoding *enc, const band_request *want, int64_t b0, int64_t b1, int64_t tile,
                     int32_t *band, uint8_t *hits = nullptr);
int64_t band_fills(const encoding *enc, int64_t b0, int64_t b1);
void fill_band_part(const encoding *enc, const band_request *want, int64_t b0, int64_t b1, int64_t task,
                    int32_t *band, uint8_t *hits = nullptr);
void end_band_count(encoding *enc);
// Between the start and the end: the rows a band's tiles count, in
// groups of identical rows each counted once where they are folded
// (*groups of them; each row's group returned), or the rows themselves
// (null returned, *groups the rows). A band request's limits are per group.
const int32_t *band_groups(const encoding *enc, int64_t *groups);
// Between a start with bands of any heights (rows 0) and the end: rows
// listed one by one, in any order, counted in tiles against the rows
// [c0, c1) into out[k * n + c] for the k-th listed row, counters past
// max_dist holding any value past it. With hits: hits[k * sides + s] for
// the s-th TILE_ROWS columns of the range (sides of them) set where a
// counter of the k-th row there may be within max_dist; the others'
// counters are not written. With wants (at most TILE_ROWS rows listed),
// a row's tiles of columns it does not need are neither counted nor hit.
int64_t listed_tiles(const encoding *enc, int64_t count, int64_t c0, int64_t c1);
void count_listed_part(const encoding *enc, uint32_t max_dist, const int32_t *rows, int64_t count, int64_t c0,
                       int64_t c1, int64_t tile, int32_t *out, uint8_t *hits,
                       const listed_wants *wants = nullptr);

// Identical rows (the same planes and patches) have the same counts
// against every row: a hash of a row, equal for identical rows, and
// whether two rows are identical.
uint64_t row_identity(const encoding *enc, int64_t r);
bool rows_alike(const encoding *enc, int64_t a, int64_t b);

// An encoding handed from one process to others (encoding_transfer.cpp):
// its scalars in a header of fixed size, its arrays as blocks of bytes (the
// planes, then the patches; an empty block where there is none). The
// sweep and the kernel are not part of it: each count makes its own.
#define ENCODING_WIDTHS 9
#define ENCODING_BLOCKS 2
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
// On the process that encoded: the header and blocks of the encoding.
void export_encoding(const encoding *enc, encoding_header *h, encoding_block *blocks);
// On one that receives it: the encoding released, then the arrays of the
// header's taken, their blocks given for the caller to fill. Once they
// are filled, the encoding counts as if it had encoded the rows itself.
void take_encoding(encoding *enc, const encoding_header *h, encoding_block *blocks);

// The arrays of rows [from, end) (0 <= from <= end <= n) of an encoding
// laid out, in a part of a shared one: a part's own rows once coded, or
// another part's to be copied in. Each block lies whole in its array.
#define PART_BLOCKS 7
void encoding_part_blocks(const encoding *enc, int32_t from, int32_t end, encoding_block *blocks);

// Tests only: the planes of the encoding (null if none) and their length
// in words.
const uint64_t *encoded_planes(const encoding *enc, int64_t *words);
