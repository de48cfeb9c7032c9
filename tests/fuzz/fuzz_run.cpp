// libFuzzer target: the reader over any split of the input, then the whole
// run on small alignments, every form checked against the others and the
// accounted memory back at its baseline after each input.
#include <omp.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "alignment/alignment.h"
#include "alignment/fasta_reader.h"
#include "alignment/row_store.h"
#include "base/memory.h"
#include "distance/banded_matrix.h"
#include "distance/difference_count.h"
#include "distance/engine.h"
#include "distance/phylip_writer.h"
#include "distance/table_text.h"
#include "run_control/options.h"
#include "run_control/program.h"
#include "support/reference_counting.h"
#include "support/reference_reader.h"
#include "support/reference_rules.h"
#include "support/reference_writer.h"

// Counting by pairs is cubic; larger inputs are only read.
#define MAX_RUN_CELLS 2000000

static int64_t baseline;
static uint64_t input_hash;
static FILE *quiet;

// Descriptor 2 is still the fuzzer's own; stderr is not.
#define check(ok)                                                                                            \
    do {                                                                                                     \
        if (!(ok)) {                                                                                         \
            dprintf(2, "fuzz_run.cpp:%d: check failed: %s\n", __LINE__, #ok);                                \
            __builtin_trap();                                                                                \
        }                                                                                                    \
    } while (0)

// Whole in one piece; whole with later rows copied at the end, on one
// thread and on two; pieces of fuzzed sizes; lines through a stream; whole
// and in pieces with later rows kept in the row store.
enum read_form {
    WHOLE,
    DEFERRED,
    DEFERRED_THREADS,
    PIECES,
    LINES,
    STORED_DEFERRED,
    STORED_PIECES,
    READ_FORMS
};

struct read_result {
    bool ok;
    std::string message;
    std::vector<std::string> names, seqs;
};

static uint64_t hash_bytes(const uint8_t *data, size_t size)
{
    uint64_t h = 1469598103934665603ULL;
    for (size_t i = 0; i < size; i++)
        h = (h ^ data[i]) * 1099511628211ULL;
    return h;
}

static uint64_t next_random(uint64_t *state)
{
    *state ^= *state << 13;
    *state ^= *state >> 7;
    *state ^= *state << 17;
    return *state;
}

// Piece sizes from 0 up to a few hundred bytes, drawn from the input's own
// hash; each piece is copied into a block of exactly its size so that a
// read past a piece's end is caught, not just past the input's.
static char *piece_copy;

static void feed_pieces(const uint8_t *data, size_t size)
{
    uint64_t state = input_hash | 1;
    size_t at = 0;
    while (at < size) {
        uint64_t r = next_random(&state);
        static const size_t caps[4] = {4, 17, 65, 600};
        size_t piece = (size_t)(r >> 8) % caps[r & 3];
        if (piece > size - at)
            piece = size - at;
        piece_copy = (char *)malloc(piece ? piece : 1);
        memcpy(piece_copy, data + at, piece);
        reader_feed(&run_reader, piece_copy, (int64_t)piece);
        free(piece_copy);
        piece_copy = nullptr;
        at += piece;
    }
}

static void feed_by_lines(const uint8_t *data, size_t size)
{
    FILE *stream = size ? fmemopen((void *)data, size, "r") : fopen("/dev/null", "r");
    check(stream != nullptr);
    jmp_buf outer;
    memcpy(outer, run_guard.jump, sizeof outer);
    if (setjmp(run_guard.jump)) {
        fclose(stream);
        memcpy(run_guard.jump, outer, sizeof outer);
        longjmp(run_guard.jump, 1);
    }
    read_alignment_records(stream);
    memcpy(run_guard.jump, outer, sizeof outer);
    fclose(stream);
}

// The store as read, checked for the shape the rest of the program relies on.
static void take_store(read_result *out)
{
    check(run_alignment.seq_count > 0 && run_alignment.aln_len > 0);
    std::vector<char> stored((size_t)run_alignment.aln_len + 1);
    for (int32_t i = 0; i < run_alignment.seq_count; i++) {
        check(run_alignment.name_sizes[i] >= 2 &&
              run_alignment.names[i][run_alignment.name_sizes[i] - 1] == 0);
        if (!run_alignment.seqs[i])
            stored_row_text(&run_alignment.store, i, stored.data());
        const char *row = run_alignment.seqs[i] ? run_alignment.seqs[i] : stored.data();
        check(row[run_alignment.aln_len] == 0);
        out->names.emplace_back(run_alignment.names[i], (size_t)run_alignment.name_sizes[i] - 1);
        out->seqs.emplace_back(row, (size_t)run_alignment.aln_len);
    }
}

// The program's messages go to a memory stream while the reader runs, so
// that failures can be compared by what they say.
static read_result read_as(const uint8_t *data, size_t size, read_form form)
{
    read_result result;
    char *text = nullptr;
    size_t text_size = 0;
    FILE *saved = stderr;
    stderr = open_memstream(&text, &text_size);
    check(stderr != nullptr);
    result.ok = false;
    run_tuning.row_store = form == STORED_DEFERRED || form == STORED_PIECES;
    if (!setjmp(run_guard.jump)) {
        reader_start(&run_reader, &run_alignment);
        if (form == DEFERRED || form == DEFERRED_THREADS || form == STORED_DEFERRED)
            reader_defer_rows(&run_reader, form == DEFERRED ? 1 : 2);
        if (form == PIECES || form == STORED_PIECES)
            feed_pieces(data, size);
        else if (form != LINES)
            reader_feed(&run_reader, (const char *)data, (int64_t)size);
        if (form == LINES)
            feed_by_lines(data, size);
        else
            reader_finish(&run_reader);
        result.ok = true;
    }
    run_tuning.row_store = 0;
    // A refusal inside a piece skips its release.
    free(piece_copy);
    piece_copy = nullptr;
    fclose(stderr);
    stderr = saved;
    result.message.assign(text, text_size);
    free(text);
    // A failure's message, as the command would print it.
    if (run_guard.message)
        result.message += run_guard.message;
    release_failure(&run_guard);
    return result;
}

// Plain reading of the README's rules, independent of the reader's state
// machine: blank lines (nothing but carriage returns) before the first
// header, names are the header's rest less trailing carriage returns, white
// space in sequences is dropped, and all lengths are equal and non-zero.
static bool reference_read(const uint8_t *data, size_t size, read_result *out)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t i = 0; i <= size; i++)
        if (i == size || data[i] == '\n') {
            if (i < size || start < size)
                lines.emplace_back((const char *)data + start, i - start);
            start = i + 1;
        }
    size_t k = 0;
    while (k < lines.size() && lines[k].find_first_not_of('\r') == std::string::npos)
        k++;
    if (k == lines.size() || lines[k][0] != '>')
        return false;
    for (; k < lines.size(); k++) {
        const std::string &line = lines[k];
        if (!line.empty() && line[0] == '>') {
            size_t end = line.find_last_not_of('\r');
            if (end == 0 || end == std::string::npos)
                return false;
            out->names.push_back(line.substr(1, end));
            out->seqs.emplace_back();
            continue;
        }
        for (unsigned char c : line)
            if (c != ' ' && (c < 9 || c > 13))
                out->seqs.back().push_back((char)c);
    }
    for (const std::string &s : out->seqs)
        if (s.empty() || s.size() != out->seqs[0].size())
            return false;
    return true;
}

