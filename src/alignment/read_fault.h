// Faults on a mapped input turned into read failures. When another process
// shrinks the file, its pages past the new end fault with SIGBUS; a thread
// that armed a jump lands there instead and its work reports the input
// unreadable. Any other SIGBUS keeps the effect it had before.
#pragma once
#include <csetjmp>
#include <cstdint>

// Only faults inside [begin, begin + size) are taken; one mapping at a time.
void watch_mapping(const char *begin, int64_t size);
void unwatch_mapping();
// The jump the calling thread takes on such a fault (null: none); returns
// the one armed before, for the caller to restore.
sigjmp_buf *arm_read_fault(sigjmp_buf *jump);
