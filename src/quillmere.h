/* quillmere: pairwise differences of FASTA multiple sequence alignments.
 *
 * The library under the quillmere command. An alignment is loaded (from a
 * path, a descriptor or bytes in memory) or built from names and rows; an
 * encoding is made from one alignment, or from queries and references of
 * one length, under a counting rule; the encoding is counted as the
 * triangle of all pairs, as a band of rows, or as the rectangle of queries
 * by references; and a writer puts a triangle, or an encoding counted in
 * bands, in any of the command's layouts on a stream.
 *
 * Every call takes its thread count and its settings as arguments; the
 * library holds no state of its own between calls, so several alignments
 * and encodings may live at once, each used by one thread at a time. A
 * call that fails returns its status (NULL or a non-zero code) and fills
 * the caller's qm_error with the command's exit code and message for it;
 * whatever the call took is released again. Each object counts the bytes
 * it holds; releasing it returns what is left on its count, 0 when every
 * block came back.
 */
#ifndef QUILLMERE_H
#define QUILLMERE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What makes a position count for a pair. QM_COUNT_ALL: the two bytes
 * differ. QM_COUNT_ACGT: both are A, C, G or T (any case, U as T) and
 * differ. QM_COUNT_IUPAC: their base sets (IUPAC codes, any case, U as T;
 * any other byte all four bases) are disjoint. */
typedef enum qm_rule { QM_COUNT_ALL = 0, QM_COUNT_ACGT = 1, QM_COUNT_IUPAC = 2 } qm_rule;

/* The layouts of the command's -format. */
typedef enum qm_layout { QM_PHYLIP = 0, QM_PHYLIP_LOWER = 1, QM_TSV = 2, QM_CSV = 3, QM_PAIRS = 4 } qm_layout;

/* A failure: the command's exit code for it (0: none) and its message, as
 * the command prints it (a heap string; qm_error_clear releases it), and
 * the bytes the failed call still held once it had released what it took
 * (0: nothing is left behind). */
typedef struct qm_error {
    int code;
    char *message;
    int64_t held;
} qm_error;
void qm_error_clear(qm_error *error);

/* The knobs of the engine, the reader and the writer. qm_default_tuning
 * gives the command's values; a call given NULL uses them. */
typedef struct qm_tuning {
    /* Non-zero: the portable popcount kernel even where AVX2 is. */
    int32_t portable_kernel;
    /* Above zero: stripes (64 columns) per chunk of the scan, at most 256. */
    int32_t chunk_stripes;
    /* Above zero: byte sets the scan keeps per stripe (at most 64). */
    int32_t slab_sets;
    /* Zero or more: columns where at most this many rows leave row 0 are
     * sparse; -1: the engine's choice. */
    int32_t sparse_limit;
    /* Above zero: count and write in bands of this many rows. */
    int32_t band_rows;
    /* Above zero: bands count identical rows once however few are; below
     * zero, never; zero: where it pays. */
    int32_t folding;
    /* The largest block of formatted rows, in bytes. */
    int64_t writer_block_bytes;
    /* Limits of the data model: longer sequences or more of them are
     * refused. */
    int64_t max_aln_len;
    int64_t max_seq_count;
    /* An input held whole from this size on has its headers found in
     * parallel. */
    int64_t min_indexed_bytes;
    /* Non-zero: every later row goes to the row store (rows kept as their
     * differences from row 0). */
    int32_t row_store;
    /* An input held whole of at least this many bytes has its later rows
     * in the row store. */
    int64_t min_stored_bytes;
    /* Read in pieces, rows are held whole up to this many characters. */
    int64_t max_held_bytes;
    /* Above zero: bytes of a mapped input each thread reads at a time
     * while it finds headers or codes rows into the row store. */
    int64_t read_piece_bytes;
    /* Zero or more: that many allocation requests of the call succeed and
     * the next one fails; -1: never (the default). */
    int64_t fail_after;
    /* Above zero: an input held whole whose rows go to the row store is
     * indexed and coded this many bytes at a time. */
    int64_t window_bytes;
    /* Nearest sequences and clusters under the acgt or iupac rule count
     * the rows in an order that keeps near ones together from this many
     * rows on; -1: never. */
    int64_t min_ordered_rows;
} qm_tuning;
void qm_default_tuning(qm_tuning *tuning);

/* A long count or write says how far it is: start once with a label,
 * update now and then, end once. Called on the calling thread. A count
 * (triangle, band or rectangle) also asks `cancelled` about every tenth
 * of a second while it runs; non-zero stops it, and it fails with
 * QM_INTERRUPTED, having released what it took. Any hook may be NULL. */
typedef struct qm_progress {
    void (*start)(void *context, const char *label);
    void (*update)(void *context, int64_t done, int64_t total);
    void (*end)(void *context);
    void *context;
    int (*cancelled)(void *context);
} qm_progress;

/* The code of a call stopped by its cancelled hook (128 + SIGINT, as a
 * shell reports a run ended by Ctrl-C). */
