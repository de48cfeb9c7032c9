#include "distance/phylip_writer.h"

#include <omp.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

#include <pthread.h>

#include "base/failure.h"
#include "base/memory.h"
#include "base/progress_hooks.h"
#include "base/tuning.h"
#include "distance/difference_count.h"
#include "distance/engine_terms.h"
#include "distance/table_text.h"

// The formatting threads sleep from the end of their work in a step to the
// next step, and waking them costs up to milliseconds on a busy machine, so
// steps are few and blocks large. The first block is formatted before any
// write starts, so a block is also at most an eighth of the matrix (but no
// less than MIN_BLOCK_BYTES).
#define MIN_BLOCK_BYTES ((int64_t)4 << 20)

// Two spaces and the ten digits of the largest counter.
#define MAX_CELL 12
// A plain number, or a separated cell, writes up to seven bytes past its
// digits.
#define PLAIN_SLACK 7
// A row is cut into spans of columns, each formatted into a piece of its
// own, so that a block of few long rows still gives every thread work.
#define SPAN_COLUMNS 1024
// Rows formatted together read their values right of the diagonal side by
// side in the triangle.
#define MAX_GROUP 16
// Columns of one row formatted before the next row of the group, while the
// triangle lines they were read from stay in the first-level cache.
#define COLUMN_CHUNK 64
// In pairs, each name and its tab in a slot of this size when every name
// fits, so a line's two names are two stores of fixed size.
#define NAME_SLOT 32
// Pieces handed to one writev(2); well below any system's limit.
#define MAX_WRITE_PIECES 256

void init_matrix_writer(matrix_writer *w, mem_account *account, const qm_tuning *tuning,
                        const qm_progress *progress)
{
    memset(w, 0, sizeof(*w));
    w->account = account;
    w->tuning = tuning_or_default(tuning);
    w->progress = progress;
    w->fd = -1;
}

void free_matrix_writer(matrix_writer *w)
{
    release_block(w->account, &w->block);
    w->pieces = nullptr;
    w->pieces_size = 0;
    w->lengths = nullptr;
    w->name_slots = nullptr;
    w->column_slots = nullptr;
}

void set_matrix_sites(matrix_writer *w, const site_index *sites)
{
    w->sites = sites;
}

static int32_t name_width(int32_t n, const int32_t *name_sizes)
{
    int32_t width = 10;
    for (int32_t i = 0; i < n; i++)
        if (name_sizes[i] - 1 > width)
            width = name_sizes[i] - 1;
    return width;
}

// Four characters per number below 10,000: right-aligned with spaces, and
// with leading zeros; most cells are then two table copies. Left-aligned,
// with the count of its digits, for the layouts without padding. A tab or
// a comma and the number, one store each; the length in byte 7. Filled
// once for the process, by whichever writer starts first.
static char spaced4[10000][4];
static char zeroed4[10000][4];
static char left4[10000][4];
static uint8_t digits4[10000];
static char tab_cell[10000][8];
static char comma_cell[10000][8];
static pthread_once_t digit_tables_once = PTHREAD_ONCE_INIT;

static void fill_digit_tables()
{
    for (int32_t v = 0; v < 10000; v++) {
        int32_t rest = v;
        for (int32_t k = 3; k >= 0; k--, rest /= 10) {
            zeroed4[v][k] = (char)('0' + rest % 10);
            spaced4[v][k] = rest || k == 3 ? zeroed4[v][k] : ' ';
        }
        digits4[v] = (uint8_t)(v < 10 ? 1 : v < 100 ? 2 : v < 1000 ? 3 : 4);
        memcpy(left4[v], zeroed4[v] + 4 - digits4[v], digits4[v]);
        tab_cell[v][0] = '\t';
        comma_cell[v][0] = ',';
        memcpy(tab_cell[v] + 1, left4[v], 4);
        memcpy(comma_cell[v] + 1, left4[v], 4);
        tab_cell[v][7] = comma_cell[v][7] = (char)(1 + digits4[v]);
    }
}

// "%u"; four bytes are always copied, so up to three past the digits are
// overwritten.
static inline char *format_plain(char *out, uint32_t v)
{
    if (v < 10000) {
        memcpy(out, left4[v], 4);
        return out + digits4[v];
    }
    out = format_plain(out, v / 10000);
    memcpy(out, zeroed4[v % 10000], 4);
    return out + 4;
}

