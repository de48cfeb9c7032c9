#include "alignment/fasta_reader.h"

#include <unistd.h>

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
#include "base/failure.h"
#include "base/memory.h"

static const char *const unequal_lengths = "Error: Sequences don't have same lengths\n";

// The part of a large input held whole that is indexed and coded at a
// time: small enough that the pages the coding reads are still cached,
// large enough that the scans and their waits are few.
#define WINDOW_BYTES ((int64_t)1 << 30)

// Slot arrays resized unevenly: free_alignment could not state their
// sizes, so the whole store is released here.
static void release_uneven_store(fasta_reader *r)
{
    alignment *a = r->a;
    free_records(a);
    if (a->name_sizes)
        mem_free(a->account, a->name_sizes, r->pass.sizes_slots * sizeof(int32_t));
    if (r->a->names)
        mem_free(a->account, a->names, r->pass.names_slots * sizeof(char *));
    if (r->a->seqs)
        mem_free(a->account, a->seqs, r->pass.seqs_slots * sizeof(char *));
    r->a->name_sizes = nullptr;
    r->a->names = nullptr;
    r->a->seqs = nullptr;
    r->a->seq_count = 0;
    r->a->aln_len = 0;
}

// Gives the store the sizes free_alignment states, with no allocation: it
// runs on the way out, an allocation failure included.
static void settle_store(fasta_reader *r)
{
    if (!r->pass.reading)
        return;
    r->pass.reading = 0;
    if (r->a->aln_len == 0 && r->a->seq_count > 0 && r->a->seqs[r->a->seq_count - 1]) {
        mem_free(r->a->account, r->a->seqs[r->a->seq_count - 1], r->pass.cur_size);
        r->a->seqs[r->a->seq_count - 1] = nullptr;
    }
    if (r->pass.sizes_slots == r->pass.names_slots && r->pass.names_slots == r->pass.seqs_slots)
        r->a->seq_count = (int32_t)r->pass.seqs_slots;
    else
        release_uneven_store(r);
}

// Leaves with code 1 and the message; what the reading holds is released
// by free_reader.
[[noreturn]] static void abandon(fasta_reader *r, const char *message)
{
    fail_call_text(r->account->guard, 1, message);
}

void free_reader(fasta_reader *r)
{
    if (r->armed) {
        restore_read_fault(r->outer_arm);
        r->armed = 0;
    }
    free_header_index(&r->index);
    drop_deferred_rows(&r->deferred);
    if (r->a)
        settle_store(r);
    close_input(&r->in);
    r->a = nullptr;
}

[[noreturn]] static void fail_input(fasta_reader *r, int64_t failure)
{
    const char *path = r->in.path;
    call_guard *guard = r->account->guard;
    int fd = r->in.fd;
    if (failure == INPUT_CHANGED && path)
        fail_call_name(guard, 1, "Alignment file \"%s\" changed while it was read\n", path);
    if (failure == INPUT_CHANGED && fd != STDIN_FILENO)
        fail_call(guard, 1, "Descriptor %d changed while it was read\n", fd);
    if (failure == INPUT_CHANGED)
        abandon(r, "Standard input changed while it was read\n");
    if (failure == INPUT_DAMAGED && path)
        fail_call_name(guard, 1, "Damaged or truncated gzip data in alignment file \"%s\"\n", path);
    // A caller's bytes or descriptor are named as what they are.
    if (r->in.from_bytes)
        abandon(r, "Damaged or truncated gzip data in the alignment in memory\n");
    if (failure == INPUT_DAMAGED && !path && fd != STDIN_FILENO)
        fail_call(guard, 1, "Damaged or truncated gzip data on descriptor %d\n", fd);
    if (failure == INPUT_DAMAGED)
        abandon(r, "Damaged or truncated gzip data on standard input\n");
    // A file that shrank under its mapping has no reason of the system's.
    const char *cause = r->in.error ? strerror(r->in.error) : nullptr;
    if (path)
        fail_call_name_because(guard, 1, "Can't read alignment file \"%s\"\n", path, cause);
    if (fd != STDIN_FILENO) {
        char line[64];
        snprintf(line, sizeof line, "Can't read descriptor %d\n", fd);
        fail_call_because(guard, 1, line, cause);
    }
    fail_call_because(guard, 1, "Can't read standard input\n", cause);
}

