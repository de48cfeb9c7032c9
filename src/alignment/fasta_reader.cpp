#include "alignment/fasta_reader.h"

#include <climits>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "alignment/alignment.h"
#include "alignment/input_source.h"
#include "alignment/row_copy.h"
#include "alignment/text_scan.h"
#include "run_control/memory.h"
#include "run_control/program.h"

jmp_buf *reader_exit_jump = nullptr;
int64_t max_aln_len = INT_MAX;
int64_t max_seq_count = INT_MAX;

enum reader_state { BEFORE_RECORDS, SKIP_BLANK, IN_HEADER, LINE_START, IN_SEQUENCE };

static reader_state state;
static int64_t slot_capacity;
static int64_t cur_len;
static int64_t cur_size;
static int64_t name_len;
static int32_t deferring;

static const char *const unequal_lengths = "Error: Sequences don't have same lengths\n";

static void close_record();

static void end_reading()
{
    if (reader_exit_jump)
        longjmp(*reader_exit_jump, 1);
    exit(1);
}

// Leaves the store in a state the exit hook's release balances: every
// allocated slot visited, the first sequence at its stated size.
void reader_abandon()
{
    drop_deferred_rows();
    if (aln_len == 0 && seq_count > 0) {
        close_record();
        aln_len = cur_len;
    }
    seq_count = (int32_t)slot_capacity;
    end_reading();
}

// Rows still to be copied come earlier in the input than the failure at
// hand, so a fault among them is the one to report.
static void fail(const char *message)
{
    if (!check_deferred_rows())
        message = unequal_lengths;
    fputs(message, stderr);
    reader_abandon();
}

static void fail_limit(const char *format, int64_t limit)
{
    if (!check_deferred_rows())
        fail(unequal_lengths);
    fprintf(stderr, format, (long long)limit);
    reader_abandon();
}

static void fail_format()
{
    fputs("Unrecognized alignment format\n", stderr);
    end_reading();
}

static void grow_slots()
{
    int64_t old_cap = slot_capacity;
    slot_capacity += 100;
    if (old_cap == 0) {
        name_sizes = (int32_t *)mem_alloc(slot_capacity * sizeof(int32_t));
        names = (char **)mem_alloc(slot_capacity * sizeof(char *));
        seqs = (char **)mem_alloc(slot_capacity * sizeof(char *));
    } else {
        name_sizes = (int32_t *)mem_realloc(name_sizes, slot_capacity * sizeof(int32_t), old_cap * sizeof(int32_t));
        names = (char **)mem_realloc(names, slot_capacity * sizeof(char *), old_cap * sizeof(char *));
        seqs = (char **)mem_realloc(seqs, slot_capacity * sizeof(char *), old_cap * sizeof(char *));
    }
    memset(name_sizes + old_cap, 0, 100 * sizeof(int32_t));
    memset(names + old_cap, 0, 100 * sizeof(char *));
    memset(seqs + old_cap, 0, 100 * sizeof(char *));
}

static void trim_slots()
{
    if (slot_capacity == seq_count)
        return;
    name_sizes = (int32_t *)mem_realloc(name_sizes, seq_count * sizeof(int32_t), slot_capacity * sizeof(int32_t));
    names = (char **)mem_realloc(names, seq_count * sizeof(char *), slot_capacity * sizeof(char *));
    seqs = (char **)mem_realloc(seqs, seq_count * sizeof(char *), slot_capacity * sizeof(char *));
    slot_capacity = seq_count;
}

static void close_record()
{
    if (seq_count == 0 || !seqs[seq_count - 1])
        return;
    char *seq = seqs[seq_count - 1];
    if (cur_len < cur_size - 1) {
        seq = seqs[seq_count - 1] = (char *)mem_realloc(seq, cur_len + 1, cur_size);
        cur_size = cur_len + 1;
    }
    seq[cur_len] = 0;
}

