// The one rule for a record's sequence body, used by the reading pass and
// by the row copy after it: white space (isspace in the POSIX locale) is
// dropped, every other byte is a character, and the body ends where a '>'
// starts a line.
#pragma once
#include <cstdint>

// End of the body that goes on at p: the first '>' after p that opens a
// line, or end. A '>' at p itself was judged by the caller.
const char *body_end(const char *p, const char *end);
// Copies the characters of [p, end) to out, at most room of them (out null:
// only counts them); returns how many. *rest is where copying stopped: end,
// or the first character left without room.
int64_t copy_body(const char *p, const char *end, char *out, int64_t room, const char **rest);
