#include "alignment/fasta_reader.h"

#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "alignment/alignment.h"
#include "alignment/header_index.h"
#include "alignment/input_source.h"
#include "alignment/read_fault.h"
#include "alignment/row_copy.h"
#include "alignment/row_store.h"
#include "alignment/sequence_body.h"
#include "base/memory.h"

jmp_buf *reader_exit_jump = nullptr;
int64_t max_aln_len = INT_MAX;
int64_t max_seq_count = INT_MAX;
// Below this a parallel region costs about what the index saves.
int64_t min_indexed_bytes = (int64_t)4 << 20;

enum parse_state { BEFORE_RECORDS, SKIP_BLANK, IN_HEADER, LINE_START, IN_SEQUENCE };

// Until reading ends the store's blocks have the sizes kept here: the
// first row may still be growing, and the three arrays differ in slots
// while they are resized one after the other.
struct reader_state {
    parse_state state;
    int64_t slot_capacity;
    int64_t sizes_slots, names_slots, seqs_slots;
    int64_t cur_len;
    int64_t cur_size;  // block of the first row while it grows
    int64_t name_len;
    int32_t deferring;
    int32_t threads;  // of the deferred row copy
    int32_t indexed;  // headers of the whole input looked for
    int32_t sized;    // the whole input's size weighed for the row store
    int32_t storing;  // later rows of the whole input go to the row store
    int32_t mapped;   // the whole input is a mapping, whose pages may be let go
    int32_t coding;   // the current record goes through the store's coder
    int32_t reading;
    const char *released_to;  // the pass has let go of the mapping's pages before it
};

static reader_state rd;

static const char *const unequal_lengths = "Error: Sequences don't have same lengths\n";

static void end_reading()
{
    arm_read_fault(nullptr);
    if (reader_exit_jump)
        longjmp(*reader_exit_jump, 1);
    exit(1);
}

// Slot arrays resized unevenly: free_alignment could not state their
// sizes, so the whole store is released here.
static void release_uneven_store()
{
    free_records();
    if (name_sizes)
        mem_free(name_sizes, rd.sizes_slots * sizeof(int32_t));
    if (names)
        mem_free(names, rd.names_slots * sizeof(char *));
    if (seqs)
        mem_free(seqs, rd.seqs_slots * sizeof(char *));
    name_sizes = nullptr;
    names = nullptr;
    seqs = nullptr;
    seq_count = 0;
    aln_len = 0;
}

// Gives the store the sizes free_alignment states, with no allocation: it
// runs on the way out, an allocation failure included.
static void settle_store()
{
    if (!rd.reading)
        return;
    rd.reading = 0;
    if (aln_len == 0 && seq_count > 0 && seqs[seq_count - 1]) {
        mem_free(seqs[seq_count - 1], rd.cur_size);
        seqs[seq_count - 1] = nullptr;
    }
    if (rd.sizes_slots == rd.names_slots && rd.names_slots == rd.seqs_slots)
        seq_count = (int32_t)rd.seqs_slots;
    else
        release_uneven_store();
}

// Ends the process with code 1 after a message already written.
static void abandon()
{
    free_header_index();
    drop_deferred_rows();
    settle_store();
    end_reading();
}

void free_reader()
{
    free_header_index();
    drop_deferred_rows();
    settle_store();
    close_input();
}

static void fail_input(int64_t failure)
{
    const char *path = input_path();
    if (failure == INPUT_DAMAGED && path)
        fprintf(stderr, "Damaged or truncated gzip data in alignment file \"%s\"\n", path);
    else if (failure == INPUT_DAMAGED)
        fputs("Damaged or truncated gzip data on standard input\n", stderr);
    else if (path)
        fprintf(stderr, "Can't read alignment file \"%s\"\n", path);
    else
        fputs("Can't read standard input\n", stderr);
    abandon();
}

// Rows still to be copied come earlier in the input than the failure at
// hand, so a fault among them is the one to report; and a file that shrank
// while read makes any verdict on its text moot.
static bool earlier_rows_unequal()
{
    rows_verdict rows = check_deferred_rows(rd.threads);
    if (rows == ROWS_UNREADABLE || input_shrunk())
        fail_input(INPUT_UNREADABLE);
    return rows == ROWS_UNEQUAL;
}

