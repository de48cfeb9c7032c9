// Working state of the counting engine, for the engine's own files: one
// engine_state (held by engine.cpp) is passed by pointer between them.
#pragma once
#include <cstddef>
#include <cstdint>

#include "distance/popcount_kernels.h"

#define MAX_CODE_WIDTH 8
// Arrays per code width are indexed by the width, 1 .. MAX_CODE_WIDTH.
#define PER_WIDTH (MAX_CODE_WIDTH + 1)
// Arrays of the encoding, allocated one after another (see engine.cpp).
#define WORK_ARRAYS 8

struct engine_state {
    // The rows of the last encoding; n is also the number of plane rows.
    int32_t n;
    int64_t len;
    const unsigned char *const *rows;

    // Column scan, alive during one encoding: per stripe its varying
    // columns, and how many of them have each width 1..8.
    int64_t stripes;
    int64_t chunks;
    uint64_t *stripe_masks;
    uint8_t *stripe_widths;

    // Windows: runs of whole chunks with at most window_slots varying
    // columns, alive during one encoding. In a window's code buffer the
    // columns of width 1 come first, then width 2, ..., each in column
    // order; a slot is one column's place in it.
    int64_t window_slots;
    int64_t windows;
    int64_t *window_chunks;   // window w is chunks [window_chunks[w], window_chunks[w + 1])
    int64_t *window_starts;   // per window and width, first group position
    int32_t *window_counts;   // per window and width, columns
    int32_t *chunk_bases;     // per chunk and width, columns before it in its window
    unsigned char *slot_maps; // per slot, the code of each byte (256 bytes)
    unsigned char *code_rows; // code buffer: row r, slot s at r * window_slots + s
    // Code buffers and slot maps side by side: one per thread of the team
    // when windows are packed apart (the team is then exactly this many),
    // else one shared by all.
    int64_t buffers;
    size_t work_bytes[WORK_ARRAYS];

    // Planes of the last encoding. Row r starts at planes + r * row_words
    // (64-byte aligned); in it, the group of width w starts at word
    // group_offset[w] and holds group_blocks[w] blocks, each of w planes
    // of PLANE_BLOCK_WORDS words. Unused bits are zero in every row.
    int64_t row_words;
    int64_t group_columns[PER_WIDTH];
    int64_t group_blocks[PER_WIDTH];
    int64_t group_offset[PER_WIDTH];
    uint64_t *planes;
    void *planes_memory; // planes lie in it, aligned
    size_t planes_bytes;

    // Tile sweep, alive during one count: section s is spans
    // [section_ends[s - 1], section_ends[s]).
    plane_span *spans;
    int32_t span_total;
    int32_t *section_ends;
    int32_t section_total;
    four_row_kernel kernel;
};

// Column widths and windows (column_widths.cpp).
void count_widths(engine_state *e, int32_t threads);
void plan_windows(engine_state *e);
// Bit planes (plane_packing.cpp); the team packing windows apart is of
// e->buffers threads.
void pack_planes(engine_state *e, int32_t threads);
// Tiles (tile_count.cpp).
void count_tiles(engine_state *e, int32_t *triangle, int32_t threads);
void free_sections(engine_state *e);
