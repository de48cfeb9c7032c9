// Accounted allocation: every heap block of the program goes through here.
// Owns mem_allocated, the bytes currently held; owners state sizes at release.
#pragma once
#include <cstddef>
#include <cstdint>

extern int64_t mem_allocated;
// Tests only: when 0 or more, that many requests succeed and the next one
// fails; -1 (the default) never.
extern int64_t mem_fail_countdown;

void *mem_alloc(size_t size);
void *mem_calloc(size_t count, size_t elem_size);
void *mem_realloc(void *block, size_t new_size, size_t old_size);
void mem_free(void *block, size_t size);

// For a large block that many threads fill at once: on huge pages its first
// touch costs a fault per 2 MiB instead of one per 4 KiB page, and the
// threads do not queue for the page-table lock. Only whole huge pages
// inside the block are advised; small blocks are left as they are.
void mem_prefer_huge_pages(void *block, size_t size);
