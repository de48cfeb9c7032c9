/* A C program that embeds the library as a caller would: a damaged input
 * comes back as a message and the program goes on; two alignments live at
 * once, each counted, and the rectangle of one against the other; every
 * object is released to a zero balance; two threads of the program's own
 * do the same work at once; failed allocations leave nothing held. Every
 * count is checked against a plain comparison of the rows. */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "quillmere.h"

/* A plain int that CHECK raises without a lock, so CHECK belongs on the main thread; the worker
   threads report through their own ok field. */
static int failures = 0;

#define CHECK(cond)                                                                                          \
    do {                                                                                                     \
        if (!(cond)) {                                                                                       \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);                         \
            failures++;                                                                                      \
        }                                                                                                    \
    } while (0)

/* A set of near sequences, as a collection of genomes is: a few mutations
 * each, runs of N and gaps, lower case, duplicates. */
typedef struct sample_set {
    int32_t n;
    int64_t len;
    /* Both arrays own n separately allocated, terminated strings; len leaves the terminator out. */
    char **names;
    char **rows;
} sample_set;

/* A linear congruential step modulo 2^64. Only the top 31 bits are returned, because the low bits
   of such a generator repeat with short periods and the callers take small remainders. The state
   belongs to the caller, so one seed gives one sequence of numbers. */
static uint64_t next_random(uint64_t *state)
{
    *state = *state * 6364136223846793005ULL + 1442695040888963407ULL;
    return *state >> 33;
}

static sample_set make_samples(int32_t n, int64_t len, uint64_t seed, const char *prefix)
{
    static const char bases[] = "ACGT";
    static const char others[] = "ACGTNRY-acgt";
    sample_set s = {n, len, calloc((size_t)n, sizeof(char *)), calloc((size_t)n, sizeof(char *))};
    char *root = malloc((size_t)len + 1);
    for (int64_t c = 0; c < len; c++)
        root[c] = bases[next_random(&seed) % 4];
    root[len] = 0;
    for (int32_t i = 0; i < n; i++) {
        s.names[i] = malloc(32);
        snprintf(s.names[i], 32, "%s%d", prefix, i + 1);
        s.rows[i] = malloc((size_t)len + 1);
        /* About one row in five repeats an earlier row exactly. Row 0 has none before it, and
           testing i first also keeps the remainder by i from dividing by zero. */
        if (i > 0 && next_random(&seed) % 5 == 0) {
            memcpy(s.rows[i], s.rows[next_random(&seed) % (uint64_t)i], (size_t)len + 1);
            continue;
        }
        memcpy(s.rows[i], root, (size_t)len + 1);
        /* From 0 to 39 writes, not differences: two can land on one column, and a write can put
           back the letter already there. */
        int32_t changes = (int32_t)(next_random(&seed) % 40);
        for (int32_t k = 0; k < changes; k++)
            s.rows[i][next_random(&seed) % (uint64_t)len] = others[next_random(&seed) % 12];
        if (next_random(&seed) % 4 == 0) {
            /* The run is cut at the row's end: with len 3000 and at 2900, only 100 columns become
               N. */
            int64_t at = (int64_t)(next_random(&seed) % (uint64_t)len), run = 200;
            for (int64_t c = at; c < at + run && c < len; c++)
                s.rows[i][c] = 'N';
        }
    }
    free(root);
    return s;
}

static void free_samples(sample_set *s)
{
    for (int32_t i = 0; i < s->n; i++) {
        free(s->names[i]);
        free(s->rows[i]);
    }
    free(s->names);
    free(s->rows);
}

/* The FASTA text, wrapped at 60 characters. */
static char *fasta_text(const sample_set *s, size_t *size)
{
    /* Room for each row's letters, a newline per full 60 columns, and 48 bytes for the rest: the
       name line (at most 31 characters with its two marks), the newline of a partial last line and
       the terminator sprintf writes. A row of 3000 gets 3000 + 50 + 48 = 3098 bytes. The finished
       text is not terminated, so it must be used with its size. */
    size_t cap = (size_t)s->n * ((size_t)s->len + (size_t)s->len / 60 + 48), at = 0;
    char *text = malloc(cap);
    for (int32_t i = 0; i < s->n; i++) {
        at += (size_t)sprintf(text + at, ">%s\n", s->names[i]);
        for (int64_t c = 0; c < s->len; c += 60) {
            int64_t k = s->len - c < 60 ? s->len - c : 60;
            memcpy(text + at, s->rows[i] + c, (size_t)k);
            at += (size_t)k;
            text[at++] = '\n';
        }
    }
    *size = at;
    return text;
}

