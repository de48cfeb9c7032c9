// The engine's last encoding, counted and copied out, for the engine tests.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "distance/difference_count.h"
#include "distance/engine.h"
#include "run_control/memory.h"

// The triangle starts as garbage so that every counter must be written.
static inline std::vector<int32_t> engine_counts(int64_t n, int32_t threads, int32_t portable)
{
    std::vector<int32_t> tri((size_t)triangle_size(n), 0x5a5a5a5a);
    int64_t before = mem_allocated;
    force_portable_kernel = portable;
    count_encoded(tri.data(), threads);
    force_portable_kernel = 0;
    EXPECT_EQ(mem_allocated, before);
    return tri;
}

static inline std::vector<uint64_t> planes_copy()
{
    int64_t words;
    const uint64_t *planes = encoded_planes(&words);
    return std::vector<uint64_t>(planes, planes + words);
}
