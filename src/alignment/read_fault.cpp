#include "alignment/read_fault.h"

#include <pthread.h>
#include <signal.h>

// Written once, before the handler that reads it is installed.
static struct sigaction previous_action;
static pthread_once_t install_once = PTHREAD_ONCE_INIT;
// Initial-exec: the handler reads it without calling into the loader.
static thread_local read_fault_arm armed __attribute__((tls_model("initial-exec")));

static bool watched(const siginfo_t *info)
{
    const char *at = (const char *)info->si_addr;
    // A positive code is a fault raised by the kernel; sent signals carry none.
    return info->si_code > 0 && armed.jump && at >= armed.begin && at - armed.begin < armed.size;
}

// The previous effect: its handler is called; otherwise a fault strikes
// again under the default action when the instruction restarts, and a
// sent signal is sent once more unless it was ignored.
static void pass_on(int sig, siginfo_t *info, void *context)
{
    if (previous_action.sa_flags & SA_SIGINFO) {
        previous_action.sa_sigaction(sig, info, context);
        return;
    }
    if (previous_action.sa_handler != SIG_DFL && previous_action.sa_handler != SIG_IGN) {
        previous_action.sa_handler(sig);
        return;
    }
    if (info->si_code <= 0 && previous_action.sa_handler == SIG_IGN)
        return;
    signal(sig, SIG_DFL);
    if (info->si_code <= 0)
        raise(sig);
}

static void on_bus_error(int sig, siginfo_t *info, void *context)
{
    if (watched(info))
        siglongjmp(*armed.jump, 1);
    pass_on(sig, info, context);
}

static void install_handler()
{
    struct sigaction action = {};
    action.sa_sigaction = on_bus_error;
    // Not blocked while handled: the jump leaves the handler without
    // restoring the mask, and the next fault must still be taken.
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, nullptr, &previous_action);
    sigaction(SIGBUS, &action, nullptr);
}

read_fault_arm arm_read_fault(sigjmp_buf *jump, const char *begin, int64_t size)
{
    if (jump && size > 0)
        pthread_once(&install_once, install_handler);
    read_fault_arm before = armed;
    armed = {jump, begin, size};
    return before;
}

void restore_read_fault(read_fault_arm before)
{
    armed = before;
}
