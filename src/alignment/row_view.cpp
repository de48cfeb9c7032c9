/*
 * Builds views by pointing two parts at row arrays and their stores: a row index below split reads
 * the first part, and the others read the second part counted from split.
 */
#include "alignment/row_view.h"

#include "alignment/alignment.h"

row_view view_of(const alignment *a)
{
    row_view v = {};
    v.n = a->seq_count;
    v.len = a->aln_len;
    v.split = a->seq_count;
    v.rows[0] = v.rows[1] = (const unsigned char *const *)a->seqs;
    v.stores[0] = v.stores[1] = &a->store;
    return v;
}

row_view view_of_pair(const alignment *queries, const alignment *references)
{
    row_view v = view_of(queries);
    v.n = queries->seq_count + references->seq_count;
    v.rows[1] = (const unsigned char *const *)references->seqs;
    v.stores[1] = &references->store;
    return v;
}

row_view view_of_rows(int32_t n, int64_t len, const char *const *rows)
{
    row_view v = {};
    v.n = n;
    v.len = len;
    v.split = n;
    v.rows[0] = v.rows[1] = (const unsigned char *const *)rows;
    return v;
}

row_view view_in_order(const alignment *a, const int32_t *order, const unsigned char **seqs, row_store *store,
                       stored_row *stored)
{
    row_view v = view_of(a);
    *store = a->store;
    int64_t slots = 0;
    for (int32_t k = 0; k < a->seq_count; k++) {
        int32_t r = order[k];
        seqs[k] = (const unsigned char *)a->seqs[r];
        // The copied slot shares its block with the alignment, so the reordered store must not be
        // released.
        stored[k] = r < a->store.row_slots ? a->store.rows[r] : stored_row{};
        if (stored[k].block)
            slots = k + 1;
    }
    store->rows = stored;
    // Ends after the last stored row: with order 0, 3, 1 and only row 3 stored, this is 2.
    store->row_slots = slots;
    v.rows[0] = v.rows[1] = seqs;
    v.stores[0] = v.stores[1] = store;
    return v;
}

void second_part_window(const row_view *v, int32_t i, int64_t first, int64_t count, unsigned char *out)
{
    // The second part's first row must be held, or view_window() would call back here without end.
    // It returns out itself when it had to pad the window.
    const unsigned char *own_base = view_window(v, v->split, first, count, out);
    if (own_base != out)
        memcpy(out, own_base, (size_t)(count * STRIPE_COLUMNS));
    stored_window(v->stores[1], i - v->split, first, count, out);
}
