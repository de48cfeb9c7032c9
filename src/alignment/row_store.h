// Later rows of a large alignment kept as their differences from row 0, so
// that reading holds about what differs instead of every row. Data flows:
// a row's body -> a window of its characters -> compared with row 0 a
// stripe of 64 columns at a time -> per differing stripe its index, the
// mask of its differing columns and their bytes (one byte when they are
// all alike, as in N runs and gap blocks) -> one block per row. Row 0, rows
// held before the store opened and rows that differ almost everywhere stay
// whole in seqs; a stored row has a null slot there.
// A row_store, owned by its alignment, holds the coded rows and the
// coders' working memory; free_row_store() releases all of it. Zeroed, it
// is closed.
#pragma once
#include <cstdint>

struct mem_account;

// One row being coded, by one thread. Every block is taken on the main
// thread (store_arm) before the coding starts.
struct row_coder {
    int32_t row;
    int64_t col;  // characters coded so far, a whole number of windows
    int64_t fill; // characters waiting in the window
    unsigned char *window;
    int64_t count; // stripes coded as differences
    int64_t byte_count;
    uint64_t *masks;
    uint32_t *stripes;
    uint32_t *ends; // per stripe, the end of its bytes
    unsigned char *bytes;
    char *whole; // the row's own block once it is kept whole
    int32_t is_whole;
};

// A stored row's block: masks, then stripe indexes, then byte ends (one of
// each per stripe), then the bytes.
struct stored_row {
    unsigned char *block;
    int64_t count;
    int64_t byte_count;
};

struct row_store {
    int32_t open;
    int64_t len;
    const unsigned char *row0;
    // A row whose coding would pass limit bytes is kept whole; a coder has
    // room for record_room stripes and limit + 64 bytes.
    int64_t limit;
    int64_t record_room;
    int64_t window;
    stored_row *rows;
    int64_t row_slots;
    row_coder *coders;
    int32_t coder_slots;
    mem_account *account;
};

// The store for rows of len characters against row0 (held, len + 1 bytes),
// with `coders` coders.
void store_open(row_store *st, int64_t len, const char *row0, int32_t coders);
bool store_is_open(const row_store *st);
row_coder *store_coder(row_store *st, int32_t k);
// Gives each of the first k coders its whole-row block, on the main thread.
void store_arm(row_store *st, int32_t k);
void coder_start(row_coder *c, int32_t row);
// Takes the characters of [p, end) by the body rule, up to the row's
// length; returns where it stopped: end, or the first character past the
// length. White space past the length is taken in.
const char *coder_feed(const row_store *st, row_coder *c, const char *p, const char *end);
static inline int64_t coder_length(const row_coder *c)
{
    return c->col + c->fill;
}
// Codes what waits in the window; the row has all its characters.
void coder_finish(const row_store *st, row_coder *c);
// On the main thread: the coded row kept in the store, or its whole block
// put in seqs (the alignment's row slots).
void store_commit(row_store *st, row_coder *c, char **seqs);
// The same in two steps, for rows coded away from their blocks: the coded
// row in the form the store keeps it (coder_block_bytes bytes at out), on
// any thread; then, on the main thread, its block taken and kept for row
// `row`, for the caller to fill with those bytes.
static inline int64_t coder_block_bytes(const row_coder *c)
{
    return c->count * 16 + c->byte_count;
}
void coder_pack(const row_coder *c, unsigned char *out);
unsigned char *store_place(row_store *st, int32_t row, int64_t count, int64_t byte_count);

// Stripes [first, first + count) of stored row i in out (count * 64
// bytes), which holds row 0's bytes of them (zero padded past the end):
// only the stripes where the row differs are written. stored_window_undo
// puts row 0's bytes back there, from base, the same as out held.
void stored_window(const row_store *st, int32_t i, int64_t first, int64_t count, unsigned char *out);
void stored_window_undo(const row_store *st, int32_t i, const unsigned char *base, int64_t first,
                        int64_t count, unsigned char *out);

// Stored row i whole into out (len + 1 bytes, terminated).
void stored_row_text(const row_store *st, int32_t i, char *out);

// Release function; safe in any state and twice.
void free_row_store(row_store *st);
