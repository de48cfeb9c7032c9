/*
 * Ends a failing call by building its message on the heap, putting it in the guard with the code
 * and jumping to the guard's setjmp. The fail_call functions differ in how they make the text and
 * all leave through jump(), which hands it to the guard. A null text, left by a failed allocation
 * or format, is replaced there by a fixed one.
 */
#include "base/failure.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Said when the message itself cannot be held: the failure is still told.
static const char unheld_message[] = "Error: can't allocate memory for a message\n";

static char *held_copy(const char *text, size_t size)
{
    char *copy = (char *)malloc(size + 1);
    if (!copy)
        return nullptr;
    memcpy(copy, text, size);
    copy[size] = 0;
    return copy;
}

[[noreturn]] static void jump(call_guard *guard, int code, char *message)
{
    // The new text is complete by now, so it may have been built from the old message. The guard's
    // message must be null or heap text before a failure is raised.
    free(guard->message);
    guard->code = code;
    // This copy can fail as well; the guard then has a null message but still gets the code.
    guard->message = message ? message : held_copy(unheld_message, sizeof unheld_message - 1);
    longjmp(guard->jump, 1);
}

void fail_call(call_guard *guard, int code, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int size = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    char *message = size >= 0 ? (char *)malloc((size_t)size + 1) : nullptr;
    if (message) {
        // The measuring pass used up the arguments, so the list is started again.
        va_start(args, format);
        vsnprintf(message, (size_t)size + 1, format, args);
        va_end(args);
    }
    jump(guard, code, message);
}

void fail_call_owned(call_guard *guard, int code, char *message)
{
    jump(guard, code, message);
}

void fail_call_text(call_guard *guard, int code, const char *message)
{
    jump(guard, code, held_copy(message, strlen(message)));
}

char *shown_name(const char *name)
{
    return shown_bytes(name, strlen(name));
}

char *shown_bytes(const char *name, size_t length)
{
    static const char hex[] = "0123456789abcdef";
    // A byte takes at most four characters: the three bytes a, tab and 0x01 become a\t\x01, 7
    // characters in a block of 13.
    char *shown = (char *)malloc(length * 4 + 1);
    if (!shown)
        return nullptr;
    char *at = shown;
    const unsigned char *end = (const unsigned char *)name + length;
    for (const unsigned char *c = (const unsigned char *)name; c < end; c++) {
        // Bytes from 0x80 up pass unchanged, which keeps UTF-8 names readable.
        if (*c >= 0x20 && *c != 0x7f) {
            *at++ = (char)*c;
            continue;
        }
        *at++ = '\\';
        if (*c == '\t' || *c == '\r' || *c == '\n') {
            *at++ = *c == '\t' ? 't' : *c == '\r' ? 'r' : 'n';
            continue;
        }
        *at++ = 'x';
        *at++ = hex[*c >> 4];
        *at++ = hex[*c & 15];
    }
    *at = 0;
    return shown;
}

// The first line, then the cause on its own line, indented.
static char *with_cause(const char *first_line, const char *cause)
{
    if (!cause)
        return held_copy(first_line, strlen(first_line));
    int size = snprintf(nullptr, 0, "%s  %s\n", first_line, cause);
    char *message = size >= 0 ? (char *)malloc((size_t)size + 1) : nullptr;
    if (message)
        snprintf(message, (size_t)size + 1, "%s  %s\n", first_line, cause);
    return message;
}

static char *named_line(const char *format, const char *name)
{
    char *shown = shown_name(name);
    // When the escaped copy cannot be held, the name is shown as it is.
    const char *used = shown ? shown : name;
    int size = snprintf(nullptr, 0, format, used);
    char *message = size >= 0 ? (char *)malloc((size_t)size + 1) : nullptr;
    if (message)
        snprintf(message, (size_t)size + 1, format, used);
    free(shown);
    return message;
}

void fail_call_name(call_guard *guard, int code, const char *format, const char *name)
{
    jump(guard, code, named_line(format, name));
}

void fail_call_because(call_guard *guard, int code, const char *first_line, const char *cause)
{
    jump(guard, code, with_cause(first_line, cause));
}

void fail_call_name_because(call_guard *guard, int code, const char *format, const char *name,
                            const char *cause)
{
    char *first_line = named_line(format, name);
    char *message = first_line ? with_cause(first_line, cause) : nullptr;
    // Released before jump(), which does not return.
    free(first_line);
    jump(guard, code, message);
}

void release_failure(call_guard *guard)
{
    free(guard->message);
    // Cleared so that a second release, or the free() in jump(), does not free it again.
    guard->message = nullptr;
    guard->code = 0;
}
