// Decompression of gzip input (single, multi-member and bgzip) through ISA-L.
#pragma once
#include <cstdint>

// True when the bytes start with the gzip magic (0x1f 0x8b).
bool is_gzip(const unsigned char *head, int64_t head_len);
// Starts decompressing a stream that is the head_len bytes at head, then,
// when fd >= 0, whatever read(fd) still delivers. With fd = -1 the head is
// the whole input (a mapped file).
void gzip_open(const unsigned char *head, int64_t head_len, int fd);
// Up to cap decompressed bytes into out; 0 at the true end of the input, -1
// when the data is damaged or truncated (trailing bytes that are not another
// member count as damage). Every member is decompressed in order, so the
// result is the whole uncompressed text.
int64_t gzip_read(char *out, int64_t cap);
// The head is a mapping of the file: its pages are let go as they are
// inflated, so that the compressed file is not held whole.
void gzip_release_head();
// Releases everything; safe after an error or when never opened.
void gzip_close();