// Rows still to be copied come earlier in the input than the failure at
// hand, so a fault among them is the one to report; and a file that shrank
// or changed while read makes any verdict on its text moot.
static void fail_if_changed(fasta_reader *r)
{
    int64_t change = input_change(&r->in);
    if (change)
        fail_input(r, change);
}

// Row `index` (from 0) is the first whose length differs from the first
// row's: it has `length` characters, or more than the first (-1), which a
// reader that refuses it at once cannot count.
[[noreturn]] static void fail_unequal(fasta_reader *r, int32_t index, int64_t length)
{
    const alignment *a = r->a;
    char *shown = shown_name(a->names[index]);
    const char *name = shown ? shown : a->names[index];
    const char *format = length < 0 ? "%s  sequence %d \"%s\" has more than %lld bp, the first has %lld bp\n"
                                    : "%s  sequence %d \"%s\" has %lld bp, the first has %lld bp\n";
    long long told = length < 0 ? (long long)a->aln_len : (long long)length;
    int size = snprintf(nullptr, 0, format, unequal_lengths, index + 1, name, told, (long long)a->aln_len);
    char *message = size >= 0 ? (char *)malloc((size_t)size + 1) : nullptr;
    if (message)
        snprintf(message, (size_t)size + 1, format, unequal_lengths, index + 1, name, told,
                 (long long)a->aln_len);
    free(shown);
    fail_call_owned(r->account->guard, 1, message);
}

[[noreturn]] static void fail_noted_unequal(fasta_reader *r)
{
    fail_unequal(r, r->deferred.unequal_index, r->deferred.unequal_length);
}

static bool earlier_rows_unequal(fasta_reader *r)
{
    rows_verdict rows = check_deferred_rows(&r->deferred, r->a, r->pass.threads);
    fail_if_changed(r);
    if (rows == ROWS_UNREADABLE)
        fail_input(r, INPUT_UNREADABLE);
    return rows == ROWS_UNEQUAL;
}

[[noreturn]] static void fail(fasta_reader *r, const char *message)
{
    if (earlier_rows_unequal(r))
        fail_noted_unequal(r);
    abandon(r, message);
}

// The current record is the first of the wrong length, unless a row noted
// before it is.
[[noreturn]] static void fail_record_unequal(fasta_reader *r, int64_t length)
{
    if (earlier_rows_unequal(r))
        fail_noted_unequal(r);
    fail_unequal(r, r->a->seq_count - 1, length);
}

[[noreturn]] static void fail_limit(fasta_reader *r, const char *format, int64_t limit)
{
    if (earlier_rows_unequal(r))
        fail_noted_unequal(r);
    fail_call(r->account->guard, 1, format, (long long)limit);
}

// Told by the first byte alone: the input may come in pieces of any size,
// the first of one byte, and the hint must not depend on where they end.
// No FASTA input starts with 0xef, the first byte of the mark.
static bool starts_with_byte_order_mark(const fasta_reader *r, const char *p)
{
    return r->pass.fed + (p - r->pass.piece) == 0 && (unsigned char)*p == 0xef;
}

// What the input looks like instead of FASTA, from the byte that is not a
// header's '>' (null: the input ended before any such byte).
static const char *unrecognized_cause(const fasta_reader *r, const char *p)
{
    if (!p)
        return r->pass.fed == 0 ? "the input is empty" : "the input holds only blank lines";
    if (*p == '@')
        return "it starts with '@', as FASTQ does; a FASTA alignment starts with '>'";
    if (starts_with_byte_order_mark(r, p))
        return "it starts with a UTF-8 byte-order mark; a FASTA alignment starts with '>'";
    return "its first line does not start with '>'";
}

[[noreturn]] static void fail_format(fasta_reader *r, const char *p)
{
    fail_if_changed(r);
    fail_call_because(r->account->guard, 1, "Unrecognized alignment format\n", unrecognized_cause(r, p));
}

