// Working state of the counting engine, for the engine's own files: the
// engine_state of an encoding (distance/engine.h) is passed by pointer
// between them, with the account its blocks are counted on. Each group of
// arrays taken and released together lies in one block, laid out by
// block_layout (base/memory.h): a block's pointer is null until its one
// request succeeds, and its size is known before, so a release after a
// failure anywhere frees exactly what was taken.
#pragma once
#include <cstddef>
#include <cstdint>

#include "alignment/row_view.h"
#include "base/memory.h"
#include "base/progress_hooks.h"
#include "distance/column_scan.h"
#include "distance/engine_terms.h"
#include "distance/popcount_kernels.h"
#include "quillmere.h"

struct encoding_share;

#define MAX_CODE_WIDTH 8
// Arrays per code width are indexed by the width, 1 .. MAX_CODE_WIDTH.
#define PER_WIDTH (MAX_CODE_WIDTH + 1)
// A chunk of the scan holds at most this many stripes.
#define MAX_CHUNK_STRIPES 256
// Stripes scanned together under a rule: their sets of all rows fit in a
// few pages, and a row's marks of them in a word.
#define RULE_CHUNK_STRIPES 64
// A tile (TILE_ROWS, distance/engine.h) has its rows swept one section (at
// most SECTION_WORDS words of each row) at a time so the section of all its
// rows stays in L2.
#define SECTION_WORDS 1024
// Under a threshold, shorter sections: a tile's rows stop being swept once
// all their counters are past it, which in most pairs of a collection of
// near sequences is early.
#define STOP_SECTION_WORDS 64

// A stripe's varying columns: dense, then sparse. Bit b of width_bits[p]
// is bit p of width - 1 of dense column b (the width its codes need). Per
// group (index width - 1), the group position of its first dense column,
// counted from the start of the chunk. The byte sets of its wide dense columns (width 2 or more), in
// column order, start at slab entry first_set, or where -1, among the
// overflow sets.
struct stripe_info {
    uint64_t dense;
    uint64_t sparse;
    uint64_t width_bits[3];
    uint16_t slots[MAX_CODE_WIDTH];
    int64_t first_set;
};

// The dense columns of width w.
static inline uint64_t columns_of_width(const stripe_info *info, int32_t w)
{
    const uint64_t *bits = info->width_bits;
    uint32_t v = (uint32_t)(w - 1);
    return info->dense & (v & 1 ? bits[0] : ~bits[0]) & (v & 2 ? bits[1] : ~bits[1]) &
           (v & 4 ? bits[2] : ~bits[2]);
}

static inline uint64_t wide_columns(const stripe_info *info)
{
    return info->dense & (info->width_bits[0] | info->width_bits[1] | info->width_bits[2]);
}

// The word of a group's plane 0 that holds position pos; plane p lies
// p * PLANE_BLOCK_WORDS words on.
static inline uint64_t *group_word(uint64_t *group, int32_t width, int64_t pos)
{
    return group + pos / PLANE_BLOCK_COLUMNS * PLANE_BLOCK_WORDS * width + pos / 64 % 4;
}

struct engine_state {
    // The rows of the last encoding; n is also the number of plane rows.
    int32_t n;
    int64_t len;
    row_view rows;

    // Rows coded: [code_from, code_end), all but row 0 unless the encoding
    // is a part of a shared one (engine.h: encoding_share), whose marks of
    // touched stripes are of its own rows alone, touched_rows of them
    // with row 0.
    int32_t code_from;
    int32_t code_end;
    int32_t touched_rows;
    const encoding_share *share;

