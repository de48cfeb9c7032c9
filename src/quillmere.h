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
 * the command prints it (a heap string; qm_error_clear releases it). */
typedef struct qm_error {
    int code;
    char *message;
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
    /* Zero or more: that many allocation requests of the call succeed and
     * the next one fails; -1: never (the default). */
    int64_t fail_after;
} qm_tuning;
void qm_default_tuning(qm_tuning *tuning);

/* A long count or write says how far it is: start once with a label,
 * update now and then, end once. Called on the calling thread. */
typedef struct qm_progress {
    void (*start)(void *context, const char *label);
    void (*update)(void *context, int64_t done, int64_t total);
    void (*end)(void *context);
    void *context;
} qm_progress;

#ifdef __cplusplus
}
#endif

#endif