static inline char *format_wide_plain(char *out, uint64_t v)
{
    if (v <= UINT32_MAX)
        return format_plain(out, (uint32_t)v);
    out = format_wide_plain(out, v / 10000);
    memcpy(out, zeroed4[v % 10000], 4);
    return out + 4;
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

static inline char *copy_name(const matrix_writer *w, char *p, int64_t r)
{
    // Copied by the stored size, so a zero byte inside a name is kept.
    memcpy(p, w->names[r], w->name_sizes[r] - 1);
    return p + w->name_sizes[r] - 1;
}

static inline char *copy_column_name(const matrix_writer *w, char *p, int64_t c)
{
    memcpy(p, w->column_names[c], w->column_name_sizes[c] - 1);
    return p + w->column_name_sizes[c] - 1;
}

// A rectangle's columns follow its rows in the site index.
static inline int64_t site_column(const matrix_writer *w, int64_t c)
{
    return w->rectangle ? w->n + c : c;
}

// The cell of row r, column c. In pairs of one matrix, r < c always; a
// row holds only its pairs within the distance asked for; with sites, the
// line ends in the positions the pair compares.
template <int32_t layout, bool sites = false>
static inline char *format_value(const matrix_writer *w, char *p, int64_t r, int64_t c, uint32_t v)
{
    if (layout == layout_phylip || layout == layout_phylip_lower)
        return format_cell(p, v);
    if (layout == layout_tsv || layout == layout_csv) {
        if (v < 10000) {
            const char *cell = layout == layout_tsv ? tab_cell[v] : comma_cell[v];
            memcpy(p, cell, 8);
            return p + cell[7];
        }
        *p = layout == layout_tsv ? '\t' : ',';
        return format_plain(p + 1, v);
    }
    if (v > w->max_dist)
        return p;
    if (w->name_slots) {
        memcpy(p, w->name_slots + r * NAME_SLOT, NAME_SLOT);
        p += w->name_sizes[r];
        memcpy(p, w->column_slots + c * NAME_SLOT, NAME_SLOT);
        p += w->column_name_sizes[c];
        p = format_plain(p, v);
        if (sites) {
            *p++ = '\t';
            p = format_wide_plain(p, (uint64_t)compared_sites(w->sites, r, site_column(w, c)));
        }
        *p++ = '\n';
        return p;
    }
    p = copy_name(w, p, r);
    *p++ = '\t';
    p = copy_column_name(w, p, c);
    *p++ = '\t';
    p = format_plain(p, v);
    if (sites) {
        *p++ = '\t';
        p = format_wide_plain(p, (uint64_t)compared_sites(w->sites, r, site_column(w, c)));
    }
    *p++ = '\n';
    return p;
}

// The name that begins a row; pairs name both sequences in every line.
template <int32_t layout> static char *format_row_name(const matrix_writer *w, char *p, int64_t r)
{
    if (layout == layout_phylip || layout == layout_phylip_lower) {
        int32_t size = w->name_sizes[r];
        memcpy(p, w->names[r], size - 1);
        memset(p + size - 1, ' ', w->width - (size - 1));
        return p + w->width;
    }
    if (layout == layout_tsv)
        return copy_name(w, p, r);
    if (layout == layout_csv)
        return copy_csv_name(p, w->names[r], w->name_sizes[r]);
    return p;
}

static int64_t min64(int64_t a, int64_t b)
{
    return a < b ? a : b;
}

static int64_t max64(int64_t a, int64_t b)
{
    return a > b ? a : b;
}

static int64_t first_row(const matrix_writer *w, int64_t k)
{
    return (w->first_band + k * w->band_step) * w->block_rows;
}

static int64_t rows_in(const matrix_writer *w, int64_t k)
{
    return max64(min64(w->block_rows, w->n - first_row(w, k)), 0);
}

static int64_t groups_in(const matrix_writer *w, int64_t k)
{
    return (rows_in(w, k) + w->group_rows - 1) / w->group_rows;
}

// Row r's pieces follow one another, and the rows of a block too, in the
// half of the buffer that block k uses.
static int64_t piece_index(const matrix_writer *w, int64_t k, int64_t r, int64_t span)
{
    return ((k % 2) * w->block_rows + r - first_row(w, k)) * w->spans + span;
}

// The name in the first span; then the values left of the diagonal, which
// are consecutive in triangle row r, and the diagonal. The lower triangle
// stops before the diagonal; pairs begin after it.
template <int32_t layout>
static char *format_left(const matrix_writer *w, char *p, int64_t r, int64_t c0, int64_t c1)
{
    if (layout == layout_pairs)
        return p;
    if (c0 == 0)
        p = format_row_name<layout>(w, p, r);
    const int32_t *lower = w->triangle + pair_index(r, 0);
    for (int64_t c = c0; c < min64(c1, r); c++)
        p = format_value<layout>(w, p, r, c, (uint32_t)lower[c]);
    if (layout != layout_phylip_lower && r >= c0 && r < c1)
        p = format_value<layout>(w, p, r, r, 0);
    return p;
}

// Right of the diagonal, triangle row c holds the group's values for
// column c side by side, and row c + 1 holds them c counters further on.
template <int32_t layout, bool sites>
static void format_right(const matrix_writer *w, char **ends, int64_t g0, int64_t g1, int64_t c0, int64_t c1)
{
    if (layout == layout_phylip_lower)
        return;
    for (int64_t a = c0 > g0 + 1 ? c0 : g0 + 1; a < c1; a += COLUMN_CHUNK) {
        int64_t e = min64(a + COLUMN_CHUNK, c1);
        for (int64_t r = g0; r < g1; r++) {
            int64_t c = a > r + 1 ? a : r + 1;
            if (c >= e)
                continue;
            char *p = ends[r - g0];
            const int32_t *t = w->triangle + pair_index(c, r);
            for (; c < e; c++) {
                p = format_value<layout, sites>(w, p, r, c, (uint32_t)*t);
                t += c;
            }
            ends[r - g0] = p;
        }
    }
}

// A task of block k: a group of its rows [g0, g1), each in the span of
// columns [c0, c1).
struct writer_task {
    int64_t span, g0, g1, c0, c1;
};

static writer_task task_of(const matrix_writer *w, int64_t k, int64_t task)
{
    int64_t groups = groups_in(w, k), r0 = first_row(w, k);
    writer_task t;
    t.span = task / groups;
    t.g0 = r0 + task % groups * w->group_rows;
    t.g1 = min64(t.g0 + w->group_rows, r0 + rows_in(w, k));
    t.c0 = t.span * SPAN_COLUMNS;
    t.c1 = min64(t.c0 + SPAN_COLUMNS, w->columns);
    return t;
}

// Tasks of one span come together, so that the groups formatted at the
// same time read neighbouring counters of the same triangle rows.
template <int32_t layout, bool sites> static void format_task_as(matrix_writer *w, int64_t k, int64_t task)
{
    writer_task t = task_of(w, k, task);
    int64_t span = t.span, g0 = t.g0, g1 = t.g1, c0 = t.c0, c1 = t.c1;
    char *ends[MAX_GROUP];
    for (int64_t r = g0; r < g1; r++)
        ends[r - g0] =
            format_left<layout>(w, w->pieces + piece_index(w, k, r, span) * w->piece_size, r, c0, c1);
    format_right<layout, sites>(w, ends, g0, g1, c0, c1);
    for (int64_t r = g0; r < g1; r++) {
        int64_t i = piece_index(w, k, r, span);
        if (layout != layout_pairs && c1 == w->n)
            *ends[r - g0]++ = '\n';
        w->lengths[i] = ends[r - g0] - (w->pieces + i * w->piece_size);
    }
}

// A band holds each row's counters side by side, the diagonal's zero
// among them, so a span of a row is read in one run. A rectangle's rows
// are queries, its columns references: each pair is in one row only.
template <int32_t layout, bool sites>
static char *format_band_span(const matrix_writer *w, char *p, const int32_t *values, const uint8_t *hits,
                              int64_t r, int64_t c0, int64_t c1)
{
    if (c0 == 0)
        p = format_row_name<layout>(w, p, r);
    int64_t from = layout == layout_pairs && !w->rectangle ? max64(c0, r + 1) : c0;
    int64_t to = layout == layout_phylip_lower ? min64(c1, r) : c1;
    if (layout == layout_pairs && hits) {
        for_hit_runs(hits, TILE_ROWS, from, to, [&](int64_t run_from, int64_t run_to) {
            for (int64_t c = run_from; c < run_to; c++)
                p = format_value<layout, sites>(w, p, r, c, (uint32_t)values[c]);
        });
        return p;
    }
    for (int64_t c = from; c < to; c++)
        p = format_value<layout, sites>(w, p, r, c, (uint32_t)values[c]);
    return p;
}

template <int32_t layout, bool sites>
static void format_band_task_as(matrix_writer *w, int64_t k, int64_t task)
{
    writer_task t = task_of(w, k, task);
    int64_t span = t.span, g0 = t.g0, g1 = t.g1, c0 = t.c0, c1 = t.c1;
    for (int64_t r = g0; r < g1; r++) {
        int64_t i = piece_index(w, k, r, span);
        char *start = w->pieces + i * w->piece_size;
        const int32_t *values = w->bands[k % 2] + (r - first_row(w, k)) * w->columns;
        const uint8_t *hits =
            w->band_hits[k % 2] ? w->band_hits[k % 2] + (r - first_row(w, k)) * w->hit_sides : nullptr;
        char *p = format_band_span<layout, sites>(w, start, values, hits, r, c0, c1);
        if (layout != layout_pairs && c1 == w->columns)
            *p++ = '\n';
        w->lengths[i] = p - start;
    }
}

template <int32_t layout, bool sites = false>
static void format_any_task_as(matrix_writer *w, int64_t k, int64_t task)
{
    if (w->bands[0])
        format_band_task_as<layout, sites>(w, k, task);
    else
        format_task_as<layout, sites>(w, k, task);
}

// The layout is chosen once a task, so that each cell is formatted by code
// made for its layout alone.
static void format_task(matrix_writer *w, int64_t k, int64_t task)
{
    switch (w->layout) {
    case layout_phylip_lower:
        return format_any_task_as<layout_phylip_lower>(w, k, task);
    case layout_tsv:
        return format_any_task_as<layout_tsv>(w, k, task);
    case layout_csv:
        return format_any_task_as<layout_csv>(w, k, task);
    case layout_pairs:
        if (w->sites)
            return format_any_task_as<layout_pairs, true>(w, k, task);
        return format_any_task_as<layout_pairs>(w, k, task);
    default:
        return format_any_task_as<layout_phylip>(w, k, task);
    }
}

// A piece that fails is written again through the stream, which then holds
// the error if it fails there too; one that succeeds there is no loss.
static void write_pieces(matrix_writer *w, struct iovec *piece, int count)
{
    while (count > 0 && w->fd >= 0) {
        ssize_t done = writev(w->fd, piece, count);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0) {
            w->fd = -1;
            break;
        }
        while (count > 0 && (size_t)done >= piece->iov_len) {
            done -= (ssize_t)piece->iov_len;
            piece++;
            count--;
        }
        if (count > 0) {
            piece->iov_base = (char *)piece->iov_base + done;
            piece->iov_len -= (size_t)done;
        }
    }
    for (; count > 0; piece++, count--)
        fwrite(piece->iov_base, 1, piece->iov_len, w->stream);
}