    // Column scan, alive during one encoding. A chunk is a run of stripes
    // scanned together, each row read in one run over it.
    int64_t stripes;
    int32_t chunk_stripes;
    int64_t chunks;
    // Sparse columns: at most sparse_limit rows differ from row 0 there,
    // and in their stripe at most patch_row_limit rows differ in any of
    // them. The other varying columns are dense.
    int32_t sparse_limit;
    int32_t patch_row_limit;
    // The sparse limit was set by the tuning, not by the shape.
    bool sparse_forced;
    // What the scan found in each stripe, one cache line apiece.
    stripe_info *infos;
    // The group of each width of code (a width at least as large), and per
    // group, the least width of code it takes.
    int32_t group_of_width[PER_WIDTH];
    int32_t first_width[PER_WIDTH];
    // Per chunk and group, the group position of its first dense column.
    int64_t *chunk_slots;
    // The byte sets of the wide dense columns: each chunk has room for
    // slab_sets per stripe, taken in column order; those past it are
    // listed in overflow_stripes, 64 sets per stripe by column, filled by
    // a second scan.
    int32_t slab_sets;
    byte_set *slab;
    int64_t overflows;
    int64_t *overflow_stripes;
    byte_set *overflow_sets;
    // Per chunk, row and stripe of the chunk, 1 where the row differs from
    // row 0 there: each chunk's marks lie together.
    uint8_t *touched;
    // Scan scratch, one of each per thread of the scan (the team is at most
    // `threads`): stripe diffs, sets and leaving counts of a chunk, and
    // patches per row.
    int32_t scratch_count;
    stripe_diff *scratch_diffs;
    byte_set *scratch_seen;
    int32_t *scratch_leaving;
    int32_t *scratch_patches;
    // In a part of a shared encoding, what its rows show, to be combined
    // with the other parts': per stripe, the varying columns and the rows
    // that would take a patch there; per column, the byte set (under a rule,
    // bit v for each base set v present) and the rows leaving row 0.
    uint64_t *part_varying;
    int32_t *part_patched;
    byte_set *part_seen;
    uint64_t *part_present;
    int32_t *part_leaving;
    // The scan's arrays above, or under a rule the rule arrays below, and
    // the overflow arrays, taken once the scan has counted them.
    held_block work_block;
    held_block overflow_block;

    // Under a rule other than COUNT_ALL: the base set of each byte value,
    // and per stripe, its kept dense columns, the plane position of the
    // first and its sparse columns (kept ones where few rows have a set
    // other than row 0's); per chunk of the rule scan (RULE_CHUNK_STRIPES)
    // and row, the stripes where it may have a patch.
    count_rule rule;
    uint8_t base_sets[256];
    uint64_t *kept_masks;
    int64_t *kept_starts;
    uint64_t *rule_sparse;
    uint64_t *rule_marks;

    // Patches of the last encoding: a patch is one row's 64 bytes of a
    // stripe where it differs from row 0 in a sparse column. Row r's
    // patches are [patch_starts[r], patch_starts[r + 1]) in stripe order;
    // its patch map has bit s set for a patch in stripe s, and its rank
    // words count the patches before each map word. patch_cells[r] counts
    // the sparse columns where row r differs from row 0. Under a rule, a
    // row differs where its base set does, its cells are the sparse
    // columns where its set and row 0's share no base, and base_column_sets
    // holds row 0's set of every column (stripes * 64).
    int64_t patch_total;
    int64_t map_words;
    int64_t *patch_starts;
    int64_t *patch_stripes;
    uint64_t *patch_masks; // per patch, the sparse columns where its row differs
    unsigned char *patch_bytes;
    uint64_t *patch_maps;
    int32_t *patch_ranks;
    int32_t *patch_cells;
    uint8_t *base_column_sets;
    // Every patch array in one block, base_column_sets last (where the
    // block has it: a compact copy shares the engine's).
    held_block patch_block;

    // Planes of the last encoding, of the dense columns. Row r starts at
    // planes + r * row_words (64-byte aligned); in it, the group of width w
    // starts at word group_offset[w] and holds group_blocks[w] blocks, each
    // of w planes of PLANE_BLOCK_WORDS words. Unused bits are zero in every
    // row.
    int64_t row_words;
    int64_t group_columns[PER_WIDTH];
    int64_t group_blocks[PER_WIDTH];
    int64_t group_offset[PER_WIDTH];
    uint64_t *planes;
    void *planes_memory; // planes lie in it, aligned
    size_t planes_bytes;

    // Tile sweep, alive during one count: section s is spans
    // [section_ends[s - 1], section_ends[s]); with patches, the owner
    // words of each thread of the sweep (the team is at most owner_sets).
    plane_span *spans;
    int32_t span_total;
    int32_t *section_ends;
    int32_t section_total;
    uint32_t *tile_owners;
    int64_t owner_sets;
    held_block sweep_block;
    row_kernel kernel;

