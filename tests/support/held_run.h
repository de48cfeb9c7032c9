// A run of the program held where it writes a line to standard error: the
// pipe it writes to is filled but for the room of the lines it says first,
// so it blocks at the next one. The test acts on its files there, then
// lets it go and reads all it said.
#pragma once
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/run_binary.h"

// A pipe of 4096 bytes holding all but `room` of them: the bytes put in,
// or an empty text when the pipe can't be made so small.
static inline std::string filled_stderr_pipe(size_t room, int ends[2])
{
    if (pipe(ends) != 0)
        return "";
    int size = fcntl(ends[1], F_SETPIPE_SZ, 4096);
    if (size <= (int)room)
        return "";
    std::string fill((size_t)size - room, 'x');
    if (write(ends[1], fill.data(), fill.size()) != (ssize_t)fill.size())
        return "";
    return fill;
}

// Until the process blocks writing to its standard error (or ten seconds).
static inline void wait_blocked_on_stderr(pid_t pid)
{
    for (int tries = 0; tries < 20000; tries++) {
        std::string call = read_file("/proc/" + std::to_string(pid) + "/syscall");
        if (call.rfind("1 0x2 ", 0) == 0)
            return;
        usleep(500);
    }
}

// Lets the run go: all it said, the pipe's fill first; its exit status.
static inline std::string release_held_run(pid_t pid, int err_read, int *status)
{
    std::string said;
    char buf[4096];
    for (ssize_t n; (n = read(err_read, buf, sizeof buf)) > 0;)
        said.append(buf, (size_t)n);
    close(err_read);
    *status = 0;
    waitpid(pid, status, 0);
    return said;
}