static void release_all()
{
    free_distance_triangle(&run_account, &run_triangle, &run_triangle_bytes);
    free_encoding(&run_encoding);
    free_reader(&run_reader);
    free_alignment(&run_alignment);
    check(run_account.held == baseline);
}

static std::vector<int32_t> garbage_triangle(int64_t n)
{
    // One spare cell: a triangle of no cells still has a block to point at.
    return std::vector<int32_t>((size_t)triangle_size(n) + 1, 0x5a5a5a5a);
}

static bool same_cells(const int32_t *a, const int32_t *b, int64_t n)
{
    return memcmp(a, b, (size_t)triangle_size(n) * sizeof(int32_t)) == 0;
}

static std::string write_matrix(bool by_cells, const int32_t *triangle)
{
    char *text = nullptr;
    size_t text_size = 0;
    FILE *stream = open_memstream(&text, &text_size);
    check(stream != nullptr);
    if (by_cells)
        save_phylip_matrix_by_cells(stream, run_alignment.seq_count, run_alignment.name_sizes,
                                    run_alignment.names, triangle);
    else
        save_phylip_matrix(&run_writer, stream, run_alignment.seq_count, run_alignment.name_sizes,
                           run_alignment.names, triangle, command_settings.thread_count);
    check(fclose(stream) == 0);
    std::string bytes(text, text_size);
    free(text);
    return bytes;
}

