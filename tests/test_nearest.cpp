// Each sequence's nearest and the single-linkage clusters, counted in
// bands, against plain forms read off the reference's whole triangle: for
// every rule, band height, thread count and folding, on alignments with
// many ties and duplicates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "distance/band_feed.h"
#include "distance/clusters.h"
#include "distance/difference_count.h"
#include "distance/engine.h"
#include "distance/nearest.h"
#include "distance/nearest_walk.h"
#include "distance/row_order.h"
#include "support/engine_run.h"
#include "support/named_rows.h"
#include "support/random_alignment.h"
#include "support/reference_neighbours.h"
#include "support/reference_rules.h"
#include "support/stream_text.h"

namespace
{

test_engine *const te = new_test_engine();

// Few mutations and many copies: ties at every distance, and rows whose
// nearest are all identical to them.
const alignment_case alignment_cases[] = {
    {"one row", 1, 40, 0.1, -1, 0},
    {"two rows", 2, 60, 0.2, -1, 0},
    {"near rows, patches", 70, 600, 0.01, 2, 0},
    {"tiles and a rest", 100, 900, 0.02, -1, 0},
    {"far rows", 45, 400, 0.3, -1, 0},
    {"clusters, patches", 130, 800, 0.01, 3, 9},
    {"one cluster", 66, 300, 0.1, -1, 1},
    {"clades", 300, 700, 0.04, -1, 12},
};

const count_rule rules[] = {COUNT_ALL, COUNT_ACGT, COUNT_IUPAC};

named_rows make_case(const alignment_case &c, std::mt19937_64 &rng)
{
    std::vector<std::string> names;
    for (int32_t i = 0; i < c.n; i++)
        names.push_back("s" + std::to_string(i));
    return named_rows_of(random_rows(c, rng), names);
}

std::vector<int32_t> reference_triangle(const named_rows &a, const alignment_case &c, count_rule rule)
{
    std::vector<int32_t> tri((size_t)triangle_size(c.n));
    reference_rule_counts(rule, c.n, c.len, a.row_ptrs.data(), tri.data());
    return tri;
}

void encode(const named_rows &a, const alignment_case &c, count_rule rule)
{
    te->tuning.sparse_limit = c.sparse_limit;
    encode_columns(&te->enc, c.n, c.len, a.row_ptrs.data(), 2, rule);
    te->tuning.sparse_limit = -1;
}

// The rows encoded again in the order that keeps near ones together, as
// the command encodes them for these walks: tiles pass by the pairs of
// groups bounded past the threshold.
std::vector<int32_t> encode_in_order(const named_rows &a, const alignment_case &c, count_rule rule)
{
    encode(a, c, rule);
    std::vector<int32_t> order((size_t)c.n);
    held_block work = {};
    similarity_order(&te->enc, order.data(), &work, 2);
    release_block(&te->account, &work);
    std::vector<int32_t> seen(order);
    std::sort(seen.begin(), seen.end());
    for (int32_t k = 0; k < c.n; k++)
        EXPECT_EQ(seen[k], k) << "not a permutation";
    EXPECT_EQ(order[0], 0);
    std::vector<char *> rows;
    for (int32_t r : order)
        rows.push_back(a.row_ptrs[r]);
    te->tuning.sparse_limit = c.sparse_limit;
    encode_columns(&te->enc, c.n, c.len, rows.data(), 2, rule);
    te->tuning.sparse_limit = -1;
    te->enc.ordered = true;
    return order;
}

// Each rule, the rows encoded in input order and again in the order that
// keeps near ones together: fn(rule, the reference triangle, the order
// or null).
template <typename F> void each_encoding(const named_rows &a, const alignment_case &c, F fn)
{
    for (count_rule rule : rules)
        for (bool ordered : {false, true}) {
            std::vector<int32_t> tri = reference_triangle(a, c, rule);
            std::vector<int32_t> order;
            if (ordered)
                order = encode_in_order(a, c, rule);
            else
                encode(a, c, rule);
            fn(rule, tri, ordered ? order.data() : nullptr);
            free_encoding(&te->enc);
            te->enc.ordered = false;
            if (testing::Test::HasFatalFailure())
                return;
        }
}

struct walk_shape {
    int32_t band_rows;
    int32_t threads;
    int32_t folding;
    int64_t slot_limit;
    int64_t block_bytes; // above zero: the writer's blocks
    int64_t zero_limit;  // above zero: the most pairs at 0 kept
};

std::string nearest_by_bands(const named_rows &a, int64_t k, uint32_t max_dist, const walk_shape &w,
                             const int32_t *order = nullptr)
{
    te->tuning.band_rows = w.band_rows;
    te->tuning.folding = w.folding;
    qm_tuning defaults;
    qm_default_tuning(&defaults);
    te->tuning.writer_block_bytes = w.block_bytes > 0 ? w.block_bytes : defaults.writer_block_bytes;
    FILE *stream = tmpfile();
    int64_t before = te->account.held;
    nearest_walk walk;
    init_nearest_walk(&walk, &te->enc);
    walk.slot_limit = w.slot_limit;
    walk.zero_limit = w.zero_limit;
    walk.order = order;
    count_and_save_nearest(&walk, stream, k, max_dist, (int32_t)a.rows.size(), a.name_sizes.data(),
                           a.name_ptrs.data(), w.threads);
    free_nearest_walk(&walk);
    EXPECT_EQ(te->account.held, before);
    te->tuning.band_rows = 0;
    te->tuning.folding = 0;
    te->tuning.writer_block_bytes = defaults.writer_block_bytes;
    return stream_text(stream);
}

std::string clusters_by_bands(const named_rows &a, const std::vector<uint32_t> &thresholds,
                              const walk_shape &w, const int32_t *order = nullptr)
{
    te->tuning.band_rows = w.band_rows;
    te->tuning.folding = w.folding;
    FILE *stream = tmpfile();
    int64_t before = te->account.held;
    cluster_state s;
    init_clusters(&s, &te->enc);
    s.order = order;
    count_and_save_clusters(&s, stream, thresholds.data(), (int32_t)thresholds.size(), (int32_t)a.rows.size(),
                            a.name_sizes.data(), a.name_ptrs.data(), w.threads);
    free_clusters(&s);
    EXPECT_EQ(te->account.held, before);
    te->tuning.band_rows = 0;
    te->tuning.folding = 0;
    return stream_text(stream);
}

// Heights below, at and across a tile; slots so small that rows overflow
// with ties, taking the rows at 0 or chosen again from their whole rows
// (all of them where the pairs at 0 are too many to keep); lines written a
// row at a time (blocks smaller than any row's lines) or a few rows.
const walk_shape walk_shapes[] = {
    {1, 1, -1, 0, 0, 0}, {7, 3, 1, 0, 1, 0},  {32, 1, 1, 0, 0, 0},  {33, 3, -1, 0, 0, 0},
    {0, 3, 0, 0, 0, 0},  {5, 3, 1, 3, 64, 0}, {32, 1, -1, 1, 1, 0}, {5, 3, 1, 3, 0, 40},
};

// Bands read counter by counter: clades, and near and far rows with
// patches.
const alignment_case band_cases[] = {
    {"clades", 300, 700, 0.04, -1, 12},
    {"near and far, patches", 200, 500, 0.3, 2, 0},
};

// Distances at none, the nearest pairs and about half of them.
std::vector<uint32_t> thresholds_of(std::vector<int32_t> tri)
{
    std::vector<uint32_t> found = {0};
    std::sort(tri.begin(), tri.end());
    for (size_t per_mille : {5, 50, 300, 700})
        if (!tri.empty() && (uint32_t)tri[tri.size() * per_mille / 1000] > found.back())
            found.push_back((uint32_t)tri[tri.size() * per_mille / 1000]);
    return found;
}

} // namespace

