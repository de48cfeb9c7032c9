/*
 * Codes rows as their differences from row 0 and reads them back over a copy of row 0. A coder is
 * started on a row, fed its characters, finished and then committed or packed; each window of
 * characters is compared stripe by stripe, and a stripe that differs becomes a record. Once a
 * row's records would pass the limit, they are played back into its whole block and the rest of
 * the row is copied as it is. Readers pick the records of a range of stripes by binary search.
 */
#include "alignment/row_store.h"

#include <cstring>

#include "alignment/sequence_body.h"
#include "base/memory.h"
#include "base/stripes.h"

// A row's characters wait in a window of stripes until it is compared; a
// short row's window holds just the row.
#define WINDOW_COLUMNS (256 * STRIPE_COLUMNS)

// One allocation holds the window, then 16 bytes per record (mask 8, stripe index 4, byte end 4),
// then the difference bytes with a stripe to spare.
static size_t coder_bytes(const row_store *st)
{
    return (size_t)st->window + (size_t)st->record_room * 16 + (size_t)st->limit + STRIPE_COLUMNS;
}

static size_t row_block_bytes(const stored_row *r)
{
    return (size_t)r->count * 16 + (size_t)r->byte_count;
}

// The sizes given to mem_free() are worked out again from len, window, limit and record_room, so
// these must not change while blocks are held. Null pointers are skipped, which lets a partly
// opened store be released.
void free_row_store(row_store *st)
{
    for (int64_t i = 0; i < st->row_slots; i++)
        if (st->rows[i].block)
            mem_free(st->account, st->rows[i].block, row_block_bytes(&st->rows[i]));
    if (st->rows)
        mem_free(st->account, st->rows, (size_t)st->row_slots * sizeof(stored_row));
    for (int32_t k = 0; k < st->coder_slots; k++) {
        if (st->coders[k].window)
            mem_free(st->account, st->coders[k].window, coder_bytes(st));
        if (st->coders[k].whole)
            mem_free(st->account, st->coders[k].whole, (size_t)st->len + 1);
    }
    if (st->coders)
        mem_free(st->account, st->coders, (size_t)st->coder_slots * sizeof(row_coder));
    // The account survives the reset because store_open() releases first and then allocates from
    // it.
    mem_account *account = st->account;
    *st = {};
    st->account = account;
}

static void lay_out_coder(const row_store *st, row_coder *c)
{
    unsigned char *p = c->window + st->window;
    // Masks come first for their 8-byte alignment: the window is a multiple of 64 bytes, so they
    // start at such an offset, and the 4-byte arrays follow them.
    c->masks = (uint64_t *)p;
    c->stripes = (uint32_t *)(p + st->record_room * 8);
    c->ends = (uint32_t *)(p + st->record_room * 12);
    c->bytes = p + st->record_room * 16;
}

void store_open(row_store *st, int64_t len, const char *row0, int32_t coders)
{
    free_row_store(st);
    st->open = 1;
    st->len = len;
    st->row0 = (const unsigned char *)row0;
    // With len 1000 the limit is 250, record_room is 16 and the window is 1000 rounded up to 1024.
    st->limit = len / 4;
    st->record_room = st->limit / 16 + 1;
    st->window = (len + STRIPE_COLUMNS - 1) / STRIPE_COLUMNS * STRIPE_COLUMNS;
    st->window = st->window < WINDOW_COLUMNS ? st->window : WINDOW_COLUMNS;
    st->coders = (row_coder *)mem_alloc(st->account, (size_t)coders * sizeof(row_coder));
    // Zeroed before coder_slots is set, so that a release after a failed allocation in the loop
    // below finds null windows.
    memset(st->coders, 0, (size_t)coders * sizeof(row_coder));
    st->coder_slots = coders;
    for (int32_t k = 0; k < coders; k++) {
        st->coders[k].window = (unsigned char *)mem_alloc(st->account, coder_bytes(st));
        lay_out_coder(st, &st->coders[k]);
    }
}

bool store_is_open(const row_store *st)
{
    return st->open != 0;
}

row_coder *store_coder(row_store *st, int32_t k)
{
    return &st->coders[k];
}

void store_arm(row_store *st, int32_t k)
{
    // A coder that still has its block keeps it; one that never had one, or gave it away in
    // store_commit(), gets one here.
    for (int32_t t = 0; t < k && t < st->coder_slots; t++)
        if (!st->coders[t].whole)
            st->coders[t].whole = (char *)mem_alloc(st->account, (size_t)st->len + 1);
}

// Only positions and counts restart; the blocks stay, so one coder can take row after row.
void coder_start(row_coder *c, int32_t row)
{
    c->row = row;
    c->col = c->fill = 0;
    c->count = c->byte_count = 0;
    c->is_whole = 0;
}