static void check_record_length()
{
    if (aln_len == 0) {
        aln_len = cur_len;
        if (aln_len == 0)
            fail("Error: Empty sequence in the alignment\n");
    } else if (cur_len != aln_len) {
        fail(unequal_lengths);
    }
}

static char *alloc_row(int64_t size)
{
    char *row = (char *)mem_alloc(size);
    prefault_row(row, size);
    return row;
}

static void start_header()
{
    close_record();
    if (seq_count > 0)
        check_record_length();
    if (seq_count >= max_seq_count) {
        fail_limit("Alignments of more than %lld sequences are not supported\n", max_seq_count);
    }
    if (seq_count == slot_capacity)
        grow_slots();
    // Rows copied after the pass get their memory then, all in one block.
    if (aln_len != 0 && !deferring)
        seqs[seq_count] = alloc_row(aln_len + 1);
    seq_count++;
    cur_len = 0;
    cur_size = 0;
    name_len = 0;
}

// Names of any length are taken whole; the block grows while the header
// arrives in pieces and its size is kept in name_sizes for the release.
static void append_name(const char *p, int64_t n)
{
    int32_t k = seq_count - 1;
    int64_t need = name_len + n + 1;
    if (need > name_sizes[k]) {
        int64_t size = need > 2 * (int64_t)name_sizes[k] ? need : 2 * (int64_t)name_sizes[k];
        if (size > INT_MAX)
            fail("Error: sequence name too long\n");
        names[k] = names[k] ? (char *)mem_realloc(names[k], size, name_sizes[k]) : (char *)mem_alloc(size);
        name_sizes[k] = (int32_t)size;
    }
    memcpy(names[k] + name_len, p, n);
    name_len += n;
}

static void finish_name()
{
    int32_t k = seq_count - 1;
    while (name_len > 0 && (names[k][name_len - 1] == '\r' || names[k][name_len - 1] == '\n'))
        name_len--;
    if (name_len == 0)
        fail("Error: empty sequence name in the alignment\n");
    if (name_len + 1 < name_sizes[k]) {
        names[k] = (char *)mem_realloc(names[k], name_len + 1, name_sizes[k]);
        name_sizes[k] = (int32_t)(name_len + 1);
    }
    names[k][name_len] = 0;
}

// The first sequence fixes the length, so it alone grows; doubling keeps the
// copies linear, and the block is trimmed when the record closes.
static void reserve_first(int64_t n)
{
    char *&seq = seqs[seq_count - 1];
    if (cur_len + n > max_aln_len)
        fail_limit("Sequences longer than %lld characters are not supported\n", max_aln_len);
    if (!seq) {
        cur_size = 2;
        seq = (char *)mem_alloc(cur_size);
    }
    int64_t need = cur_len + n + 1;
    if (need <= cur_size)
        return;
    int64_t size = need > 2 * cur_size ? need : 2 * cur_size;
    seq = (char *)mem_realloc(seq, size, cur_size);
    cur_size = size;
}

static inline void store_run(const char *p, int64_t n)
{
    if (aln_len == 0)
        reserve_first(n);
    else if (n > aln_len - cur_len)
        fail(unequal_lengths);
    memcpy(seqs[seq_count - 1] + cur_len, p, n);
    cur_len += n;
}

// The record lies whole in memory: its extent is noted now and its bytes
// copied later, so that rows fill in parallel.
static const char *step_deferred(const char *p, const char *end)
{
    const char *header = (const char *)memchr(p, '>', end - p);
    while (header && header[-1] != '\n')
        header = (const char *)memchr(header + 1, '>', end - header - 1);
    if (header)
        state = LINE_START;
    const char *body_end = header ? header : end;
    defer_row(seq_count - 1, p, body_end);
    cur_len = aln_len;
    return body_end;
}

