// PHYLIP square distance matrix writer.
// Rows are formatted a block at a time straight from the triangle, each into
// a slot of the largest size a row can take. While the other threads format
// block k+1, the calling thread writes block k: a stream with a file
// descriptor is flushed and then written with writev(2) in large pieces,
// any other stream through stdio.
// Owns writer_block_bytes and the working buffers of one write.
#pragma once
#include <cstdint>
#include <cstdio>

// Bytes of row slots in one block (a block holds at least one row).
extern int64_t writer_block_bytes;

// Runs on a team of `threads` (1: the calling thread alone). A piece that
// fails to reach the file descriptor is written again through the stream,
// so a lasting failure is left in the stream's error state.
void save_phylip_matrix(FILE *stream, int32_t n, const int32_t *name_sizes, char *const *names,
                        const int32_t *triangle, int32_t threads);
// Safe in any state and twice.
void free_writer_buffers();