static void fail(const char *message)
{
    fputs(earlier_rows_unequal() ? unequal_lengths : message, stderr);
    abandon();
}

static void fail_limit(const char *format, int64_t limit)
{
    if (earlier_rows_unequal())
        fputs(unequal_lengths, stderr);
    else
        fprintf(stderr, format, (long long)limit);
    abandon();
}

static void fail_format()
{
    if (input_shrunk())
        fail_input(INPUT_UNREADABLE);
    fputs("Unrecognized alignment format\n", stderr);
    abandon();
}

// Each array's slots are noted as soon as it has them.
static void *resize_slots(void *array, size_t slot_size, int64_t *slots, int64_t wanted)
{
    void *resized = *slots ? mem_realloc(array, wanted * slot_size, *slots * slot_size) : mem_alloc(wanted * slot_size);
    if (wanted > *slots)
        memset((char *)resized + *slots * slot_size, 0, (wanted - *slots) * slot_size);
    *slots = wanted;
    return resized;
}

static void resize_all_slots(int64_t wanted)
{
    name_sizes = (int32_t *)resize_slots(name_sizes, sizeof(int32_t), &rd.sizes_slots, wanted);
    names = (char **)resize_slots(names, sizeof(char *), &rd.names_slots, wanted);
    seqs = (char **)resize_slots(seqs, sizeof(char *), &rd.seqs_slots, wanted);
    rd.slot_capacity = wanted;
}

// A coded row shorter than the rest is about to be refused: only a full
// one is committed.
static void close_coded_record()
{
    rd.coding = 0;
    if (rd.cur_len != aln_len)
        return;
    coder_finish(store_coder(0));
    store_commit(store_coder(0));
}

static void close_record()
{
    if (rd.coding) {
        close_coded_record();
        return;
    }
    if (seq_count == 0 || !seqs[seq_count - 1])
        return;
    char *seq = seqs[seq_count - 1];
    if (rd.cur_len < rd.cur_size - 1) {
        seq = seqs[seq_count - 1] = (char *)mem_realloc(seq, rd.cur_len + 1, rd.cur_size);
        rd.cur_size = rd.cur_len + 1;
    }
    seq[rd.cur_len] = 0;
}

static void check_record_length()
{
    if (aln_len == 0) {
        aln_len = rd.cur_len;
        if (aln_len == 0)
            fail("Error: Empty sequence in the alignment\n");
    } else if (rd.cur_len != aln_len) {
        fail(unequal_lengths);
    }
}

static char *alloc_row(int64_t size)
{
    char *row = (char *)mem_alloc(size);
    prefault_row(row, size);
    return row;
}

// Read in pieces, rows are held whole until they amount to max_held_bytes;
// later ones are coded into the row store as they come.
static void open_later_row()
{
    if (!store_is_open() && (forced_row_store || (int64_t)seq_count * aln_len >= max_held_bytes))
        store_open(aln_len, seqs[0], 1);
    if (!store_is_open()) {
        seqs[seq_count] = alloc_row(aln_len + 1);
        return;
    }
    store_arm(1);
    coder_start(store_coder(0), seq_count);
    rd.coding = 1;
}

static void start_header()
{
    close_record();
    if (seq_count > 0)
        check_record_length();
    if (seq_count >= max_seq_count)
        fail_limit("Alignments of more than %lld sequences are not supported\n", max_seq_count);
    if (seq_count == rd.slot_capacity)
        resize_all_slots(rd.slot_capacity + 100);
    // Rows copied after the pass get their memory then, all in one block.
    if (aln_len != 0 && !rd.deferring)
        open_later_row();
    seq_count++;
    rd.cur_len = 0;
    rd.cur_size = 0;
    rd.name_len = 0;
}

