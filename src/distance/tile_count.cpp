#include <cmath>
#include <cstring>

#include "distance/bit_planes.h"
#include "distance/difference_count.h"
#include "distance/popcount_kernels.h"
#include "run_control/memory.h"
#include "run_control/progress.h"

// A tile pairs TILE_ROWS rows with TILE_ROWS rows; its rows are swept one
// section (at most SECTION_WORDS words of each row) at a time so the
// section of all its rows stays in L2.
#define TILE_ROWS 32
#define SECTION_WORDS 1024

static plane_span *spans;
static int32_t span_total;
static int32_t *section_ends; // section s is spans [section_ends[s-1], section_ends[s])
static int32_t section_total;
static four_row_kernel kernel;

// Cuts the groups into sections; with no output, only counts them.
static void cut_sections(plane_span *out, int32_t *ends, int32_t *span_count, int32_t *section_count)
{
    int32_t s = 0, sections = 0;
    int64_t used = 0;
    for (int32_t w = 1; w <= MAX_CODE_WIDTH; w++) {
        int64_t block_words = (int64_t)PLANE_BLOCK_WORDS * w;
        for (int64_t q = 0; q < plane_group_blocks[w];) {
            int64_t room = (SECTION_WORDS - used) / block_words;
            if (room == 0) {
                if (ends)
                    ends[sections] = s;
                sections++;
                used = 0;
                continue;
            }
            int64_t take = room < plane_group_blocks[w] - q ? room : plane_group_blocks[w] - q;
            if (out)
                out[s] = plane_span{plane_group_offset[w] + q * block_words, take, w};
            s++;
            used += take * block_words;
            q += take;
        }
    }
    if (used > 0) {
        if (ends)
            ends[sections] = s;
        sections++;
    }
    *span_count = s;
    *section_count = sections;
}

static void make_sections()
{
    cut_sections(nullptr, nullptr, &span_total, &section_total);
    spans = (plane_span *)mem_alloc((size_t)(span_total + 1) * sizeof(plane_span));
    section_ends = (int32_t *)mem_alloc((size_t)(section_total + 1) * sizeof(int32_t));
    cut_sections(spans, section_ends, &span_total, &section_total);
}

static void free_sections()
{
    mem_free(spans, (size_t)(span_total + 1) * sizeof(plane_span));
    mem_free(section_ends, (size_t)(section_total + 1) * sizeof(int32_t));
}

static void tile_of(int64_t t, int64_t *ti, int64_t *tj)
{
    int64_t i = (int64_t)((std::sqrt(8.0 * (double)t + 1.0) - 1.0) / 2.0);
    while (i * (i + 1) / 2 > t)
        i--;
    while ((i + 1) * (i + 2) / 2 <= t)
        i++;
    *ti = i;
    *tj = t - i * (i + 1) / 2;
}

// Rows j0.. of the tile against row i, four at a time; the last group
// repeats its final row and drops the extra counts.
static void count_row_section(int64_t i, int64_t j0, int64_t j_end, const plane_span *sec, int32_t sec_spans,
                              uint64_t *acc)
{
    const uint64_t *a = planes + i * plane_row_words;
    for (int64_t j = j0; j < j_end; j += 4) {
        const uint64_t *b[4];
        for (int32_t r = 0; r < 4; r++) {
            int64_t row = j + r < j_end ? j + r : j_end - 1;
            b[r] = planes + row * plane_row_words;
        }
        uint64_t counts[4] = {0, 0, 0, 0};
        kernel(a, b, sec, sec_spans, counts);
        for (int32_t r = 0; r < 4 && j + r < j_end; r++)
            acc[j + r - j0] += counts[r];
    }
}

static void count_tile(int64_t t, int32_t *triangle)
{
    int64_t ti, tj;
    tile_of(t, &ti, &tj);
    int64_t n = plane_rows;
    int64_t i0 = ti * TILE_ROWS, i1 = i0 + TILE_ROWS < n ? i0 + TILE_ROWS : n;
    int64_t j0 = tj * TILE_ROWS, j1 = j0 + TILE_ROWS < n ? j0 + TILE_ROWS : n;
    uint64_t acc[TILE_ROWS][TILE_ROWS];
    memset(acc, 0, sizeof(acc));
    for (int32_t s = 0; s < section_total; s++) {
        int32_t first = s ? section_ends[s - 1] : 0;
        for (int64_t i = i0; i < i1; i++)
            count_row_section(i, j0, ti == tj ? i : j1, spans + first, section_ends[s] - first, acc[i - i0]);
    }
    for (int64_t i = i0; i < i1; i++) {
        int64_t j_end = ti == tj ? i : j1;
        int32_t *out = triangle + pair_index(i, 0);
        for (int64_t j = j0; j < j_end; j++)
            out[j] = (int32_t)acc[i - i0][j - j0];
    }
}

static void count_tiles(int32_t *triangle, int32_t threads, int64_t first, int64_t last)
{
    if (threads <= 1) {
        for (int64_t t = first; t < last; t++)
            count_tile(t, triangle);
        return;
    }
#pragma omp parallel for schedule(dynamic) num_threads(threads)
    for (int64_t t = first; t < last; t++)
        count_tile(t, triangle);
}

// One parallel region for all tiles; on a terminal the tiles go in a
// hundred batches instead, so the progress line can move between them.
void count_encoded(int32_t *triangle, int32_t threads)
{
    if (plane_rows < 2)
        return;
    make_sections();
    kernel = pick_four_row_kernel();
    int64_t tile_side = (plane_rows + TILE_ROWS - 1) / TILE_ROWS;
    int64_t tiles = tile_side * (tile_side + 1) / 2;
    int64_t batch = progress_enabled && tiles >= 100 ? tiles / 100 : tiles;
    progress_start("Computing distances");
    for (int64_t first = 0; first < tiles; first += batch) {
        progress_update(first, tiles);
        count_tiles(triangle, threads, first, first + batch < tiles ? first + batch : tiles);
    }
    progress_end();
    free_sections();
}
