#include "reference_columns.h"

#include "alignment/alignment.h"
#include "base/memory.h"

void make_column_strings()
{
    columns = (char **)mem_alloc((size_t)aln_len * sizeof(char *));
    for (int64_t c = 0; c < aln_len; c++) {
        char *col = columns[c] = (char *)mem_alloc((size_t)seq_count + 1);
        for (int32_t i = 0; i < seq_count; i++)
            col[i] = seqs[i][c];
        col[seq_count] = 0;
    }
}
