// The text of each layout apart from its value cells: its name as -format
// takes it, its stage line, which names it can hold, its first line, and a
// name as a comma-separated table writes it.
#pragma once
#include <cstdint>
#include <cstdio>

// -1 for a name that is no layout.
int32_t layout_by_name(const char *name);
const char *layout_stage_line(int32_t layout);
// Ends the process naming the first sequence whose name would make the
// layout ambiguous.
// The first sequence whose name would make the layout ambiguous, or -1.
int32_t first_unfit_name(int32_t layout, int32_t n, const int32_t *name_sizes, char *const *names);
void refuse_unfit_names(int32_t layout, int32_t n, const int32_t *name_sizes, char *const *names);
void write_first_line(FILE *stream, int32_t layout, int32_t n, const int32_t *name_sizes, char *const *names);
// Bytes the name takes as a comma-separated cell: at most 2 * size.
int64_t csv_name_bytes(const char *name, int32_t size);
char *copy_csv_name(char *out, const char *name, int32_t size);
