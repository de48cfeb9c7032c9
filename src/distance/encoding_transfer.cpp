// An encoding handed on whole: what a count reads of it, and nothing of
// the scan that made it or of a count's sweep; or a part of a shared one,
// the arrays of a range of its rows.
#include <cstring>

#include "distance/engine.h"
#include "distance/engine_state.h"

static_assert(ENCODING_WIDTHS == PER_WIDTH, "a header holds every group of the planes");

// The planes from their aligned start, then the patch arrays' one block;
// the receiver lays both out alike from the header.
static void list_blocks(const engine_state *e, encoding_block *blocks)
{
    blocks[0].data = e->planes;
    blocks[0].bytes = e->planes ? (int64_t)e->n * e->row_words * (int64_t)sizeof(uint64_t) : 0;
    blocks[1].data = e->patch_block.data;
    blocks[1].bytes = e->patch_block.data ? (int64_t)e->patch_block.bytes : 0;
}

void export_encoding(const encoding *enc, encoding_header *h, encoding_block *blocks)
{
    const engine_state *e = &enc->engine;
    // It travels as bytes, its padding too.
    memset(h, 0, sizeof(*h));
    h->n = e->n;
    h->rule = e->rule;
    h->len = e->len;
    h->stripes = e->stripes;
    h->patch_total = e->patch_total;
    memcpy(h->group_columns, e->group_columns, sizeof(h->group_columns));
    memcpy(h->base_sets, e->base_sets, sizeof(h->base_sets));
    list_blocks(e, blocks);
}

// The arrays are laid out as the encoding lays them out, so a failure
// while they are taken is released as an encoding's is.
void take_encoding(encoding *enc, const encoding_header *h, encoding_block *blocks)
{
    free_encoding(enc);
    engine_state *e = &enc->engine;
    e->n = h->n;
    e->rule = (count_rule)h->rule;
    e->len = h->len;
    e->stripes = h->stripes;
    memcpy(e->group_columns, h->group_columns, sizeof(e->group_columns));
    memcpy(e->base_sets, h->base_sets, sizeof(e->base_sets));
    lay_out_planes(e, enc->account);
    if (h->patch_total > 0)
        alloc_patch_arrays(e, enc->account, h->patch_total, e->rule != COUNT_ALL);
    list_blocks(e, blocks);
}

static encoding_block part_of(const void *array, int64_t from, int64_t end, int64_t bytes_each)
{
    encoding_block b = {nullptr, 0};
    if (array && end > from) {
        b.data = (char *)array + from * bytes_each;
        b.bytes = (end - from) * bytes_each;
    }
    return b;
}

// Rows lie one after another in every array, and a row's patches follow
// those of the rows before it.
void encoding_part_blocks(const encoding *enc, int32_t from, int32_t end, encoding_block *blocks)
{
    const engine_state *e = &enc->engine;
    blocks[0] = part_of(e->planes, from, end, e->row_words * (int64_t)sizeof(uint64_t));
    bool patches = e->patch_total > 0;
    int64_t p0 = patches ? e->patch_starts[from] : 0, p1 = patches ? e->patch_starts[end] : 0;
    blocks[1] = part_of(patches ? e->patch_masks : nullptr, p0, p1, sizeof(uint64_t));
    blocks[2] = part_of(patches ? e->patch_bytes : nullptr, p0, p1, STRIPE_COLUMNS);
    blocks[3] = part_of(patches ? e->patch_stripes : nullptr, p0, p1, sizeof(int64_t));
    blocks[4] =
        part_of(patches ? e->patch_maps : nullptr, from, end, e->map_words * (int64_t)sizeof(uint64_t));
    blocks[5] =
        part_of(patches ? e->patch_ranks : nullptr, from, end, e->map_words * (int64_t)sizeof(int32_t));
    blocks[6] = part_of(patches ? e->patch_cells : nullptr, from, end, sizeof(int32_t));
}