static int is_base(char c)
{
    /* strchr also finds the terminator of its string, so a zero byte has to be ruled out
       separately. */
    return strchr("ACGTUacgtu", c) != NULL && c != 0;
}

static char base_of(char c)
{
    /* Clearing bit 0x20 turns an ASCII letter into upper case; u and U then both become T, so RNA
       and DNA spellings compare equal. This holds for letters only, which is why plain_count asks
       is_base first. */
    c = (char)(c & ~0x20);
    return c == 'U' ? 'T' : c;
}

/* The slow reference that the library's counts are held against. Under QM_COUNT_ALL the raw bytes
   are compared, so case, gaps and N all count; under another rule a column counts only where both
   rows have a base. For ACGN against aTG- the first gives 3 (A/a, C/T, N/-) and the second gives 1
   (C/T). */
static int32_t plain_count(const char *a, const char *b, int64_t len, qm_rule rule)
{
    int32_t d = 0;
    for (int64_t c = 0; c < len; c++) {
        if (rule == QM_COUNT_ALL)
            d += a[c] != b[c];
        else
            d += is_base(a[c]) && is_base(b[c]) && base_of(a[c]) != base_of(b[c]);
    }
    return d;
}

/* Besides the code and the exact message, a failed call must report nothing held. Clearing the
   error must reset it, because the caller passes the same struct to its next call. */
static void check_failure(qm_error *error, int code, const char *message)
{
    CHECK(error->code == code);
    CHECK(error->message && strcmp(error->message, message) == 0);
    CHECK(error->held == 0);
    qm_error_clear(error);
    CHECK(error->code == 0 && error->message == NULL);
}

static void damaged_inputs_come_back_as_messages(void)
{
    qm_error error = {0, NULL, 0};
    static const char unequal[] = ">a\nACGT\n>b\nACG\n";
    /* The size leaves out the literal's terminator, so only the FASTA text is passed. */
    CHECK(qm_load_bytes(unequal, sizeof unequal - 1, 1, NULL, &error) == NULL);
    check_failure(
        &error, 1,
        "Error: Sequences don't have same lengths\n  sequence 2 \"b\" has 3 bp, the first has 4 bp\n");
    CHECK(qm_load_bytes("", 0, 2, NULL, &error) == NULL);
    check_failure(&error, 1, "Unrecognized alignment format\n  the input is empty\n");
    CHECK(qm_load_path("/nonexistent/alignment.fasta", 1, NULL, &error) == NULL);
    check_failure(
        &error, 1,
        "Can't open alignment file \"/nonexistent/alignment.fasta\"\n  No such file or directory\n");
    /* A gzip header and nothing more: the bytes are named as what they are. */
    static const unsigned char cut_gzip[] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
    CHECK(qm_load_bytes(cut_gzip, sizeof cut_gzip, 1, NULL, &error) == NULL);
    check_failure(&error, 1, "Damaged or truncated gzip data in the alignment in memory\n");
    int ends[2];
    /* Ten bytes fit in a pipe's buffer, so this write does not wait although nothing is reading
       yet. */
    CHECK(pipe(ends) == 0 && write(ends[1], cut_gzip, sizeof cut_gzip) == (ssize_t)sizeof cut_gzip);
    /* The reader sees the end of the input only once the write end is closed; left open, a read
       past the tenth byte would block. */
    close(ends[1]);
    char expected[64];
    /* The system picks the descriptor's number, so the expected message is built at run time. */
    snprintf(expected, sizeof expected, "Damaged or truncated gzip data on descriptor %d\n", ends[0]);
    CHECK(qm_load_fd(ends[0], 1, NULL, &error) == NULL);
    check_failure(&error, 1, expected);
    close(ends[0]);
    const char *names[] = {"a", "b"}, *rows[] = {"ACGT", "ACG"};
    CHECK(qm_alignment_from_rows(2, names, rows, NULL, &error) == NULL);
    check_failure(
        &error, 1,
        "Error: Sequences don't have same lengths\n  sequence 2 \"b\" has 3 bp, the first has 4 bp\n");
    /* And the program goes on: a good input loads after them. */
    static const char good[] = ">a\nACGT\n>b\nACGA\n";
    qm_alignment *a = qm_load_bytes(good, sizeof good - 1, 1, NULL, &error);
    CHECK(a != NULL && qm_alignment_count(a) == 2 && qm_alignment_length(a) == 4);
    CHECK(a != NULL && strcmp(qm_alignment_name(a, 1), "b") == 0);
    CHECK(qm_alignment_free(a) == 0);
}