    // Group bounds, alive during one band count under a threshold and a
    // rule: per group of BOUND_GROUP_ROWS plane rows, the union of their
    // base sets (planes OR-ed). Where two unions share no base, no two of
    // their rows do, so the count of two unions bounds each of their pairs
    // from below. Null: none.
    uint64_t *unions;
    int64_t union_groups;
    held_block union_block;
};

// Identical rows (the same planes and patches) counted once in bands. A
// unique is a group of identical rows; `compact` holds one row's planes and
// patches per unique (its first row's), numbered so that the columns a band
// needs are a range of them: by the last row of each with only later
// columns needed, else by the first. A band's slots are its rows' uniques in
// increasing order, each needing columns [slot_from, slot_to); its tiles
// count them against that range into scratch, a row of `uniques` per slot,
// and its rows are then filled from their slot's row.
struct fold_state {
    bool on;
    int32_t side;
    uint32_t max_dist;
    int32_t n;
    // Rows [0, split) are banded: all n, or the queries of BAND_REFERENCES,
    // whose band rows start at column split.
    int32_t split;
    int32_t uniques;
    int64_t band_rows;
    int64_t bands;
    int32_t *unique_of;  // per row
    int32_t *first_rows; // per unique
    int32_t *last_rows;
    int64_t *band_slots;   // per band, its first slot; one more at the end
    int32_t *band_columns; // per band, the range of uniques it needs
    int32_t *slot_uniques;
    int32_t *slot_from;
    int32_t *slot_to;
    int32_t *slot_of; // per row, its slot counted from its band's first
    int32_t *scratch;
    // The rows of unique u, in order: members[member_starts[u] ..
    // member_starts[u + 1]).
    int32_t *member_starts;
    int32_t *members;
    // Per unique, a row of the band request's set that holds all its rows
    // once they are of one set, or -1 (sets only grow, so it stays true).
    int32_t *unique_sets;
    // Under a threshold, per slot of the band and tile of its columns, 1
    // where a counter of the tile is within it.
    uint8_t *hits;
    int64_t hit_stride;
    // While folding only: per row, its hash; the rows in order of hash,
    // then marks per unique.
    uint64_t *hashes;
    int32_t *order;
    // Blocks by the time their sizes are known: the hashes, while folding
    // only; unique_of and order, per row; the arrays of the uniques and
    // the bands' slots; the scratch and the hits, per slot of the fullest
    // band.
    held_block hash_block;
    held_block row_block;
    held_block slot_block;
    held_block scratch_block;
    // Its planes and patches are its own; the sweep is the engine's.
    engine_state compact;
};

// The dense columns of the group of width w, which is either empty or
// takes widths first_width[w] .. w.
static inline uint64_t group_columns_of(const engine_state *e, const stripe_info *info, int32_t w)
{
    uint64_t columns = 0;
    if (e->group_of_width[w] == w)
        for (int32_t v = e->first_width[w]; v <= w; v++)
            columns |= columns_of_width(info, v);
    return columns;
}

// The arrays of an encoding (engine.cpp), on the account given: the planes
// of the layout in group_columns, and the patch arrays for `total`
// patches, base_column_sets among them where `with_sets`. The row patches
// alone also serve the folding's compact copy, which shares the engine's
// sets. The release is safe in any state.
void lay_out_planes(engine_state *e, mem_account *account);
void alloc_patch_arrays(engine_state *e, mem_account *account, int64_t total, bool with_sets);
void free_patch_arrays(engine_state *e, mem_account *account);
// Column widths and classes (column_widths.cpp): the scan of every chunk,
// then the group positions, then the sets of the overflowing stripes.
void scan_columns(engine_state *e, int32_t threads);
void plan_slots(engine_state *e);
void fill_overflow_sets(engine_state *e, int32_t threads);
// The same scan in a part of a shared encoding, the parts' findings
// combined; every set then has room in the slab.
void scan_shared_columns(engine_state *e, int32_t threads);
// Bit planes and patches (plane_packing.cpp), row by row.
void pack_rows(engine_state *e, int32_t threads);
// Row r's patch ranks from its finished map, and its cells.
void finish_patch_map(engine_state *e, int32_t r, int32_t cells);
// Rows 1 .. n - 1 a block at a time on `threads`, by the given packer.
void pack_row_blocks(engine_state *e, int32_t threads, int32_t max_rows,
                     void (*pack)(engine_state *, int32_t, int32_t));
