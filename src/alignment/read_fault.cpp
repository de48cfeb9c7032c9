#include "alignment/read_fault.h"

#include <signal.h>

// Read by the handler: set before the handler is installed and cleared
// after it is removed, so no thread sees them change under it.
static const char *watched_begin;
static int64_t watched_size;
static struct sigaction previous_action;
static bool installed;
// Initial-exec: the handler reads it without calling into the loader.
static thread_local sigjmp_buf *armed __attribute__((tls_model("initial-exec")));

static bool watched(const siginfo_t *info)
{
    const char *at = (const char *)info->si_addr;
    // A positive code is a fault raised by the kernel; sent signals carry none.
    return info->si_code > 0 && at >= watched_begin && at - watched_begin < watched_size;
}

static void on_bus_error(int sig, siginfo_t *info, void *)
{
    if (armed && watched(info))
        siglongjmp(*armed, 1);
    // Back to the previous effect: a fault strikes again when the
    // instruction restarts, a sent signal is sent once more.
    sigaction(sig, &previous_action, nullptr);
    if (info->si_code <= 0)
        raise(sig);
}

void watch_mapping(const char *begin, int64_t size)
{
    unwatch_mapping();
    watched_begin = begin;
    watched_size = size;
    struct sigaction action = {};
    action.sa_sigaction = on_bus_error;
    // Not blocked while handled: the jump leaves the handler without
    // restoring the mask, and the next fault must still be taken.
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    installed = sigaction(SIGBUS, &action, &previous_action) == 0;
}

void unwatch_mapping()
{
    if (installed)
        sigaction(SIGBUS, &previous_action, nullptr);
    installed = false;
    watched_begin = nullptr;
    watched_size = 0;
}

sigjmp_buf *arm_read_fault(sigjmp_buf *jump)
{
    sigjmp_buf *before = armed;
    armed = jump;
    return before;
}