/* The triangle holds the pairs below the diagonal, row after row, so row i starts at i * (i - 1) /
   2: the pair (3, 1) is at 3 + 1 = 4. The encoding must have been made from s under the same rule.
   Wrong cells are summed first, so a bad triangle adds one failure instead of thousands. */
static void check_triangle(qm_encoding *e, const sample_set *s, qm_rule rule, int threads)
{
    int64_t pairs = (int64_t)s->n * (s->n - 1) / 2;
    int32_t *triangle = malloc((size_t)pairs * sizeof(int32_t));
    qm_error error = {0, NULL, 0};
    CHECK(qm_count_triangle(e, triangle, threads, &error) == 0);
    int32_t wrong = 0;
    for (int32_t i = 1; i < s->n; i++)
        for (int32_t j = 0; j < i; j++)
            wrong +=
                triangle[(int64_t)i * (i - 1) / 2 + j] != plain_count(s->rows[i], s->rows[j], s->len, rule);
    CHECK(wrong == 0);
    free(triangle);
}

/* A band holds whole rows, with the diagonal and the columns right of it, and its offsets start
   from first. With first 40 and n 150, row 41, column 2 is at 150 + 2 = 152. The expected counts
   use QM_COUNT_ALL, so e must be encoded under that rule. */
static void check_band(qm_encoding *e, const sample_set *s, int64_t first, int64_t rows)
{
    int32_t *band = malloc((size_t)(rows * s->n) * sizeof(int32_t));
    qm_error error = {0, NULL, 0};
    CHECK(qm_count_band(e, first, rows, band, 2, &error) == 0);
    int32_t wrong = 0;
    for (int64_t r = first; r < first + rows; r++)
        for (int32_t c = 0; c < s->n; c++)
            wrong +=
                band[(r - first) * s->n + c] != plain_count(s->rows[r], s->rows[c], s->len, QM_COUNT_ALL);
    CHECK(wrong == 0);
    free(band);
}

/* Both sets must have rows of one length, since qs->len alone bounds the comparison. The output
   has a row per query and a column per reference: with 90 references, query 2 against reference 5
   is at 2 * 90 + 5 = 185. */
static void check_rectangle(const qm_alignment *q, const qm_alignment *r, const sample_set *qs,
                            const sample_set *rs, qm_rule rule)
{
    qm_error error = {0, NULL, 0};
    qm_encoding *e = qm_encode_pair(q, r, rule, 3, NULL, &error);
    CHECK(e != NULL);
    if (!e)
        return;
    /* One encoding holds the rows of both alignments, and its query count tells how many of them
       belong to q. */
    CHECK(qm_encoding_rows(e) == qs->n + rs->n && qm_encoding_queries(e) == qs->n);
    int32_t *out = malloc((size_t)qs->n * (size_t)rs->n * sizeof(int32_t));
    CHECK(qm_count_rectangle(e, out, 2, &error) == 0);
    int32_t wrong = 0;
    for (int32_t i = 0; i < qs->n; i++)
        for (int32_t j = 0; j < rs->n; j++)
            wrong += out[(int64_t)i * rs->n + j] != plain_count(qs->rows[i], rs->rows[j], qs->len, rule);
    CHECK(wrong == 0);
    free(out);
    CHECK(qm_encoding_free(e) == 0);
}

/* Written to memory through the triangle and through the bands: the
 * command's two paths give the same bytes. */
static void check_writers(const qm_alignment *a, qm_encoding *e)
{
    int32_t n = qm_alignment_count(a);
    int32_t *triangle = malloc((size_t)n * (size_t)(n - 1) / 2 * sizeof(int32_t));
    qm_error error = {0, NULL, 0};
    CHECK(qm_count_triangle(e, triangle, 2, &error) == 0);
    for (int layout = QM_PHYLIP; layout <= QM_PAIRS; layout++) {
        char *whole = NULL, *banded = NULL;
        size_t whole_size = 0, banded_size = 0;
        /* The pairs layout is tried with a real cutoff of 10; the others get the largest value,
           which no int32_t count can exceed. */
        uint32_t max_dist = layout == QM_PAIRS ? 10 : UINT32_MAX;
        FILE *f = open_memstream(&whole, &whole_size);
        CHECK(qm_write_triangle(f, (qm_layout)layout, max_dist, a, triangle, 2, NULL, NULL, &error) == 0);
        /* A memory stream's pointer and size are dependable only after a flush or a close, so each
           stream is closed before its text is compared. The buffers then remain for the caller to
           free. */
        fclose(f);
        f = open_memstream(&banded, &banded_size);
        CHECK(qm_write_in_bands(f, (qm_layout)layout, max_dist, a, e, 2, NULL, NULL, &error) == 0);
        fclose(f);
        /* Asking for a size above zero keeps two empty outputs from passing as equal. */
        CHECK(whole_size > 0 && whole_size == banded_size && memcmp(whole, banded, whole_size) == 0);
        free(whole);
        free(banded);
    }
    free(triangle);
}

