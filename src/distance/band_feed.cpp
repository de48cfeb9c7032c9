#include "distance/band_feed.h"

#include <omp.h>

#include <algorithm>
#include <cstring>

#include "base/memory.h"
#include "distance/engine.h"

// One band buffer within this, as long as it holds one row of tiles;
// where it would hold fewer than FEED_ROWS rows, up to FEED_MOST_BYTES:
// each band ends in phases of a task per row, and a team waits at their
// ends for its slowest rows.
#define FEED_BUDGET_BYTES ((int64_t)64 << 20)
#define FEED_ROWS 512
#define FEED_MOST_BYTES ((int64_t)256 << 20)

void init_band_feed(band_feed *f, encoding *enc)
{
    memset(f, 0, sizeof(*f));
    f->enc = enc;
}

void free_band_feed(band_feed *f)
{
    if (!f->enc)
        return;
    end_band_count(f->enc);
    release_block(f->enc->account, &f->block);
    f->band = nullptr;
    f->hits = nullptr;
}

static int64_t feed_rows(const qm_tuning *tuning, int64_t n)
{
    if (tuning->band_rows > 0)
        return tuning->band_rows < n ? tuning->band_rows : n;
    int64_t row_bytes = n * (int64_t)sizeof(int32_t), rows = FEED_BUDGET_BYTES / row_bytes;
    if (rows < FEED_ROWS)
        rows = std::min<int64_t>(FEED_ROWS, FEED_MOST_BYTES / row_bytes);
    rows = rows / TILE_ROWS * TILE_ROWS;
    rows = rows > TILE_ROWS ? rows : TILE_ROWS;
    return rows < n ? rows : n;
}

int64_t start_band_feed(band_feed *f, int32_t side, uint32_t max_dist, int32_t n, int32_t threads,
                        int64_t split, const int32_t *sets)
{
    free_band_feed(f);
    f->n = n;
    f->threads = threads > 1 ? threads : 1;
    f->bands = 0;
    if (n < 1)
        return 0;
    int64_t rows = feed_rows(f->enc->tuning, n);
    f->want = band_request{side, max_dist, rows, split, sets, nullptr};
    f->sides = band_hit_sides(f->enc, &f->want);
    block_layout layout = {0};
    size_t at = layout_part(&layout, (size_t)(rows * n) * sizeof(int32_t));
    size_t at_hits = layout_part(&layout, (size_t)(rows * f->sides));
    char *block = take_block(f->enc->account, &f->block, &layout);
    mem_prefer_huge_pages(block, layout.bytes);
    f->band = (int32_t *)(block + at);
    f->hits = (uint8_t *)(block + at_hits);
    // Hits are written only where they change.
    memset(f->hits, 0, (size_t)(rows * f->sides));
    start_band_count(f->enc, &f->want, f->threads);
    f->rows_end = side == BAND_REFERENCES ? split : n;
    f->bands = (f->rows_end + rows - 1) / rows;
    return f->bands;
}

void count_feed_band(band_feed *f, int64_t k, int64_t *b0_out, int64_t *b1_out)
{
    const encoding *enc = f->enc;
    const band_request *want = &f->want;
    int64_t b0 = k * want->rows, b1 = b0 + want->rows < f->rows_end ? b0 + want->rows : f->rows_end;
    int32_t *band = f->band;
    // With no threshold every tile is written.
    uint8_t *hits = want->max_dist != UINT32_MAX ? f->hits : nullptr;
    if (!hits)
        memset(f->hits, 1, (size_t)((b1 - b0) * f->sides));
    int64_t tiles = band_tiles(enc, want, b0, b1), fills = band_fills(enc, b0, b1);
#pragma omp parallel num_threads(f->threads) if (f->threads > 1)
    {
#pragma omp for schedule(dynamic, 4)
        for (int64_t t = 0; t < tiles; t++)
            count_band_part(enc, want, b0, b1, t, band, hits);
#pragma omp for schedule(dynamic, 1)
        for (int64_t t = 0; t < fills; t++)
            fill_band_part(enc, want, b0, b1, t, band, hits);
    }
    *b0_out = b0;
    *b1_out = b1;
}
