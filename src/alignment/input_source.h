// Input of the alignment in large pieces, from a path or standard input,
// plain or gzip-compressed. Standard input is read from its current
// offset, as a pipe would deliver it. Owns the descriptor, the mapping of a
// regular file and the buffers of plain and decompressed pieces.
#pragma once
#include <cstdint>

// Failures read_input reports instead of a length.
enum { INPUT_UNREADABLE = -1, INPUT_DAMAGED = -2 };

// The stage line naming the input, and the refusal of a path that cannot
// be opened; every way of reading the alignment says them alike.
void announce_input(const char *path);
[[noreturn]] void refuse_unopened_input(const char *path);
// Opens the input; ends the process when a path cannot be opened.
void open_input(const char *path);
// The path opened, or null for standard input.
const char *input_path();
// The next piece of the (decompressed) text; 0 at its end, or one of the
// failures above. The bytes stay valid until the next call, those of a
// whole input until it is closed.
int64_t read_input(const char **piece);
// True, from the first piece on, when the whole input is in memory as one
// piece.
bool input_is_whole();
// True when the mapped file is now shorter than when it was mapped: what
// was read of it cannot be trusted.
bool input_shrunk();
// Release function; safe in any state and twice.
void close_input();
