// Faults on a mapped input turned into read failures. When another process
// shrinks the file, its pages past the new end fault with SIGBUS; a thread
// that armed a jump over a range lands there instead, and its work reports
// the input unreadable. Each thread has its own arming, so loads on several
// threads take their own faults. The handler is installed once for the
// process; any other SIGBUS keeps the effect it had before.
#pragma once
#include <csetjmp>
#include <cstdint>

struct read_fault_arm {
    sigjmp_buf *jump; // null: faults are not taken
    const char *begin;
    int64_t size;
};

// Faults of the calling thread inside [begin, begin + size) jump to jump
// from now on; returns the arming before, for the caller to restore.
read_fault_arm arm_read_fault(sigjmp_buf *jump, const char *begin, int64_t size);
void restore_read_fault(read_fault_arm before);
