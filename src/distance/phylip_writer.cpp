#include "distance/phylip_writer.h"

#include <cstring>

#include "distance/difference_count.h"
#include "run_control/memory.h"
#include "run_control/options.h"
#include "run_control/progress.h"

// Rows are gathered in blocks so that the upper half of the square, which
// lies across triangle rows, is read in contiguous runs. Each block is one
// parallel region; large blocks keep the regions few, since a stalled
// thread holds up a whole region.
int64_t writer_block_bytes = (int64_t)64 << 20;

static int32_t name_width(int32_t n, const int32_t *name_sizes)
{
    int32_t width = 10;
    for (int32_t i = 0; i < n; i++)
        if (name_sizes[i] - 1 > width)
            width = name_sizes[i] - 1;
    return width;
}

static int32_t matrix_value(const int32_t *triangle, int64_t r, int64_t c)
{
    if (c == r)
        return 0;
    return c < r ? triangle[pair_index(r, c)] : triangle[pair_index(c, r)];
}

// Names are written by their stored size, so a zero byte inside one is kept.
static void write_name(FILE *stream, const char *name, int32_t size, int32_t width)
{
    fwrite(name, 1, size - 1, stream);
    for (int32_t k = size - 1; k < width; k++)
        fputc(' ', stream);
}

void save_phylip_matrix_by_cells(FILE *stream, int32_t n, const int32_t *name_sizes, char *const *names,
                                 const int32_t *triangle)
{
    fprintf(stderr, "Saving distances in PHYLIP format\n");
    fprintf(stream, "    %d\n", n);
    if (n <= 0)
        return;
    int32_t width = name_width(n, name_sizes);
    for (int64_t r = 0; r < n; r++) {
        write_name(stream, names[r], name_sizes[r], width);
        for (int64_t c = 0; c < n; c++)
            fprintf(stream, "  %6d", matrix_value(triangle, r, c));
        fputc('\n', stream);
    }
}

// Four characters per number below 10,000: right-aligned with spaces, and
// with leading zeros; most cells are then two table copies.
static char spaced4[10000][4];
static char zeroed4[10000][4];

static void fill_digit_tables()
{
    if (zeroed4[1][3])
        return;
    for (int32_t v = 0; v < 10000; v++) {
        char digits[5];
        snprintf(digits, sizeof digits, "%4d", v);
        memcpy(spaced4[v], digits, 4);
        snprintf(digits, sizeof digits, "%04d", v);
        memcpy(zeroed4[v], digits, 4);
    }
}

// "  %6d" for any value that is not negative.
static char *format_wide_cell(char *out, uint32_t v)
{
    char digits[10];
    int32_t k = 10;
    do {
        digits[--k] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    memcpy(out, "  ", 2);
    memcpy(out + 2, digits + k, 10 - k);
    return out + 2 + (10 - k);
}

static inline char *format_cell(char *out, uint32_t v)
{
    if (v < 10000) {
        memcpy(out, "    ", 4);
        memcpy(out + 4, spaced4[v], 4);
        return out + 8;
    }
    if (v < 1000000) {
        memcpy(out, "  ", 2);
        memcpy(out + 2, spaced4[v / 10000] + 2, 2);
        memcpy(out + 4, zeroed4[v % 10000], 4);
        return out + 8;
    }
    return format_wide_cell(out, v);
}

// Columns gathered per chunk, so that both the triangle rows read and the
// block rows written stay in cache.
#define COLUMN_CHUNK 16

static void gather_lower(int32_t *block, const int32_t *triangle, int64_t r0, int64_t rows, int64_t n)
{
    for (int64_t b = 0; b < rows; b++) {
        int64_t r = r0 + b;
        int32_t *out = block + b * n;
        if (r > 0)
            memcpy(out, triangle + pair_index(r, 0), r * sizeof(int32_t));
        out[r] = 0;
    }
}

// Above the diagonal: triangle row c holds the values of columns r0 .. c-1.
static void gather_upper(int32_t *block, const int32_t *triangle, int64_t r0, int64_t rows, int64_t n,
                         int64_t c_begin)
{
    int64_t c_end = c_begin + COLUMN_CHUNK < n ? c_begin + COLUMN_CHUNK : n;
    for (int64_t b = 0; b < rows; b++)
        for (int64_t c = c_begin > r0 + b + 1 ? c_begin : r0 + b + 1; c < c_end; c++)
            block[b * n + c] = triangle[pair_index(c, r0) + b];
}

static int64_t format_row(char *out, const char *name, int32_t size, int32_t width, const int32_t *values,
                          int64_t n)
{
    char *p = out;
    memcpy(p, name, size - 1);
    memset(p + size - 1, ' ', width - (size - 1));
    p += width;
    for (int64_t c = 0; c < n; c++)
        p = format_cell(p, (uint32_t)values[c]);
    *p++ = '\n';
    return p - out;
}

// A block of rows is gathered and formatted side by side, then written in
// order by the calling thread alone.
static void format_block(char *lines, int64_t *lengths, size_t line_size, int32_t *block, const int32_t *triangle,
                         int64_t r0, int64_t rows, int64_t n, const int32_t *name_sizes, char *const *names,
                         int32_t width)
{
    int64_t first_chunk = (r0 + 1) / COLUMN_CHUNK;
    int64_t chunks = (n + COLUMN_CHUNK - 1) / COLUMN_CHUNK;
#pragma omp parallel if (thread_count > 1)
    {
#pragma omp single nowait
        gather_lower(block, triangle, r0, rows, n);
#pragma omp for schedule(dynamic, 16)
        for (int64_t k = first_chunk; k < chunks; k++)
            gather_upper(block, triangle, r0, rows, n, k * COLUMN_CHUNK);
#pragma omp for schedule(dynamic, 1)
        for (int64_t b = 0; b < rows; b++)
            lengths[b] = format_row(lines + b * line_size, names[r0 + b], name_sizes[r0 + b], width, block + b * n, n);
    }
}

void save_phylip_matrix(FILE *stream, int32_t n, const int32_t *name_sizes, char *const *names,
                        const int32_t *triangle)
{
    fprintf(stderr, "Saving distances in PHYLIP format\n");
    fprintf(stream, "    %d\n", n);
    if (n <= 0)
        return;
    fill_digit_tables();
    int32_t width = name_width(n, name_sizes);
    size_t line_size = (size_t)width + (size_t)n * 12 + 1;
    int64_t block_rows = writer_block_bytes / (int64_t)(n * sizeof(int32_t) + line_size);
    block_rows = block_rows < 16 ? 16 : block_rows > n ? n : block_rows;
    size_t block_size = (size_t)block_rows * n * sizeof(int32_t);
    size_t lines_size = line_size * block_rows;
    int32_t *block = (int32_t *)mem_alloc(block_size);
    char *lines = (char *)mem_alloc(lines_size);
    int64_t *lengths = (int64_t *)mem_alloc(block_rows * sizeof(int64_t));
    progress_start("Saving distances");
    for (int64_t r0 = 0; r0 < n; r0 += block_rows) {
        progress_update(r0, n);
        int64_t rows = n - r0 < block_rows ? n - r0 : block_rows;
        format_block(lines, lengths, line_size, block, triangle, r0, rows, n, name_sizes, names, width);
        for (int64_t b = 0; b < rows; b++)
            fwrite(lines + b * line_size, 1, lengths[b], stream);
    }
    progress_end();
    mem_free(lengths, block_rows * sizeof(int64_t));
    mem_free(lines, lines_size);
    mem_free(block, block_size);
}
