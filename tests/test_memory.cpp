// The first touch of blocks that many threads fill.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/memory.h"

namespace
{
struct touch_case {
    size_t offset; // from a 2 MiB boundary
    size_t size;
};

const size_t HUGE = (size_t)2 << 20;

// Inside one page, across a page and a huge page boundary, whole huge
// pages, and ragged ends on both sides of several.
const touch_case touch_cases[] = {
    {0, 1},        {100, 50},     {4000, 200},      {HUGE - 10, 20},
    {0, HUGE},     {0, 3 * HUGE}, {4096, 3 * HUGE}, {12345, 5 * HUGE + 777},
    {HUGE - 1, 2},
};
} // namespace

// Every page of the block is touched, and no byte outside it.
TEST(memory, touching_a_block_writes_every_page_of_it_and_nothing_around_it)
{
    for (const touch_case &c : touch_cases) {
        for (int32_t threads : {1, 3, 8}) {
            SCOPED_TRACE(testing::Message()
                         << "offset " << c.offset << ", " << c.size << " bytes, " << threads << " threads");
            std::vector<unsigned char> arena(c.offset + c.size + 3 * HUGE, 0xAA);
            uintptr_t base = ((uintptr_t)arena.data() + HUGE - 1) & ~(uintptr_t)(HUGE - 1);
            unsigned char *block = (unsigned char *)base + c.offset;
            mem_touch_pages(block, c.size, threads);
            uintptr_t from = (uintptr_t)block, to = from + c.size;
            for (size_t i = 0; i < arena.size(); i++) {
                uintptr_t at = (uintptr_t)arena.data() + i;
                if (at < from || at >= to) {
                    ASSERT_EQ(arena[i], 0xAA) << "byte " << (intptr_t)(at - from) << " from the block";
                }
            }
            // The first byte of the block and of each later page in it.
            for (uintptr_t p = from; p < to; p = (p + 4096) & ~(uintptr_t)4095)
                ASSERT_EQ(*(unsigned char *)p, 0) << "page at " << (p - from);
        }
    }
}

TEST(memory, touching_nothing_touches_nothing)
{
    unsigned char byte = 0xAA;
    mem_touch_pages(&byte, 0, 4);
    EXPECT_EQ(byte, 0xAA);
}

// A large block's pages go back but for the partial huge pages at its ends,
// where the heap keeps its words, so it still frees; a small one is left
// whole to the free.
TEST(memory, dropping_pages_keeps_the_ends_of_a_large_block_and_all_of_a_small_one)
{
    const size_t large = ((size_t)256 << 20) + 3 * HUGE + 12345;
    for (size_t size : {large, (size_t)64 << 20}) {
        for (int32_t threads : {1, 3}) {
            SCOPED_TRACE(testing::Message() << size << " bytes, " << threads << " threads");
            unsigned char *block = (unsigned char *)malloc(size);
            ASSERT_NE(block, nullptr);
            memset(block, 0xAA, size);
            mem_drop_pages(block, size, threads);
            uintptr_t from = ((uintptr_t)block + HUGE - 1) & ~(uintptr_t)(HUGE - 1);
            uintptr_t to = ((uintptr_t)block + size) & ~(uintptr_t)(HUGE - 1);
            bool dropped = size >= large && threads > 1;
            for (size_t i = 0; i < size; i += 4096) {
                uintptr_t at = (uintptr_t)block + i;
                bool inside = at >= from && at < to;
                ASSERT_EQ(block[i], dropped && inside ? 0 : 0xAA) << "byte " << i;
            }
            EXPECT_EQ(block[0], 0xAA);
            EXPECT_EQ(block[size - 1], 0xAA);
            free(block);
        }
    }
}