TEST(nearest, every_rule_height_thread_count_and_folding_finds_the_nearest_with_their_ties)
{
    std::mt19937_64 rng(7);
    for (const alignment_case &c : alignment_cases) {
        named_rows a = make_case(c, rng);
        each_encoding(a, c, [&](count_rule rule, const std::vector<int32_t> &tri, const int32_t *order) {
            std::vector<uint32_t> limits = thresholds_of(tri);
            limits.push_back(UINT32_MAX);
            for (int64_t k : {1, 2, 5, 200})
                for (uint32_t max_dist : limits) {
                    std::string expected =
                        reference_nearest_text(reference_nearest(c.n, tri.data(), k, max_dist), a.names);
                    for (const walk_shape &w : walk_shapes) {
                        SCOPED_TRACE(testing::Message()
                                     << c.what << ", rule " << rule << ", ordered " << (order != nullptr)
                                     << ", k " << k << ", max " << max_dist << ", " << w.band_rows
                                     << " rows a band, " << w.threads << " threads, folding " << w.folding
                                     << ", slots of " << w.slot_limit);
                        ASSERT_EQ(nearest_by_bands(a, k, max_dist, w, order), expected);
                    }
                }
        });
        if (HasFatalFailure())
            return;
    }
}

TEST(nearest, clusters_at_every_threshold_are_those_of_the_pairs_within_it)
{
    std::mt19937_64 rng(11);
    for (const alignment_case &c : alignment_cases) {
        named_rows a = make_case(c, rng);
        each_encoding(a, c, [&](count_rule rule, const std::vector<int32_t> &tri, const int32_t *order) {
            std::vector<uint32_t> all = thresholds_of(tri);
            std::vector<std::vector<uint32_t>> lists = {all, {all.back()}, {0}, {UINT32_MAX}};
            for (const std::vector<uint32_t> &list : lists) {
                std::string expected = reference_cluster_text(c.n, tri.data(), list, a.names);
                for (const walk_shape &w : walk_shapes) {
                    SCOPED_TRACE(testing::Message()
                                 << c.what << ", rule " << rule << ", ordered " << (order != nullptr) << ", "
                                 << list.size() << " thresholds up to " << list.back() << ", " << w.band_rows
                                 << " rows a band, " << w.threads << " threads, folding " << w.folding);
                    ASSERT_EQ(clusters_by_bands(a, list, w, order), expected);
                }
            }
        });
        if (HasFatalFailure())
            return;
    }
}

