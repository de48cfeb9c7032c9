// Queries against references: bands of queries counted against the
// references alone, and the tables and pairs written from them, against
// the plain per-pair counts and a writer made of formatted writes; for
// every rule, band height, thread count, folding and threshold, with
// identical queries, identical references and queries identical to
// references.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "alignment/alignment.h"
#include "distance/banded_matrix.h"
#include "distance/difference_count.h"
#include "distance/engine.h"
#include "distance/nearest_walk.h"
#include "distance/phylip_writer.h"
#include "run_control/program.h"
#include "support/engine_run.h"
#include "support/guarded_call.h"
#include "support/random_alignment.h"
#include "support/reference_rules.h"
#include "support/reference_writer.h"
#include "support/run_binary.h"
#include "support/stream_text.h"

namespace
{

// Splits random rows into queries and references, encodes the two sets together and compares band
// counts and written text with plain loops over per-pair counts. each_run drives the three large
// tests: make_run builds the sets, the expected rectangle and the encoding, the body tries
// heights, thread counts and foldings, and free_run lets it all go. Encoding, account and tuning
// live in the one shared engine, so a run must be freed before the next is made, and a changed
// tuning value is set back after use. The last two tests cover refusals.
test_engine *const te = new_test_engine();

// The first `queries` rows of the case are the queries. Rows repeat
// earlier ones, so many references repeat queries.
struct reference_case {
    alignment_case rows;
    int32_t queries;
    bool long_names; // past the writer's name slots
};

// The number after the inner braces is the query count, and the rest of the rows are references:
// 37 of 100 rows leave 63. It must lie between 1 and the row count less one, so that neither side
// is empty.
const reference_case reference_cases[] = {
    {{"one and one", 2, 70, 0.2, -1, 0}, 1, false},
    {{"tiles and a rest, patches", 100, 3000, 0.02, 3, 0}, 37, false},
    {{"clusters, patches", 150, 1500, 0.01, 4, 12}, 50, true},
    {{"clusters of far rows", 90, 700, 0.3, -1, 5}, 64, false},
    {{"one cluster", 70, 300, 0.1, -1, 1}, 3, false},
    {{"more queries than references", 80, 500, 0.3, -1, 0}, 75, true},
    {{"several sections", 40, 70000, 0.5, -1, 0}, 20, false},
};

// Spaces, quotes and commas; the sets share names, which is fine.
std::vector<std::string> names_of(int32_t n, bool long_names)
{
    // The number makes a name unique in its set, but both sets start again at 0, so a query s0 and
    // a reference s0 exist side by side. With long_names every third name, from 0 on, gets 40 more
    // characters.
    static const char *const parts[] = {"s", "a b", "q\"t", "c,d", "long_sequence_name_"};
    std::vector<std::string> names;
    for (int32_t i = 0; i < n; i++)
        names.push_back(parts[i % 5] + std::to_string(i) +
                        (long_names && i % 3 == 0 ? std::string(40, 'x') : ""));
    return names;
}

// name_ptrs points into the strings of names, so once point_at has run the names may not be
// changed, added to or moved.
struct named_set {
    std::vector<std::string> names;
    std::vector<char *> name_ptrs;
    std::vector<int32_t> name_sizes;
    alignment a;
};

void point_at(named_set *s)
{
    // Sizes count the ending zero byte, as in an alignment the reader fills. Both vectors are only
    // appended to, so a set goes through here once.
    for (std::string &name : s->names) {
        s->name_ptrs.push_back(&name[0]);
        s->name_sizes.push_back((int32_t)name.size() + 1);
    }
}

// Both sets built as alignments, as the reader gives them, and encoded
// together; the expected rectangle from the plain counts of all rows.
struct reference_run {
    named_set queries, references;
    std::vector<int32_t> expected; // per query, a count per reference
};

void build(named_set *s, const std::vector<std::string> &rows)
{
    point_at(s);
    std::vector<const char *> names, texts;
    for (size_t i = 0; i < rows.size(); i++) {
        names.push_back(s->names[i].c_str());
        texts.push_back(rows[i].c_str());
    }
    // Charged to the engine's account, so that free_run's check for 0 bytes covers the rows as
    // well as the encoding.
    init_alignment(&s->a, &te->account);
    build_alignment(&s->a, (int32_t)rows.size(), names.data(), texts.data());
}

void make_run(reference_run *run, const reference_case &c, count_rule rule, std::mt19937_64 &rng)
{
    std::vector<std::string> rows = random_rows(c.rows, rng);
    // Built from terminated strings: a zero byte would end the row.
    for (std::string &r : rows)
        std::replace(r.begin(), r.end(), '\0', 'Z');
    int32_t n = c.rows.n, split = c.queries;
    std::vector<const char *> ptrs;
    for (const std::string &r : rows)
        ptrs.push_back(r.data());
    // Counts for the pairs of all rows, from which the loops below keep query against reference.
    // With 37 queries in 100 rows, row 40 is reference 3, and its count with query q lands at
    // expected[q * 63 + 3]. pair_index is given the larger row first.
    std::vector<int32_t> tri((size_t)triangle_size(n));
    reference_rule_counts(rule, n, c.rows.len, ptrs.data(), tri.data());
    run->expected.clear();
    for (int64_t q = 0; q < split; q++)
        for (int64_t r = split; r < n; r++)
            run->expected.push_back(tri[(size_t)pair_index(r, q)]);
    run->queries.names = names_of(split, false);
    run->references.names = names_of(n - split, c.long_names);
    build(&run->queries, std::vector<std::string>(rows.begin(), rows.begin() + split));
    build(&run->references, std::vector<std::string>(rows.begin() + split, rows.end()));
    // Wanted only for this encoding; going back to -1 afterwards keeps the value out of later
    // ones.
    te->tuning.sparse_limit = c.rows.sparse_limit;
    encode_references(&te->enc, &run->queries.a, &run->references.a, 2, rule);
    te->tuning.sparse_limit = -1;
}

void free_run(reference_run *run)
{
    free_encoding(&te->enc);
    free_alignment(&run->queries.a);
    free_alignment(&run->references.a);
    EXPECT_EQ(te->account.held, 0);
}

// The layout written a cell at a time.
std::string plain_rectangle(const reference_run &run, int32_t layout, uint32_t max_dist)
{
    const std::vector<std::string> &q = run.queries.names, &r = run.references.names;
    std::string text;
    char cell[16];
    // The table layouts begin with a header line whose first cell is empty: in tsv, the references
    // s0 and a b1 give a tab, s0, a tab and a b1. Pairs have no header, and a query with nothing
    // in reach leaves no trace.
    if (layout != layout_pairs) {
        for (const std::string &name : r)
            text += (layout == layout_tsv ? "\t" + name : "," + csv_cell(name));
        text += "\n";
    }
    for (size_t i = 0; i < q.size(); i++) {
        if (layout != layout_pairs)
            text += layout == layout_tsv ? q[i] : csv_cell(q[i]);
        // Only the pairs layout looks at max_dist; the tables have a cell for each pair whatever
        // its count. The 16 bytes of cell hold any int32_t with its sign and ending zero.
        for (size_t j = 0; j < r.size(); j++) {
            int32_t v = run.expected[i * r.size() + j];
            snprintf(cell, sizeof cell, "%d", v);
            if (layout == layout_pairs && (uint32_t)v <= max_dist)
                text += q[i] + "\t" + r[j] + "\t" + cell + "\n";
            else if (layout != layout_pairs)
                text += (layout == layout_tsv ? "\t" : ",") + std::string(cell);
        }
        if (layout != layout_pairs)
            text += "\n";
    }
    return text;
}

std::string written(const reference_run &run, int32_t layout, uint32_t max_dist, int32_t rows,
                    int32_t threads)
{
    te->tuning.band_rows = rows;
    FILE *stream = tmpfile();
    int64_t before = te->account.held;
    testing::internal::CaptureStderr();
    band_walk w;
    init_band_walk(&w, &te->enc);
    const named_set &q = run.queries, &r = run.references;
    count_and_save_rectangle(&w, stream, layout, max_dist, q.a.seq_count, q.name_sizes.data(),
                             q.name_ptrs.data(), r.a.seq_count, r.name_sizes.data(), r.name_ptrs.data(),
                             threads);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the stage lines are the command's";
    // The walk is not freed here: after a call that succeeds it must hold nothing any more. A
    // refused call differs, and its test frees the walk itself.
    EXPECT_EQ(te->account.held, before);
    te->tuning.band_rows = 0;
    return stream_text(stream);
}

// Thresholds at none, every pair, and at the nearest pairs to about half.
std::vector<uint32_t> thresholds(std::vector<int32_t> counts)
{
    // UINT32_MAX - 1 lets every count pass but differs from UINT32_MAX, which the tests also use.
    // The others follow at indexes 2 to 5: of 2331 sorted counts, those at 11, 46, 233 and 1165.
    // counts must not be empty, and is a copy, so sorting leaves the run's order alone.
    std::vector<uint32_t> found = {0, UINT32_MAX - 1};
    std::sort(counts.begin(), counts.end());
    for (size_t per_mille : {5, 20, 100, 500})
        found.push_back((uint32_t)counts[counts.size() * per_mille / 1000]);
    return found;
}

// The engine's band calls alone, tiles and fills on a team of `threads`.
std::vector<int32_t> band_counts(int32_t queries, int32_t references, int64_t rows, uint32_t max_dist,
                                 int32_t threads)
{
    band_request want = {BAND_REFERENCES, max_dist, rows, queries, nullptr, nullptr};
    std::vector<int32_t> all;
    // One start and one end enclose all bands. Within a band the tiles come first; the end of the
    // first parallel loop waits for all its threads, so no fill starts while a tile is being
    // counted.
    start_band_count(&te->enc, &want, threads);
    for (int64_t b0 = 0; b0 < queries; b0 += rows) {
        // The last band takes what is left: 37 queries at 7 a band make five full bands and one of
        // 2.
        int64_t b1 = std::min<int64_t>(b0 + rows, queries);
        // Filled with a pattern that no count here reaches, as rows are at most 70000 long, so a
        // counter left unwritten fails the test where the pair is within max_dist.
        std::vector<int32_t> band((size_t)((b1 - b0) * references), 0x5a5a5a5a);
        int64_t tiles = band_tiles(&te->enc, &want, b0, b1);
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads)
        for (int64_t t = 0; t < tiles; t++)
            count_band_part(&te->enc, &want, b0, b1, t, band.data());
        int64_t fills = band_fills(&te->enc, b0, b1);
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads)
        for (int64_t t = 0; t < fills; t++)
            fill_band_part(&te->enc, &want, b0, b1, t, band.data());
        all.insert(all.end(), band.begin(), band.end());
    }
    end_band_count(&te->enc);
    return all;
}

