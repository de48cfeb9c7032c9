// The output file: a regular file is written as a new file and put at the
// path only once the whole matrix is in it, so the path holds either the
// old file or the whole new matrix. The new file lies beside the path and
// is renamed over it; where the folder takes no new files (or the rename
// is refused, as in a shared sticky folder) it lies in TMPDIR or beside,
// and is copied into the existing file at the end. Devices, pipes and a
// descriptor of the process opened for appending are written directly, in
// order, as a redirect writes them. Owns the paths and the signal handlers
// that remove an unfinished new file.
#pragma once
#include <cstdio>

enum output_refusal {
    OUTPUT_NOT_CREATABLE, // cannot be created, or an existing file may not be written
    OUTPUT_NAME_EMPTY,
    OUTPUT_LINK_LOOP,
    OUTPUT_NO_TEMPORARY, // a folder that takes no new files, and none in TMPDIR
};

// Null, with the reason, when the output cannot be written; nothing at the
// path is changed yet.
FILE *open_output_file(const char *path, output_refusal *refusal);
// The system's reason (an errno) the output could not be opened or
// written, as the failing call gave it; 0 when none is known.
int output_error();
// The folder tried for a new file when the output's own folder takes none.
const char *temporary_folder();
// Flushes and closes the stream, then puts the new file in place; false on
// any write, close, rename or copy error.
bool close_output_file(FILE *stream);
// The new file other writers of the same matrix may write into, or null
// when the output is written directly or the new file is not beside it.
const char *new_output_path();
// After a failed copy into the path: the new file, which holds the whole
// matrix and is left in place; null otherwise.
const char *kept_output_path();
// Removes a new file that was not put in place; safe in any state.
void discard_output_file();
