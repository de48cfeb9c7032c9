/*
 * Loads an alignment from a file or standard input by passing the shared line buffer to the record
 * parser piece by piece. The parser is started before the first piece and finished after the last,
 * the start being left to the caller of read_alignment_records.
 */
#include "reference_reader.h"

#include "alignment/alignment.h"
#include "alignment/fasta_reader.h"
#include "base/failure.h"
#include "run_control/program.h"

// Counts the bytes, so that a zero byte does not cut the line.
static int64_t read_piece(FILE *stream)
{
    int64_t n = 0;
    int c;
    // A line longer than LINE_BUF_SIZE - 1 bytes is returned in several pieces; a count of 0 means
    // the input has ended.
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
        reader_feed(&run_reader, line_buf, n);
    reader_finish(&run_reader);
}

void load_alignment_by_lines(const char *path)
{
    FILE *stream = path ? fopen(path, "r") : stdin;
    if (!stream)
        fail_call(run_account.guard, 1, "Can't open alignment file \"%s\"\n", path);
    if (path)
        fprintf(stderr, "Loading alignment from \"%s\"\n", path);
    else
        fprintf(stderr, "Reading alignment\n");
    reader_start(&run_reader, &run_alignment);
    read_alignment_records(stream);
    if (stream != stdin)
        fclose(stream);
    fprintf(stderr, " - %d sequences, length: %lld bp\n", run_alignment.seq_count,
            (long long)run_alignment.aln_len);
}