static void two_alignments_in_one_process(void)
{
    /* The lengths match because the rectangle needs it, while 150 and 90 rows differ, so a mix-up
       of rows and columns can't go unnoticed. */
    sample_set qs = make_samples(150, 3000, 11, "q"), rs = make_samples(90, 3000, 12, "r");
    size_t q_size, r_size;
    char *q_text = fasta_text(&qs, &q_size), *r_text = fasta_text(&rs, &r_size);
    char path[] = "/tmp/quillmere_embedding_XXXXXX";
    int fd = mkstemp(path);
    FILE *f = fdopen(fd, "w");
    /* Closing the stream flushes it; the load by path below needs the whole text in the file. */
    CHECK(f && fwrite(r_text, 1, r_size, f) == r_size && fclose(f) == 0);
    qm_error error = {0, NULL, 0};
    qm_alignment *q = qm_load_bytes(q_text, q_size, 2, NULL, &error);
    CHECK(q != NULL);
    qm_alignment *r = qm_load_path(path, 1, NULL, &error);
    CHECK(r != NULL);
    if (q && r) {
        CHECK(qm_alignment_count(q) == 150 && qm_alignment_count(r) == 90);
        CHECK(strcmp(qm_alignment_name(r, 89), "r90") == 0);
        for (qm_rule rule = QM_COUNT_ALL; rule <= QM_COUNT_ACGT; rule++) {
            qm_encoding *eq = qm_encode(q, rule, 2, NULL, &error), *er = qm_encode(r, rule, 1, NULL, &error);
            CHECK(eq != NULL && er != NULL);
            if (eq && er) {
                check_triangle(eq, &qs, rule, 1);
                check_triangle(er, &rs, rule, 3);
                /* check_band expects QM_COUNT_ALL counts, so it can't be given an encoding made
                   under the other rule. */
                if (rule == QM_COUNT_ALL) {
                    check_band(eq, &qs, 40, 35);
                    check_writers(q, eq);
                }
            }
            CHECK(qm_encoding_free(eq) == 0);
            CHECK(qm_encoding_free(er) == 0);
            check_rectangle(q, r, &qs, &rs, rule);
        }
    }
    CHECK(qm_alignment_free(q) == 0);
    CHECK(qm_alignment_free(r) == 0);
    unlink(path);
    free(q_text);
    free(r_text);
    free_samples(&qs);
    free_samples(&rs);
}

/* One thread's work: load, encode, count. */
typedef struct thread_work {
    /* The text is only read, and two work items share it; the triangle is allocated by the caller
       with room for n * (n - 1) / 2 counts. */
    const char *text;
    size_t size;
    int32_t n;
    int32_t *triangle;
    int ok;
} thread_work;

/* Runs both as a direct call and as a thread's start routine. Its alignment, encoding and error
   are local, so two calls share nothing but the text they read. */
static void *load_and_count(void *arg)
{
    thread_work *w = arg;
    qm_error error = {0, NULL, 0};
    qm_alignment *a = qm_load_bytes(w->text, w->size, 2, NULL, &error);
    qm_encoding *e = a ? qm_encode(a, QM_COUNT_ALL, 2, NULL, &error) : NULL;
    /* A failed load or encoding leaves e null, which makes ok 0 without counting. */
    w->ok = e && qm_count_triangle(e, w->triangle, 2, &error) == 0;
    w->ok = w->ok && qm_encoding_free(e) == 0 && qm_alignment_free(a) == 0;
    qm_error_clear(&error);
    return NULL;
}

/* Each input is first counted with no other work running, then both are counted at once, and the
   two results must agree byte for byte. Each worker also asks the library for two threads of its
   own, so the threads of separate calls can overlap. */
