// Where the headers of an input held whole lie, found in parallel before
// the reading pass walks it: the pass then finds each body's end by lookup
// instead of scanning the body on one thread. Owns the sorted positions.
#pragma once
#include <cstdint>

// Notes every header of [begin, end) by the body rule, on the given number
// of threads; false when pages of the input fault (its file shrank). With
// release, the pages of each part are let go once scanned.
bool index_headers(const char *begin, const char *end, int32_t threads, bool release);
// body_end(p, end), by lookup when the index covers [p, end); p moves
// forward from one call to the next.
const char *indexed_body_end(const char *p, const char *end);
// Release function; safe in any state and twice.
void free_header_index();
