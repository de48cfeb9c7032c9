// Queries against references: the rectangle of an encoding against the
// reference counts of the same rows, for every rule, split and thread
// count; never a pair of two queries or of two references.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "distance/difference_count.h"
#include "distance/engine.h"
#include "support/engine_run.h"
#include "support/random_alignment.h"
#include "support/reference_rules.h"

namespace
{

test_engine *const te = new_test_engine();

const alignment_case rectangle_cases[] = {
    {"two rows", 2, 90, 0.2, -1, 0},
    {"tiles and a rest", 70, 700, 0.05, -1, 0},
    {"patches", 100, 3000, 0.01, 3, 0},
    {"clusters", 66, 1300, 0.02, 2, 6},
    {"several sections", 40, 70000, 0.3, -1, 0},
};

TEST(rectangle, queries_against_references_as_the_reference_counts)
{
    std::mt19937_64 rng(31);
    for (const alignment_case &c : rectangle_cases) {
        std::vector<std::string> rows = random_rows(c, rng);
        exact_rows exact = copy_rows(rows);
        int32_t n = exact.n;
        for (count_rule rule : {COUNT_ALL, COUNT_ACGT, COUNT_IUPAC}) {
            std::vector<int32_t> tri((size_t)triangle_size(n));
            reference_rule_counts(rule, n, exact.len, exact.ptrs.data(), tri.data());
            te->tuning.sparse_limit = c.sparse_limit;
            encode_columns(&te->enc, n, exact.len, exact.ptrs.data(), 2, rule);
            te->tuning.sparse_limit = -1;
            for (int32_t split : {1, 31, 32, 33, n - 1}) {
                if (split < 1 || split >= n)
                    continue;
                int64_t width = n - split;
                std::vector<int32_t> expected((size_t)(split * width));
                for (int64_t i = 0; i < split; i++)
                    for (int64_t j = split; j < n; j++)
                        expected[(size_t)(i * width + j - split)] = tri[(size_t)pair_index(j, i)];
                for (int32_t threads : {1, 3}) {
                    SCOPED_TRACE(testing::Message() << c.what << ", rule " << rule << ", split " << split
                                                    << ", threads " << threads);
                    // Garbage first, and a guard past the end: every counter
                    // written, none past it.
                    std::vector<int32_t> out((size_t)(split * width) + 1, 0x5a5a5a5a);
                    count_rectangle(&te->enc, split, out.data(), threads);
                    EXPECT_EQ(out.back(), 0x5a5a5a5a);
                    out.pop_back();
                    ASSERT_EQ(out, expected);
                }
            }
            free_encoding(&te->enc);
            EXPECT_EQ(te->account.held, 0);
        }
    }
}

// A split that leaves no query or no reference counts nothing.
TEST(rectangle, an_empty_side_counts_nothing)
{
    exact_rows exact = copy_rows({"ACGT", "ACGA", "TCGA"});
    encode_columns(&te->enc, exact.n, exact.len, exact.ptrs.data(), 1);
    int32_t untouched = 77;
    count_rectangle(&te->enc, 0, &untouched, 2);
    count_rectangle(&te->enc, 3, &untouched, 2);
    EXPECT_EQ(untouched, 77);
    free_encoding(&te->enc);
    EXPECT_EQ(te->account.held, 0);
}

} // namespace
