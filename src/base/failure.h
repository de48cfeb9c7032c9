// How a call into the library ends in failure. A call that may fail sets a
// call_guard at its entry (setjmp on guard->jump); a failure anywhere below
// it, on the calling thread, writes the message and the code into the guard
// and jumps back there. Every unit's release function is safe in any state
// a failure can leave it in, so the entry releases what the call took and
// returns the code; the message is the text the command prints for it.
// Never raised inside a parallel region: the threads of a team take no
// blocks and meet no failure of their own, they only flag it for the
// calling thread to raise once the region has ended.
#pragma once
#include <csetjmp>
#include <cstddef>

struct call_guard {
    jmp_buf jump;
    int code;      // the command's exit code for the failure; 0: none
    char *message; // heap text, the caller's to release (release_failure)
};

// Formats the message (printf conventions) and jumps to the guard.
[[noreturn]] void fail_call(call_guard *guard, int code, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// The same with a message already whole on the heap, which the guard takes
// (null: a message that says it could not be held).
[[noreturn]] void fail_call_owned(call_guard *guard, int code, char *message);
// The same with a message already whole.
[[noreturn]] void fail_call_text(call_guard *guard, int code, const char *message);
// The same for a message that names a file: format has one %s, which the
// name takes with its control bytes escaped.
[[noreturn]] void fail_call_name(call_guard *guard, int code, const char *format, const char *name);
// A message whose cause is known gets one more line, the cause after two
// spaces of indent, in every unit: the first line stays as it always was.
// These take the first line whole (or, _name, its format with one %s for
// the name, escaped) and the cause without its line end; a null cause
// leaves the message at its first line.
[[noreturn]] void fail_call_because(call_guard *guard, int code, const char *first_line, const char *cause);
[[noreturn]] void fail_call_name_because(call_guard *guard, int code, const char *format, const char *name,
                                         const char *cause);
// A name as messages show it: control bytes as \t, \r, \n or \xHH, every
// other byte as it is. Heap text (free()); null when it cannot be held.
char *shown_name(const char *name);
// The same for `length` bytes, zero bytes among them (shown as \x00).
char *shown_bytes(const char *name, size_t length);
// Lets go of the message; the guard can be set again.
void release_failure(call_guard *guard);
