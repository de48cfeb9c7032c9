// Distance matrix writer: PHYLIP square (the default) or lower triangle,
// tab- or comma-separated tables, or a list of pairs (and, where asked, the
// positions each pair compares, from a site index: distance/compared_sites.h);
// or, in the fused stage, the rectangle of queries (the rows) against
// references (the columns) as a table or as pairs.
// Rows are formatted a block at a time straight from the triangle, or in
// the fused stage from a band of counters; each row is cut into spans of
// columns, each formatted into a piece of the largest size it can take.
// While the other threads format block k+1, the calling thread writes the
// pieces of block k: to a stream with a file descriptor, once it is
// flushed, with writev(2); to any other stream through stdio. The layouts
// differ only in their first line (distance/table_text.h) and in how a
// row's name and cells are formatted into its pieces. A matrix_writer
// holds one write under way: its settings, and its pieces in one block on
// its account.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "base/memory.h"
#include "distance/compared_sites.h"
#include "quillmere.h"

// clusters is no matrix: the command writes it apart (distance/clusters.h).
enum matrix_layout {
    layout_phylip,
    layout_phylip_lower,
    layout_tsv,
    layout_csv,
    layout_pairs,
    layout_clusters
};

struct matrix_writer {
    mem_account *account;
    const qm_tuning *tuning;     // its writer_block_bytes: the largest block
    const qm_progress *progress; // null: silent
    int32_t layout;
    uint32_t max_dist; // pairs above it are left out
    FILE *stream;
    int fd; // -1: the pieces go through the stream
    int64_t n;
    const int32_t *name_sizes;
    char *const *names;
    // Each row's cells: one per row of the matrix, or per reference of a
    // rectangle, named by the columns' own names. A rectangle's rows are
    // rows [0, n) of the pair's encoding, its column c row n + c.
    int64_t columns;
    const int32_t *column_name_sizes;
    char *const *column_names;
    bool rectangle; // every cell of a row counts: no diagonal, no side
    const int32_t *triangle;
    // Banded: block k's counters, row r at bands[k % 2] + (r - its first
    // row) * columns; null when the rows come from the triangle.
    const int32_t *bands[2];
    // Under a threshold: hit_sides per row of a band, as the band count
    // gives them; only the counters of a tile with a hit are read.
    const uint8_t *band_hits[2];
    int64_t hit_sides;
    int32_t width; // of the padded name column in the PHYLIP layouts
    int64_t spans; // pieces of a row
    size_t piece_size;
    int64_t block_rows;
    // Block k holds band first_band + k * band_step of block_rows rows,
    // none past the last row: a process writes every band_step-th band.
    int64_t first_band;
    int64_t band_step;
    int64_t group_rows;
    int64_t blocks;
    // The block of the write: the name slots, the pieces and their lengths.
    held_block block;
    char *pieces; // one or two blocks of pieces
    size_t pieces_size;
    int64_t *lengths;   // bytes used in each piece
    char *name_slots;   // pairs: null where a name does not fit a slot
    char *column_slots; // the columns' slots: name_slots, or after them
    // Pairs: each line's fourth column, the positions its pair compares;
    // null: three columns.
    const site_index *sites;
};

// Empty; tuning null: the command's.
void init_matrix_writer(matrix_writer *w, mem_account *account, const qm_tuning *tuning,
                        const qm_progress *progress);
// Pairs lines then end in the positions each pair compares, for this
// write and the later ones (null: no longer); the index's rows are the
// writer's.
void set_matrix_sites(matrix_writer *w, const site_index *sites);
// Runs on a team of `threads` (1: the calling thread alone). A piece that
// fails to reach the file descriptor is written again through the stream,
// so a lasting failure is left in the stream's error state.
void save_phylip_matrix(matrix_writer *w, FILE *stream, int32_t n, const int32_t *name_sizes,
                        char *const *names, const int32_t *triangle, int32_t threads);
// Any layout; `pairs` keeps only the pairs whose count is at most max_dist.
// A name the layout cannot hold fails the call (distance/table_text.h)
// before anything is written.
void save_distance_matrix(matrix_writer *w, FILE *stream, int32_t layout, uint32_t max_dist, int32_t n,
                          const int32_t *name_sizes, char *const *names, const int32_t *triangle,
                          int32_t threads);
// Safe in any state and twice.
void free_matrix_writer(matrix_writer *w);

// For the fused stage (distance/banded_matrix.h): the most a row's text can
// take in the layout, with the compared positions or without.
int64_t matrix_row_bytes(int32_t layout, int32_t n, const int32_t *name_sizes, bool sites);
// As save_distance_matrix up to the first line, then buffers for blocks of
// block_rows rows; returns the number of blocks (0: nothing to write).
// Block k's counters are row-major, n a row, in the even or odd band
// given, as k is; the caller formats the tasks of each block and writes
// the blocks in order, block k only once block k - 2 is written.
int64_t start_banded_matrix(matrix_writer *w, FILE *stream, int32_t layout, uint32_t max_dist, int32_t n,
                            const int32_t *name_sizes, char *const *names, int32_t threads,
                            int64_t block_rows);
// The same for queries against references (tsv, csv or pairs): block k's
// counters are `columns` a row. The tables' first line names the
// references; pairs are "query<TAB>reference<TAB>count".
int64_t start_banded_rectangle(matrix_writer *w, FILE *stream, int32_t layout, uint32_t max_dist, int32_t n,
                               const int32_t *name_sizes, char *const *names, int32_t columns,
                               const int32_t *column_name_sizes, char *const *column_names, int32_t threads,
                               int64_t block_rows);
// The most a row of the rectangle's text can take in the layout (with
// sites: a fourth column on each pair).
int64_t rectangle_row_bytes(int32_t layout, int32_t n, const int32_t *name_sizes, int32_t columns,
                            const int32_t *column_name_sizes, bool sites);
void set_block_bands(matrix_writer *w, const int32_t *even, const int32_t *odd);
// Pairs under a threshold: the bands' hits (distance/engine.h), sides of
// them per band row.
void set_block_hits(matrix_writer *w, const uint8_t *even, const uint8_t *odd, int64_t sides);
int64_t block_format_tasks(const matrix_writer *w, int64_t k);
void format_block_task(matrix_writer *w, int64_t k, int64_t task);
void write_matrix_block(matrix_writer *w, int64_t k);
// Right after start_banded_matrix, for a process that writes only every
// step-th block from block `first` on: block k is then that band
// (possibly past the last row, and then empty). Returns the number of
// blocks, alike on every process of the same step.
int64_t walk_matrix_blocks(matrix_writer *w, int64_t first, int64_t step);
int64_t block_first_row(const matrix_writer *w, int64_t k);
// The text of block k once formatted, for a caller that writes it
// elsewhere than the stream: `size` bytes together, valid until block k + 2
// is formatted.
const char *block_text(matrix_writer *w, int64_t k, int64_t *size);
