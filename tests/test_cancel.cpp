// A count stopped by the caller's cancelled hook: it fails as interrupted
// with everything it took released, and the encoding counts as before
// afterwards; a hook that never stops it leaves every counter as an
// unwatched count has it.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "quillmere.h"

namespace
{

struct asked {
    int calls;
    int stop_at; // the call that stops the count; 0: none
};

// The test is `>=`, so from call `stop_at` onwards each further call also answers stop. With
// `stop_at` 1 the first call already returns 1; with 0 the answer is 0 however often it is asked.
int cancelled(void *context)
{
    asked *a = (asked *)context;
    a->calls++;
    return a->stop_at != 0 && a->calls >= a->stop_at;
}

enum count_kind { TRIANGLE, BAND, RECTANGLE };

struct counted_rows {
    qm_alignment *queries;
    qm_alignment *references; // rectangle only
};

// Rows are noisy copies of one random base row: a position is redrawn with chance 1/10 from six
// symbols, one of them the base's own, so about 1 in 12 differs from it. The caller frees the
// result.
qm_alignment *random_alignment(int32_t n, int64_t len, std::mt19937_64 &rng)
{
    std::vector<std::string> names, rows;
    std::string base(len, 'A');
    for (char &b : base)
        b = "ACGT"[rng() % 4];
    for (int32_t i = 0; i < n; i++) {
        names.push_back("s" + std::to_string(i));
        std::string r = base;
        for (char &b : r)
            if (rng() % 10 == 0)
                b = "ACGTN-"[rng() % 6];
        rows.push_back(r);
    }
    // Pointers are taken only once both vectors are full, since a `push_back` that grows a vector
    // moves its strings and can leave earlier `c_str()` pointers dangling.
    std::vector<const char *> np, rp;
    for (int32_t i = 0; i < n; i++) {
        np.push_back(names[i].c_str());
        rp.push_back(rows[i].c_str());
    }
    qm_error error = {};
    qm_alignment *a = qm_alignment_from_rows(n, np.data(), rp.data(), nullptr, &error);
    EXPECT_NE(a, nullptr);
    return a;
}

qm_encoding *encode(const counted_rows *c, count_kind kind)
{
    qm_error error = {};
    qm_encoding *e = kind == RECTANGLE
                         ? qm_encode_pair(c->queries, c->references, QM_COUNT_ALL, 2, nullptr, &error)
                         : qm_encode(c->queries, QM_COUNT_ALL, 2, nullptr, &error);
    EXPECT_NE(e, nullptr);
    return e;
}

// The counters of the kind, or the failure's code with them left as they
// are.
int count(qm_encoding *e, count_kind kind, int threads, std::vector<int32_t> *out, qm_error *error)
{
    // For a rectangle `n` counts the rows of both alignments, so `n - q` is the references: 390 -
    // 300 = 90 here, giving 27000 counters. The triangle of 300 rows has 44850 and the full-height
    // band 90000.
    int64_t n = qm_encoding_rows(e), q = qm_encoding_queries(e);
    if (kind == TRIANGLE) {
        // Refilling with -1 wipes the counters of an earlier run, so a cell that only one of two
        // compared counts wrote shows up as a difference.
        out->assign((size_t)(n * (n - 1) / 2), -1);
        return qm_count_triangle(e, out->data(), threads, error);
    }
    if (kind == BAND) {
        out->assign((size_t)(n * n), -1);
        return qm_count_band(e, 0, n, out->data(), threads, error);
    }
    out->assign((size_t)(q * (n - q)), -1);
    return qm_count_rectangle(e, out->data(), threads, error);
}

TEST(cancel, a_stopped_count_fails_as_interrupted_and_releases_what_it_took)
{
    std::mt19937_64 rng(5);
    // Braced initializers run left to right, so the fixed seed gives the same two alignments on
    // each run.
    counted_rows rows = {random_alignment(300, 3000, rng), random_alignment(90, 3000, rng)};
    for (count_kind kind : {TRIANGLE, BAND, RECTANGLE})
        for (int threads : {1, 3}) {
            SCOPED_TRACE(testing::Message() << "kind " << kind << ", threads " << threads);
            qm_encoding *plain = encode(&rows, kind);
            std::vector<int32_t> expected, got;
            qm_error error = {};
            ASSERT_EQ(count(plain, kind, threads, &expected, &error), 0);

            qm_encoding *e = encode(&rows, kind);
            // Taken after encoding and before counting, so that the later comparison covers just
            // what the stopped count took.
            int64_t held = qm_encoding_held(e);
            asked a = {0, 1};
            qm_progress hooks = {nullptr, nullptr, nullptr, &a, cancelled};
            qm_encoding_watch(e, &hooks);
            EXPECT_EQ(count(e, kind, threads, &got, &error), QM_INTERRUPTED);
            EXPECT_STREQ(error.message, "The count was interrupted\n");
            EXPECT_EQ(error.held, 0);
            EXPECT_EQ(qm_encoding_held(e), held);
            // Once told to stop, the count must not ask again, with three threads as with one.
            EXPECT_EQ(a.calls, 1);
            qm_error_clear(&error);

            // Unwatched again, and watched by a hook that lets it run.
            qm_encoding_watch(e, nullptr);
            ASSERT_EQ(count(e, kind, threads, &got, &error), 0);
            EXPECT_EQ(got, expected);
            asked never = {0, 0};
            hooks.context = &never;
            qm_encoding_watch(e, &hooks);
            ASSERT_EQ(count(e, kind, threads, &got, &error), 0);
            EXPECT_EQ(got, expected);
            // Without this, a count that ignored the hook would pass too.
            EXPECT_GE(never.calls, 1);
            EXPECT_EQ(qm_encoding_free(e), 0);
            EXPECT_EQ(qm_encoding_free(plain), 0);
        }
    EXPECT_EQ(qm_alignment_free(rows.queries), 0);
    EXPECT_EQ(qm_alignment_free(rows.references), 0);
}

} // namespace
