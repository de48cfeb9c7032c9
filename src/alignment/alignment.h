// An alignment: names, rows and, where a dump builds them, columns. The
// reader fills one (fasta_reader.h), the MPI receiver takes its names from
// another process, a caller builds one from names and rows of its own.
// It owns every block it points at: the names, the rows held whole (on
// their own or in the one arena the copied rows share) and the row store
// with the rows kept as differences from row 0 (a null slot in seqs), all
// counted on its account.
#pragma once
#include <cstddef>
#include <cstdint>

#include "alignment/row_store.h"

struct mem_account;

struct alignment {
    int32_t seq_count;
    int64_t aln_len;
    char **names;
    int32_t *name_sizes; // each name's block, its terminator included
    char **seqs;         // aln_len characters and a terminator; null: stored
    char **columns;      // seq_count characters and a terminator, if built
    row_store store;
    // The block the rows copied after reading share.
    char *arena_block;
    size_t arena_bytes;
    mem_account *account;
};

// An empty alignment counting on account.
void init_alignment(alignment *a, mem_account *account);
// Release function, safe in every state the reader, alloc_names and
// build_alignment can leave it in, and twice; the account stays.
void free_alignment(alignment *a);
// The names and rows of the first seq_count slots, not the slot arrays.
void free_records(alignment *a);
// The rows let go once encoded, every form they are held in; the count and
// the writer need only the names.
void release_rows(alignment *a);
// The same, the pages of large copied rows given back on a team of
// `threads` first.
void release_rows_on_team(alignment *a, int32_t threads);
// For a process handed the names by another: count names of the given
// sizes (terminator included), each allocated for the caller to fill, and
// no rows.
void alloc_names(alignment *a, int32_t count, int64_t len, const int32_t *sizes);
// Each name cut to its first word: up to the first space or tab after any
// leading ones. A name left empty fails the call with the reader's message.
void cut_names_to_words(alignment *a);
// The first name that repeats an earlier one, in input order: its index,
// and in *earlier the index of the first sequence of that name; -1 when
// every name is its own.
int32_t first_repeated_name(const alignment *a, int32_t *earlier);
// Names cut to words, refused (failing the call) where two become one.
void name_by_first_words(alignment *a);

// The alignment of count names and rows (terminated strings, copied), as
// the reader would give for them: no records, an empty name or row, or
// rows of unequal lengths fail the call with the reader's message.
void build_alignment(alignment *a, int32_t count, const char *const *names, const char *const *rows);