// Names of any length are taken whole; the block grows while the header
// arrives in pieces and its size is kept in name_sizes for the release.
static void append_name(const char *p, int64_t n)
{
    int32_t k = seq_count - 1;
    int64_t need = rd.name_len + n + 1;
    if (need > name_sizes[k]) {
        int64_t size = need > 2 * (int64_t)name_sizes[k] ? need : 2 * (int64_t)name_sizes[k];
        if (size > INT_MAX)
            fail("Error: sequence name too long\n");
        names[k] = names[k] ? (char *)mem_realloc(names[k], size, name_sizes[k]) : (char *)mem_alloc(size);
        name_sizes[k] = (int32_t)size;
    }
    memcpy(names[k] + rd.name_len, p, n);
    rd.name_len += n;
}

static void finish_name()
{
    int32_t k = seq_count - 1;
    while (rd.name_len > 0 && (names[k][rd.name_len - 1] == '\r' || names[k][rd.name_len - 1] == '\n'))
        rd.name_len--;
    if (rd.name_len == 0)
        fail("Error: empty sequence name in the alignment\n");
    if (rd.name_len + 1 < name_sizes[k]) {
        names[k] = (char *)mem_realloc(names[k], rd.name_len + 1, name_sizes[k]);
        name_sizes[k] = (int32_t)(rd.name_len + 1);
    }
    names[k][rd.name_len] = 0;
}

// The first sequence fixes the length, so it alone grows; doubling keeps the
// copies linear, and the block is trimmed when the record closes.
static void grow_first(char *&seq)
{
    if (rd.cur_len >= max_aln_len)
        fail_limit("Sequences longer than %lld characters are not supported\n", max_aln_len);
    int64_t size = 2 * rd.cur_size < max_aln_len + 1 ? 2 * rd.cur_size : max_aln_len + 1;
    seq = (char *)mem_realloc(seq, size, rd.cur_size);
    rd.cur_size = size;
}

static void store_first(const char *p, const char *end)
{
    char *&seq = seqs[seq_count - 1];
    if (!seq) {
        seq = (char *)mem_alloc(2);
        rd.cur_size = 2;
    }
    for (;;) {
        rd.cur_len += copy_body(p, end, seq + rd.cur_len, rd.cur_size - 1 - rd.cur_len, &p);
        if (p == end)
            return;
        grow_first(seq);
    }
}

// A later row has its final size: a character beyond it is refused at once.
static void store_later(const char *p, const char *end)
{
    if (rd.coding) {
        p = coder_feed(store_coder(0), p, end);
        rd.cur_len = coder_length(store_coder(0));
        if (p != end)
            fail(unequal_lengths);
        return;
    }
    rd.cur_len += copy_body(p, end, seqs[seq_count - 1] + rd.cur_len, aln_len - rd.cur_len, &p);
    if (p != end)
        fail(unequal_lengths);
}

// Stays in the record across its lines; only a header or the end of the
// piece hands control back. A record of an input held whole has its
// extent noted and its bytes copied later, so that rows fill in parallel.
// The pass touches a page or so of each body; they are let go a MiB at a
// time, since one call per short row would cost more than it frees.
static void release_passed_pages(const char *stop)
{
    if (!rd.released_to)
        rd.released_to = stop;
    if (stop - rd.released_to < ((int64_t)1 << 20))
        return;
    release_input_pages(rd.released_to, stop);
    rd.released_to = stop;
}

static const char *step_sequence(const char *p, const char *end)
{
    const char *stop = rd.deferring ? indexed_body_end(p, end) : body_end(p, end);
    if (aln_len == 0)
        store_first(p, stop);
    else if (!rd.deferring)
        store_later(p, stop);
    else {
        defer_row(seq_count - 1, p, stop);
        rd.cur_len = aln_len;
        // Pages the pass touched (its end, or the whole body when it
        // looked for the end itself) are let go.
        if (rd.storing && rd.mapped)
            release_passed_pages(stop);
    }
    if (stop[-1] == '\n')
        rd.state = LINE_START;
    return stop;
}

static const char *line_end(const char *p, const char *end)
{
    const char *q = (const char *)memchr(p, '\n', end - p);
    return q ? q : end;
}

static const char *step_before_records(const char *p)
{
    if (*p == '\r')
        rd.state = SKIP_BLANK;
    else if (*p == '>') {
        start_header();
        rd.state = IN_HEADER;
    } else if (*p != '\n')
        fail_format();
    return p + 1;
}