// Encoded again on two threads, then counted on one and two, with the
// portable kernel and the vector one.
static void check_engine_forms(const int32_t *reference)
{
    int64_t n = run_alignment.seq_count;
    encode_columns(&run_encoding, run_alignment.seq_count, run_alignment.aln_len, run_alignment.seqs, 2);
    for (int32_t form = 0; form < 3; form++) {
        std::vector<int32_t> tri = garbage_triangle(n);
        int64_t before = run_account.held;
        run_tuning.portable_kernel = form == 1;
        count_encoded(&run_encoding, tri.data(), form == 2 ? 2 : 1);
        run_tuning.portable_kernel = 0;
        check(run_account.held == before);
        check(same_cells(tri.data(), reference, n));
    }
    free_encoding(&run_encoding);
}

// The rows repeated k times make a longer alignment, with several chunks
// of the scan; every count is then k times the original. By the length,
// the encoding runs on one thread, on two with chunks of one stripe and one
// set kept per stripe, or on two with every column a sparse candidate.
#define TILED_COLUMNS 9000
#define MAX_TILED_BYTES 300000

static void check_tiled(const int32_t *reference)
{
    int64_t n = run_alignment.seq_count,
            k = (TILED_COLUMNS + run_alignment.aln_len - 1) / run_alignment.aln_len;
    if (n < 2 || k < 2 || n * k * run_alignment.aln_len > MAX_TILED_BYTES)
        return;
    int64_t len = k * run_alignment.aln_len;
    std::vector<char *> rows((size_t)n);
    for (int64_t i = 0; i < n; i++) {
        rows[i] = (char *)malloc((size_t)len);
        for (int64_t t = 0; t < k; t++)
            memcpy(rows[i] + t * run_alignment.aln_len, run_alignment.seqs[i], (size_t)run_alignment.aln_len);
    }
    int32_t variant = (int32_t)(run_alignment.aln_len % 3);
    if (variant == 1)
        run_tuning.chunk_stripes = run_tuning.slab_sets = 1;
    else if (variant == 2)
        run_tuning.sparse_limit = 1 << 30;
    encode_columns(&run_encoding, run_alignment.seq_count, len, rows.data(), variant == 0 ? 1 : 2);
    run_tuning.chunk_stripes = run_tuning.slab_sets = 0;
    run_tuning.sparse_limit = -1;
    std::vector<int32_t> tri = garbage_triangle(n);
    count_encoded(&run_encoding, tri.data(), 2);
    free_encoding(&run_encoding);
    for (int64_t c = 0; c < triangle_size(n); c++)
        check(tri[c] == reference[c] * k);
    for (char *row : rows)
        free(row);
}