// A slot that overflows only drops what lies past its k-th distance, and
// a row whose ties alone overflow it is marked full, to be chosen again.
TEST(nearest, slots_keep_the_k_nearest_and_mark_ties_they_cannot_hold)
{
    const struct {
        const char *what;
        int64_t k, cap;
        std::vector<uint32_t> offered; // to column 0, 1, ...
        int32_t status;
        std::vector<uint64_t> kept; // distance << 32 | column
    } cases[] = {
        {"fewer than k", 3, 4, {5, 1}, NEAREST_KNOWN, {1ull << 32 | 1, 5ull << 32}},
        {"pruned past the k-th", 2, 3, {9, 4, 7, 1, 8}, NEAREST_KNOWN, {1ull << 32 | 3, 4ull << 32 | 1}},
        {"ties of the k-th kept", 1, 3, {3, 2, 2, 5}, NEAREST_KNOWN, {2ull << 32 | 1, 2ull << 32 | 2}},
        {"ties past the slot", 1, 2, {2, 2, 2}, NEAREST_FULL, {}},
        {"a slot no larger than k", 2, 2, {1, 1, 1}, NEAREST_FULL, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        nearest_state s;
        init_nearest(&s, &te->account);
        start_nearest(&s, 1, c.k, UINT32_MAX, 100, UINT32_MAX, c.cap);
        for (size_t i = 0; i < c.offered.size(); i++)
            take_candidate(&s, 0, (int64_t)i, c.offered[i]);
        ASSERT_EQ(nearest_row_status(&s, 0, UINT32_MAX), c.status);
        if (c.status == NEAREST_KNOWN) {
            int64_t m = settle_nearest_row(&s, 0);
            EXPECT_EQ(std::vector<uint64_t>(nearest_row(&s, 0), nearest_row(&s, 0) + m), c.kept);
        }
        free_nearest(&s);
    }
    EXPECT_EQ(te->account.held, 0);
}

// Band counts of rows in the order that keeps near ones together, against
// the reference at every threshold from 0 up: the counters within it are
// exact and those the group bounds pass by are past it, for bands of each
// side, heights below and at a tile, folding on and off.
TEST(nearest, group_bounds_pass_by_only_pairs_past_the_threshold)
{
    std::mt19937_64 rng(13);
    for (const alignment_case &c : band_cases) {
        named_rows a = make_case(c, rng);
        for (count_rule rule : {COUNT_ACGT, COUNT_IUPAC}) {
            std::vector<int32_t> tri = reference_triangle(a, c, rule);
            std::vector<int32_t> order = encode_in_order(a, c, rule);
            auto expected = [&](int64_t i, int64_t j) {
                int64_t x = order[i], y = order[j];
                return x == y ? 0u : (uint32_t)tri[x > y ? pair_index(x, y) : pair_index(y, x)];
            };
            uint32_t top = (uint32_t)*std::max_element(tri.begin(), tri.end()) + 1;
            for (uint32_t t = 0; t <= top; t += t < 40 ? 1 : 25)
                for (int32_t side : {BAND_AFTER, BAND_ALL})
                    for (int32_t rows : {7, 32})
                        for (int32_t folding : {-1, 1}) {
                            SCOPED_TRACE(testing::Message()
                                         << c.what << ", rule " << rule << ", threshold " << t << ", side "
                                         << side << ", " << rows << " rows a band, folding " << folding);
                            te->tuning.band_rows = rows;
                            te->tuning.folding = folding;
                            band_feed f;
                            init_band_feed(&f, &te->enc);
                            int64_t bands = start_band_feed(&f, side, t, c.n, 3);
                            int64_t wrong = 0;
                            for (int64_t k = 0; k < bands; k++) {
                                int64_t b0 = 0, b1 = 0;
                                count_feed_band(&f, k, &b0, &b1);
                                for (int64_t r = b0; r < b1; r++)
                                    for (int64_t col = side == BAND_AFTER ? r + 1 : 0; col < c.n; col++) {
                                        // A tile without a hit holds nothing within t.
                                        bool hit = f.hits[(r - b0) * f.sides + col / TILE_ROWS];
                                        uint32_t got = hit ? (uint32_t)f.band[(r - b0) * c.n + col]
                                                           : UINT32_MAX,
                                                 want = expected(r, col);
                                        wrong += want <= t ? got != want : got <= t;
                                    }
                            }
                            free_band_feed(&f);
                            ASSERT_EQ(wrong, 0);
                        }
            te->tuning.band_rows = 0;
            te->tuning.folding = 0;
            free_encoding(&te->enc);
            te->enc.ordered = false;
        }
    }
}

namespace
{

int32_t root_of(const std::vector<int32_t> &parents, int32_t x)
{
    while (parents[x] != x)
        x = parents[x];
    return x;
}

// Sets as the clusters' union-find grows them: some of the pairs within
// the threshold (identical rows among them) and a few far ones, the
// larger root under the smaller.
std::vector<int32_t> some_sets(int64_t n, uint32_t t, const std::function<uint32_t(int64_t, int64_t)> &count,
                               std::mt19937_64 &rng)
{
    std::vector<int32_t> parents((size_t)n);
    for (int64_t r = 0; r < n; r++)
        parents[r] = (int32_t)r;
    auto join = [&](int64_t a, int64_t b) {
        int32_t x = root_of(parents, (int32_t)a), y = root_of(parents, (int32_t)b);
        if (x != y)
            parents[std::max(x, y)] = std::min(x, y);
    };
    for (int64_t r = 0; r < n; r++)
        for (int64_t c = r + 1; c < n; c++)
            if (count(r, c) <= t && rng() % 3 == 0)
                join(r, c);
    for (int64_t i = 0; i < n / 20; i++)
        join((int64_t)(rng() % n), (int64_t)(rng() % n));
    return parents;
}

} // namespace

// With the sets of a union-find, the pairs of one set need no counter:
// they may read past the threshold; every other pair is as without them,
// exact within the threshold and past it beyond. Some pairs within it are
// passed by, so the sets are used.
TEST(nearest, pairs_of_one_set_are_passed_by_and_the_others_kept)
{
    std::mt19937_64 rng(17);
    for (const alignment_case &c : band_cases) {
        named_rows a = make_case(c, rng);
        each_encoding(a, c, [&](count_rule rule, const std::vector<int32_t> &tri, const int32_t *order) {
            auto expected = [&](int64_t i, int64_t j) {
                int64_t x = order ? order[i] : i, y = order ? order[j] : j;
                return x == y ? 0u : (uint32_t)tri[x > y ? pair_index(x, y) : pair_index(y, x)];
            };
            for (uint32_t t : thresholds_of(tri)) {
                std::vector<int32_t> sets = some_sets(c.n, t, expected, rng);
                int64_t passed = 0;
                for (int32_t rows : {7, 32})
                    for (int32_t folding : {-1, 1}) {
                        SCOPED_TRACE(testing::Message() << c.what << ", rule " << rule << ", ordered "
                                                        << (order != nullptr) << ", threshold " << t << ", "
                                                        << rows << " rows a band, folding " << folding);
                        te->tuning.band_rows = rows;
                        te->tuning.folding = folding;
                        band_feed f;
                        init_band_feed(&f, &te->enc);
                        int64_t bands = start_band_feed(&f, BAND_AFTER, t, c.n, 3, 0, sets.data());
                        int64_t wrong = 0;
                        for (int64_t k = 0; k < bands; k++) {
                            int64_t b0 = 0, b1 = 0;
                            count_feed_band(&f, k, &b0, &b1);
                            for (int64_t r = b0; r < b1; r++)
                                for (int64_t col = r + 1; col < c.n; col++) {
                                    bool hit = f.hits[(r - b0) * f.sides + col / TILE_ROWS];
                                    uint32_t got = hit ? (uint32_t)f.band[(r - b0) * c.n + col] : UINT32_MAX,
                                             want = expected(r, col);
                                    bool one_set = root_of(sets, (int32_t)r) == root_of(sets, (int32_t)col);
                                    if (one_set && got > t)
                                        passed += want <= t;
                                    else
                                        wrong += want <= t ? got != want : got <= t;
                                }
                        }
                        free_band_feed(&f);
                        ASSERT_EQ(wrong, 0);
                    }
                if (t > 0) {
                    EXPECT_GT(passed, 0);
                }
            }
            te->tuning.band_rows = 0;
            te->tuning.folding = 0;
        });
        if (HasFatalFailure())
            return;
    }
}