// Each array's slots are noted as soon as it has them.
static void *resize_slots(mem_account *account, void *array, size_t slot_size, int64_t *slots, int64_t wanted)
{
    void *resized = *slots ? mem_realloc(account, array, wanted * slot_size, *slots * slot_size)
                           : mem_alloc(account, wanted * slot_size);
    if (wanted > *slots)
        memset((char *)resized + *slots * slot_size, 0, (wanted - *slots) * slot_size);
    *slots = wanted;
    return resized;
}

static void resize_all_slots(fasta_reader *r, int64_t wanted)
{
    r->a->name_sizes = (int32_t *)resize_slots(r->a->account, r->a->name_sizes, sizeof(int32_t),
                                               &r->pass.sizes_slots, wanted);
    r->a->names =
        (char **)resize_slots(r->a->account, r->a->names, sizeof(char *), &r->pass.names_slots, wanted);
    r->a->seqs =
        (char **)resize_slots(r->a->account, r->a->seqs, sizeof(char *), &r->pass.seqs_slots, wanted);
    r->pass.slot_capacity = wanted;
}

// A coded row shorter than the rest is about to be refused: only a full
// one is committed.
static void close_coded_record(fasta_reader *r)
{
    r->pass.coding = 0;
    if (r->pass.cur_len != r->a->aln_len)
        return;
    row_store *st = &r->a->store;
    coder_finish(st, store_coder(st, 0));
    store_commit(st, store_coder(st, 0), r->a->seqs);
}

static void close_record(fasta_reader *r)
{
    if (r->pass.coding) {
        close_coded_record(r);
        return;
    }
    if (r->a->seq_count == 0 || !r->a->seqs[r->a->seq_count - 1])
        return;
    char *seq = r->a->seqs[r->a->seq_count - 1];
    if (r->pass.cur_len < r->pass.cur_size - 1) {
        seq = r->a->seqs[r->a->seq_count - 1] =
            (char *)mem_realloc(r->a->account, seq, r->pass.cur_len + 1, r->pass.cur_size);
        r->pass.cur_size = r->pass.cur_len + 1;
    }
    seq[r->pass.cur_len] = 0;
}

static void check_record_length(fasta_reader *r)
{
    if (r->a->aln_len == 0) {
        r->a->aln_len = r->pass.cur_len;
        if (r->a->aln_len == 0)
            fail(r, "Error: Empty sequence in the alignment\n");
    } else if (r->pass.cur_len != r->a->aln_len) {
        fail_record_unequal(r, r->pass.cur_len);
    }
}

static char *alloc_row(fasta_reader *r, int64_t size)
{
    char *row = (char *)mem_alloc(r->a->account, size);
    prefault_row(row, size);
    return row;
}

// Read in pieces, rows are held whole until they amount to max_held_bytes;
// later ones are coded into the row store as they come.
static void open_later_row(fasta_reader *r)
{
    row_store *st = &r->a->store;
    if (!store_is_open(st) &&
        (r->tuning->row_store || (int64_t)r->a->seq_count * r->a->aln_len >= r->tuning->max_held_bytes))
        store_open(st, r->a->aln_len, r->a->seqs[0], 1);
    if (!store_is_open(st)) {
        r->a->seqs[r->a->seq_count] = alloc_row(r, r->a->aln_len + 1);
        return;
    }
    store_arm(st, 1);
    coder_start(store_coder(st, 0), r->a->seq_count);
    r->pass.coding = 1;
}

static void start_header(fasta_reader *r)
{
    close_record(r);
    if (r->a->seq_count > 0)
        check_record_length(r);
    if (r->a->seq_count >= r->tuning->max_seq_count)
        fail_limit(r, "Alignments of more than %lld sequences are not supported\n", r->tuning->max_seq_count);
    if (r->a->seq_count == r->pass.slot_capacity)
        resize_all_slots(r, r->pass.slot_capacity + 100);
    // Rows copied after the pass get their memory then, all in one block.
    if (r->a->aln_len != 0 && !r->pass.deferring)
        open_later_row(r);
    r->a->seq_count++;
    r->pass.cur_len = 0;
    r->pass.cur_size = 0;
    r->pass.name_len = 0;
}