static const char *step_line_start(const char *p)
{
    if (*p != '>') {
        rd.state = IN_SEQUENCE;
        return p;
    }
    start_header();
    rd.state = IN_HEADER;
    return p + 1;
}

static const char *step_rest_of_line(const char *p, const char *end)
{
    if (rd.state == IN_SEQUENCE)
        return step_sequence(p, end);
    const char *q = line_end(p, end);
    if (rd.state == IN_HEADER)
        append_name(p, q - p);
    // A line opened by a carriage return is blank only if nothing else
    // follows; skipping it whole would take in text, or a header, unseen.
    for (const char *b = p; rd.state == SKIP_BLANK && b < q; b++)
        if (*b != '\r')
            fail_format();
    if (q == end)
        return end;
    if (rd.state == IN_HEADER)
        finish_name();
    rd.state = rd.state == SKIP_BLANK ? BEFORE_RECORDS : LINE_START;
    return q + 1;
}

void reader_start()
{
    rd = {};
    rd.state = BEFORE_RECORDS;
    rd.threads = 1;
    rd.reading = 1;
}

void reader_defer_rows(int32_t threads)
{
    rd.deferring = 1;
    rd.threads = threads;
}

// Any split of the input into pieces gives the same alignment: the state
// carries over from one piece to the next.
void reader_feed(const char *p, int64_t n)
{
    const char *end = p + n;
    if (rd.deferring && !rd.sized) {
        rd.sized = 1;
        rd.storing = forced_row_store || n >= min_stored_bytes;
    }
    // On one thread, or over a small input, the pass finds the ends about as
    // fast as an index would; a parallel region can also wait a scheduler
    // slice for a thread that lost its core.
    if (rd.deferring && rd.threads > 1 && !rd.indexed && n >= min_indexed_bytes) {
        rd.indexed = 1;
        if (!index_headers(p, end, rd.threads, rd.storing && rd.mapped))
            fail_input(INPUT_UNREADABLE);
    }
    while (p < end) {
        if (rd.state == BEFORE_RECORDS)
            p = step_before_records(p);
        else if (rd.state == LINE_START)
            p = step_line_start(p);
        else
            p = step_rest_of_line(p, end);
    }
}

void reader_finish()
{
    free_header_index();
    if (rd.state == BEFORE_RECORDS || rd.state == SKIP_BLANK)
        fail_format();
    if (rd.state == IN_HEADER)
        finish_name();
    close_record();
    check_record_length();
    rows_verdict rows = rd.storing ? encode_deferred_rows(rd.threads, rd.mapped) : copy_deferred_rows(rd.threads);
    if (rows == ROWS_UNREADABLE)
        fail_input(INPUT_UNREADABLE);
    if (rows == ROWS_UNEQUAL)
        fail(unequal_lengths);
    if (rd.slot_capacity != seq_count)
        resize_all_slots(seq_count);
    rd.reading = 0;
}

static void report_size()
{
    fprintf(stderr, " - %d sequences, length: %lld bp\n", seq_count, (long long)aln_len);
}

static void feed_input(int32_t threads)
{
    const char *piece;
    int64_t n = read_input(&piece);
    if (input_is_whole()) {
        reader_defer_rows(threads);
        rd.mapped = 1;
    }
    for (; n > 0; n = read_input(&piece))
        reader_feed(piece, n);
    if (n < 0)
        fail_input(n);
    reader_finish();
}

// A fault on the pages of a mapped file that shrank comes back here; the
// store and the input are then as a refusal leaves them.
static void feed_guarded(int32_t threads)
{
    sigjmp_buf jump;
    arm_read_fault(&jump);
    if (sigsetjmp(jump, 0))
        fail_input(INPUT_UNREADABLE);
    feed_input(threads);
    arm_read_fault(nullptr);
}

void load_opened_input(int32_t threads)
{
    reader_start();
    feed_guarded(threads);
    // Cut off inside its last page, a file reads as zeros there, no fault.
    if (input_shrunk())
        fail_input(INPUT_UNREADABLE);
    close_input();
    report_size();
}

void load_alignment(const char *path, int32_t threads)
{
    open_input(path);
    load_opened_input(threads);
}
