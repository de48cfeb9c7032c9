// Rows for the engine tests, and the engine's last encoding, counted and
// copied out.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/memory.h"
#include "distance/difference_count.h"
#include "distance/engine.h"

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

// Rows in arrays of exactly their length, so a read past the end is caught
// by the sanitizers.
struct exact_rows {
    std::vector<std::vector<char>> bytes;
    std::vector<char *> ptrs;
    int32_t n;
    int64_t len;
};

static inline exact_rows copy_rows(const std::vector<std::string> &rows)
{
    exact_rows out;
    for (const std::string &r : rows)
        out.bytes.emplace_back(r.begin(), r.end());
    for (std::vector<char> &b : out.bytes)
        out.ptrs.push_back(b.data());
    out.n = (int32_t)rows.size();
    out.len = rows.empty() ? 0 : (int64_t)rows[0].size();
    return out;
}
