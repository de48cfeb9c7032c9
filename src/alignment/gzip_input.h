// Decompression of gzip input (single, multi-member and bgzip) through
// ISA-L. A gzip_stream owns the inflater and the buffer of what it reads
// from a descriptor: compressed bytes (a head in memory, then the
// descriptor) -> member headers parsed here -> inflated text in the
// caller's pieces.
#pragma once
#include <cstdint>

struct inflate_state;
struct mem_account;

enum gzip_phase { GZ_CLOSED, GZ_RUNNING, GZ_DONE, GZ_FAILED };
enum header_field { H_FIXED, H_XLEN, H_EXTRA, H_NAME, H_COMMENT, H_HCRC };

// Zeroed, a stream is closed.
struct gzip_stream {
    gzip_phase phase;
    inflate_state *state;
    const unsigned char *head_at;
    int64_t head_left;
    int in_fd;
    unsigned char *pipe_buf;
    bool input_ended;
    bool release_head;
    bool zero_padded;               // zero bytes after the last member, ignored as gzip does
    const unsigned char *fed_slice; // of the head, let go once used up
    // The member header being parsed.
    bool in_header;
    header_field field;
    unsigned char fixed[10];
    int field_pos;
    uint32_t field_value;
    uint32_t header_crc;
    mem_account *account;
};

// True when the bytes start with the gzip magic (0x1f 0x8b).
bool is_gzip(const unsigned char *head, int64_t head_len);
// Starts decompressing a stream that is the head_len bytes at head, then,
// when fd >= 0, whatever read(fd) still delivers. With fd = -1 the head is
// the whole input (a mapped file or bytes in memory).
void gzip_open(gzip_stream *g, mem_account *account, const unsigned char *head, int64_t head_len, int fd);
// Up to cap decompressed bytes into out; 0 at the true end of the input, -1
// when the data is damaged or truncated (trailing bytes that are not another
// member count as damage, but zero bytes up to the end, as tape and some
// transfers pad a file, are let go and noted in zero_padded). Every member is decompressed in order, so the
// result is the whole uncompressed text.
int64_t gzip_read(gzip_stream *g, char *out, int64_t cap);
// The head is a mapping of the file: its pages are let go as they are
// inflated, so that the compressed file is not held whole.
void gzip_release_head(gzip_stream *g);
// Releases everything; safe after an error, when never opened, and twice.
void gzip_close(gzip_stream *g);
