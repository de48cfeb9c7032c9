// Counting and writing in bands against the whole triangle written by the
// same writer: the same bytes for every rule, layout, band height, thread
// count and threshold.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/memory.h"
#include "base/tuning.h"
#include "distance/banded_matrix.h"
#include "distance/difference_count.h"
#include "distance/engine.h"
#include "distance/phylip_writer.h"
#include "distance/table_text.h"
#include "run_control/program.h"
#include "support/engine_run.h"
#include "support/named_rows.h"
#include "support/random_alignment.h"
#include "support/run_binary.h"
#include "support/stream_text.h"

namespace
{

test_engine *const te = new_test_engine();

// Patches need few rows leaving row 0 in a column, so the small cases set
// the sparse limit; the long one has several sections of planes.
const alignment_case alignment_cases[] = {
    {"one row", 1, 50, 0.1, -1, 0},
    {"two rows", 2, 70, 0.2, -1, 0},
    {"odd rows, patches", 45, 900, 0.01, 2, 0},
    {"tiles and a rest, patches", 100, 3000, 0.02, 3, 0},
    {"near and far rows", 77, 500, 0.3, -1, 0},
    {"several sections", 40, 70000, 0.5, -1, 0},
    {"clusters, patches", 150, 1500, 0.01, 4, 12},
    {"clusters of far rows", 90, 700, 0.3, -1, 5},
    {"one cluster", 70, 300, 0.1, -1, 1},
};

// Names with spaces, quotes and commas; no tab or line end, which some
// layouts refuse.
std::vector<std::string> row_names(int32_t n)
{
    static const char *const parts[] = {"s", "a b", "q\"t", "c,d", "long_sequence_name_"};
    std::vector<std::string> names;
    for (int32_t i = 0; i < n; i++)
        names.push_back(parts[i % 5] + std::to_string(i));
    return names;
}

std::string by_triangle(const named_rows &a, int32_t layout, uint32_t max_dist, std::vector<int32_t> *kept)
{
    int32_t n = (int32_t)a.rows.size();
    std::vector<int32_t> tri((size_t)triangle_size(n));
    count_encoded(&te->enc, tri.data(), 2);
    FILE *stream = tmpfile();
    matrix_writer w;
    init_matrix_writer(&w, &te->account, &te->tuning, nullptr);
    save_distance_matrix(&w, stream, layout, max_dist, n, a.name_sizes.data(), a.name_ptrs.data(), tri.data(),
                         2);
    if (kept)
        *kept = tri;
    return stream_text(stream);
}

std::string by_bands(const named_rows &a, int32_t layout, uint32_t max_dist, int32_t rows, int32_t threads)
{
    te->tuning.band_rows = rows;
    FILE *stream = tmpfile();
    int64_t before = te->account.held;
    testing::internal::CaptureStderr();
    band_walk w;
    init_band_walk(&w, &te->enc);
    count_and_save_in_bands(&w, stream, layout, max_dist, (int32_t)a.rows.size(), a.name_sizes.data(),
                            a.name_ptrs.data(), threads);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the stage lines are the command's";
    EXPECT_EQ(te->account.held, before);
    te->tuning.band_rows = 0;
    return stream_text(stream);
}

// Thresholds at none, every pair, and at the nearest pairs to about half:
// many, so that a row's least partial count meets one of them exactly.
std::vector<uint32_t> thresholds(std::vector<int32_t> tri)
{
    std::vector<uint32_t> found = {0, UINT32_MAX - 1};
    std::sort(tri.begin(), tri.end());
    for (size_t per_mille : {5, 10, 20, 50, 100, 200, 500})
        if (!tri.empty())
            found.push_back((uint32_t)tri[tri.size() * per_mille / 1000]);
    return found;
}

// The blocks a process of a walk gives to be written elsewhere.
std::vector<std::string> *walk_blocks;

void keep_block(band_walk *w, int64_t k, void *)
{
    int64_t size = 0;
    const char *text = block_text(&w->writer, k, &size);
    walk_blocks->push_back(std::string(text, (size_t)size));
}

// Each of `processes` processes walks its own bands in turn; the matrix is
// the first one's first line and then block k of every process, for each k.
std::string by_walks(const named_rows &a, int32_t layout, uint32_t max_dist, int32_t rows, int32_t processes)
{
    te->tuning.band_rows = rows;
    std::string head;
    std::vector<std::vector<std::string>> blocks((size_t)processes);
    int64_t count = -1;
    for (int32_t p = 0; p < processes; p++) {
        FILE *stream = tmpfile();
        int64_t before = te->account.held;
        walk_blocks = &blocks[(size_t)p];
        testing::internal::CaptureStderr();
        band_walk w;
        init_band_walk(&w, &te->enc);
        int64_t mine = start_band_walk(&w, stream, layout, max_dist, (int32_t)a.rows.size(),
                                       a.name_sizes.data(), a.name_ptrs.data(), 2, p, processes);
        if (mine > 0)
            run_band_walk(&w, keep_block, nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(te->account.held, before);
        EXPECT_EQ((int64_t)blocks[(size_t)p].size(), mine);
        EXPECT_TRUE(count < 0 || mine == count) << "process " << p;
        count = mine;
        std::string first_line = stream_text(stream);
        if (p == 0)
            head = first_line;
    }
    te->tuning.band_rows = 0;
    for (int64_t k = 0; k < count; k++)
        for (const std::vector<std::string> &mine : blocks)
            head += mine[(size_t)k];
    return head;
}

named_rows named_case(const alignment_case &c, std::mt19937_64 &rng)
{
    return named_rows_of(random_rows(c, rng), row_names(c.n));
}

// The case encoded under the rule; its triangle.
std::vector<int32_t> encode_case(const named_rows &a, const alignment_case &c, count_rule rule)
{
    te->tuning.sparse_limit = c.sparse_limit;
    encode_columns(&te->enc, c.n, c.len, a.row_ptrs.data(), 2, rule);
    te->tuning.sparse_limit = -1;
    std::vector<int32_t> tri;
    by_triangle(a, layout_phylip, UINT32_MAX, &tri);
    return tri;
}

const count_rule rules[] = {COUNT_ALL, COUNT_ACGT, COUNT_IUPAC};
const int32_t band_heights[] = {1, 7, 32, 33, 100};

} // namespace

TEST(bands, every_layout_rule_height_and_thread_count_writes_the_triangle_paths_bytes)
{
    std::mt19937_64 rng(2026);
    for (const alignment_case &c : alignment_cases) {
        named_rows a = named_case(c, rng);
        for (count_rule rule : rules) {
            std::vector<int32_t> tri = encode_case(a, c, rule);
            std::vector<std::pair<int32_t, uint32_t>> layouts = {{layout_phylip, UINT32_MAX},
                                                                 {layout_phylip_lower, UINT32_MAX},
                                                                 {layout_tsv, UINT32_MAX},
                                                                 {layout_csv, UINT32_MAX},
                                                                 {layout_pairs, UINT32_MAX}};
            for (uint32_t d : thresholds(tri))
                layouts.push_back({layout_pairs, d});
            for (const auto &l : layouts) {
                std::string expected = by_triangle(a, l.first, l.second, nullptr);
                for (int32_t rows : band_heights)
                    for (int32_t threads : {1, 2})
                        for (int32_t folding : {-1, 1}) {
                            SCOPED_TRACE(testing::Message()
                                         << c.what << ", rule " << rule << ", layout " << l.first << ", max "
                                         << l.second << ", " << rows << " rows a band, " << threads
                                         << " threads, folding " << folding);
                            te->tuning.folding = folding;
                            ASSERT_EQ(by_bands(a, l.first, l.second, rows, threads), expected);
                        }
            }
        }
        free_encoding(&te->enc);
    }
}

// A whole run, in this process so that the bands can be forced small: its
// output file against the program's default run of the same input. The
// run is a death test, which runs in a child process started by the test,
// so the file is named by the test's process.
static std::string banded_output(pid_t test_process)
{
    const char *dir = getenv("TMPDIR");
    return std::string(dir ? dir : "/tmp") + "/quillmere_bands_" + std::to_string(test_process) + ".out";
}

static void run_in_bands(std::vector<std::string> args, int32_t rows)
{
    args.insert(args.end(), {"-out", banded_output(getppid())});
    std::vector<const char *> argv = {"quillmere"};
    for (const std::string &s : args)
        argv.push_back(s.c_str());
    argv.push_back(nullptr);
    run_tuning.band_rows = rows;
    run_program((int)argv.size() - 1, (char **)argv.data());
    exit(0);
}

// Processes that deal the bands out in turn, some of them with no band in
// the last round, or none at all.
TEST(bands, bands_dealt_to_several_processes_put_in_turn_give_the_same_bytes)
{
    std::mt19937_64 rng(12);
    for (const alignment_case &c : alignment_cases) {
        named_rows a = named_case(c, rng);
        for (count_rule rule : {COUNT_ALL, COUNT_ACGT}) {
            std::vector<int32_t> tri = encode_case(a, c, rule);
            std::vector<uint32_t> limits = thresholds(tri);
            uint32_t near = limits[limits.size() / 2];
            for (const auto &l : std::vector<std::pair<int32_t, uint32_t>>{{layout_phylip, UINT32_MAX},
                                                                           {layout_phylip_lower, UINT32_MAX},
                                                                           {layout_csv, UINT32_MAX},
                                                                           {layout_pairs, UINT32_MAX},
                                                                           {layout_pairs, near}}) {
                std::string expected = by_triangle(a, l.first, l.second, nullptr);
                for (int32_t rows : {7, 33})
                    for (int32_t processes : {2, 3, 5})
                        for (int32_t folding : {-1, 1}) {
                            SCOPED_TRACE(testing::Message()
                                         << c.what << ", rule " << rule << ", layout " << l.first << ", max "
                                         << l.second << ", " << rows << " rows a band, " << processes
                                         << " processes, folding " << folding);
                            te->tuning.folding = folding;
                            ASSERT_EQ(by_walks(a, l.first, l.second, rows, processes), expected);
                        }
            }
            te->tuning.folding = 0;
        }
        free_encoding(&te->enc);
    }
}

TEST(bands, a_banded_run_writes_the_default_runs_file)
{
    const std::string input = TEST_DATA_DIR "/typical.fasta";
    const std::vector<std::vector<std::string>> options = {
        {},
        {"-format", "phylip-lower"},
        {"-format", "pairs", "-max-dist", "16", "-count", "acgt"},
        {"-format", "csv"}};
    for (const std::vector<std::string> &extra : options) {
        std::vector<std::string> args = {"-in", input, "-n-threads", "2"};
        args.insert(args.end(), extra.begin(), extra.end());
        run_result plain = run_binary(args, "");
        ASSERT_EQ(plain.exit_code, 0);
        EXPECT_EXIT(run_in_bands(args, 3), testing::ExitedWithCode(0),
                    "Computing distances\nSaving distances");
        EXPECT_EQ(read_file(banded_output(getpid())), plain.out);
    }
    remove(banded_output(getpid()).c_str());
}