const count_rule rules[] = {COUNT_ALL, COUNT_ACGT, COUNT_IUPAC};

// Each case under each rule, built from one seed, then let go with the
// folding back at its default; a fatal failure ends the walk.
template <typename body_fn> void each_run(uint64_t seed, body_fn body)
{
    // One generator runs through all cases and rules, so the rows of a run depend on the runs
    // before it; leaving out a case changes those that follow.
    std::mt19937_64 rng(seed);
    for (const reference_case &c : reference_cases)
        for (count_rule rule : rules) {
            reference_run run;
            make_run(&run, c, rule, rng);
            body(c, rule, run);
            // A failed ASSERT returns from body only, so the folding and the memory are still put
            // right here before the walk stops.
            te->tuning.folding = 0;
            free_run(&run);
            if (testing::Test::HasFatalFailure())
                return;
        }
}

// Each query's references by count and then input order, cut after the
// k-th with its ties, none past max_dist.
std::string plain_nearest(const reference_run &run, int64_t k, uint32_t max_dist)
{
    const std::vector<std::string> &q = run.queries.names, &r = run.references.names;
    std::string text;
    for (size_t i = 0; i < q.size(); i++) {
        std::vector<std::pair<uint32_t, size_t>> found;
        for (size_t j = 0; j < r.size(); j++)
            if ((uint32_t)run.expected[i * r.size() + j] <= max_dist)
                found.push_back({(uint32_t)run.expected[i * r.size() + j], j});
        std::sort(found.begin(), found.end());
        for (size_t m = 0; m < found.size(); m++) {
            // Past the k-th, an entry stays only while it ties with the k-th. With counts 5, 2, 2,
            // 7 and k = 1, both references at 2 are written and 5 ends the loop; with k = 3 it
            // goes on to 5 and stops at 7. k must be at least 1, or found[k - 1] would lie before
            // the start.
            if ((int64_t)m >= k && found[m].first != found[(size_t)k - 1].first)
                break;
            text += q[i] + "\t" + r[found[m].second] + "\t" + std::to_string(found[m].first) + "\n";
        }
    }
    return text;
}

