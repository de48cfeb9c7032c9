// Input of the alignment in large pieces, from a path or standard input,
// plain or gzip-compressed.
#pragma once
#include <cstdint>

// Opens the input; ends the process when a path cannot be opened.
void open_input(const char *path);
// The next piece of the (decompressed) text; 0 at its end. The bytes stay
// valid until the next call.
int64_t read_input(const char **piece);
void close_input();
// True when the whole input is in memory as one piece.
bool input_is_whole();
