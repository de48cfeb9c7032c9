// Decompression of gzip input (single, multi-member and bgzip) through ISA-L.
#pragma once
#include <cstdint>

// True when the bytes start with the gzip magic (0x1f 0x8b).
bool is_gzip(const unsigned char *head, int64_t head_len);
// Starts decompressing. The compressed stream is: first the head_len bytes at head (already read by the caller, or a whole memory-mapped file), then, if fd >= 0, whatever read(fd) still delivers until end of file. fd = -1 means head is the whole input.
void gzip_open(const unsigned char *head, int64_t head_len, int fd);
// Fills out with up to cap decompressed bytes; returns the count, 0 at the true end of the input. Returns -1 when the compressed data is damaged or truncated (the caller then writes its own message naming the input and exits 1). Concatenated members (multi-member gzip, bgzip blocks, including bgzip's empty EOF block) are all decompressed in order, so the result equals the whole uncompressed text byte for byte. Trailing garbage after a complete member that is not another gzip member: treat as damaged (-1). A stream that ends inside a member: -1.
int64_t gzip_read(char *out, int64_t cap);
void gzip_close();   // releases everything; safe after an error or when never opened