static void write_block(matrix_writer *w, int64_t k)
{
    progress_update(w->progress, first_row(w, k), w->n);
    int64_t first = piece_index(w, k, first_row(w, k), 0), count = rows_in(w, k) * w->spans;
    struct iovec pieces[MAX_WRITE_PIECES];
    for (int64_t i0 = 0; i0 < count; i0 += MAX_WRITE_PIECES) {
        int m = (int)min64(MAX_WRITE_PIECES, count - i0);
        for (int i = 0; i < m; i++) {
            pieces[i].iov_base = w->pieces + (first + i0 + i) * w->piece_size;
            pieces[i].iov_len = (size_t)w->lengths[first + i0 + i];
        }
        write_pieces(w, pieces, m);
    }
}

// One region for the whole matrix: in step k the calling thread writes
// block k - 1 while the others format block k into the other half of the
// buffer, and it joins them when its write is done; the barrier ends a step.
// Progress is told by the writing thread alone, between two writes.
static void format_and_write(matrix_writer *w, int32_t threads)
{
#pragma omp parallel num_threads(threads) if (threads > 1)
    {
        int32_t writes = omp_get_thread_num() == 0;
        for (int64_t k = 0; k <= w->blocks; k++) {
            if (writes && k > 0)
                write_block(w, k - 1);
            if (k < w->blocks) {
                int64_t tasks = groups_in(w, k) * w->spans;
#pragma omp for schedule(dynamic, 1) nowait
                for (int64_t t = 0; t < tasks; t++)
                    format_task(w, k, t);
            }
#pragma omp barrier
        }
    }
}

