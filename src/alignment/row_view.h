// The rows an encoding reads: one alignment's rows, or two alignments of
// one length back to back (queries, then references), numbered 0 .. n - 1.
// A row is read a window of stripes (64 columns) at a time, zero padded
// past len: a held row gives a pointer into itself, a row kept in its
// alignment's row store is written over the view's row 0 where it
// differs, so that reading it costs its differences. The view points into
// the alignments and holds nothing of its own.
#pragma once
#include <cstdint>
#include <cstring>

#include "alignment/row_store.h"
#include "base/stripes.h"

struct alignment;

struct row_view {
    int32_t n;
    int64_t len;
    int32_t split; // rows of the first part; n when there is one
    const unsigned char *const *rows[2];
    const row_store *stores[2]; // null: every row of the part is held
};

row_view view_of(const alignment *a);
// Both of one length, queries not empty.
row_view view_of_pair(const alignment *queries, const alignment *references);
// Rows the caller holds, each len bytes (no terminator is read).
row_view view_of_rows(int32_t n, int64_t len, const char *const *rows);
// The rows of one alignment in the order given, order[0] being 0 (stored
// rows are read over row 0): its row k is the alignment's row order[k].
// seqs and stored have room for a row each; store becomes the alignment's
// store reading stored rows in that order. They and the alignment must
// outlive the view.
row_view view_in_order(const alignment *a, const int32_t *order, const unsigned char **seqs, row_store *store,
                       stored_row *stored);

// The whole of row i if it is held, else null.
static inline const unsigned char *view_row(const row_view *v, int32_t i)
{
    return i < v->split ? v->rows[0][i] : v->rows[1][i - v->split];
}

// Stored row i of the second part is coded against that part's own row 0:
// out gets that row's window, then the differences.
void second_part_window(const row_view *v, int32_t i, int64_t first, int64_t count, unsigned char *out);

// Stripes [first, first + count) of row i as contiguous bytes: a pointer
// into a held row, or bytes in out (count * 64), which must hold base, row
// 0's window of the same stripes. view_window_done puts base back in out.
static inline const unsigned char *view_window(const row_view *v, int32_t i, int64_t first, int64_t count,
                                               unsigned char *out)
{
    int64_t start = first * STRIPE_COLUMNS;
    const unsigned char *row = view_row(v, i);
    if (!row) {
        if (i < v->split)
            stored_window(v->stores[0], i, first, count, out);
        else
            second_part_window(v, i, first, count, out);
        return out;
    }
    if (start + count * STRIPE_COLUMNS <= v->len)
        return row + start;
    memset(out, 0, (size_t)(count * STRIPE_COLUMNS));
    memcpy(out, row + start, (size_t)(v->len - start));
    return out;
}

static inline void view_window_done(const row_view *v, int32_t i, int64_t first, int64_t count,
                                    const unsigned char *base, unsigned char *out)
{
    if (view_row(v, i)) {
        if ((first + count) * STRIPE_COLUMNS > v->len)
            memcpy(out, base, (size_t)(count * STRIPE_COLUMNS));
    } else if (i < v->split) {
        stored_window_undo(v->stores[0], i, base, first, count, out);
    } else {
        memcpy(out, base, (size_t)(count * STRIPE_COLUMNS));
    }
}

// Row 0's window of stripes [first, first + count), as view_window gives
// it, and the same bytes in out for the windows of the other rows.
static inline const unsigned char *view_base_window(const row_view *v, int64_t first, int64_t count,
                                                    unsigned char *pad, unsigned char *out)
{
    const unsigned char *base = view_window(v, 0, first, count, pad);
    memcpy(out, base, (size_t)(count * STRIPE_COLUMNS));
    return base;
}
