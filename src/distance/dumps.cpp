/*
 * Writes an alignment's rows, its columns or a triangle of counts as text to an open stream,
 * numbering rows and columns from 1 where the arrays count from 0.
 */
#include "distance/dumps.h"

#include "alignment/alignment.h"
#include "alignment/row_store.h"
#include "base/memory.h"
#include "distance/difference_count.h"

void print_alignment(const alignment *a, FILE *stream)
{
    fprintf(stream, "\nAlignment has %d sequences:\n", a->seq_count);
    // Taken at the first stored row and reused for later ones; an alignment with every row at hand
    // takes no memory.
    char *text = nullptr;
    for (int32_t i = 0; i < a->seq_count; i++) {
        // A row kept in the row store is decoded for its line.
        if (!a->seqs[i] && !text)
            text = (char *)mem_alloc(a->account, (size_t)a->aln_len + 1);
        if (!a->seqs[i])
            stored_row_text(&a->store, i, text);
        fprintf(stream, "#%d: \"%s\" - %s\n", i + 1, a->names[i], a->seqs[i] ? a->seqs[i] : text);
    }
    if (text)
        mem_free(a->account, text, (size_t)a->aln_len + 1);
}

void print_columns(const alignment *a, FILE *stream)
{
    fprintf(stream, "Alignment columns:\n");
    if (!a->columns || a->aln_len <= 0)
        return;
    for (int64_t c = 0; c < a->aln_len; c++)
        fprintf(stream, "#%lld: %s\n", (long long)(c + 1), a->columns[c]);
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