std::string nearest_written(const reference_run &run, int64_t k, uint32_t max_dist, int32_t rows,
                            int32_t threads)
{
    te->tuning.band_rows = rows;
    FILE *stream = tmpfile();
    int64_t before = te->account.held;
    nearest_walk w;
    init_nearest_walk(&w, &te->enc);
    const named_set &q = run.queries, &r = run.references;
    count_and_save_nearest_references(&w, stream, k, max_dist, q.a.seq_count, q.name_sizes.data(),
                                      q.name_ptrs.data(), r.a.seq_count, r.name_sizes.data(),
                                      r.name_ptrs.data(), threads);
    EXPECT_EQ(te->account.held, before);
    te->tuning.band_rows = 0;
    return stream_text(stream);
}

} // namespace

// Counters within the threshold exactly; those past it anything past it.
TEST(references, bands_of_queries_count_each_reference_as_the_plain_counts)
{
    each_run(404, [](const reference_case &c, count_rule rule, reference_run &run) {
        int32_t queries = c.queries, references = c.rows.n - c.queries;
        std::vector<uint32_t> limits = thresholds(run.expected);
        for (uint32_t max_dist : {UINT32_MAX, limits[2], limits[4]})
            for (int64_t rows : {1, 7, 32, 33})
                for (int32_t threads : {1, 3})
                    for (int32_t folding : {-1, 1}) {
                        SCOPED_TRACE(testing::Message() << c.rows.what << ", rule " << rule << ", max "
                                                        << max_dist << ", " << rows << " rows a band, "
                                                        << threads << " threads, folding " << folding);
                        te->tuning.folding = folding;
                        int64_t before = te->account.held;
                        std::vector<int32_t> got = band_counts(queries, references, rows, max_dist, threads);
                        EXPECT_EQ(te->account.held, before);
                        ASSERT_EQ(got.size(), run.expected.size());
                        // The expected count, not the one got, chooses the check, so a counter
                        // that wrongly stays within the threshold fails too.
                        for (size_t k = 0; k < got.size(); k++)
                            if ((uint32_t)run.expected[k] <= max_dist)
                                ASSERT_EQ(got[k], run.expected[k]) << "pair " << k;
                            else
                                ASSERT_GT((uint32_t)got[k], max_dist) << "pair " << k;
                    }
    });
}

