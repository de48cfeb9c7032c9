#include "alignment/alignment.h"

#include "alignment/row_copy.h"
#include "alignment/row_store.h"
#include "base/memory.h"

int32_t seq_count = 0;
int64_t aln_len = 0;
char **names = nullptr;
int32_t *name_sizes = nullptr;
char **seqs = nullptr;
char **columns = nullptr;

static void free_columns()
{
    if (!columns)
        return;
    for (int64_t c = 0; c < aln_len; c++)
        if (columns[c])
            mem_free(columns[c], (size_t)seq_count + 1);
    mem_free(columns, (size_t)aln_len * sizeof(char *));
    columns = nullptr;
}

void free_records()
{
    for (int32_t i = 0; i < seq_count; i++) {
        if (names && names[i])
            mem_free(names[i], (size_t)name_sizes[i]);
        if (seqs && seqs[i] && !row_in_arena(seqs[i]))
            mem_free(seqs[i], (size_t)aln_len + 1);
    }
    free_row_arena();
}

// Safe in every state the reader can end in: it sets seq_count to the
// allocated slot count before it exits on a content error; and in every
// state alloc_names can end in.
void free_alignment()
{
    if (seq_count == 0)
        return;
    free_columns();
    free_records();
    if (name_sizes)
        mem_free(name_sizes, (size_t)seq_count * sizeof(int32_t));
    if (names)
        mem_free(names, (size_t)seq_count * sizeof(char *));
    if (seqs)
        mem_free(seqs, (size_t)seq_count * sizeof(char *));
    name_sizes = nullptr;
    names = nullptr;
    seqs = nullptr;
    aln_len = 0;
    seq_count = 0;
}

void release_rows()
{
    for (int32_t i = 0; i < seq_count; i++) {
        if (seqs[i] && !row_in_arena(seqs[i]))
            mem_free(seqs[i], (size_t)aln_len + 1);
        seqs[i] = nullptr;
    }
    free_row_arena();
    free_row_store();
}

// The slots are zeroed before any name is taken, so that free_alignment
// finds only what was taken, wherever a request fails.
void alloc_names(int32_t count, int64_t len, const int32_t *sizes)
{
    free_alignment();
    if (count <= 0)
        return;
    seq_count = count;
    aln_len = len;
    name_sizes = (int32_t *)mem_calloc((size_t)count, sizeof(int32_t));
    names = (char **)mem_calloc((size_t)count, sizeof(char *));
    seqs = (char **)mem_calloc((size_t)count, sizeof(char *));
    for (int32_t i = 0; i < count; i++) {
        name_sizes[i] = sizes[i];
        names[i] = (char *)mem_alloc((size_t)sizes[i]);
    }
}
