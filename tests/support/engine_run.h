// Rows for the engine tests, an encoding of their own on an account of its
// own, and the encoding counted and copied out.
#pragma once
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/failure.h"
#include "base/memory.h"
#include "distance/difference_count.h"
#include "distance/engine.h"
#include "support/guarded_call.h"

// Its tuning is the tests' to change; whatever they change they set back.
struct test_engine {
    call_guard guard;
    mem_account account;
    qm_tuning tuning;
    encoding enc;
};

static inline test_engine *new_test_engine()
{
    test_engine *t = new test_engine;
    memset(&t->guard, 0, sizeof(t->guard));
    t->account = new_account(&t->guard);
    qm_default_tuning(&t->tuning);
    init_encoding(&t->enc, &t->account, &t->tuning, nullptr);
    return t;
}

// The triangle starts as garbage so that every counter must be written.
static inline std::vector<int32_t> engine_counts(test_engine *t, int64_t n, int32_t threads, int32_t portable)
{
    std::vector<int32_t> tri((size_t)triangle_size(n), 0x5a5a5a5a);
    int64_t before = t->account.held;
    t->tuning.portable_kernel = portable;
    count_encoded(&t->enc, tri.data(), threads);
    t->tuning.portable_kernel = 0;
    EXPECT_EQ(t->account.held, before);
    return tri;
}

static inline std::vector<uint64_t> planes_copy(const test_engine *t)
{
    int64_t words;
    const uint64_t *planes = encoded_planes(&t->enc, &words);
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
