#include "distance/dumps.h"

#include "alignment/row_store.h"
#include "distance/difference_count.h"

void print_alignment(FILE *stream, mem_account *account, int32_t n, int64_t len, char *const *names,
                     char *const *rows)
{
    fprintf(stream, "\nAlignment has %d sequences:\n", n);
    char *text = nullptr;
    for (int32_t i = 0; i < n; i++) {
        if (!rows[i] && !text)
            text = (char *)mem_alloc(account, (size_t)len + 1);
        if (!rows[i])
            stored_row_text(i, text);
        fprintf(stream, "#%d: \"%s\" - %s\n", i + 1, names[i], rows[i] ? rows[i] : text);
    }
    if (text)
        mem_free(account, text, (size_t)len + 1);
}

void print_columns(FILE *stream, int64_t len, char *const *columns)
{
    fprintf(stream, "Alignment columns:\n");
    if (!columns || len <= 0)
        return;
    for (int64_t c = 0; c < len; c++)
        fprintf(stream, "#%lld: %s\n", (long long)(c + 1), columns[c]);
}

void save_triangle_table(FILE *stream, int32_t n, const int32_t *triangle)
{
    fprintf(stream, "      ");
    if (n < 2) {
        fputc('\n', stream);
        return;
    }
    for (int32_t k = 1; k < n; k++)
        fprintf(stream, " %6d", k);
    fputc('\n', stream);
    for (int64_t r = 1; r < n; r++) {
        fprintf(stream, "%6lld", (long long)(r + 1));
        for (int64_t j = 0; j < r; j++)
            fprintf(stream, " %6d", triangle[pair_index(r, j)]);
        fputc('\n', stream);
    }
}
