#include "distance/phylip_writer.h"

#include <cstring>

#include "distance/difference_count.h"
#include "run_control/memory.h"
#include "run_control/progress.h"

// Rows are gathered in blocks so that the upper half of the square, which
// lies across triangle rows, is read in contiguous runs.
#define ROW_BLOCK 64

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

static const char digit_pairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// "  %6d" for a value that is not negative; returns the bytes written.
static inline int32_t format_cell(char *out, uint32_t v)
{
    char digits[10];
    int32_t k = 10;
    while (v >= 100) {
        uint32_t pair = v % 100;
        v /= 100;
        k -= 2;
        memcpy(digits + k, digit_pairs + 2 * pair, 2);
    }
    if (v >= 10) {
        k -= 2;
        memcpy(digits + k, digit_pairs + 2 * v, 2);
    } else {
        digits[--k] = (char)('0' + v);
    }
    int32_t len = 10 - k;
    int32_t field = len < 6 ? 6 : len;
    memset(out, ' ', 2 + field - len);
    memcpy(out + 2 + field - len, digits + k, len);
    return 2 + field;
}

static void gather_block(int32_t *block, const int32_t *triangle, int64_t r0, int64_t rows, int64_t n)
{
    for (int64_t b = 0; b < rows; b++) {
        int64_t r = r0 + b;
        int32_t *out = block + b * n;
        if (r > 0)
            memcpy(out, triangle + pair_index(r, 0), r * sizeof(int32_t));
        out[r] = 0;
    }
    // Above the diagonal: triangle row c holds the values of columns r0 .. c-1.
    for (int64_t c = r0 + 1; c < n; c++) {
        const int32_t *src = triangle + pair_index(c, r0);
        int64_t last = c - r0 < rows ? c - r0 : rows;
        for (int64_t b = 0; b < last; b++)
            block[b * n + c] = src[b];
    }
}

static int64_t format_row(char *out, const char *name, int32_t size, int32_t width, const int32_t *values,
                          int64_t n)
{
    char *p = out;
    memcpy(p, name, size - 1);
    memset(p + size - 1, ' ', width - (size - 1));
    p += width;
    for (int64_t c = 0; c < n; c++)
        p += format_cell(p, (uint32_t)values[c]);
    *p++ = '\n';
    return p - out;
}

void save_phylip_matrix(FILE *stream, int32_t n, const int32_t *name_sizes, char *const *names,
                        const int32_t *triangle)
{
    fprintf(stderr, "Saving distances in PHYLIP format\n");
    fprintf(stream, "    %d\n", n);
    if (n <= 0)
        return;
    int32_t width = name_width(n, name_sizes);
    size_t block_size = (size_t)ROW_BLOCK * n * sizeof(int32_t);
    size_t line_size = (size_t)width + (size_t)n * 12 + 1;
    int32_t *block = (int32_t *)mem_alloc(block_size);
    char *line = (char *)mem_alloc(line_size);
    progress_start("Saving distances");
    for (int64_t r0 = 0; r0 < n; r0 += ROW_BLOCK) {
        progress_update(r0, n);
        int64_t rows = n - r0 < ROW_BLOCK ? n - r0 : ROW_BLOCK;
        gather_block(block, triangle, r0, rows, n);
        for (int64_t b = 0; b < rows; b++) {
            int64_t r = r0 + b;
            int64_t len = format_row(line, names[r], name_sizes[r], width, block + b * n, n);
            fwrite(line, 1, len, stream);
        }
    }
    progress_end();
    mem_free(line, line_size);
    mem_free(block, block_size);
}
