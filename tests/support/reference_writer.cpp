/*
 * Writes the full square matrix from a packed lower triangle, formatting one cell at a time, and
 * quotes names for comma-separated tables. Stored name sizes include one byte beyond the text, so
 * size - 1 is the length both for measuring the name column and for writing it.
 */
#include "reference_writer.h"

#include "distance/difference_count.h"

static int32_t name_width(int32_t n, const int32_t *name_sizes)
{
    // Ten is the least width; a longer name widens the column for every row. Sizes 5 and 13 give
    // 12.
    int32_t width = 10;
    for (int32_t i = 0; i < n; i++)
        if (name_sizes[i] - 1 > width)
            width = name_sizes[i] - 1;
    return width;
}

static int32_t matrix_value(const int32_t *triangle, int64_t r, int64_t c)
{
    // The diagonal has no stored cell, and a cell above it is read from its mirror below.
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

std::string csv_cell(const std::string &name)
{
    if (name.find_first_of(",\"") == std::string::npos)
        return name;
    std::string cell = "\"";
    // The name a"b becomes "a""b".
    for (char b : name)
        cell += b == '"' ? std::string("\"\"") : std::string(1, b);
    return cell + "\"";
}
