// FASTA alignment reader: fills the alignment store from a path or stdin.
// Pieces of the input go through the record parser; an input held whole in
// memory has its later rows noted and copied at the end, in parallel, or
// coded into the row store when it is large. Read in pieces, later rows go
// to the row store as they come once the rows held are large.
#pragma once
#include <csetjmp>
#include <cstdint>

// threads: at least 1, for the parallel parts of reading an input held whole.
void load_alignment(const char *path, int32_t threads);
// The same for an input open_input has already opened.
void load_opened_input(int32_t threads);
// Release function for the exit hook, safe in any state and twice: the
// header index, the noted rows, the input (buffers, gzip state, mapping),
// and the store brought to the sizes free_alignment states (or released
// here when it cannot state them). free_alignment runs after it.
void free_reader();

// When set, a content error returns here instead of ending the process, so
// that a harness can go on to the next input.
extern jmp_buf *reader_exit_jump;

// Limits of the data model; tests lower them to reach the refusals.
extern int64_t max_aln_len;
extern int64_t max_seq_count;
// Inputs held whole from this size on have their headers found in parallel;
// tests lower it.
extern int64_t min_indexed_bytes;

// The record parser, fed with any split of the input into pieces.
void reader_start();
void reader_feed(const char *p, int64_t n);
void reader_finish();
// The input is one piece that stays in memory until reading ends: its
// headers are then found, and its later rows copied, on the given number
// of threads (at least 1).
void reader_defer_rows(int32_t threads);
