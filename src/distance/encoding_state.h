// Working state of one encode_columns call, released before it returns.
// Owned by bit_planes.cpp; filled by the width count, read by the packing.
#pragma once
#include <cstdint>

#include "distance/bit_planes.h"

extern int32_t enc_n;
extern int64_t enc_len;
extern const unsigned char *const *enc_rows;
extern int64_t enc_blocks;
extern int64_t enc_chunks;
extern uint64_t *block_masks; // per block, its varying columns
extern uint8_t *block_widths; // per block, columns of each width 1..8
// Windows: runs of whole chunks with at most window_slots varying columns.
// In a window's code buffer the columns of width 1 come first, then width
// 2, ..., each in column order.
extern int64_t window_slots;
extern int64_t enc_windows;
extern int64_t *window_chunks;   // window w is chunks [window_chunks[w], window_chunks[w + 1])
extern int64_t *window_starts;   // per window and width, first group position
extern int32_t *window_counts;   // per window and width, columns
extern int32_t *chunk_bases;     // per chunk and width, columns before it in its window
extern unsigned char *slot_maps; // per slot, the code of each byte (256 bytes)
extern unsigned char *code_rows; // code buffer: row r, slot s at r * window_slots + s
// Code buffers and slot maps side by side, one per thread when windows are
// packed apart, else one shared by all.
extern int64_t enc_buffers;

#define WIDTH_SLOTS (MAX_CODE_WIDTH + 1)

void count_widths();
void plan_windows();
void pack_planes();