// Names of any length are taken whole; the block grows while the header
// arrives in pieces and its size is kept in r->a->name_sizes for the release.
static void append_name(fasta_reader *r, const char *p, int64_t n)
{
    int32_t k = r->a->seq_count - 1;
    int64_t need = r->pass.name_len + n + 1;
    if (need > r->a->name_sizes[k]) {
        int64_t size = need > 2 * (int64_t)r->a->name_sizes[k] ? need : 2 * (int64_t)r->a->name_sizes[k];
        if (size > INT_MAX)
            fail(r, "Error: sequence name too long\n");
        r->a->names[k] = r->a->names[k]
                             ? (char *)mem_realloc(r->a->account, r->a->names[k], size, r->a->name_sizes[k])
                             : (char *)mem_alloc(r->a->account, size);
        r->a->name_sizes[k] = (int32_t)size;
    }
    memcpy(r->a->names[k] + r->pass.name_len, p, n);
    r->pass.name_len += n;
}

static void finish_name(fasta_reader *r)
{
    int32_t k = r->a->seq_count - 1;
    while (r->pass.name_len > 0 &&
           (r->a->names[k][r->pass.name_len - 1] == '\r' || r->a->names[k][r->pass.name_len - 1] == '\n'))
        r->pass.name_len--;
    if (r->pass.name_len == 0)
        fail(r, "Error: empty sequence name in the alignment\n");
    if (r->pass.name_len + 1 < r->a->name_sizes[k]) {
        r->a->names[k] =
            (char *)mem_realloc(r->a->account, r->a->names[k], r->pass.name_len + 1, r->a->name_sizes[k]);
        r->a->name_sizes[k] = (int32_t)(r->pass.name_len + 1);
    }
    r->a->names[k][r->pass.name_len] = 0;
}

// The first sequence fixes the length, so it alone grows; doubling keeps the
// copies linear, and the block is trimmed when the record closes.
static void grow_first(fasta_reader *r, char *&seq)
{
    int64_t max_len = r->tuning->max_aln_len;
    if (r->pass.cur_len >= max_len)
        fail_limit(r, "Sequences longer than %lld characters are not supported\n", max_len);
    int64_t size = 2 * r->pass.cur_size < max_len + 1 ? 2 * r->pass.cur_size : max_len + 1;
    seq = (char *)mem_realloc(r->a->account, seq, size, r->pass.cur_size);
    r->pass.cur_size = size;
}

static void store_first(fasta_reader *r, const char *p, const char *end)
{
    char *&seq = r->a->seqs[r->a->seq_count - 1];
    if (!seq) {
        seq = (char *)mem_alloc(r->a->account, 2);
        r->pass.cur_size = 2;
    }
    for (;;) {
        r->pass.cur_len +=
            copy_body(p, end, seq + r->pass.cur_len, r->pass.cur_size - 1 - r->pass.cur_len, &p);
        if (p == end)
            return;
        grow_first(r, seq);
    }
}

// A later row has its final size: a character beyond it is refused at once.
static void store_later(fasta_reader *r, const char *p, const char *end)
{
    if (r->pass.coding) {
        row_store *st = &r->a->store;
        p = coder_feed(st, store_coder(st, 0), p, end);
        r->pass.cur_len = coder_length(store_coder(st, 0));
        if (p != end)
            fail_record_unequal(r, -1);
        return;
    }
    r->pass.cur_len += copy_body(p, end, r->a->seqs[r->a->seq_count - 1] + r->pass.cur_len,
                                 r->a->aln_len - r->pass.cur_len, &p);
    if (p != end)
        fail_record_unequal(r, -1);
}

// Stays in the record across its lines; only a header or the end of the
// piece hands control back. A record of an input held whole has its
// extent noted and its bytes copied later, so that rows fill in parallel.
// The pass touches a page or so of each body; they are let go a MiB at a
// time, since one call per short row would cost more than it frees.
static void release_passed_pages(fasta_reader *r, const char *stop)
{
    if (!r->pass.released_to)
        r->pass.released_to = stop;
    if (stop - r->pass.released_to < ((int64_t)1 << 20))
        return;
    release_input_pages(r->pass.released_to, stop);
    r->pass.released_to = stop;
}

