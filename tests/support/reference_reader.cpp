#include "reference_reader.h"

#include "alignment/alignment.h"
#include "alignment/fasta_reader.h"
#include "alignment/input_source.h"
#include "run_control/program.h"

// Counts the bytes, so that a zero byte does not cut the line.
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
    fprintf(stderr, " - %d sequences, length: %lld bp\n", seq_count, (long long)aln_len);
}