static int64_t longest_name(int32_t n, const int32_t *name_sizes)
{
    int64_t longest = 0;
    for (int64_t i = 0; i < n; i++)
        longest = max64(longest, name_sizes[i] - 1);
    return longest;
}

// A tab and the twenty digits of the largest count of positions.
#define MAX_SITES_CELL 21

// The most one piece can take in the layout: the row's name, a span of
// cells, the line end, and what a plain number writes past its digits.
// `row_name` and `column_name` are the longest of each.
static size_t piece_bytes(int32_t layout, int64_t columns, int64_t row_name, int64_t column_name,
                          int32_t width, bool sites)
{
    int64_t cells = min64(columns, SPAN_COLUMNS);
    switch (layout) {
    case layout_tsv:
        return (size_t)(row_name + cells * (1 + 10) + 1 + PLAIN_SLACK);
    case layout_csv:
        return (size_t)(2 * row_name + 2 + cells * (1 + 10) + 1 + PLAIN_SLACK);
    case layout_pairs:
        return (size_t)(cells * (row_name + column_name + 2 + 10 + 1 + (sites ? MAX_SITES_CELL : 0)) +
                        NAME_SLOT + PLAIN_SLACK);
    default:
        return (size_t)width + (size_t)cells * MAX_CELL + 1;
    }
}

