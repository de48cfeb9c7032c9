// Input of the alignment in large pieces, from a path, a descriptor or
// bytes in memory, plain or gzip-compressed. A descriptor is read from its
// current offset, as a pipe would deliver it. An input_source owns the
// descriptor it opened, the mapping of a regular file, the buffers of plain
// and decompressed pieces and the gzip stream; a zeroed one is closed.
#pragma once
#include <cstdint>

#include "alignment/gzip_input.h"

struct mem_account;

// Failures read_input reports instead of a length.
enum { INPUT_UNREADABLE = -1, INPUT_DAMAGED = -2, INPUT_CHANGED = -3 };

// A regular file's identity, size and modification time when opened: the
// same again once it is read, or what was read is not one file's text.
struct input_identity {
    int32_t taken;
    uint64_t device;
    uint64_t inode;
    int64_t size;
    int64_t mtime_sec;
    int64_t mtime_nsec;
};

// A mapped file read through its descriptor: the byte at p of the mapping
// is the file's at offset + (p - map). Reading it so maps no page, so none
// has to be let go, and a file that shrank gives a short read instead of
// a fault. Zeroed, the bytes are read where they lie.
struct mapped_reads {
    int32_t by_descriptor;
    int fd;
    const char *map;
    int64_t offset;
};

struct input_source {
    const char *path; // named in messages; null: standard input
    int fd;
    int32_t own_fd;  // opened here from the path, closed here
    int32_t started; // the first piece was asked for
    char *raw_buf;   // pieces read from the descriptor
    char *text_buf;  // decompressed pieces
    char *map;       // the mapping, from a page boundary
    int64_t map_size;
    int64_t map_offset; // file offset of the mapping
    int64_t skip;       // bytes of the mapping before the current offset
    const char *bytes;  // the caller's, held whole
    int64_t bytes_size;
    int32_t from_bytes;
    gzip_stream gz;
    input_identity identity;
    int32_t error; // errno of a failed read: its cause, told with the failure
    mem_account *account;
};

// Opens the file at path (null: standard input). A path that cannot be
// opened fails the call: "Can't open alignment file ..." and the system's
// reason.
void open_input_path(input_source *in, mem_account *account, const char *path);
// The caller's descriptor, left open; path names it in messages (null:
// standard input).
void open_input_fd(input_source *in, mem_account *account, int fd, const char *path);
// The caller's bytes, which stay valid until the input is closed.
void open_input_bytes(input_source *in, mem_account *account, const char *bytes, int64_t size);
// The next piece of the (decompressed) text; 0 at its end, or one of the
// failures above. The bytes stay valid until the next call, those of a
// whole input until it is closed.
int64_t read_input(input_source *in, const char **piece);
// True, from the first piece on, when the whole input is in memory as one
// piece.
bool input_is_whole(const input_source *in);
// True when the input is a mapping of a file, whose pages may be let go
// and may fault.
bool input_is_mapped(const input_source *in);
// True when the mapped file is now shorter than when it was mapped: what
// was read of it cannot be trusted.
bool input_shrunk(const input_source *in);
// 0 when a regular file is as it was when opened (and for any other
// input); INPUT_UNREADABLE when a mapped file is now shorter (see above),
// INPUT_CHANGED when it was written to, grew or is another file.
int64_t input_change(const input_source *in);
// The reads of the input's mapping (none when it has none).
mapped_reads input_mapped_reads(const input_source *in);
// The size bytes of the mapping from p into out; false when the file no
// longer has them all. Safe on any thread.
bool read_mapped(const mapped_reads *m, const char *p, int64_t size, char *out);
// Asks the system to read [p, p + size) of a mapped file ahead, while the
// text before it is worked on.
void prefetch_input(const input_source *in, const char *p, int64_t size);
// Release function; safe in any state and twice. A descriptor not opened
// here is left at the end of what was read, as reading it through would.
void close_input(input_source *in);
