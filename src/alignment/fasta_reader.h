// FASTA alignment reader: fills the alignment store from a path or stdin.
#pragma once
#include <csetjmp>
#include <cstdint>
#include <cstdio>

void load_alignment(const char *path);
// One line at a time through the shared line buffer: the reference form.
void load_alignment_by_lines(const char *path);
void read_alignment_records(FILE *stream);

// When set, a content error returns here instead of ending the process, so
// that a harness can go on to the next input.
extern jmp_buf *reader_exit_jump;

// Limits of the data model; tests lower them to reach the refusals.
extern int64_t max_aln_len;
extern int64_t max_seq_count;

// The record parser, fed with any split of the input into pieces.
void reader_start();
void reader_feed(const char *p, int64_t n);
void reader_finish();
// The input is one piece that stays in memory until reading ends: later
// rows are then copied in parallel at the end.
void reader_defer_rows();
// Ends the process with code 1 after a message already written, leaving a
// store the exit hook releases in balance.
void reader_abandon();
