#include "distance/column_scan.h"
#include "distance/engine_state.h"

// Bit k of owners[s] is set where row j0 + k of the tile has a patch in
// stripe s; clearing walks the same patches, so the words start and end zero.
// Setting also asks for what the tile's rows will read of the patches
// there: each is read by a pair or two at most, a miss apiece, whose
// chain (map, mask, bytes) would otherwise be waited for link by link.
void mark_patch_owners(const engine_state *e, uint32_t *owners, int64_t j0, uint32_t columns, bool set)
{
    for (; columns; columns &= columns - 1) {
        int64_t j = j0 + __builtin_ctz(columns);
        if (set) {
            __builtin_prefetch(e->patch_maps + j * e->map_words);
            __builtin_prefetch(e->patch_ranks + j * e->map_words);
        }
        for (int64_t p = e->patch_starts[j]; p < e->patch_starts[j + 1]; p++) {
            if (!set) {
                owners[e->patch_stripes[p]] = 0;
                continue;
            }
            owners[e->patch_stripes[p]] |= 1u << (j - j0);
            __builtin_prefetch(e->patch_masks + p);
            __builtin_prefetch(e->patch_bytes + p * STRIPE_COLUMNS);
        }
    }
}

static int64_t patch_of(const engine_state *e, int64_t row, int64_t s)
{
    int64_t word = row * e->map_words + s / 64;
    uint64_t below = (1ULL << (s % 64)) - 1;
    return e->patch_starts[row] + e->patch_ranks[word] + count_bits(e->patch_maps[word] & below);
}

// Under a rule, where both rows' sets leave row 0's in a sparse column,
// each was counted where its set and row 0's share no base; the pair
// counts where theirs share none. The difference may be negative, but the
// pair's count over its sparse columns never is.
static int32_t rule_overlap(const engine_state *e, int64_t p, int64_t q, uint64_t shared)
{
    const unsigned char *x = e->patch_bytes + p * STRIPE_COLUMNS, *y = e->patch_bytes + q * STRIPE_COLUMNS;
    const uint8_t *base = e->base_column_sets + e->patch_stripes[p] * STRIPE_COLUMNS;
    int32_t taken = 0;
    for (; shared; shared &= shared - 1) {
        int32_t b = __builtin_ctzll(shared);
        uint32_t sx = e->base_sets[x[b]], sy = e->base_sets[y[b]];
        taken += ((sx & base[b]) == 0) + ((sy & base[b]) == 0) - ((sx & sy) == 0);
    }
    return taken;
}

// Where both rows differ from row 0 in a sparse column, the column was
// counted for each; it is counted once, or not at all where their bytes
// are the same.
static int32_t overlap(const engine_state *e, int64_t p, int64_t q)
{
    uint64_t shared = e->patch_masks[p] & e->patch_masks[q];
    if (!shared)
        return 0;
    if (e->rule != COUNT_ALL)
        return rule_overlap(e, p, q, shared);
    uint64_t same =
        ~differing_bytes(e->patch_bytes + p * STRIPE_COLUMNS, e->patch_bytes + q * STRIPE_COLUMNS);
    return count_bits(shared) + count_bits(shared & same);
}

void subtract_overlaps(const engine_state *e, const uint32_t *owners, int64_t i, int64_t j0, int64_t j_from,
                       int64_t j_end, uint32_t past, int32_t *out)
{
    if (j_end <= j_from)
        return;
    uint32_t rows = j_end - j0 >= 32 ? ~0u : (1u << (j_end - j0)) - 1;
    rows &= ~((1u << (j_from - j0)) - 1) & ~past;
    if (!rows)
        return;
    for (int64_t p = e->patch_starts[i]; p < e->patch_starts[i + 1]; p++) {
        int64_t s = e->patch_stripes[p];
        for (uint32_t m = owners[s] & rows; m; m &= m - 1) {
            int64_t j = j0 + __builtin_ctz(m);
            out[j] -= overlap(e, p, patch_of(e, j, s));
        }
    }
}