#define QM_INTERRUPTED 130

/* The library's version, as the command's -version prints it. */
const char *qm_version(void);

/* Alignments. A failed load returns NULL and fills error; a path or a
 * descriptor that cannot be read, damaged gzip data, and every content
 * error of the command's reader are failures, with its messages. Input
 * may be gzip-compressed (detected by its first bytes). `threads` (at
 * least 1) read an input held whole in parallel. */
typedef struct qm_alignment qm_alignment;
/* path NULL: standard input. */
qm_alignment *qm_load_path(const char *path, int threads, const qm_tuning *tuning, qm_error *error);
/* Reads fd from its current offset to its end; the descriptor stays open. */
qm_alignment *qm_load_fd(int fd, int threads, const qm_tuning *tuning, qm_error *error);
/* The FASTA text (or its gzip form) of size bytes; the bytes are not kept. */
qm_alignment *qm_load_bytes(const void *bytes, size_t size, int threads, const qm_tuning *tuning,
                            qm_error *error);
/* n named rows of one length (zero-terminated strings), copied. */
qm_alignment *qm_alignment_from_rows(int32_t n, const char *const *names, const char *const *rows,
                                     const qm_tuning *tuning, qm_error *error);
int32_t qm_alignment_count(const qm_alignment *alignment);
int64_t qm_alignment_length(const qm_alignment *alignment);
/* The name of sequence i (0-based), zero-terminated. */
const char *qm_alignment_name(const qm_alignment *alignment, int32_t i);
/* Each name cut to the first word of its header (up to a space or tab,
 * after any leading ones), as the command's -names word does. Names that
 * repeat once cut fail with the command's message; the alignment is then
 * left with the names cut so far. */
int qm_alignment_name_by_words(qm_alignment *alignment, qm_error *error);
/* Bytes the alignment holds now. */
int64_t qm_alignment_held(const qm_alignment *alignment);
/* Releases it; returns what was left on its count (0 when balanced). */
int64_t qm_alignment_free(qm_alignment *alignment);

/* Encodings: the rows recoded for counting under a rule, by varying
 * columns into bit planes and patches. Made from one alignment (its
 * pairs) or from queries and references of one length (their rectangle);
 * the alignments may be released once it is made. */
typedef struct qm_encoding qm_encoding;
qm_encoding *qm_encode(const qm_alignment *alignment, qm_rule rule, int threads, const qm_tuning *tuning,
                       qm_error *error);
qm_encoding *qm_encode_pair(const qm_alignment *queries, const qm_alignment *references, qm_rule rule,
                            int threads, const qm_tuning *tuning, qm_error *error);
/* Rows encoded (queries and references together), and how many are
 * queries (all of them for an encoding of one alignment). */
int32_t qm_encoding_rows(const qm_encoding *encoding);
int32_t qm_encoding_queries(const qm_encoding *encoding);
int64_t qm_encoding_held(const qm_encoding *encoding);
int64_t qm_encoding_free(qm_encoding *encoding);
/* The hooks the encoding's later counts call (copied; NULL: none). */
void qm_encoding_watch(qm_encoding *encoding, const qm_progress *progress);

/* Counting; each returns 0, or the failure's code with error filled. An
 * encoding is counted by one call at a time. */
/* Every pair of an encoding of one alignment: n(n-1)/2 counters, the
 * count of rows i and j (j < i) at i(i-1)/2 + j. */
int qm_count_triangle(qm_encoding *encoding, int32_t *triangle, int threads, qm_error *error);
/* Rows [first_row, first_row + rows) against every row, the diagonal 0:
 * band[(r - first_row) * n + c]. */
int qm_count_band(qm_encoding *encoding, int64_t first_row, int64_t rows, int32_t *band, int threads,
                  qm_error *error);
/* Every query against every reference, never two queries or two
 * references: out[q * references + r]. */
int qm_count_rectangle(qm_encoding *encoding, int32_t *out, int threads, qm_error *error);

/* Writing, exactly as the command writes: the names of `names` (an
 * alignment of the encoded rows); with QM_PAIRS only the pairs at most
 * max_dist apart (UINT32_MAX: all). A name the layout cannot hold is a
 * failure before anything is written. Errors of the stream are left in
 * its error state, for the caller to check as it closes it. */
int qm_write_triangle(FILE *stream, qm_layout layout, uint32_t max_dist, const qm_alignment *names,
                      const int32_t *triangle, int threads, const qm_tuning *tuning,
                      const qm_progress *progress, qm_error *error);
/* Counts the encoding of `names` and writes it in bands of rows, in
 * memory that grows with n times the band height, not n squared. */
int qm_write_in_bands(FILE *stream, qm_layout layout, uint32_t max_dist, const qm_alignment *names,
                      qm_encoding *encoding, int threads, const qm_tuning *tuning,
                      const qm_progress *progress, qm_error *error);

#ifdef __cplusplus
}
#endif

#endif
