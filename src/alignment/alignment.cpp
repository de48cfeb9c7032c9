/*
 * Manages the memory of an alignment and its names: it allocates the slots, builds an alignment
 * from C strings, frees it whole or only its rows, and cuts names to their first word. Every block
 * is taken from and given back to the alignment's mem_account with its size, so seq_count, aln_len
 * and name_sizes must stay true until the blocks they measure are freed. Bad input leaves through
 * the account's guard instead of a return value. init_alignment has to run first, because the
 * other functions read the account and the counts.
 */
#include "alignment/alignment.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "alignment/row_copy.h"
#include "alignment/row_store.h"
#include "base/failure.h"
#include "base/memory.h"

void init_alignment(alignment *a, mem_account *account)
{
    *a = {};
    // Set after the zeroing, which would otherwise wipe it; the row store allocates on the same
    // account.
    a->account = account;
    a->store.account = account;
}

// A column holds one byte per sequence and one more, which is the size given back. Columns that
// were never made are null and skipped.
static void free_columns(alignment *a)
{
    if (!a->columns)
        return;
    for (int64_t c = 0; c < a->aln_len; c++)
        if (a->columns[c])
            mem_free(a->account, a->columns[c], (size_t)a->seq_count + 1);
    mem_free(a->account, a->columns, (size_t)a->aln_len * sizeof(char *));
    a->columns = nullptr;
}

// Rows inside the arena have no block of their own and go with it, so the arena is freed only
// after the loop has asked row_in_arena about each one. The pointers are left as they were;
// free_alignment clears them.
void free_records(alignment *a)
{
    for (int32_t i = 0; i < a->seq_count; i++) {
        if (a->names && a->names[i])
            mem_free(a->account, a->names[i], (size_t)a->name_sizes[i]);
        if (a->seqs && a->seqs[i] && !row_in_arena(a, a->seqs[i]))
            mem_free(a->account, a->seqs[i], (size_t)a->aln_len + 1);
    }
    free_row_arena(a);
}

// The reader sets seq_count to the allocated slot count before it leaves
// on a failure, and alloc_names and build_alignment zero the slots before
// any block is taken.
void free_alignment(alignment *a)
{
    free_row_store(&a->store);
    // Makes a second call harmless, as the counts are set to 0 at the end.
    if (a->seq_count == 0)
        return;
    free_columns(a);
    free_records(a);
    // Any of the three arrays may be null if an allocation failed partway through alloc_slots.
    if (a->name_sizes)
        mem_free(a->account, a->name_sizes, (size_t)a->seq_count * sizeof(int32_t));
    if (a->names)
        mem_free(a->account, a->names, (size_t)a->seq_count * sizeof(char *));
    if (a->seqs)
        mem_free(a->account, a->seqs, (size_t)a->seq_count * sizeof(char *));
    a->name_sizes = nullptr;
    a->names = nullptr;
    a->seqs = nullptr;
    a->aln_len = 0;
    a->seq_count = 0;
}

// Frees the sequences but keeps names, sizes and counts. Each pointer is set to null so that a
// later free_records doesn't free the row again.
void release_rows(alignment *a)
{
    for (int32_t i = 0; i < a->seq_count; i++) {
        if (a->seqs[i] && !row_in_arena(a, a->seqs[i]))
            mem_free(a->account, a->seqs[i], (size_t)a->aln_len + 1);
        a->seqs[i] = nullptr;
    }
    free_row_arena(a);
    free_row_store(&a->store);
}

void release_rows_on_team(alignment *a, int32_t threads)
{
    if (a->arena_block)
        mem_drop_pages(a->arena_block, a->arena_bytes, threads);
    release_rows(a);
}

static void alloc_slots(alignment *a, int32_t count, int64_t len)
{
    free_alignment(a);
    // Set before the arrays are taken: if one of them fails, free_alignment sees a count above 0
    // and gives back those already there.
    a->seq_count = count;
    a->aln_len = len;
    a->name_sizes = (int32_t *)mem_calloc(a->account, (size_t)count, sizeof(int32_t));
    a->names = (char **)mem_calloc(a->account, (size_t)count, sizeof(char *));
    a->seqs = (char **)mem_calloc(a->account, (size_t)count, sizeof(char *));
}

// Makes room for names of the given sizes, terminator included, for the caller to fill; the row
// slots stay null. A count of 0 or less leaves the alignment empty.
void alloc_names(alignment *a, int32_t count, int64_t len, const int32_t *sizes)
{
    free_alignment(a);
    if (count <= 0)
        return;
    alloc_slots(a, count, len);
    for (int32_t i = 0; i < count; i++) {
        // The size goes in first, so a name that exists always has the size needed to free it.
        a->name_sizes[i] = sizes[i];
        a->names[i] = (char *)mem_alloc(a->account, (size_t)sizes[i]);
    }
}

// Told as the reader tells it, which cannot count a row past the first
// row's length.
[[noreturn]] static void fail_unequal(call_guard *guard, int32_t i, const char *name, size_t row_len,
                                      size_t len)
{
    char *shown = shown_name(name);
    const char *format =
        row_len > len
            ? "Error: Sequences don't have same lengths\n  sequence %d \"%s\" has more than %zu bp, "
              "the first has %zu bp\n"
            : "Error: Sequences don't have same lengths\n  sequence %d \"%s\" has %zu bp, the first "
              "has %zu bp\n";
    // With a first row of 4, a row of 6 is told as "more than 4 bp" and a row of 3 as "3 bp".
    size_t told = row_len > len ? len : row_len;
    const char *used = shown ? shown : name;
    // The first snprintf only measures; the text is then written into a block of exactly that
    // size.
    int size = snprintf(nullptr, 0, format, i + 1, used, told, len);
    char *message = size >= 0 ? (char *)malloc((size_t)size + 1) : nullptr;
    if (message)
        snprintf(message, (size_t)size + 1, format, i + 1, used, told, len);
    free(shown);
    fail_call_owned(guard, 1, message);
}

