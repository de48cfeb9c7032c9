// FASTA alignment reader: fills an alignment from a path, a descriptor or
// bytes in memory. Data flows: the input source (input_source.h) gives
// pieces of the text -> the record parser, which takes names and the
// first row whole and checks every record -> the rows. An input held whole
// in memory has its headers and their lines indexed in parallel
// (header_index.h), so that the parser takes a plain record's name and
// notes its row without reading either; the names are then read in
// parallel and the rows copied at the end in parallel (row_copy.h), or,
// when the input is large, coded into the alignment's row store a window
// of the input at a time, while the window is still in the page cache.
// Read in pieces, later rows go to the row store as they come once the
// rows held are large. A fasta_reader owns the input, the index and the
// noted rows of one load at a time; the alignment owns what was read.
//
// A content or input error fails the call through the account's guard
// with code 1 and the message the command prints; free_reader, then
// free_alignment, release what the failed load left.
#pragma once
#include <cstdint>

#include "alignment/header_index.h"
#include "alignment/input_source.h"
#include "alignment/read_fault.h"
#include "alignment/row_copy.h"
#include "quillmere.h"

struct alignment;
struct mem_account;

enum parse_state { BEFORE_RECORDS, SKIP_BLANK, IN_HEADER, LINE_START, IN_SEQUENCE };

// The record parser's state. Until reading ends the alignment's blocks
// have the sizes kept here: the first row may still be growing, and the
// three slot arrays differ in slots while they are resized one after the
// other.
struct reader_pass {
    parse_state state;
    int64_t slot_capacity;
    int64_t sizes_slots, names_slots, seqs_slots;
    int64_t cur_len;
    int64_t cur_size; // block of the first row while it grows
    int64_t name_len;
    int32_t deferring;
    int32_t threads; // of the deferred row copy
    int32_t indexed; // headers of the whole input looked for
    int32_t sized;   // the whole input's size weighed for the row store
    int32_t storing; // later rows of the whole input go to the row store
    int32_t mapped;  // the whole input is a mapping, whose pages may be let go
    int32_t coding;  // the current record goes through the store's coder
    int32_t reading;
    const char *released_to; // the pass has let go of the mapping's pages before it
    // The index covers the whole input up to here.
    const char *covered;
    // Names of the noted headers [named_from, named_to), the first of row
    // named_row, are still to be read into their blocks.
    int64_t named_from, named_to;
    int32_t named_row;
    // Bytes of the pieces before the current one, which starts at `piece`:
    // what a refused input looks like is told from where it went wrong.
    int64_t fed;
    const char *piece;
};

struct fasta_reader {
    reader_pass pass;
    input_source in;
    header_index index;
    deferred_rows deferred;
    alignment *a; // being read
    // The fault jump armed for the load, and the one it replaced.
    int32_t armed;
    read_fault_arm outer_arm;
    // max_aln_len, max_seq_count, min_indexed_bytes, row_store,
    // min_stored_bytes, max_held_bytes, read_piece_bytes and window_bytes
    // are read.
    const qm_tuning *tuning;
    qm_tuning defaults; // what tuning points at when given none
    // The last load's gzip data was followed by zero bytes, which were let
    // go: the caller may warn of them.
    int32_t zero_padded;
    mem_account *account;
};

// A reader with nothing open. tuning (null: the defaults) must outlive it.
void init_reader(fasta_reader *r, const qm_tuning *tuning, mem_account *account);

// The input of the next load: a path (null: standard input; a path that
// cannot be opened fails the call), a descriptor of the caller's (read from
// its offset, left open), or the caller's bytes, held whole like a mapped
// file and valid until the load ends. gzip is recognised in each.
void open_alignment_path(fasta_reader *r, const char *path);
void open_alignment_fd(fasta_reader *r, int fd);
void open_alignment_bytes(fasta_reader *r, const char *bytes, int64_t size);
// Reads the opened input into a (emptied first) on `threads` threads for
// the parallel parts of reading an input held whole, and closes it.
void read_alignment(fasta_reader *r, alignment *a, int32_t threads);
// Release function, safe in any state and twice: the header index, the
// noted rows, the input (buffers, gzip state, mapping), and the alignment
// being read brought to the sizes free_alignment states (or released here
// when it cannot state them). free_alignment runs after it.
void free_reader(fasta_reader *r);

// The record parser, fed with any split of the input into pieces.
void reader_start(fasta_reader *r, alignment *a);
void reader_feed(fasta_reader *r, const char *p, int64_t n);
void reader_finish(fasta_reader *r);
// The input is one piece that stays in memory until reading ends: its
// headers are then found, and its later rows copied, on the given number
// of threads (at least 1).
void reader_defer_rows(fasta_reader *r, int32_t threads);
