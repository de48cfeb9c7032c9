/*
 * Turns the alignment's rows into one zero-terminated string per position, each a separate block
 * of seq_count + 1 bytes from the alignment's account.
 */
#include "reference_columns.h"

#include "alignment/alignment.h"
#include "base/memory.h"

void make_column_strings(alignment *a)
{
    a->columns = (char **)mem_alloc(a->account, (size_t)a->aln_len * sizeof(char *));
    for (int64_t c = 0; c < a->aln_len; c++) {
        char *col = a->columns[c] = (char *)mem_alloc(a->account, (size_t)a->seq_count + 1);
        for (int32_t i = 0; i < a->seq_count; i++)
            col[i] = a->seqs[i][c];
        col[a->seq_count] = 0;
    }
}