// In the order the reader meets them: a record's row is judged when the
// next header starts, that header's name when it ends.
static void check_records(call_guard *guard, int32_t count, const char *const *names, const char *const *rows)
{
    if (count <= 0)
        fail_call_because(guard, 1, "Unrecognized alignment format\n", "no sequences were given");
    size_t len = strlen(rows[0]);
    // Runs one step past the last record, because step i judges row i - 1 and then name i. So a
    // wrong length in the second row is told before an empty third name, and step count judges the
    // last row.
    for (int32_t i = 0; i <= count; i++) {
        if (i == 1 && len == 0)
            fail_call_text(guard, 1, "Error: Empty sequence in the alignment\n");
        if (i > 1 && strlen(rows[i - 1]) != len)
            fail_unequal(guard, i - 1, names[i - 1], strlen(rows[i - 1]), len);
        if (i < count && !names[i][0])
            fail_call_text(guard, 1, "Error: empty sequence name in the alignment\n");
    }
}

// The old contents are freed before the input is checked, so names and rows must not point into a,
// and refused input leaves it empty. After the check all rows have the first one's length, which
// lets one len serve every copy.
void build_alignment(alignment *a, int32_t count, const char *const *names, const char *const *rows)
{
    free_alignment(a);
    check_records(a->account->guard, count, names, rows);
    int64_t len = (int64_t)strlen(rows[0]);
    alloc_slots(a, count, len);
    for (int32_t i = 0; i < count; i++) {
        size_t size = strlen(names[i]) + 1;
        a->names[i] = (char *)mem_alloc(a->account, size);
        a->name_sizes[i] = (int32_t)size;
        memcpy(a->names[i], names[i], size);
        a->seqs[i] = (char *)mem_alloc(a->account, (size_t)len + 1);
        memcpy(a->seqs[i], rows[i], (size_t)len + 1);
    }
}

static bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

void cut_names_to_words(alignment *a)
{
    for (int32_t i = 0; i < a->seq_count; i++) {
        const char *name = a->names[i];
        int32_t size = a->name_sizes[i], from = 0;
        // size - 1 leaves out the terminator. For "  seq1 human", size is 13, from stops at 2 and
        // to at 6, and the name becomes "seq1" with size 5.
        while (from < size - 1 && is_blank(name[from]))
            from++;
        int32_t to = from;
        while (to < size - 1 && !is_blank(name[to]))
            to++;
        if (to == from)
            fail_call_text(a->account->guard, 1, "Error: empty sequence name in the alignment\n");
        if (from == 0 && to == size - 1)
            continue;
        // The word moves to the front of its own block, so the ranges may overlap; the block is
        // shrunk only after that, and name must not be used once it has been.
        memmove(a->names[i], name + from, (size_t)(to - from));
        a->names[i][to - from] = 0;
        a->names[i] = (char *)mem_realloc(a->account, a->names[i], (size_t)(to - from + 1), (size_t)size);
        a->name_sizes[i] = to - from + 1;
    }
}

// Names compared as the bytes they hold, terminator included.
static int compare_names(const alignment *a, int32_t i, int32_t j)
{
    // Sizes include the terminator, so "ab" sorts before "abc" by its zero byte.
    int32_t si = a->name_sizes[i], sj = a->name_sizes[j];
    int c = memcmp(a->names[i], a->names[j], (size_t)(si < sj ? si : sj));
    return c != 0 ? c : si - sj;
}

// The sequences in order of their names, ties by position: equal names lie
// together, each group's first sequence first.
int32_t first_repeated_name(const alignment *a, int32_t *earlier)
{
    // Finds the smallest position whose name already occurred, and the first sequence with that
    // name in earlier; both are -1 when no name repeats.
    int32_t n = a->seq_count, found = -1;
    *earlier = -1;
    if (n < 2)
        return -1;
    size_t bytes = (size_t)n * sizeof(int32_t);
    int32_t *order = (int32_t *)mem_alloc(a->account, bytes);
    for (int32_t i = 0; i < n; i++)
        order[i] = i;
    // Breaking ties by position is needed since std::sort doesn't keep equal elements in order.
    std::sort(order, order + n, [a](int32_t i, int32_t j) {
        int c = compare_names(a, i, j);
        return c != 0 ? c < 0 : i < j;
    });
    // Only the second member of a group counts, so order[k - 1] is the group's first. Names x, y,
    // y, x sort to 0, 3, 1, 2: position 3 is found first, then replaced by 2, with 1 as the
    // earlier one.
    for (int32_t k = 1; k < n; k++)
        if (compare_names(a, order[k - 1], order[k]) == 0 && (found < 0 || order[k] < found) &&
            (k < 2 || compare_names(a, order[k - 2], order[k]) != 0)) {
            found = order[k];
            *earlier = order[k - 1];
        }
    mem_free(a->account, order, bytes);
    return found;
}

// Names that repeat once cut would make every layout ambiguous.
void name_by_first_words(alignment *a)
{
    cut_names_to_words(a);
    int32_t earlier, repeated = first_repeated_name(a, &earlier);
    // Positions are told from 1. The names have already been cut by now, so the message shows the
    // word that repeats.
    if (repeated >= 0)
        fail_call(a->account->guard, 1,
                  "Sequences %d and %d are both named \"%s\" by the first word of their headers\n",
                  earlier + 1, repeated + 1, a->names[repeated]);
}