// Indexed a window at a time, the input has a noted header after every
// body the pass walks, but the last window's last body.
static const char *deferred_body_end(fasta_reader *r, const char *p, const char *end)
{
    if (!r->pass.indexed)
        return indexed_body_end(&r->index, p, end);
    const char *next = next_indexed_header(&r->index, p);
    return next ? next : end;
}

static const char *step_sequence(fasta_reader *r, const char *p, const char *end)
{
    const char *stop = r->pass.deferring ? deferred_body_end(r, p, end) : body_end(p, end);
    if (r->a->aln_len == 0)
        store_first(r, p, stop);
    else if (!r->pass.deferring)
        store_later(r, p, stop);
    else {
        defer_row(&r->deferred, r->a->seq_count - 1, p, stop);
        r->pass.cur_len = r->a->aln_len;
        // Pages the pass touched (its end, or the whole body when it
        // looked for the end itself) are let go.
        if (r->pass.storing && r->pass.mapped)
            release_passed_pages(r, stop);
    }
    if (stop[-1] == '\n')
        r->pass.state = LINE_START;
    return stop;
}

static const char *line_end(const char *p, const char *end)
{
    const char *q = (const char *)memchr(p, '\n', end - p);
    return q ? q : end;
}

static const char *step_before_records(fasta_reader *r, const char *p)
{
    if (*p == '\r')
        r->pass.state = SKIP_BLANK;
    else if (*p == '>') {
        start_header(r);
        r->pass.state = IN_HEADER;
    } else if (*p != '\n')
        fail_format(r, p);
    return p + 1;
}

static const char *step_line_start(fasta_reader *r, const char *p)
{
    if (*p != '>') {
        r->pass.state = IN_SEQUENCE;
        return p;
    }
    start_header(r);
    r->pass.state = IN_HEADER;
    return p + 1;
}

static const char *step_rest_of_line(fasta_reader *r, const char *p, const char *end)
{
    if (r->pass.state == IN_SEQUENCE)
        return step_sequence(r, p, end);
    const char *q = line_end(p, end);
    if (r->pass.state == IN_HEADER)
        append_name(r, p, q - p);
    // A line opened by a carriage return is blank only if nothing else
    // follows; skipping it whole would take in text, or a header, unseen.
    for (const char *b = p; r->pass.state == SKIP_BLANK && b < q; b++)
        if (*b != '\r')
            fail_format(r, b);
    if (q == end)
        return end;
    if (r->pass.state == IN_HEADER)
        finish_name(r);
    r->pass.state = r->pass.state == SKIP_BLANK ? BEFORE_RECORDS : LINE_START;
    return q + 1;
}

// Before the pass reads the input itself, or leaves it, the names it
// took unread are read: a message may name any of them.
static void read_taken_names(fasta_reader *r)
{
    reader_pass *s = &r->pass;
    if (s->named_to == s->named_from)
        return;
    bool read =
        read_indexed_names(&r->index, s->named_from, s->named_to, s->named_row, r->a->names, s->threads);
    s->named_from = s->named_to = 0;
    if (!read)
        fail_input(r, INPUT_UNREADABLE);
}

// The record whose header is the noted one at p, taken as the pass would
// take it, when it cannot fail but for memory: its header's line and its
// body's end are known, and the record before it is whole. Returns where
// the record ends, or null when the pass must read it.
static const char *take_plain_record(fasta_reader *r, const char *p)
{
    header_index *x = &r->index;
    reader_pass *s = &r->pass;
    if (!x->line_lengths || next_indexed_header(x, p - 1) != p || x->next_header + 1 >= x->header_count)
        return nullptr;
    int64_t j = x->next_header;
    if (x->line_lengths[j] < 0 || r->a->aln_len == 0 || s->cur_len != r->a->aln_len ||
        r->a->seq_count >= r->tuning->max_seq_count)
        return nullptr;
    start_header(r);
    int32_t k = r->a->seq_count - 1, n = x->name_lengths[j];
    r->a->names[k] = (char *)mem_alloc(r->a->account, (size_t)n + 1);
    r->a->name_sizes[k] = n + 1;
    s->name_len = n;
    if (s->named_to != j || s->named_to == s->named_from) {
        s->named_from = j;
        s->named_row = k;
    }
    s->named_to = j + 1;
    const char *body = p + 1 + x->line_lengths[j] + 1, *next = x->headers[j + 1];
    if (body < next) {
        defer_row(&r->deferred, k, body, next);
        s->cur_len = r->a->aln_len;
    }
    s->state = LINE_START;
    return next;
}

