// The output file: a regular file is written as a new file beside it and
// renamed over the path only once the whole matrix is in it, so the path
// holds either the old file or the whole new matrix. Devices and pipes are
// written directly. Owns the two paths and the interrupt handlers that
// remove an unfinished new file.
#pragma once
#include <cstdio>

// Null when the output cannot be created or an existing file may not be
// written; nothing at the path is changed yet.
FILE *open_output_file(const char *path);
// Flushes and closes the stream, then puts the new file in place; false on
// any write, close or rename error.
bool close_output_file(FILE *stream);
// The new file the stream writes, or null when the output is written
// directly: for other writers of the same matrix.
const char *new_output_path();
// Removes a new file that was not put in place; safe in any state.
void discard_output_file();