// Base-set coding under a rule (rule_coding.cpp): the kept columns and
// the sparse ones, then the planes (group 4 of the layout) and patches.
void fill_base_sets(engine_state *e);
void scan_rule_columns(engine_state *e, int32_t threads);
void pack_rule_rows(engine_state *e, int32_t threads);
// Tiles (tile_count.cpp): the sections (of at most section_words words of
// a row) and owner words of a sweep on a team of `threads`, with its
// kernel, then every tile of the triangle under that sweep.
void make_sweep(engine_state *e, mem_account *account, int32_t threads, int32_t section_words,
                int32_t portable_kernel);
// Tiles left once the watch is stopped are skipped.
void count_tiles(const engine_state *e, int32_t *triangle, int32_t threads, const qm_progress *progress,
                 stop_watch *watch);
void free_sweep(engine_state *e, mem_account *account);
// Tiles of a band of rows (band_count.cpp), row-major into the band; and
// of the rectangle of rows [0, split) against rows [split, n), one tile of
// each side of it.
int64_t band_tile_total(const engine_state *e, const band_request *want, int64_t b0, int64_t b1);
// Tiles of TILE_ROWS columns across a band row.
int64_t band_hit_sides(const engine_state *e, const band_request *want);
// Listed rows, in the order listed, against the rows [c0, c1).
int64_t listed_tile_total(const engine_state *e, int64_t count, int64_t c0, int64_t c1);
void count_listed_tile(const engine_state *e, uint32_t max_dist, const int32_t *rows, int64_t count,
                       int64_t c0, int64_t c1, int64_t t, int32_t *out, uint8_t *hits,
                       const listed_wants *wants);
void count_band_tile(const engine_state *e, const band_request *want, int64_t b0, int64_t b1, int64_t t,
                     int32_t *band, uint8_t *hits);
int64_t rectangle_tile_total(const engine_state *e, int64_t split);
void count_rectangle_tile(const engine_state *e, int64_t split, int64_t t, int32_t *out);
// Group bounds (group_bounds.cpp): the unions of the plane rows in
// groups, and the bounds of group g against groups [h0, h1) into out.
#define BOUND_GROUP_ROWS 8
void make_unions(engine_state *e, mem_account *account, int32_t threads);
void free_unions(engine_state *e, mem_account *account);
// Once every bound is past max_dist they are left there, not taken whole.
void group_bounds(const engine_state *e, int64_t g, int64_t h0, int64_t h1, uint32_t max_dist, uint64_t *out);
// The same for plane row `row` alone against the groups: a row's set lies
// within its group's union, so its bounds are at least its group's.
void row_bounds(const engine_state *e, int64_t row, int64_t h0, int64_t h1, uint32_t max_dist, uint64_t *out);
// Folding identical rows (row_folding.cpp): whether the rows of the
// encoding are folded for bands of want->rows rows under the tuning's
// folding (then the uniques, their copy and the bands' slots are made),
// the tiles of band b into the scratch, and a band's rows filled from it.
bool fold_rows(const engine_state *e, fold_state *f, mem_account *account, const band_request *want,
               int32_t folding, int32_t threads);
int64_t folded_tile_total(const fold_state *f, int64_t band);
void count_folded_tile(const fold_state *f, const band_request *want, int64_t band, int64_t t);
// With hits: the row's, one per tile of TILE_ROWS columns (sides of them).
void fill_folded_row(const fold_state *f, uint32_t max_dist, int64_t b0, int64_t r, int32_t *band,
                     uint8_t *hits, int64_t sides);
void free_folding(fold_state *f, mem_account *account);
// Patches in tiles (patch_count.cpp). owners holds a word per stripe,
// zero outside a tile: bit k set where row j0 + k has a patch there, for
// the rows j0 + k with bit k of `columns` set.
void mark_patch_owners(const engine_state *e, uint32_t *owners, int64_t j0, uint32_t columns, bool set);
// The counters out[j] of row i and rows [j_from, j_end) of the tile that
// starts at row j0 hold the sparse columns where either row differs from
// row 0; this takes off the overlap, except for rows j0 + k with bit k of
// `past` set, whose counters are already past a threshold and stay so.
void subtract_overlaps(const engine_state *e, const uint32_t *owners, int64_t i, int64_t j0, int64_t j_from,
                       int64_t j_end, uint32_t past, int32_t *out);
