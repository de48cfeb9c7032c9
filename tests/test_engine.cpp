// The counting engine against a byte-by-byte reference.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/memory.h"
#include "distance/difference_count.h"
#include "distance/engine.h"
#include "support/engine_run.h"
#include "support/examples.h"

namespace
{

test_engine *const te = new_test_engine();

std::vector<int32_t> reference_counts(const std::vector<std::string> &rows)
{
    int64_t n = (int64_t)rows.size();
    std::vector<int32_t> tri((size_t)triangle_size(n));
    for (int64_t i = 1; i < n; i++)
        for (int64_t j = 0; j < i; j++) {
            int32_t d = 0;
            for (size_t p = 0; p < rows[i].size(); p++)
                d += rows[i][p] != rows[j][p];
            tri[(size_t)pair_index(i, j)] = d;
        }
    return tri;
}

std::vector<int32_t> encode_and_count(const std::vector<std::string> &rows)
{
    exact_rows exact = copy_rows(rows);
    int64_t len = rows.empty() ? 0 : (int64_t)rows[0].size();
    encode_columns(&te->enc, (int32_t)rows.size(), len, exact.ptrs.data(), 1);
    std::vector<int32_t> tri = engine_counts(te, (int64_t)rows.size(), 1, 0);
    free_encoding(&te->enc);
    return tri;
}

struct shape {
    int32_t n;
    int64_t len;
    int32_t alphabet; // distinct byte values rows may use
    double mutation;  // chance a row leaves the base byte
};

std::vector<unsigned char> pick_alphabet(int32_t size, std::mt19937_64 &rng)
{
    std::vector<unsigned char> all;
    for (int32_t c = 0; c < 256; c++)
        all.push_back((unsigned char)c);
    std::shuffle(all.begin(), all.end(), rng);
    all.resize((size_t)size);
    // The extreme byte values must count like any other.
    if (size >= 4) {
        all[0] = 0;
        all[1] = 255;
    }
    return all;
}

// Rows near a random base: point changes, runs of one byte (gaps, Ns) and
// a few columns random in every row; with enough rows one column holds
// every byte value.
std::vector<std::string> make_rows(const shape &s, std::mt19937_64 &rng)
{
    std::vector<unsigned char> alpha = pick_alphabet(s.alphabet, rng);
    auto any = [&]() { return (char)alpha[rng() % alpha.size()]; };
    std::string base((size_t)s.len, 0);
    for (char &c : base)
        c = any();
    std::vector<std::string> rows((size_t)s.n, base);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (std::string &r : rows) {
        for (char &c : r)
            if (unit(rng) < s.mutation)
                c = any();
        if (s.len > 0 && rng() % 3 == 0) {
            int64_t at = (int64_t)(rng() % (uint64_t)s.len);
            int64_t run = 1 + (int64_t)(rng() % 150);
            char fill = any();
            for (int64_t p = at; p < at + run && p < s.len; p++)
                r[(size_t)p] = fill;
        }
    }
    for (int32_t k = 0; s.len > 0 && k < 5; k++) {
        size_t col = (size_t)(rng() % (uint64_t)s.len);
        for (std::string &r : rows)
            r[col] = any();
    }
    if (s.n >= 256 && s.len > 0) {
        size_t col = (size_t)(rng() % (uint64_t)s.len);
        for (int32_t i = 0; i < s.n; i++)
            rows[(size_t)i][col] = (char)(i % 256);
    }
    return rows;
}

// Ways to encode: the thread count, the chunking of the scan, the sets it
// keeps per stripe (few: stripes scanned again) and the sparse limit (-1:
// by shape).
struct encoding_way {
    int32_t threads;
    int32_t chunk_stripes;
    int32_t slab_sets;
    int32_t sparse_limit;
};

const encoding_way encodings[] = {
    {1, 0, 0, -1},      {3, 0, 0, -1},      {3, 1, 1, -1}, {2, 3, 2, -1},
    {1, 0, 0, 1 << 30}, {3, 1, 1, 1 << 30}, {2, 5, 3, 2},  {3, 2, 0, 2},
};

void encode_with(const encoding_way &how, const exact_rows &rows, int32_t n, int64_t len)
{
    te->tuning.chunk_stripes = how.chunk_stripes;
    te->tuning.slab_sets = how.slab_sets;
    te->tuning.sparse_limit = how.sparse_limit;
    encode_columns(&te->enc, n, len, rows.ptrs.data(), how.threads);
    te->tuning.chunk_stripes = 0;
    te->tuning.slab_sets = 0;
    te->tuning.sparse_limit = -1;
}

void check_shape(const shape &s, std::mt19937_64 &rng)
{
    std::vector<std::string> rows = make_rows(s, rng);
    std::vector<int32_t> expected = reference_counts(rows);
    exact_rows exact = copy_rows(rows);
    int64_t before = te->account.held;
    // The layout follows the sparse limit alone, never the threads or the
    // chunks.
    std::vector<std::vector<uint64_t>> planes_by_limit(3);
    for (const encoding_way &how : encodings) {
        encode_with(how, exact, s.n, s.len);
        std::vector<uint64_t> planes = planes_copy(te);
        std::vector<uint64_t> &first = planes_by_limit[how.sparse_limit < 0    ? 0
                                                       : how.sparse_limit == 2 ? 1
                                                                               : 2];
        if (first.empty())
            first = planes;
        EXPECT_EQ(planes, first) << "layout depends on threads " << how.threads << " or chunks "
                                 << how.chunk_stripes;
        for (int32_t threads : {1, 2, 3})
            for (int32_t portable : {0, 1})
                ASSERT_EQ(engine_counts(te, s.n, threads, portable), expected)
                    << "n " << s.n << " len " << s.len << " alphabet " << s.alphabet << " threads " << threads
                    << " portable " << portable << " encoded on " << how.threads << " chunks "
                    << how.chunk_stripes << " sets " << how.slab_sets << " sparse " << how.sparse_limit;
        free_encoding(&te->enc);
        EXPECT_EQ(te->account.held, before);
    }
}

TEST(engine, small_examples)
{
    for (const count_example &c : count_examples)
        EXPECT_EQ(encode_and_count(c.rows), c.triangle) << testing::PrintToString(c.rows);
}

TEST(engine, rows_differing_everywhere)
{
    const size_t len = 70001;
    std::string a(len, 'A'), c(len, 'C'), half = a;
    half.replace(len / 2, len - len / 2, len - len / 2, 'C');
    std::vector<int32_t> expected = {(int32_t)len, (int32_t)(len - len / 2), (int32_t)(len / 2)};
    exact_rows exact = copy_rows({a, c, half});
    encode_columns(&te->enc, 3, (int64_t)len, exact.ptrs.data(), 2);
    for (int32_t portable : {0, 1})
        EXPECT_EQ(engine_counts(te, 3, 2, portable), expected);
    free_encoding(&te->enc);
}

TEST(engine, nothing_encoded_and_double_free)
{
    int64_t before = te->account.held;
    free_encoding(&te->enc);
    free_encoding(&te->enc);
    int32_t untouched = 77;
    count_encoded(&te->enc, &untouched, 2);
    EXPECT_EQ(untouched, 77);
    EXPECT_EQ(te->account.held, before);
}

TEST(engine, every_width_and_edge_against_reference)
{
    std::mt19937_64 rng(20240611);
    const int64_t lens[] = {0, 1, 63, 64, 65, 200, 255, 256, 257, 1000};
    const int32_t alphabets[] = {2, 3, 4, 5, 8, 9, 16, 17, 100, 256};
    for (int32_t round = 0; round < 40; round++) {
        shape s;
        s.n = round < 8 ? 1 + round : 2 + (int32_t)(rng() % 90);
        s.len = lens[rng() % 10];
        s.alphabet = alphabets[rng() % 10];
        s.mutation = round % 4 == 0 ? 0.0 : 0.002 * (double)(1 + rng() % 100);
        check_shape(s, rng);
    }
}

TEST(engine, large_shapes_against_reference)
{
    std::mt19937_64 rng(77);
    // Many rows: several tiles, a column of all 256 bytes, 8-bit codes.
    check_shape({300, 200, 256, 0.3}, rng);
    check_shape({97, 1000, 5, 0.05}, rng);
    // Mixed widths over many chunks, over 31 blocks of one width.
    check_shape({12, 30000, 3, 0.08}, rng);
    // Rows longer than one section of the tile sweep.
    check_shape({140, 12000, 256, 1.0}, rng);
    // Sparse variation over a long alignment.
    check_shape({40, 200000, 4, 0.00005}, rng);
    // Sparse columns by shape over several tiles of rows.
    check_shape({300, 5000, 6, 0.001}, rng);
}

// Rows that differ from row 0 only in a few rows of each stripe, with few
// byte values, so that patches meet with the same bytes and with others.
std::vector<std::string> patched_rows(int32_t n, int64_t len, std::mt19937_64 &rng)
{
    std::vector<std::string> rows((size_t)n, std::string((size_t)len, 'A'));
    for (int64_t first = 0; first < len; first += 64) {
        int32_t patched = (int32_t)(rng() % (uint64_t)(n / 4 + 1));
        for (int32_t k = 0; k < patched; k++) {
            std::string &row = rows[1 + rng() % (uint64_t)(n - 1)];
            int64_t end = first + 64 < len ? first + 64 : len;
            for (int32_t c = 0; c < 1 + (int32_t)(rng() % 6); c++)
                row[(size_t)(first + (int64_t)(rng() % (uint64_t)(end - first)))] = "CGt"[rng() % 3];
        }
    }
    return rows;
}

// Every varying column sparse: no planes at all, the counts from patches.
TEST(engine, patches_alone_against_reference)
{
    std::vector<std::string> meeting((size_t)8, std::string(130, 'A'));
    meeting[1][5] = meeting[2][5] = 'C';        // the same byte
    meeting[1][70] = 'G', meeting[2][70] = 'T'; // different bytes
    meeting[1][129] = meeting[5][129] = 'T';    // in the tail stripe
    meeting[5][128] = 'g';
    std::mt19937_64 rng(515);
    std::vector<std::vector<std::string>> cases = {meeting};
    const int32_t ns[] = {8, 9, 40, 41, 70};
    const int64_t lens[] = {1, 64, 65, 700, 4200};
    for (int32_t round = 0; round < 25; round++)
        cases.push_back(patched_rows(ns[round % 5], lens[round / 5], rng));
    int64_t before = te->account.held;
    for (const std::vector<std::string> &rows : cases) {
        int32_t n = (int32_t)rows.size();
        int64_t len = (int64_t)rows[0].size();
        std::vector<int32_t> expected = reference_counts(rows);
        exact_rows exact = copy_rows(rows);
        for (const encoding_way &how : {encoding_way{1, 0, 0, 1 << 30}, encoding_way{3, 1, 0, 1 << 30}}) {
            encode_with(how, exact, n, len);
            int64_t words;
            encoded_planes(&te->enc, &words);
            EXPECT_EQ(words, 0) << "n " << n << " len " << len;
            for (int32_t threads : {1, 2, 3})
                ASSERT_EQ(engine_counts(te, n, threads, 0), expected) << "n " << n << " len " << len;
            free_encoding(&te->enc);
        }
    }
    EXPECT_EQ(te->account.held, before);
}

// The runtime's default team, smaller or larger than the threads asked for,
// must not matter: the scratch and the teams that use it are sized by the
// threads argument alone.
TEST(engine, thread_argument_alone_sizes_scratch_and_teams)
{
    std::mt19937_64 rng(4242);
    const shape s = {40, 70000, 4, 0.002};
    std::vector<std::string> rows = make_rows(s, rng);
    std::vector<int32_t> expected = reference_counts(rows);
    exact_rows exact = copy_rows(rows);
    int32_t saved_team = omp_get_max_threads();
    for (int32_t threads : {2, 3})
        for (int32_t chunk_stripes : {0, 1}) {
            SCOPED_TRACE(testing::Message() << "threads " << threads << " chunk stripes " << chunk_stripes);
            std::vector<uint64_t> planes_by_team[2];
            const int32_t teams[2] = {1, 4};
            for (int32_t k = 0; k < 2; k++) {
                omp_set_num_threads(teams[k]);
                encode_with({threads, chunk_stripes, 1, 3}, exact, s.n, s.len);
                omp_set_num_threads(saved_team);
                planes_by_team[k] = planes_copy(te);
                EXPECT_EQ(engine_counts(te, s.n, threads, 0), expected);
            }
            EXPECT_EQ(planes_by_team[0], planes_by_team[1]);
            free_encoding(&te->enc);
        }
}

// Two encodings made interleaved, then counted on two threads at once,
// give what each gives alone: nothing of one is the other's.
TEST(engine, two_encodings_live_and_count_at_once)
{
    std::mt19937_64 rng(2024);
    std::vector<std::string> rows_a = make_rows({150, 5000, 5, 0.02}, rng);
    std::vector<std::string> rows_b = make_rows({90, 20000, 256, 0.2}, rng);
    exact_rows a = copy_rows(rows_a), b = copy_rows(rows_b);
    test_engine *ta = new_test_engine(), *tb = new_test_engine();
    ta->tuning.sparse_limit = 3;
    tb->tuning.chunk_stripes = 2;
    for (int32_t round = 0; round < 3; round++) {
        encode_columns(&ta->enc, a.n, a.len, a.ptrs.data(), 2);
        encode_columns(&tb->enc, b.n, b.len, b.ptrs.data(), 2, round == 1 ? COUNT_IUPAC : COUNT_ALL);
        std::vector<int32_t> got_a((size_t)triangle_size(a.n)), got_b((size_t)triangle_size(b.n));
        std::thread one([&] { count_encoded(&ta->enc, got_a.data(), 2); });
        std::thread two([&] { count_encoded(&tb->enc, got_b.data(), 3); });
        one.join();
        two.join();
        EXPECT_EQ(got_a, reference_counts(rows_a)) << "round " << round;
        if (round != 1) {
            EXPECT_EQ(got_b, reference_counts(rows_b)) << "round " << round;
        }
        std::vector<int32_t> alone_b = engine_counts(tb, b.n, 1, 0);
        EXPECT_EQ(got_b, alone_b) << "round " << round;
    }
    free_encoding(&ta->enc);
    free_encoding(&tb->enc);
    EXPECT_EQ(ta->account.held, 0);
    EXPECT_EQ(tb->account.held, 0);
    delete ta;
    delete tb;
}

} // namespace