static size_t square_piece_bytes(int32_t layout, int32_t n, const int32_t *name_sizes, bool sites)
{
    int64_t longest = longest_name(n, name_sizes);
    return piece_bytes(layout, n, longest, longest, name_width(n, name_sizes), sites);
}

static int64_t span_count(int64_t n)
{
    return (n + SPAN_COLUMNS - 1) / SPAN_COLUMNS;
}

int64_t matrix_row_bytes(int32_t layout, int32_t n, const int32_t *name_sizes, bool sites)
{
    return n > 0 ? (int64_t)square_piece_bytes(layout, n, name_sizes, sites) * span_count(n) : 0;
}

int64_t rectangle_row_bytes(int32_t layout, int32_t n, const int32_t *name_sizes, int32_t columns,
                            const int32_t *column_name_sizes, bool sites)
{
    if (n <= 0 || columns <= 0)
        return 0;
    size_t piece = piece_bytes(layout, columns, longest_name(n, name_sizes),
                               longest_name(columns, column_name_sizes), name_width(n, name_sizes), sites);
    return (int64_t)piece * span_count(columns);
}

// Groups small enough that every thread has a few tasks in a block.
static void plan_groups(matrix_writer *w, int32_t threads)
{
    w->blocks = (w->n + w->block_rows - 1) / w->block_rows;
    int64_t group = w->block_rows * w->spans / (4 * (int64_t)threads);
    w->group_rows = min64(max64(group, 1), MAX_GROUP);
}

static void plan_blocks(matrix_writer *w, int32_t threads)
{
    int64_t row_bytes = (int64_t)w->piece_size * w->spans;
    int64_t rows = w->n;
    int64_t block_bytes = min64(w->tuning->writer_block_bytes, max64(rows * row_bytes / 8, MIN_BLOCK_BYTES));
    w->block_rows = min64(max64(block_bytes / row_bytes, 1), rows);
    plan_groups(w, threads);
}

static bool writes_sites(const matrix_writer *w)
{
    return w->layout == layout_pairs && w->sites;
}