// Stays in the record across its lines; only a header or the end of the
// piece hands control back.
static const char *step_sequence(const char *p, const char *end)
{
    if (aln_len == 0)
        reserve_first(0);
    else if (deferring)
        return step_deferred(p, end);
    while (p < end) {
        const char *q = skip_plain(p, end);
        if (q > p)
            store_run(p, q - p);
        if (q == end)
            return end;
        p = q + 1;
        if (*q == '\n') {
            if (p == end || *p == '>') {
                state = LINE_START;
                return p;
            }
        } else if (!is_space((unsigned char)*q)) {
            store_run(q, 1);
        }
    }
    return end;
}

static const char *line_end(const char *p, const char *end)
{
    const char *q = (const char *)memchr(p, '\n', end - p);
    return q ? q : end;
}

static const char *step_before_records(const char *p)
{
    if (*p == '\r')
        state = SKIP_BLANK;
    else if (*p == '>') {
        start_header();
        state = IN_HEADER;
    } else if (*p != '\n')
        fail_format();
    return p + 1;
}

static const char *step_line_start(const char *p)
{
    if (*p != '>') {
        state = IN_SEQUENCE;
        return p;
    }
    start_header();
    state = IN_HEADER;
    return p + 1;
}

static const char *step_rest_of_line(const char *p, const char *end)
{
    if (state == IN_SEQUENCE)
        return step_sequence(p, end);
    const char *q = line_end(p, end);
    if (state == IN_HEADER)
        append_name(p, q - p);
    // A line opened by a carriage return is blank only if nothing else
    // follows; skipping it whole would take in text, or a header, unseen.
    for (const char *b = p; state == SKIP_BLANK && b < q; b++)
        if (*b != '\r')
            fail_format();
    if (q == end)
        return end;
    if (state == IN_HEADER)
        finish_name();
    state = state == SKIP_BLANK ? BEFORE_RECORDS : LINE_START;
    return q + 1;
}

void reader_start()
{
    state = BEFORE_RECORDS;
    slot_capacity = 0;
    cur_len = 0;
    cur_size = 0;
    name_len = 0;
    deferring = 0;
}

void reader_defer_rows() { deferring = 1; }

// Any split of the input into pieces gives the same alignment: the state
// carries over from one piece to the next.
void reader_feed(const char *p, int64_t n)
{
    const char *end = p + n;
    while (p < end) {
        if (state == BEFORE_RECORDS)
            p = step_before_records(p);
        else if (state == LINE_START)
            p = step_line_start(p);
        else
            p = step_rest_of_line(p, end);
    }
}

void reader_finish()
{
    if (state == BEFORE_RECORDS || state == SKIP_BLANK)
        fail_format();
    if (state == IN_HEADER)
        finish_name();
    close_record();
    check_record_length();
    if (!copy_deferred_rows())
        fail(unequal_lengths);
    drop_deferred_rows();
    trim_slots();
}

// One line at a time through the shared line buffer, as fgets would deliver
// it, but counting the bytes so that a zero byte does not cut the line.
static int64_t read_piece(FILE *stream)
{
    int64_t n = 0;
    int c;
    while (n < LINE_BUF_SIZE - 1 && (c = getc_unlocked(stream)) != EOF) {
        line_buf[n++] = (char)c;
        if (c == '\n')
            break;
    }
    return n;
}

void read_alignment_records(FILE *stream)
{
    int64_t n;
    while ((n = read_piece(stream)) > 0)
        reader_feed(line_buf, n);
    reader_finish();
}

static void report_size()
{
    fprintf(stderr, " - %d sequences, length: %lld bp\n", seq_count, (long long)aln_len);
}

void load_alignment_by_lines(const char *path)
{
    FILE *stream = path ? fopen(path, "r") : stdin;
    if (!stream)
        refuse_unopened_input(path);
    announce_input(path);
    reader_start();
    read_alignment_records(stream);
    if (stream != stdin)
        fclose(stream);
    report_size();
}

void load_alignment(const char *path)
{
    open_input(path);
    reader_start();
    if (input_is_whole())
        reader_defer_rows();
    const char *piece;
    int64_t n;
    while ((n = read_input(&piece)) > 0)
        reader_feed(piece, n);
    reader_finish();
    close_input();
    report_size();
}
