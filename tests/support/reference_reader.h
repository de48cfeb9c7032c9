// The reader in its reference form: one line at a time through the shared
// line buffer, as fgets would deliver it, into the same record parser.
#pragma once
#include <cstdio>

void load_alignment_by_lines(const char *path);
// Expects the parser started; leaves the store complete.
void read_alignment_records(FILE *stream);