// The layout's sizes, for every row; nothing is allocated yet.
static void set_matrix(matrix_writer *w, FILE *stream, int32_t layout, uint32_t max_dist, int32_t n,
                       const int32_t *name_sizes, char *const *names)
{
    pthread_once(&digit_tables_once, fill_digit_tables);
    w->layout = layout;
    w->max_dist = max_dist;
    w->stream = stream;
    w->n = n;
    w->name_sizes = name_sizes;
    w->names = names;
    w->columns = n;
    w->column_name_sizes = name_sizes;
    w->column_names = names;
    w->rectangle = false;
    w->triangle = nullptr;
    w->bands[0] = w->bands[1] = nullptr;
    w->band_hits[0] = w->band_hits[1] = nullptr;
    w->hit_sides = 0;
    w->first_band = 0;
    w->band_step = 1;
    w->width = name_width(n, name_sizes);
    w->spans = span_count(n);
    w->piece_size = square_piece_bytes(layout, n, name_sizes, writes_sites(w));
}

// Names refused and the first line out; then the layout's sizes. Any
// buffers of an earlier write are let go first.
static bool start_matrix(matrix_writer *w, FILE *stream, int32_t layout, uint32_t max_dist, int32_t n,
                         const int32_t *name_sizes, char *const *names)
{
    free_matrix_writer(w);
    refuse_unfit_names(w->account->guard, layout, n, name_sizes, names);
    write_first_line(stream, layout, n, name_sizes, names);
    if (n <= 0)
        return false;
    set_matrix(w, stream, layout, max_dist, n, name_sizes, names);
    return true;
}

static bool has_name_slots(const matrix_writer *w)
{
    if (w->layout != layout_pairs || longest_name((int32_t)w->n, w->name_sizes) >= NAME_SLOT)
        return false;
    return !w->rectangle || longest_name((int32_t)w->columns, w->column_name_sizes) < NAME_SLOT;
}

static void fill_slots(char *slots, int64_t n, const int32_t *name_sizes, char *const *names)
{
    memset(slots, 0, (size_t)n * NAME_SLOT);
    for (int64_t i = 0; i < n; i++) {
        char *slot = slots + i * NAME_SLOT;
        memcpy(slot, names[i], (size_t)(name_sizes[i] - 1));
        slot[name_sizes[i] - 1] = '\t';
    }
}

// A rectangle's columns have slots of their own, after the rows'.
static void fill_name_slots(matrix_writer *w)
{
    fill_slots(w->name_slots, w->n, w->name_sizes, w->names);
    w->column_slots = w->name_slots;
    if (!w->rectangle)
        return;
    w->column_slots = w->name_slots + w->n * NAME_SLOT;
    fill_slots(w->column_slots, w->columns, w->column_name_sizes, w->column_names);
}

// The name slots, the pieces and their lengths in one block.
static void alloc_pieces(matrix_writer *w, bool huge, int32_t threads)
{
    bool slots = has_name_slots(w);
    size_t pieces = (size_t)(w->block_rows * w->spans) * (w->blocks > 1 ? 2 : 1);
    size_t named = (size_t)(w->n + (w->rectangle ? w->columns : 0));
    block_layout layout = {0};
    size_t names = layout_part(&layout, slots ? named * NAME_SLOT : 0);
    size_t text = layout_part(&layout, pieces * w->piece_size);
    size_t lengths = layout_part(&layout, pieces * sizeof(int64_t));
    char *block = take_block(w->account, &w->block, &layout);
    w->pieces = block + text;
    w->pieces_size = pieces * w->piece_size;
    w->lengths = (int64_t *)(block + lengths);
    w->name_slots = slots ? block + names : nullptr;
    if (slots)
        fill_name_slots(w);
    // Every thread formats into it at once.
    if (huge) {
        mem_prefer_huge_pages(w->pieces, w->pieces_size);
        mem_touch_pages(w->pieces, w->pieces_size, threads);
    }
    // The pieces pass the stream's buffer, so what it holds must leave it first.
    w->fd = fflush(w->stream) == 0 ? fileno(w->stream) : -1;
}

void save_distance_matrix(matrix_writer *w, FILE *stream, int32_t layout, uint32_t max_dist, int32_t n,
                          const int32_t *name_sizes, char *const *names, const int32_t *triangle,
                          int32_t threads)
{
    if (!start_matrix(w, stream, layout, max_dist, n, name_sizes, names))
        return;
    w->triangle = triangle;
    threads = threads > 1 ? threads : 1;
    plan_blocks(w, threads);
    alloc_pieces(w, true, threads);
    progress_start(w->progress, "Saving distances");
    format_and_write(w, threads);
    progress_end(w->progress);
    free_matrix_writer(w);
}

