// The last encoding handed on whole: what a count reads of it, and nothing
// of the scan that made it or of a count's sweep.
#include <cstring>

#include "distance/engine.h"
#include "distance/engine_state.h"

static_assert(ENCODING_WIDTHS == PER_WIDTH, "a header holds every group of the planes");
static_assert(ENCODING_BLOCKS == 1 + PATCH_ARRAYS, "the planes, then every patch array");

// In the order of patch_sizes.
static void list_patch_arrays(const engine_state *e, void **arrays)
{
    arrays[0] = e->patch_starts;
    arrays[1] = e->patch_masks;
    arrays[2] = e->patch_bytes;
    arrays[3] = e->patch_maps;
    arrays[4] = e->patch_ranks;
    arrays[5] = e->patch_stripes;
    arrays[6] = e->patch_cells;
    arrays[7] = e->base_column_sets;
}

// The planes from their aligned start; a size is stale where its array
// was not taken.
static void list_blocks(const engine_state *e, encoding_block *blocks)
{
    blocks[0].data = e->planes;
    blocks[0].bytes = e->planes ? (int64_t)e->n * e->row_words * (int64_t)sizeof(uint64_t) : 0;
    void *arrays[PATCH_ARRAYS];
    list_patch_arrays(e, arrays);
    for (int32_t k = 0; k < PATCH_ARRAYS; k++) {
        blocks[1 + k].data = arrays[k];
        blocks[1 + k].bytes = arrays[k] ? (int64_t)e->patch_sizes[k] : 0;
    }
}

void export_encoding(encoding_header *h, encoding_block *blocks)
{
    const engine_state *e = current_engine();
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

// The arrays are laid out as the encoding lays them out, so an exit while
// they are taken releases them as it releases an encoding's.
void take_encoding(const encoding_header *h, encoding_block *blocks)
{
    free_engine();
    engine_state *e = current_engine();
    e->n = h->n;
    e->rule = (count_rule)h->rule;
    e->len = h->len;
    e->stripes = h->stripes;
    memcpy(e->group_columns, h->group_columns, sizeof(e->group_columns));
    memcpy(e->base_sets, h->base_sets, sizeof(e->base_sets));
    lay_out_planes(e);
    if (h->patch_total > 0)
        alloc_patch_arrays(e, h->patch_total);
    list_blocks(e, blocks);
}