// The pass over [p, stop), which ends at a record's start or at the end of
// the input.
static const char *walk_records(fasta_reader *r, const char *p, const char *stop, const char *end)
{
    while (p < stop) {
        const char *next = r->pass.state == LINE_START ? take_plain_record(r, p) : nullptr;
        if (next) {
            p = next;
            continue;
        }
        read_taken_names(r);
        if (r->pass.state == BEFORE_RECORDS)
            p = step_before_records(r, p);
        else if (r->pass.state == LINE_START)
            p = step_line_start(r, p);
        else
            p = step_rest_of_line(r, p, end);
    }
    return p;
}

static void code_noted_rows(fasta_reader *r)
{
    rows_verdict rows = encode_deferred_rows(&r->deferred, r->a, r->pass.threads, r->pass.mapped);
    if (rows == ROWS_UNREADABLE)
        fail_input(r, INPUT_UNREADABLE);
    if (rows == ROWS_UNEQUAL) {
        fail_if_changed(r);
        fail_noted_unequal(r);
    }
}

// Windows of the input, each indexed, walked and, when its rows go to the
// row store, coded while its pages are still cached: a file larger than
// memory is read once. The walk of a window stops at its last header,
// whose record the next window ends.
static void walk_windows(fasta_reader *r, const char *begin, const char *end)
{
    reader_pass *s = &r->pass;
    int64_t window = r->tuning->window_bytes > 0 ? r->tuning->window_bytes : WINDOW_BYTES;
    if (!s->storing || window > end - begin)
        window = end - begin;
    const char *p = begin;
    s->covered = begin;
    while (p < end) {
        const char *to = end - s->covered > window ? s->covered + window : end;
        prefetch_input(&r->in, to, end - to < window ? end - to : window);
        if (!index_headers(&r->index, begin, s->covered, to, end, s->threads, s->storing && s->mapped))
            fail_input(r, INPUT_UNREADABLE);
        s->covered = to;
        // Headers that a second scan counted otherwise: the text changed
        // under it, and the pass finds the ends itself.
        if (!r->index.headers) {
            s->indexed = 0;
            walk_records(r, p, end, end);
            return;
        }
        const header_index *x = &r->index;
        const char *last = x->header_count > 0 ? x->headers[x->header_count - 1] : p;
        p = walk_records(r, p, to == end ? end : last > p ? last : p, end);
        read_taken_names(r);
        if (s->storing && to < end)
            code_noted_rows(r);
    }
}

void init_reader(fasta_reader *r, const qm_tuning *tuning, mem_account *account)
{
    *r = {};
    if (!tuning)
        qm_default_tuning(&r->defaults);
    r->tuning = tuning ? tuning : &r->defaults;
    r->account = account;
    r->in.account = account;
    r->in.fd = -1;
    r->index.account = account;
    r->deferred.account = account;
}

void reader_start(fasta_reader *r, alignment *a)
{
    free_alignment(a);
    r->a = a;
    r->pass = {};
    r->pass.state = BEFORE_RECORDS;
    r->pass.threads = 1;
    r->pass.reading = 1;
}

void reader_defer_rows(fasta_reader *r, int32_t threads)
{
    r->pass.deferring = 1;
    r->pass.threads = threads;
}

