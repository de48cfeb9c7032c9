// Accounted allocation: every heap block goes through here, counted on the
// account of the object that holds it; owners state sizes at release, so
// an object released whole leaves its account at zero. An account is used
// by one thread at a time. A request that cannot be met fails the call in
// progress through the account's guard (base/failure.h) with the message
// and code the command reports for it.
#pragma once
#include <cstddef>
#include <cstdint>

struct call_guard;

struct mem_account {
    int64_t held; // bytes currently held
    // When 0 or more, that many requests succeed and the next one fails;
    // -1 never. For tests of the failure paths.
    int64_t fail_countdown;
    call_guard *guard; // of the call in progress
};

// An empty account, whose requests never fail on purpose.
static inline mem_account new_account(call_guard *guard)
{
    return mem_account{0, -1, guard};
}

void *mem_alloc(mem_account *account, size_t size);
void *mem_calloc(mem_account *account, size_t count, size_t elem_size);
void *mem_realloc(mem_account *account, void *block, size_t new_size, size_t old_size);
void mem_free(mem_account *account, void *block, size_t size);
// Pages of their own, given back to the system when freed: a buffer used
// for a while and let go leaves the heap no larger. Refused and counted
// as mem_alloc's blocks are.
void *mem_map(mem_account *account, size_t size);
void mem_unmap(mem_account *account, void *block, size_t size);

// A unit's working arrays taken as one block: each part's offset is laid
// out first (64-byte aligned), then the block is taken once and released
// with the size the layout states, so no part's size is kept apart.
struct block_layout {
    size_t bytes;
};
// The offset of the next part of `bytes` bytes.
static inline size_t layout_part(block_layout *layout, size_t bytes)
{
    size_t at = layout->bytes;
    layout->bytes += (bytes + 63) / 64 * 64;
    return at;
}

// A block taken from a layout, with the size it is released with. The size
// is kept before the request, so that a failed one leaves a block that
// releases as nothing.
struct held_block {
    char *data;
    size_t bytes;
};

static inline char *take_block(mem_account *account, held_block *block, const block_layout *layout)
{
    block->bytes = layout->bytes;
    block->data = (char *)mem_alloc(account, layout->bytes);
    return block->data;
}

// Safe in any state and twice.
static inline void release_block(mem_account *account, held_block *block)
{
    if (block->data)
        mem_free(account, block->data, block->bytes);
    *block = held_block{nullptr, 0};
}

// For a large block that many threads fill at once: on huge pages its first
// touch costs a fault per 2 MiB instead of one per 4 KiB page, and the
// threads do not queue for the page-table lock. Only whole huge pages
// inside the block are advised; small blocks are left as they are.
void mem_prefer_huge_pages(void *block, size_t size);
// The first touch of such a block, on a team of `threads`, before its
// threads fill it: each 2 MiB of it by one thread alone. Threads that fault
// the same huge page at once each clear a page of their own, and all but
// one throw theirs away; on small pages each thread faults pages of its
// own. The bytes are then undefined, as a new block's are.
void mem_touch_pages(void *block, size_t size, int32_t threads);
// The pages of a block of a gigabyte or so given back on a team of
// `threads`, just before it is freed: one thread alone takes 15 to 100 ms
// over them while the others wait. Smaller blocks are left to the free.
// The bytes are lost; the partial huge pages at both ends, where the heap
// keeps its own words, are left in place.
void mem_drop_pages(void *block, size_t size, int32_t threads);