static void two_threads_at_once(void)
{
    sample_set s[2] = {make_samples(200, 5000, 21, "s"), make_samples(120, 7000, 22, "t")};
    thread_work alone[2], together[2];
    pthread_t ids[2];
    for (int k = 0; k < 2; k++) {
        size_t pairs = (size_t)s[k].n * (size_t)(s[k].n - 1) / 2;
        /* fasta_text stores the size in alone[k], so the copy into together[k] has to come after
           this call. */
        alone[k].text = together[k].text = fasta_text(&s[k], &alone[k].size);
        together[k].size = alone[k].size;
        alone[k].n = together[k].n = s[k].n;
        alone[k].triangle = malloc(pairs * sizeof(int32_t));
        together[k].triangle = malloc(pairs * sizeof(int32_t));
        load_and_count(&alone[k]);
    }
    for (int k = 0; k < 2; k++)
        pthread_create(&ids[k], NULL, load_and_count, &together[k]);
    /* Only after the joins may this thread read the triangles and ok fields the workers wrote. */
    for (int k = 0; k < 2; k++)
        pthread_join(ids[k], NULL);
    for (int k = 0; k < 2; k++) {
        size_t pairs = (size_t)s[k].n * (size_t)(s[k].n - 1) / 2;
        CHECK(alone[k].ok && together[k].ok);
        CHECK(memcmp(alone[k].triangle, together[k].triangle, pairs * sizeof(int32_t)) == 0);
        /* One cell, the pair of rows 1 and 0, ties the lone run to the plain comparison; without
           it two equally wrong triangles would pass. */
        CHECK(alone[k].triangle[0] == plain_count(s[k].rows[1], s[k].rows[0], s[k].len, QM_COUNT_ALL));
        /* Both work items point at this text, so it is freed once; the cast drops the field's
           const. */
        free((char *)alone[k].text);
        free(alone[k].triangle);
        free(together[k].triangle);
        free_samples(&s[k]);
    }
}

/* Every request of a load and of an encoding made to fail in turn: each
 * failure is the command's allocation message, and nothing stays held. */
static int failed_as_allocation(qm_error *error)
{
    /* The 13 characters compared are the prefix up to and including the space after can't. The
       verdict is taken before the error is cleared, since clearing drops the message. */
    int ok = error->code >= 10 && error->code <= 12 && error->message &&
             strncmp(error->message, "Error: can't ", 13) == 0 && error->held == 0;
    qm_error_clear(error);
    return ok;
}

static void failed_allocations_leave_nothing(void)
{
    sample_set s = make_samples(60, 2000, 31, "m");
    size_t size;
    char *text = fasta_text(&s, &size);
    qm_tuning tuning;
    qm_default_tuning(&tuning);
    qm_error error = {0, NULL, 0};
    qm_alignment *a = NULL;
    int64_t k;
    /* Each round moves the failure one request further, until a load gets through and ends the
       loop. The upper bound stops the test if none ever does. */
    for (k = 0; k < 100000 && !a; k++) {
        tuning.fail_after = k;
        a = qm_load_bytes(text, size, 2, &tuning, &error);
        CHECK(a || failed_as_allocation(&error));
    }
    /* k is raised once more after the round that succeeds, so a first-try success leaves 1 and a
       success with fail_after 5 leaves 6. Requiring more than 1 proves that at least one request
       was made to fail. */
    CHECK(a != NULL && k > 1);
    qm_encoding *e = NULL;
    /* The alignment stays loaded through all these attempts, yet each failure must report nothing
       held, so the held count is expected to cover the failed call's blocks and not those of a.
       Without an alignment the loop is skipped and the check on e fails. */
    for (k = 0; a && k < 100000 && !e; k++) {
        tuning.fail_after = k;
        e = qm_encode(a, QM_COUNT_IUPAC, 2, &tuning, &error);
        CHECK(e || failed_as_allocation(&error));
    }
    CHECK(e != NULL && k > 1);
    CHECK(qm_encoding_free(e) == 0);
    CHECK(qm_alignment_free(a) == 0);
    free(text);
    free_samples(&s);
}

int main(void)
{
    /* Compares the linked library with the header this program was compiled against, before
       anything else relies on the two agreeing. */
    CHECK(strcmp(qm_version(), QUILLMERE_VERSION) == 0);
    damaged_inputs_come_back_as_messages();
    two_alignments_in_one_process();
    two_threads_at_once();
    failed_allocations_leave_nothing();
    if (failures)
        fprintf(stderr, "%d checks failed\n", failures);
    /* The count itself would be a poor exit status: only its low eight bits reach the parent on
       POSIX systems, so 256 failures would read as success. */
    return failures ? 1 : 0;
}