// Any split of the input into pieces gives the same alignment: the state
// carries over from one piece to the next.
void reader_feed(fasta_reader *r, const char *p, int64_t n)
{
    const char *end = p + n;
    r->pass.piece = p;
    if (r->pass.deferring && !r->pass.sized) {
        r->pass.sized = 1;
        r->pass.storing = r->tuning->row_store || n >= r->tuning->min_stored_bytes;
    }
    // On one thread, or over a small input, the pass finds the ends about as
    // fast as an index would; a parallel region can also wait a scheduler
    // slice for a thread that lost its core.
    if (r->pass.deferring && r->pass.threads > 1 && !r->pass.indexed && n >= r->tuning->min_indexed_bytes) {
        r->pass.indexed = 1;
        walk_windows(r, p, end);
    } else
        walk_records(r, p, end, end);
    r->pass.fed += n;
}

void reader_finish(fasta_reader *r)
{
    free_header_index(&r->index);
    if (r->pass.state == BEFORE_RECORDS || r->pass.state == SKIP_BLANK)
        fail_format(r, nullptr);
    if (r->pass.state == IN_HEADER)
        finish_name(r);
    close_record(r);
    check_record_length(r);
    rows_verdict rows = r->pass.storing
                            ? encode_deferred_rows(&r->deferred, r->a, r->pass.threads, r->pass.mapped)
                            : copy_deferred_rows(&r->deferred, r->a, r->pass.threads);
    if (rows == ROWS_UNREADABLE)
        fail_input(r, INPUT_UNREADABLE);
    if (rows == ROWS_UNEQUAL) {
        fail_if_changed(r);
        fail_noted_unequal(r);
    }
    drop_deferred_rows(&r->deferred);
    if (r->pass.slot_capacity != r->a->seq_count)
        resize_all_slots(r, r->a->seq_count);
    r->pass.reading = 0;
}

static void feed_input(fasta_reader *r, int32_t threads)
{
    const char *piece;
    int64_t n = read_input(&r->in, &piece);
    if (input_is_whole(&r->in)) {
        reader_defer_rows(r, threads);
        r->pass.mapped = input_is_mapped(&r->in);
    }
    for (; n > 0; n = read_input(&r->in, &piece))
        reader_feed(r, piece, n);
    if (n < 0)
        fail_input(r, n);
    reader_finish(r);
}

// A fault on the pages of a mapped file that shrank comes back here; the
// store and the input are then as a refusal leaves them. Only the mapping
// is watched: the threads that copy rows out of it watch it too.
static void feed_guarded(fasta_reader *r, int32_t threads)
{
    sigjmp_buf jump;
    r->outer_arm = arm_read_fault(&jump, r->in.map, r->in.map ? r->in.map_size : 0);
    r->armed = 1;
    if (sigsetjmp(jump, 0))
        fail_input(r, INPUT_UNREADABLE);
    feed_input(r, threads);
    restore_read_fault(r->outer_arm);
    r->armed = 0;
}

// The threads that scan and copy rows of the mapping watch it for faults.
static void watch_input(fasta_reader *r)
{
    const char *map = r->in.map;
    int64_t size = map ? r->in.map_size : 0;
    r->index.fault_begin = r->deferred.fault_begin = map;
    r->index.fault_size = r->deferred.fault_size = size;
    r->index.reads = r->deferred.reads = input_mapped_reads(&r->in);
    r->index.piece = r->deferred.piece = r->tuning->read_piece_bytes;
}

void open_alignment_path(fasta_reader *r, const char *path)
{
    open_input_path(&r->in, r->account, path);
    watch_input(r);
}

void open_alignment_fd(fasta_reader *r, int fd)
{
    open_input_fd(&r->in, r->account, fd, nullptr);
    watch_input(r);
}

void open_alignment_bytes(fasta_reader *r, const char *bytes, int64_t size)
{
    open_input_bytes(&r->in, r->account, bytes, size);
    watch_input(r);
}

void read_alignment(fasta_reader *r, alignment *a, int32_t threads)
{
    r->zero_padded = 0;
    reader_start(r, a);
    feed_guarded(r, threads < 1 ? 1 : threads);
    // Cut off inside its last page, a file reads as zeros there, no fault;
    // written over, it reads as a mix of two texts.
    fail_if_changed(r);
    r->zero_padded = r->in.gz.zero_padded;
    close_input(&r->in);
    r->a = nullptr;
}
