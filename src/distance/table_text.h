// The text of each layout apart from its value cells: its name as -format
// takes it, its stage line, which names it can hold, its first line, and a
// name as a comma-separated table writes it.
#pragma once
#include <cstdint>
#include <cstdio>

#include "base/failure.h"

// -1 for a name that is no layout.
int32_t layout_by_name(const char *name);
// The name -format takes for a layout; null past the last.
const char *layout_name(int32_t layout);
const char *layout_stage_line(int32_t layout);
// The first sequence whose name would make the layout ambiguous, or -1.
int32_t first_unfit_name(int32_t layout, int32_t n, const int32_t *name_sizes, char *const *names);
// The message that refuses sequence i's name in the layout, its bytes
// whole, on a stream.
void write_unfit_name(FILE *stream, int32_t layout, int32_t i, const int32_t *name_sizes, char *const *names);
// The same for sequence i of a reference alignment.
void write_unfit_reference_name(FILE *stream, int32_t layout, int32_t i, const int32_t *name_sizes,
                                char *const *names);
// Fails the call through the guard (code 1) with that message where a name
// is unfit; the message is a string, so it ends at a zero byte of the name.
void refuse_unfit_names(call_guard *guard, int32_t layout, int32_t n, const int32_t *name_sizes,
                        char *const *names);
void refuse_unfit_reference_names(call_guard *guard, int32_t layout, int32_t n, const int32_t *name_sizes,
                                  char *const *names);
void write_first_line(FILE *stream, int32_t layout, int32_t n, const int32_t *name_sizes, char *const *names);
char *copy_csv_name(char *out, const char *name, int32_t size);
// The decimal digits of v at out (at most 20); returns the end. For the
// layouts written a line at a time, where the writer's tables are not set.
static inline char *put_decimal(char *out, uint64_t v)
{
    char digits[20];
    int32_t k = 0;
    do {
        digits[k++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    while (k)
        *out++ = digits[--k];
    return out;
}