void save_phylip_matrix(matrix_writer *w, FILE *stream, int32_t n, const int32_t *name_sizes,
                        char *const *names, const int32_t *triangle, int32_t threads)
{
    save_distance_matrix(w, stream, layout_phylip, UINT32_MAX, n, name_sizes, names, triangle, threads);
}

int64_t start_banded_matrix(matrix_writer *w, FILE *stream, int32_t layout, uint32_t max_dist, int32_t n,
                            const int32_t *name_sizes, char *const *names, int32_t threads,
                            int64_t block_rows)
{
    if (!start_matrix(w, stream, layout, max_dist, n, name_sizes, names))
        return 0;
    w->block_rows = min64(max64(block_rows, 1), n);
    plan_groups(w, threads > 1 ? threads : 1);
    // Pieces of pairs under a threshold are sized for every pair, yet
    // mostly left untouched: on small pages they stay out of memory.
    alloc_pieces(w, layout != layout_pairs || max_dist == UINT32_MAX, threads);
    return w->blocks;
}

// Names the layout can't hold are refused among the queries first, then
// among the references.
int64_t start_banded_rectangle(matrix_writer *w, FILE *stream, int32_t layout, uint32_t max_dist, int32_t n,
                               const int32_t *name_sizes, char *const *names, int32_t columns,
                               const int32_t *column_name_sizes, char *const *column_names, int32_t threads,
                               int64_t block_rows)
{
    free_matrix_writer(w);
    refuse_unfit_names(w->account->guard, layout, n, name_sizes, names);
    refuse_unfit_reference_names(w->account->guard, layout, columns, column_name_sizes, column_names);
    write_first_line(stream, layout, columns, column_name_sizes, column_names);
    if (n <= 0 || columns <= 0)
        return 0;
    set_matrix(w, stream, layout, max_dist, n, name_sizes, names);
    w->columns = columns;
    w->column_name_sizes = column_name_sizes;
    w->column_names = column_names;
    w->rectangle = true;
    w->spans = span_count(columns);
    w->piece_size = piece_bytes(layout, columns, longest_name(n, name_sizes),
                                longest_name(columns, column_name_sizes), w->width, writes_sites(w));
    w->block_rows = min64(max64(block_rows, 1), n);
    plan_groups(w, threads > 1 ? threads : 1);
    alloc_pieces(w, layout != layout_pairs || max_dist == UINT32_MAX, threads);
    return w->blocks;
}

void set_block_bands(matrix_writer *w, const int32_t *even, const int32_t *odd)
{
    w->bands[0] = even;
    w->bands[1] = odd;
}

void set_block_hits(matrix_writer *w, const uint8_t *even, const uint8_t *odd, int64_t sides)
{
    w->band_hits[0] = even;
    w->band_hits[1] = odd;
    w->hit_sides = sides;
}

int64_t block_format_tasks(const matrix_writer *w, int64_t k)
{
    return groups_in(w, k) * w->spans;
}

void format_block_task(matrix_writer *w, int64_t k, int64_t task)
{
    format_task(w, k, task);
}

void write_matrix_block(matrix_writer *w, int64_t k)
{
    write_block(w, k);
}

int64_t walk_matrix_blocks(matrix_writer *w, int64_t first, int64_t step)
{
    w->first_band = first;
    w->band_step = step;
    w->blocks = (w->blocks + step - 1) / step;
    return w->blocks;
}

int64_t block_first_row(const matrix_writer *w, int64_t k)
{
    return first_row(w, k);
}

// The pieces' text moved together, each after the one before it, in the
// half of the buffer block k holds until block k + 2 is formatted.
const char *block_text(matrix_writer *w, int64_t k, int64_t *size)
{
    int64_t first = piece_index(w, k, first_row(w, k), 0), count = rows_in(w, k) * w->spans;
    char *text = w->pieces + first * w->piece_size;
    int64_t at = 0;
    for (int64_t i = 0; i < count; i++) {
        int64_t length = w->lengths[first + i];
        if (length > 0 && at != i * (int64_t)w->piece_size)
            memmove(text + at, text + i * w->piece_size, (size_t)length);
        at += length;
    }
    *size = at;
    return text;
}