TEST(references, every_layout_height_thread_count_and_folding_writes_the_plain_bytes)
{
    each_run(405, [](const reference_case &c, count_rule rule, reference_run &run) {
        std::vector<std::pair<int32_t, uint32_t>> layouts = {
            {layout_tsv, UINT32_MAX}, {layout_csv, UINT32_MAX}, {layout_pairs, UINT32_MAX}};
        // Six thresholds join the three plain layouts, so each run compares nine texts, each
        // written 16 times: four heights, two thread counts and two foldings.
        for (uint32_t d : thresholds(run.expected))
            layouts.push_back({layout_pairs, d});
        for (const auto &l : layouts) {
            std::string expected = plain_rectangle(run, l.first, l.second);
            for (int32_t rows : {0, 1, 7, 33})
                for (int32_t threads : {1, 3})
                    for (int32_t folding : {-1, 1}) {
                        SCOPED_TRACE(testing::Message()
                                     << c.rows.what << ", rule " << rule << ", layout " << l.first << ", max "
                                     << l.second << ", " << rows << " rows a band, " << threads
                                     << " threads, folding " << folding);
                        te->tuning.folding = folding;
                        ASSERT_EQ(written(run, l.first, l.second, rows, threads), expected);
                    }
        }
    });
}

TEST(references, each_query_has_its_nearest_references_with_their_ties)
{
    each_run(406, [](const reference_case &c, count_rule rule, reference_run &run) {
        // Entry 4 is the count at 100 per mille: the two fixed thresholds and those at 5 and 20
        // come before it. A query may have fewer than k references within it, or none, and then
        // gets fewer lines.
        uint32_t half = thresholds(run.expected)[4];
        // 1000 is above the 100 references of the largest set, so with it max_dist alone decides
        // what is written.
        for (int64_t k : {1, 3, 1000})
            for (uint32_t max_dist : {UINT32_MAX, half}) {
                std::string expected = plain_nearest(run, k, max_dist);
                for (int32_t rows : {0, 7})
                    for (int32_t threads : {1, 3})
                        for (int32_t folding : {-1, 1}) {
                            SCOPED_TRACE(testing::Message()
                                         << c.rows.what << ", rule " << rule << ", k " << k << ", max "
                                         << max_dist << ", " << rows << " rows a band, " << threads
                                         << " threads, folding " << folding);
                            te->tuning.folding = folding;
                            ASSERT_EQ(nearest_written(run, k, max_dist, rows, threads), expected);
                        }
            }
    });
}

