// Distinct bytes of the columns, found a stripe of 64 columns at a time.
// For the engine's own files.
#pragma once
#include <cstdint>

#define STRIPE_COLUMNS 64
// Stripes scanned together: each row is read in one run of a chunk.
#define CHUNK_STRIPES 8
#define CHUNK_COLUMNS (STRIPE_COLUMNS * CHUNK_STRIPES)

// Byte set of one column: bit c of word c / 64 for byte value c.
typedef uint64_t byte_set[4];

// Scans stripes [first, first + count) (count <= CHUNK_STRIPES) of
// rows[0..n), each len bytes. masks[k] gets the varying columns of stripe
// first + k (bit b: column b of the stripe) and seen[64 k + b] the byte set
// of each varying column; seen of constant columns is left as it was. Where
// known is given, stripes whose known mask is zero are not read.
void scan_stripes(int32_t n, int64_t len, const unsigned char *const *rows, int64_t first, int32_t count,
                  const uint64_t *known, uint64_t *masks, byte_set *seen);
// Bits per code for a column of this byte set (at least two bytes).
int32_t code_width(const byte_set seen);
// Codes of the bytes in seen: base (row 0's byte) is 0, the rest 1, 2, ...
// in byte order. Entries of absent bytes are not written.
void build_code_map(const byte_set seen, unsigned char base, unsigned char *map);
