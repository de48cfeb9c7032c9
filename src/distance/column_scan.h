// Distinct bytes of the columns, found 64 columns (one block) at a time.
#pragma once
#include <cstdint>

#define SCAN_BLOCK_COLUMNS 64
// Blocks scanned together: each row is read in one run of this many blocks.
#define SCAN_CHUNK_BLOCKS 8
#define SCAN_CHUNK_COLUMNS (SCAN_BLOCK_COLUMNS * SCAN_CHUNK_BLOCKS)

// Byte set of one column: bit c of word c / 64 for byte value c.
typedef uint64_t byte_set[4];

// Scans blocks [first, first + count) (count <= SCAN_CHUNK_BLOCKS) of
// rows[0..n), each len bytes. masks[k] gets the varying columns of block
// first + k (bit b: column b of the block) and seen[64 k + b] the byte set of
// each varying column; seen of constant columns is left as it was. Where
// known is given, blocks whose known mask is zero are not read.
void scan_blocks(int32_t n, int64_t len, const unsigned char *const *rows, int64_t first, int32_t count,
                 const uint64_t *known, uint64_t *masks, byte_set *seen);
// Bits per code for a column of this byte set (at least two bytes).
int32_t code_width(const byte_set seen);
// Codes of the bytes in seen: base (row 0's byte) is 0, the rest 1, 2, ...
// in byte order. Entries of absent bytes are not written.
void build_code_map(const byte_set seen, unsigned char base, unsigned char *map);