// A name that would split a cell or a line is refused among the queries
// first, then among the references, before anything is written.
TEST(references, names_the_layout_cannot_hold_are_refused_in_either_set)
{
    // The messages count sequences from 1 and show the tab or line end as a backslash and a
    // letter, so the literals need two backslashes.
    const struct {
        const char *query, *reference;
        int32_t layout;
        const char *message;
    } cases[] = {
        {"a\tb", "r", layout_tsv,
         "Sequence 1 \"a\\tb\" has a tab or a line end in its name, which -format tsv can't hold\n"},
        {"a", "r\tx", layout_pairs,
         "Reference sequence 1 \"r\\tx\" has a tab or a line end in its name, which -format pairs can't "
         "hold\n"},
        {"a", "r\nx", layout_csv,
         "Reference sequence 1 \"r\\nx\" has a line end in its name, which -format csv can't hold\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        reference_run run;
        run.queries.names = {c.query};
        run.references.names = {c.reference};
        build(&run.queries, {"ACGT"});
        build(&run.references, {"ACGA"});
        encode_references(&te->enc, &run.queries.a, &run.references.a, 1, COUNT_ALL);
        FILE *stream = tmpfile();
        band_walk w;
        init_band_walk(&w, &te->enc);
        const named_set &q = run.queries, &r = run.references;
        // guarded_call brings a refusal back as a code and a message, so that the stream and the
        // account can be looked at afterwards in this same process.
        call_result got = guarded_call(&te->guard, [&] {
            count_and_save_rectangle(&w, stream, c.layout, UINT32_MAX, 1, q.name_sizes.data(),
                                     q.name_ptrs.data(), 1, r.name_sizes.data(), r.name_ptrs.data(), 1);
        });
        EXPECT_EQ(got.code, 1);
        EXPECT_EQ(got.message, c.message);
        // Freed by the test, as the refusal cut the call short; otherwise free_run could find
        // bytes still held.
        free_band_walk(&w);
        EXPECT_EQ(stream_text(stream), "");
        free_run(&run);
    }
}

// Queries and references are rows of one encoding, whose count the data
// model bounds; a run in this process, so that the bound can be lowered.
static void run_with_limit(const std::string &in, const std::string &ref, int64_t limit)
{
    const char *argv[] = {"quillmere", "-in", in.c_str(), "-ref", ref.c_str(), "-format", "pairs", nullptr};
    // Set in the child, so the test's own process keeps its limit. A refusal exits with 1 inside
    // run_program, and the exit(0) below is reached only when it returns.
    run_tuning.max_seq_count = limit;
    run_program(7, (char **)argv);
    exit(0);
}

TEST(references, more_rows_together_than_the_data_model_holds_are_refused)
{
    std::string in = temp_path("limit_in.fa"), ref = temp_path("limit_ref.fa");
    write_file(in, ">a\nACGT\n>b\nACGA\n");
    write_file(ref, ">r\nACGT\n>s\nTCGA\n");
    // Each file has 2 rows and passes the limit of 3 alone; the 4 together do not. With a limit of
    // 4 the same files fit exactly, so a total equal to the limit is still allowed.
    EXPECT_EXIT(run_with_limit(in, ref, 3), testing::ExitedWithCode(1),
                " - 2 sequences, length: 4 bp\nThe input and the reference together have more than 3 "
                "sequences, which is not supported\nSeconds elapsed");
    EXPECT_EXIT(run_with_limit(in, ref, 4), testing::ExitedWithCode(0),
                "Saving distances as a list of pairs\n");
    unlink(in.c_str());
    unlink(ref.c_str());
}