// The fast writer in one block and, on two threads, in blocks of the least
// number of rows, against the reference.
static void check_writers(const int32_t *triangle)
{
    std::string by_cells = write_matrix(true, triangle);
    check(write_matrix(false, triangle) == by_cells);
    int64_t saved_block = run_tuning.writer_block_bytes;
    run_tuning.writer_block_bytes = 1;
    command_settings.thread_count = 2;
    check(write_matrix(false, triangle) == by_cells);
    command_settings.thread_count = 1;
    run_tuning.writer_block_bytes = saved_block;
}

// Counts of every magnitude up to the largest a counter holds, which the
// inputs cannot reach.
static void check_writers_on_wide_counts()
{
    int64_t n = run_alignment.seq_count;
    std::vector<int32_t> wide = garbage_triangle(n);
    uint64_t state = input_hash | 1;
    for (int64_t c = 0; c < triangle_size(n); c++) {
        uint64_t r = next_random(&state);
        wide[c] = (int32_t)((r >> 33) >> (r & 31));
    }
    check_writers(wide.data());
}

// The counting rules on two threads, counted on one and two, against the
// reference form of each rule.
static void check_rules()
{
    int64_t n = run_alignment.seq_count;
    for (count_rule rule : {COUNT_ACGT, COUNT_IUPAC}) {
        std::vector<int32_t> reference = garbage_triangle(n);
        reference_rule_counts(rule, run_alignment.seq_count, run_alignment.aln_len, run_alignment.seqs,
                              reference.data());
        encode_columns(&run_encoding, run_alignment.seq_count, run_alignment.aln_len, run_alignment.seqs, 2,
                       rule);
        for (int32_t threads = 1; threads <= 2; threads++) {
            std::vector<int32_t> tri = garbage_triangle(n);
            count_encoded(&run_encoding, tri.data(), threads);
            check(same_cells(tri.data(), reference.data(), n));
        }
        free_encoding(&run_encoding);
    }
}

static std::string write_layout(int32_t layout, uint32_t max_dist, const int32_t *triangle, int32_t threads)
{
    char *text = nullptr;
    size_t text_size = 0;
    FILE *stream = open_memstream(&text, &text_size);
    check(stream != nullptr);
    save_distance_matrix(&run_writer, stream, layout, max_dist, run_alignment.seq_count,
                         run_alignment.name_sizes, run_alignment.names, triangle, threads);
    check(fclose(stream) == 0);
    std::string bytes(text, text_size);
    free(text);
    return bytes;
}

// Every layout the names fit: one block on one thread, the smallest blocks
// on two, the same bytes; pairs under a threshold keep the lines at or
// below it.
static void check_layouts(const int32_t *triangle)
{
    int64_t saved_block = run_tuning.writer_block_bytes;
    for (int32_t layout : {layout_phylip_lower, layout_tsv, layout_csv, layout_pairs}) {
        // Such names end the run under the layout, by design.
        if (first_unfit_name(layout, run_alignment.seq_count, run_alignment.name_sizes,
                             run_alignment.names) >= 0)
            continue;
        uint32_t limit = layout == layout_pairs ? (uint32_t)(input_hash % 8) : UINT32_MAX;
        std::string one = write_layout(layout, limit, triangle, 1);
        run_tuning.writer_block_bytes = 1;
        check(write_layout(layout, limit, triangle, 2) == one);
        run_tuning.writer_block_bytes = saved_block;
        if (layout != layout_pairs)
            continue;
        int64_t kept = 0;
        for (int64_t c = 0; c < triangle_size(run_alignment.seq_count); c++)
            kept += (uint32_t)triangle[c] <= limit;
        check(std::count(one.begin(), one.end(), '\n') == kept);
    }
}