// Records [from, to) onto out, which starts at stripe first->
static void apply_records(const uint64_t *masks, const uint32_t *stripes, const uint32_t *ends,
                          const unsigned char *bytes, int64_t from, int64_t to, int64_t first,
                          unsigned char *out)
{
    for (int64_t r = from; r < to; r++) {
        // The ends are running totals, so a record's bytes begin at the end of the record before
        // it, even when that one lies outside the range.
        uint32_t begin = r ? ends[r - 1] : 0;
        unsigned char *dst = out + (stripes[r] - first) * STRIPE_COLUMNS;
        const unsigned char *src = bytes + begin;
        uint64_t m = masks[r];
        // A single byte serves every column of the mask: binary mask 1011 with the byte N writes N
        // to columns 0, 1 and 3. Otherwise each set bit takes the next byte, lowest column first.
        if (ends[r] - begin == 1)
            for (; m; m &= m - 1)
                dst[__builtin_ctzll(m)] = *src;
        else
            for (; m; m &= m - 1)
                dst[__builtin_ctzll(m)] = *src++;
    }
}

// The columns before the window as row 0 and the differences so far give
// them; the window itself is copied after.
static void go_whole(const row_store *st, row_coder *c)
{
    // Nothing is allocated here, so the coder must have been armed. Records may already reach into
    // the current window, past col; code_window() then overwrites those columns with the window
    // itself.
    memcpy(c->whole, st->row0, (size_t)c->col);
    apply_records(c->masks, c->stripes, c->ends, c->bytes, 0, c->count, 0, (unsigned char *)c->whole);
    c->count = c->byte_count = 0;
    c->is_whole = 1;
}

static void add_record(row_coder *c, int64_t s, uint64_t diff, const unsigned char *bytes)
{
    unsigned char one[STRIPE_COLUMNS];
    unsigned char v = bytes[__builtin_ctzll(diff)];
    memset(one, v, sizeof one);
    c->stripes[c->count] = (uint32_t)s;
    c->masks[c->count] = diff;
    // Compares the stripe with one filled with its first differing byte: if no differing column
    // disagrees, that byte alone is kept.
    if ((diff & differing_bytes(bytes, one)) == 0)
        c->bytes[c->byte_count++] = v;
    else
        for (uint64_t m = diff; m; m &= m - 1)
            c->bytes[c->byte_count++] = bytes[__builtin_ctzll(m)];
    c->ends[c->count++] = (uint32_t)c->byte_count;
}

// Only the last window of a row ends inside a stripe; that stripe is
// compared zero padded, as the engine reads it.
static void code_window(const row_store *st, row_coder *c)
{
    for (int64_t k = 0; k * STRIPE_COLUMNS < c->fill && !c->is_whole; k++) {
        int64_t at = c->col + k * STRIPE_COLUMNS, left = c->fill - k * STRIPE_COLUMNS;
        const unsigned char *bytes = c->window + k * STRIPE_COLUMNS, *base = st->row0 + at;
        unsigned char row_pad[STRIPE_COLUMNS], base_pad[STRIPE_COLUMNS];
        // With len 100 the second stripe has 36 characters. Padding both sides alike keeps mask
        // bits past the end clear, so records never write beyond len.
        if (left < STRIPE_COLUMNS) {
            memset(row_pad, 0, sizeof row_pad);
            memset(base_pad, 0, sizeof base_pad);
            memcpy(row_pad, bytes, (size_t)left);
            memcpy(base_pad, base, (size_t)left);
            bytes = row_pad;
            base = base_pad;
        }
        uint64_t diff = differing_bytes(bytes, base);
        if (!diff)
            continue;
        // Counts this record's 16 bytes and the worst case of 64 difference bytes, so add_record()
        // cannot overrun its arrays. With limit 250, 2 records and 100 bytes give 212 and the
        // stripe is recorded; 3 records and 130 bytes give 258 and the row goes whole.
        if ((c->count + 1) * 16 + c->byte_count + STRIPE_COLUMNS > st->limit)
            go_whole(st, c);
        else
            add_record(c, at / STRIPE_COLUMNS, diff, bytes);
    }
    // Also the path of later windows once the row is whole: the loop is skipped and they are only
    // copied.
    if (c->is_whole)
        memcpy(c->whole + c->col, c->window, (size_t)c->fill);
    c->col += c->fill;
    c->fill = 0;
}

const char *coder_feed(const row_store *st, row_coder *c, const char *p, const char *end)
{
    for (;;) {
        // The window keeps its characters between calls, so a body may arrive in pieces.
        int64_t left = st->len - coder_length(c);
        int64_t room = st->window - c->fill < left ? st->window - c->fill : left;
        c->fill += copy_body(p, end, (char *)c->window + c->fill, room, &p);
        if (c->fill == st->window)
            code_window(st, c);
        // If room was all the row had left and input remains, copying stopped at a character past
        // the length; otherwise the window was full and the loop goes on with it emptied.
        if (p == end || room == left)
            return p;
    }
}

void coder_finish(const row_store *st, row_coder *c)
{
    // Nothing waits when the length is a whole number of windows, as the last feed has coded it.
    if (c->fill > 0)
        code_window(st, c);
    if (c->is_whole)
        c->whole[st->len] = 0;
}

