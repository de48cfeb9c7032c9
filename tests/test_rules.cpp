// The counting rules acgt and iupac in the engine, against a plain
// per-pair reference of each rule.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "base/memory.h"
#include "distance/difference_count.h"
#include "distance/engine.h"
#include "support/engine_run.h"
#include "support/reference_rules.h"

namespace
{

test_engine *const te = new_test_engine();

const count_rule set_rules[] = {COUNT_ACGT, COUNT_IUPAC};

std::vector<int32_t> reference(count_rule rule, const exact_rows &rows)
{
    std::vector<int32_t> tri((size_t)triangle_size(rows.n));
    reference_rule_counts(rule, rows.n, rows.len, rows.ptrs.data(), tri.data());
    return tri;
}

// Letters of every kind, both cases, and bytes of any value.
unsigned char any_byte(std::mt19937_64 &rng)
{
    static const char letters[] = "ACGTURYSWKMBDHVNacgturyswkmbdhvn-.0123456789";
    if (rng() % 4 == 0)
        return (unsigned char)(rng() % 256);
    return (unsigned char)letters[rng() % (sizeof(letters) - 1)];
}

unsigned char any_base(std::mt19937_64 &rng)
{
    return (unsigned char)"ACGTacgtUu"[rng() % 10];
}

struct shape {
    int32_t n;
    int64_t len;
    double mutation; // chance a row leaves the base row
    bool bases;      // the base row of bases only, else of any byte
};

// Rows near a random base row, with runs of one byte (gaps, Ns).
exact_rows make_rows(const shape &s, std::mt19937_64 &rng)
{
    std::string base((size_t)s.len, 0);
    for (char &c : base)
        c = (char)(s.bases ? any_base(rng) : any_byte(rng));
    std::vector<std::string> rows((size_t)s.n, base);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (std::string &r : rows) {
        for (char &c : r)
            if (unit(rng) < s.mutation)
                c = (char)(rng() % 2 ? any_base(rng) : any_byte(rng));
        if (s.len > 0 && rng() % 3 == 0) {
            int64_t at = (int64_t)(rng() % (uint64_t)s.len);
            char fill = "N-.n?"[rng() % 5];
            for (int64_t p = at; p < at + 1 + (int64_t)(rng() % 150) && p < s.len; p++)
                r[(size_t)p] = fill;
        }
    }
    if (s.n >= 256 && s.len > 0)
        for (int32_t i = 0; i < s.n; i++)
            rows[(size_t)i][0] = (char)(i % 256);
    return copy_rows(rows);
}

void check_rows(const exact_rows &rows, const char *what)
{
    int64_t before = te->account.held;
    for (count_rule rule : set_rules) {
        std::vector<int32_t> expected = reference(rule, rows);
        std::vector<uint64_t> first;
        for (int32_t encode_threads : {1, 2, 3}) {
            encode_columns(&te->enc, rows.n, rows.len, rows.ptrs.data(), encode_threads, rule);
            std::vector<uint64_t> planes = planes_copy(te);
            if (encode_threads == 1)
                first = planes;
            EXPECT_EQ(planes, first) << "layout depends on the threads " << encode_threads;
            for (int32_t threads : {1, 2, 3})
                for (int32_t portable : {0, 1})
                    ASSERT_EQ(engine_counts(te, rows.n, threads, portable), expected)
                        << what << " rule " << rule << " n " << rows.n << " len " << rows.len
                        << " encoded on " << encode_threads << " threads " << threads << " portable "
                        << portable;
            free_encoding(&te->enc);
            EXPECT_EQ(te->account.held, before);
        }
    }
}

TEST(rules, base_sets_of_the_reference)
{
    // The reference itself, against the letters of the rules.
    struct letter {
        unsigned char c;
        uint32_t acgt, iupac;
    };
    const letter letters[] = {
        {'A', 1, 1},   {'c', 2, 2},   {'G', 4, 4},   {'t', 8, 8},   {'U', 8, 8},   {'u', 8, 8},
        {'R', 15, 5},  {'y', 15, 10}, {'S', 15, 6},  {'w', 15, 9},  {'K', 15, 12}, {'m', 15, 3},
        {'B', 15, 14}, {'d', 15, 13}, {'H', 15, 11}, {'v', 15, 7},  {'N', 15, 15}, {'-', 15, 15},
        {'.', 15, 15}, {'0', 15, 15}, {0, 15, 15},   {255, 15, 15}, {'X', 15, 15}, {'E', 15, 15},
    };
    for (const letter &l : letters) {
        EXPECT_EQ(reference_base_set(COUNT_ACGT, l.c), l.acgt) << (int)l.c;
        EXPECT_EQ(reference_base_set(COUNT_IUPAC, l.c), l.iupac) << (int)l.c;
    }
}

TEST(rules, small_examples)
{
    struct example {
        std::vector<std::string> rows;
        count_rule rule;
        std::vector<int32_t> triangle;
    };
    const example examples[] = {
        {{"ACGT", "acgu"}, COUNT_ACGT, {0}},
        {{"ACGT", "CATG"}, COUNT_ACGT, {4}},
        {{"ACGTN-.", "NNNNACG"}, COUNT_ACGT, {0}},
        {{"AAAA", "RYMK"}, COUNT_ACGT, {0}},
        {{"AAAA", "RYMK"}, COUNT_IUPAC, {2}},
        {{"RSMB", "YWKA"}, COUNT_IUPAC, {4}},
        {{"AC-T", "A.GT", "TCGA"}, COUNT_ACGT, {0, 2, 2}},
        {{"AC-T", "A.GT", "TCGA"}, COUNT_IUPAC, {0, 2, 2}},
    };
    for (const example &x : examples) {
        exact_rows rows = copy_rows(x.rows);
        encode_columns(&te->enc, rows.n, rows.len, rows.ptrs.data(), 1, x.rule);
        EXPECT_EQ(engine_counts(te, rows.n, 1, 0), x.triangle)
            << testing::PrintToString(x.rows) << " rule " << x.rule;
        free_encoding(&te->enc);
    }
}

// Columns where no pair can count are dropped: only N, gaps and bytes that
// stand for all bases beside one base leave no planes.
TEST(rules, columns_no_pair_can_count_are_dropped)
{
    std::vector<std::string> rows(40, std::string(300, 'A'));
    for (size_t i = 1; i < rows.size(); i++)
        for (size_t p = i % 3; p < 300; p += 3)
            rows[i][p] = "N-.n?a"[(i + p) % 6];
    exact_rows exact = copy_rows(rows);
    for (count_rule rule : set_rules) {
        encode_columns(&te->enc, exact.n, exact.len, exact.ptrs.data(), 2, rule);
        EXPECT_TRUE(planes_copy(te).empty()) << "rule " << rule;
        EXPECT_EQ(engine_counts(te, exact.n, 2, 0), std::vector<int32_t>(triangle_size(exact.n), 0));
        free_encoding(&te->enc);
    }
}

TEST(rules, random_alignments_against_reference)
{
    std::mt19937_64 rng(20251223);
    const int64_t lens[] = {0, 1, 63, 64, 65, 127, 128, 255, 256, 257, 511, 513, 1000};
    for (int32_t round = 0; round < 40; round++) {
        shape s;
        s.n = round < 6 ? 1 + round : 2 + (int32_t)(rng() % 40);
        s.len = lens[rng() % 13];
        s.mutation = round % 4 == 0 ? 0.0 : 0.004 * (double)(1 + rng() % 100);
        s.bases = round % 2 == 0;
        check_rows(make_rows(s, rng), "random");
    }
}

TEST(rules, large_shapes_against_reference)
{
    std::mt19937_64 rng(311);
    // Several tiles of rows, a column of all 256 bytes.
    check_rows(make_rows({300, 257, 0.2, true}, rng), "tiles");
    // Many blocks of kept columns, longer than one section of the sweep.
    check_rows(make_rows({70, 20000, 0.05, true}, rng), "long");
    // Everything differs.
    check_rows(make_rows({90, 700, 1.0, false}, rng), "dense");
}

// Over upper-case A, C, G and T alone, every rule counts what differs.
TEST(rules, bases_alone_count_alike_under_every_rule)
{
    std::mt19937_64 rng(5);
    std::vector<std::string> rows(70, std::string(600, 'A'));
    for (std::string &r : rows)
        for (char &c : r)
            if (rng() % 5 == 0)
                c = "ACGT"[rng() % 4];
    exact_rows exact = copy_rows(rows);
    std::vector<int32_t> counts[3];
    const count_rule rules[] = {COUNT_ALL, COUNT_ACGT, COUNT_IUPAC};
    for (int32_t k = 0; k < 3; k++) {
        encode_columns(&te->enc, exact.n, exact.len, exact.ptrs.data(), 2, rules[k]);
        counts[k] = engine_counts(te, exact.n, 2, 0);
        free_encoding(&te->enc);
    }
    EXPECT_EQ(counts[1], counts[0]);
    EXPECT_EQ(counts[2], counts[0]);
}

// Rows of bases near row 0 (which has Ns and codes of its own), a few of
// them with ambiguity codes or other bases in a column; pairs of rows take
// codes in the same columns, disjoint, overlapping or alike.
exact_rows few_leaving_rows(int32_t n, int64_t len, std::mt19937_64 &rng)
{
    static const char codes[] = "ACGTRYSWKMBDHVNacgtryswkmbdhvn-.X";
    std::string base((size_t)len, 'A');
    for (char &c : base)
        c = rng() % 16 == 0 ? codes[rng() % (sizeof(codes) - 1)] : "ACGT"[rng() % 4];
    std::vector<std::string> rows((size_t)n, base);
    auto code = [&]() { return codes[rng() % (sizeof(codes) - 1)]; };
    for (int32_t i = 1; i < n; i++)
        for (int32_t k = (int32_t)(rng() % 6); k > 0; k--)
            rows[(size_t)i][rng() % (uint64_t)len] = code();
    for (int32_t k = 0; k < n; k++) {
        size_t at = (size_t)(rng() % (uint64_t)len), i = 1 + rng() % (uint64_t)(n - 1),
               j = 1 + rng() % (uint64_t)(n - 1);
        rows[i][at] = code();
        rows[j][at] = code();
        // Another column of the same stripe, so the pair's patches meet there.
        size_t near = at / 64 * 64 + rng() % 64;
        if (near < (size_t)len)
            rows[j][near] = code();
    }
    return copy_rows(rows);
}

// Columns where few rows leave row 0's sets are patches; with every limit
// the counts are the reference's, whatever the threads.
TEST(rules, sparse_columns_against_reference)
{
    std::mt19937_64 rng(4242);
    const count_rule rules[] = {COUNT_ALL, COUNT_ACGT, COUNT_IUPAC};
    struct shape_of {
        int32_t n;
        int64_t len;
    };
    const shape_of shapes[] = {{9, 130}, {40, 700}, {70, 4100}};
    for (const shape_of &sh : shapes) {
        exact_rows rows = few_leaving_rows(sh.n, sh.len, rng);
        for (count_rule rule : rules) {
            std::vector<int32_t> expected = reference(rule, rows);
            int64_t dense_words = -1;
            for (int32_t limit : {-1, 0, 1, 2, 5, 1 << 30}) {
                std::vector<uint64_t> first;
                for (int32_t encode_threads : {1, 2}) {
                    te->tuning.sparse_limit = limit;
                    encode_columns(&te->enc, rows.n, rows.len, rows.ptrs.data(), encode_threads, rule);
                    te->tuning.sparse_limit = -1;
                    std::vector<uint64_t> planes = planes_copy(te);
                    if (encode_threads == 1)
                        first = planes;
                    EXPECT_EQ(planes, first) << "layout depends on the threads";
                    for (int32_t threads : {1, 2})
                        ASSERT_EQ(engine_counts(te, rows.n, threads, threads - 1), expected)
                            << "rule " << rule << " n " << rows.n << " limit " << limit << " encoded on "
                            << encode_threads << " threads " << threads;
                    free_encoding(&te->enc);
                }
                if (limit == 0)
                    dense_words = (int64_t)first.size();
                // Planes come in blocks of 256 columns: only the long shape
                // has enough kept columns to show it.
                if (limit == 1 << 30 && rule != COUNT_ALL && sh.len > 4000) {
                    EXPECT_LT((int64_t)first.size(), dense_words) << "sparse columns left the planes";
                }
            }
        }
    }
}

} // namespace
