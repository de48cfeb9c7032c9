// The last encoding handed on as a header and blocks of bytes, as the
// processes of an MPI run hand it on: taken into an engine that holds
// nothing else, it counts as the encoding it came from.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/memory.h"
#include "distance/difference_count.h"
#include "distance/engine.h"
#include "support/engine_run.h"
#include "support/random_alignment.h"
#include "support/reference_rules.h"

namespace
{

test_engine *const te = new_test_engine();

// With patches (the sparse limit set), planes of several widths, rows
// identical under the rules only, one row.
const alignment_case transfer_cases[] = {
    {"planes and patches, duplicates", 70, 2000, 0.01, 3, 0},
    {"far rows", 40, 700, 0.3, -1, 0},
    {"one cluster", 30, 300, 0.1, -1, 1},
    {"one row", 1, 100, 0.1, -1, 0},
};

const count_rule rules[] = {COUNT_ALL, COUNT_ACGT, COUNT_IUPAC};

void encode_case(const alignment_case &c, const exact_rows &rows, count_rule rule)
{
    te->tuning.sparse_limit = c.sparse_limit;
    encode_columns(&te->enc, rows.n, rows.len, rows.ptrs.data(), 2, rule);
    te->tuning.sparse_limit = -1;
}

// Rows [b0, b1) against every row they need, tile by tile, then filled
// where identical rows were counted once.
std::vector<int32_t> band_counts(int32_t n, int64_t b0, int64_t b1, const band_request &want)
{
    std::vector<int32_t> band((size_t)((b1 - b0) * n), 0x5a5a5a5a);
    start_band_count(&te->enc, &want, 2);
    for (int64_t t = 0; t < band_tiles(&te->enc, &want, b0, b1); t++)
        count_band_part(&te->enc, &want, b0, b1, t, band.data());
    for (int64_t t = 0; t < band_fills(&te->enc, b0, b1); t++)
        fill_band_part(&te->enc, &want, b0, b1, t, band.data());
    end_band_count(&te->enc);
    return band;
}

// A whole band, and the first band of a lower triangle within 5 with
// identical rows folded.
std::vector<std::vector<int32_t>> both_bands(int32_t n)
{
    te->tuning.folding = 1;
    std::vector<std::vector<int32_t>> out = {
        band_counts(n, n / 3, n, band_request{BAND_ALL, UINT32_MAX, 0, 0}),
        band_counts(n, 0, n < 32 ? n : 32, band_request{BAND_AFTER, 5, 32, 0}),
    };
    te->tuning.folding = 0;
    return out;
}

struct exported {
    encoding_header header;
    std::vector<std::vector<char>> blocks;
};

exported export_copy()
{
    exported out;
    encoding_block blocks[ENCODING_BLOCKS];
    export_encoding(&te->enc, &out.header, blocks);
    for (const encoding_block &b : blocks)
        out.blocks.emplace_back((const char *)b.data, (const char *)b.data + b.bytes);
    return out;
}

void take_copy(const exported &from)
{
    encoding_block blocks[ENCODING_BLOCKS];
    take_encoding(&te->enc, &from.header, blocks);
    for (int32_t k = 0; k < ENCODING_BLOCKS; k++) {
        ASSERT_EQ(blocks[k].bytes, (int64_t)from.blocks[(size_t)k].size()) << "block " << k;
        if (blocks[k].bytes)
            memcpy(blocks[k].data, from.blocks[(size_t)k].data(), (size_t)blocks[k].bytes);
    }
}

TEST(encoding_transfer, taken_encoding_counts_as_the_encoded_one)
{
    std::mt19937_64 rng(12);
    // The engine of a receiving process may hold anything before the take:
    // here another encoding, of other rows under another rule.
    exact_rows other = copy_rows(random_rows(transfer_cases[1], rng));
    int32_t planes = 0, patches = 0, empty = 0;
    for (const alignment_case &c : transfer_cases) {
        exact_rows rows = copy_rows(random_rows(c, rng));
        for (count_rule rule : rules) {
            SCOPED_TRACE(testing::Message() << c.what << ", rule " << rule);
            int64_t baseline = te->account.held;
            encode_case(c, rows, rule);
            std::vector<std::vector<int32_t>> bands = both_bands(c.n);
            exported sent = export_copy();
            planes += !sent.blocks[0].empty();
            patches += !sent.blocks[1].empty();
            empty += sent.blocks[0].empty() && sent.blocks[1].empty();
            free_encoding(&te->enc);
            EXPECT_EQ(te->account.held, baseline);

            encode_case(transfer_cases[1], other, rules[(rule + 1) % 3]);
            take_copy(sent);
            exported again = export_copy();
            EXPECT_EQ(memcmp(&again.header, &sent.header, sizeof(encoding_header)), 0);
            EXPECT_EQ(again.blocks, sent.blocks);
            std::vector<int32_t> want((size_t)triangle_size(c.n));
            reference_rule_counts(rule, rows.n, rows.len, rows.ptrs.data(), want.data());
            EXPECT_EQ(engine_counts(te, c.n, 2, 0), want);
            EXPECT_EQ(both_bands(c.n), bands);
            free_encoding(&te->enc);
            EXPECT_EQ(te->account.held, baseline);
        }
    }
    EXPECT_GT(planes, 0);
    EXPECT_GE(patches, 3) << "under every rule";
    EXPECT_GE(empty, 4) << "one row; one cluster under the rules";
}

} // namespace