static void reserve_row(row_store *st, int32_t row)
{
    if (row < st->row_slots)
        return;
    int64_t slots = st->row_slots ? 2 * st->row_slots : 256;
    // Doubles until the row fits: row 1000 takes 256 to 512 to 1024 slots.
    while (slots <= row)
        slots *= 2;
    st->rows = st->row_slots
                   ? (stored_row *)mem_realloc(st->account, st->rows, (size_t)slots * sizeof(stored_row),
                                               (size_t)st->row_slots * sizeof(stored_row))
                   : (stored_row *)mem_alloc(st->account, (size_t)slots * sizeof(stored_row));
    // A null block means no differences stored, so new slots must be zeroed before they are
    // counted.
    memset(st->rows + st->row_slots, 0, (size_t)(slots - st->row_slots) * sizeof(stored_row));
    st->row_slots = slots;
}

// The order and the offsets 8n, 12n and 16n must match those the readers use.
void coder_pack(const row_coder *c, unsigned char *out)
{
    size_t n = (size_t)c->count;
    memcpy(out, c->masks, n * 8);
    memcpy(out + n * 8, c->stripes, n * 4);
    memcpy(out + n * 12, c->ends, n * 4);
    memcpy(out + n * 16, c->bytes, (size_t)c->byte_count);
}

unsigned char *store_place(row_store *st, int32_t row, int64_t count, int64_t byte_count)
{
    reserve_row(st, row);
    unsigned char *block = (unsigned char *)mem_alloc(st->account, (size_t)(count * 16 + byte_count));
    // The slot must be empty, since it is overwritten without a release. Both counts are needed
    // later to find the block's parts and its size.
    st->rows[row] = {block, count, byte_count};
    return block;
}

void store_commit(row_store *st, row_coder *c, char **seqs)
{
    if (c->is_whole) {
        seqs[c->row] = c->whole;
        // The block now belongs to seqs; clearing the pointer keeps free_row_store() from
        // releasing it too.
        c->whole = nullptr;
        return;
    }
    // A row equal to row 0 takes no block and reads back as row 0.
    if (c->count == 0)
        return;
    coder_pack(c, store_place(st, c->row, c->count, c->byte_count));
}

// The records of row i in stripes [first, first + count): [*from, *to).
static const stored_row *records_within(const row_store *st, int32_t i, int64_t first, int64_t count,
                                        int64_t *from, int64_t *to)
{
    *from = *to = 0;
    if (i >= st->row_slots || !st->rows[i].block)
        return nullptr;
    const stored_row *r = &st->rows[i];
    const uint32_t *stripes = (const uint32_t *)(r->block + r->count * 8);
    // Stripe indexes ascend because windows are coded left to right. With stripes 2, 5 and 9,
    // first 4 and count 4, the search gives from 1 and the scan gives to 2.
    int64_t lo = 0, hi = r->count;
    while (lo < hi) {
        int64_t mid = (lo + hi) / 2;
        if (stripes[mid] < first)
            lo = mid + 1;
        else
            hi = mid;
    }
    *from = *to = lo;
    while (*to < r->count && stripes[*to] < first + count)
        ++*to;
    return r;
}

void stored_window(const row_store *st, int32_t i, int64_t first, int64_t count, unsigned char *out)
{
    int64_t from, to;
    const stored_row *r = records_within(st, i, first, count, &from, &to);
    if (!r)
        return;
    const unsigned char *block = r->block;
    apply_records((const uint64_t *)block, (const uint32_t *)(block + r->count * 8),
                  (const uint32_t *)(block + r->count * 12), block + r->count * 16, from, to, first, out);
}

void stored_window_undo(const row_store *st, int32_t i, const unsigned char *base, int64_t first,
                        int64_t count, unsigned char *out)
{
    int64_t from, to;
    const stored_row *r = records_within(st, i, first, count, &from, &to);
    if (!r)
        return;
    const uint32_t *stripes = (const uint32_t *)(r->block + r->count * 8);
    for (int64_t k = from; k < to; k++) {
        int64_t at = (stripes[k] - first) * STRIPE_COLUMNS;
        // Restores whole stripes instead of single columns, so the masks are not needed.
        memcpy(out + at, base + at, STRIPE_COLUMNS);
    }
}

void stored_row_text(const row_store *st, int32_t i, char *out)
{
    // Starts from row 0, so a row without a block comes out as row 0's text.
    memcpy(out, st->row0, (size_t)st->len);
    out[st->len] = 0;
    if (i >= st->row_slots || !st->rows[i].block)
        return;
    const stored_row *r = &st->rows[i];
    const unsigned char *block = r->block;
    apply_records((const uint64_t *)block, (const uint32_t *)(block + r->count * 8),
                  (const uint32_t *)(block + r->count * 12), block + r->count * 16, 0, r->count, 0,
                  (unsigned char *)out);
}