// Counted and written in bands of a few rows, on two threads, every layout
// the names fit gives the triangle path's bytes.
static void check_bands(const int32_t *triangle)
{
    encode_columns(&run_encoding, run_alignment.seq_count, run_alignment.aln_len, run_alignment.seqs, 2);
    for (int32_t layout : {layout_phylip, layout_phylip_lower, layout_tsv, layout_csv, layout_pairs}) {
        if (first_unfit_name(layout, run_alignment.seq_count, run_alignment.name_sizes,
                             run_alignment.names) >= 0)
            continue;
        uint32_t limit = layout == layout_pairs ? (uint32_t)(input_hash % 8) : UINT32_MAX;
        std::string whole = write_layout(layout, limit, triangle, 1);
        char *text = nullptr;
        size_t text_size = 0;
        FILE *stream = open_memstream(&text, &text_size);
        check(stream != nullptr);
        run_tuning.band_rows = 1 + (int32_t)(input_hash % 40);
        init_band_walk(&run_walk, &run_encoding);
        count_and_save_in_bands(&run_walk, stream, layout, limit, run_alignment.seq_count,
                                run_alignment.name_sizes, run_alignment.names, 2);
        run_tuning.band_rows = 0;
        check(fclose(stream) == 0);
        check(std::string(text, text_size) == whole);
        free(text);
    }
    free_encoding(&run_encoding);
}

// The stages of a run on the store the reader left.
static void run_stages()
{
    int64_t n = run_alignment.seq_count;
    std::vector<int32_t> reference = garbage_triangle(n);
    count_differences_by_pairs(run_alignment.seq_count, run_alignment.aln_len, reference.data(),
                               run_alignment.seqs);
    make_columns(&run_encoding, &run_alignment, 1);
    run_triangle = alloc_distance_triangle(&run_account, run_alignment.seq_count, &run_triangle_bytes);
    for (int32_t threads = 1; threads <= 2; threads++) {
        memset(run_triangle, 0x5a, (size_t)triangle_size(n) * sizeof(int32_t));
        count_differences(&run_encoding, run_triangle, threads);
        check(same_cells(run_triangle, reference.data(), n));
    }
    check_engine_forms(reference.data());
    check_tiled(reference.data());
    check_writers(run_triangle);
    check_writers_on_wide_counts();
    check_bands(run_triangle);
    check_rules();
    check_layouts(run_triangle);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Stage lines off; the fuzzer and the sanitizers keep descriptor 2.
    quiet = fopen("/dev/null", "w");
    stderr = quiet;
    setenv("OMP_WAIT_POLICY", "passive", 0);
    omp_set_num_threads(2);
    line_buf = (char *)mem_alloc(&run_account, LINE_BUF_SIZE);
    init_matrix_writer(&run_writer, &run_account, &run_tuning, nullptr);
    init_reader(&run_reader, &run_tuning, &run_account);
    init_alignment(&run_alignment, &run_account);
    run_tuning.min_indexed_bytes = 0;
    baseline = run_account.held;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    input_hash = hash_bytes(data, size);
    // The last form read stays in the store for the run.
    read_result forms[READ_FORMS];
    for (int32_t f = READ_FORMS - 1; f >= 0; f--) {
        if (f != READ_FORMS - 1)
            release_all();
        forms[f] = read_as(data, size, (read_form)f);
        if (forms[f].ok)
            take_store(&forms[f]);
    }
    const read_result &whole = forms[WHOLE];
    check(!whole.ok || whole.message.empty());
    check(whole.ok || !whole.message.empty());
    for (int32_t f = 1; f < READ_FORMS; f++) {
        check(forms[f].ok == whole.ok && forms[f].message == whole.message);
        check(forms[f].names == whole.names && forms[f].seqs == whole.seqs);
    }
    read_result plain;
    bool plain_ok = reference_read(data, size, &plain);
    check(plain_ok == whole.ok);
    check(!plain_ok || (plain.names == whole.names && plain.seqs == whole.seqs));
    if (whole.ok &&
        (double)run_alignment.seq_count * run_alignment.seq_count * run_alignment.aln_len <= MAX_RUN_CELLS)
        run_stages();
    release_all();
    return 0;
}
