// Bit-plane encoding of the varying columns, and the counting entry points.
// Owns the planes: every varying column recoded by its distinct bytes (row
// 0's byte is code 0) and packed, by code width, into bit planes per row.
#pragma once
#include <cstdint>

// One block holds 256 columns of a group: per plane, four 64-bit words.
#define PLANE_BLOCK_WORDS 4
#define PLANE_BLOCK_COLUMNS 256
#define MAX_CODE_WIDTH 8

// Layout of the last encoding. Row r starts at planes + r * plane_row_words
// (64-byte aligned); in it, the group of width w starts at word
// plane_group_offset[w] and holds plane_group_blocks[w] blocks, each of w
// planes of PLANE_BLOCK_WORDS words. Unused bits are zero in every row.
extern int32_t plane_rows;
extern int64_t plane_row_words;
extern int64_t plane_group_columns[MAX_CODE_WIDTH + 1];
extern int64_t plane_group_blocks[MAX_CODE_WIDTH + 1];
extern int64_t plane_group_offset[MAX_CODE_WIDTH + 1];
extern uint64_t *planes;

// Code buffers of all threads together when each packs windows apart; with
// less than one window per thread they share one window at a time.
extern int64_t apart_buffer_bytes;

// Non-zero: the portable popcount kernel even where AVX2 is there.
extern int32_t force_portable_kernel;

// Encodes rows[0..n) of len bytes each (any byte values; no terminator is
// read). Runs on the OpenMP default team size; the result does not depend
// on it.
void encode_columns(int32_t n, int64_t len, char *const *rows);
void free_encoded_columns();
// Fills every counter of the triangle of the last encoding with the number
// of positions at which the two rows differ.
void count_encoded(int32_t *triangle, int32_t threads);
