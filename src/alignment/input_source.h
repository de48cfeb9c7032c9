// Input of the alignment in large pieces, from a path or standard input,
// plain or gzip-compressed.
#pragma once
#include <cstdint>

// The stage line naming the input, and the refusal of a path that cannot
// be opened; every way of reading the alignment says them alike.
void announce_input(const char *path);
[[noreturn]] void refuse_unopened_input(const char *path);
// Opens the input; ends the process when a path cannot be opened.
void open_input(const char *path);
// The next piece of the (decompressed) text; 0 at its end. The bytes stay
// valid until the next call.
int64_t read_input(const char **piece);
void close_input();
// True when the whole input is in memory as one piece.
bool input_is_whole();
