// Counting, the PHYLIP writer and the dumps.
#include <gtest/gtest.h>

#include <omp.h>

#include <random>
#include <string>
#include <vector>

#include "alignment/alignment.h"
#include "alignment/fasta_reader.h"
#include "base/memory.h"
#include "distance/difference_count.h"
#include "distance/dumps.h"
#include "distance/engine.h"
#include "distance/phylip_writer.h"
#include "run_control/options.h"
#include "support/command_state.h"
#include "support/engine_run.h"
#include "support/examples.h"
#include "support/reference_columns.h"
#include "support/reference_counting.h"
#include "support/reference_writer.h"

static test_engine *const te = new_test_engine();

// Replaces the contents of the global run_alignment, which the counting and dump helpers below
// read without being passed it.
static void load_text(const std::string &input)
{
    reader_start(&run_reader, &run_alignment);
    reader_feed(&run_reader, input.data(), (int64_t)input.size());
    reader_finish(&run_reader);
}

static std::string fasta_of(const std::vector<std::string> &rows)
{
    std::string text;
    for (size_t i = 0; i < rows.size(); i++)
        text += ">s" + std::to_string(i) + "\n" + rows[i] + "\n";
    return text;
}

// The three count_by functions give the ways of counting one signature, so that triangle_by can
// run any of them through a plain function pointer.
static void count_by_engine(int32_t *t, int32_t threads)
{
    count_differences(&te->enc, t, threads);
}

static std::vector<int32_t> triangle_by(void (*count)(int32_t *, int32_t), int32_t threads)
{
    // One extra cell is added and filled with -7, which no count can equal; a write just past the
    // end changes it. It also keeps the vector from being empty when one sequence gives a triangle
    // of size 0.
    std::vector<int32_t> t((size_t)triangle_size(run_alignment.seq_count) + 1, -7);
    // Captured only to keep the stage line of the count by pairs out of the test output; the text
    // is dropped.
    testing::internal::CaptureStderr();
    count(t.data(), threads);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(t.back(), -7) << "wrote past the triangle";
    // The extra cell goes before returning, so that results compare directly with an expected
    // triangle.
    t.pop_back();
    return t;
}

static void count_by_columns(int32_t *t, int32_t threads)
{
    count_differences_by_columns(&run_alignment, t, threads);
}

// The thread count is ignored. This form compares the row texts directly and uses neither column
// view, which lets it serve as the expected result for the others.
static void count_by_pairs(int32_t *t, int32_t)
{
    count_differences_by_pairs(run_alignment.seq_count, run_alignment.aln_len, t, run_alignment.seqs);
}

// Both column views: the packed one the engine reads and the plain strings
// of the column sweep.
static void make_both_column_views()
{
    testing::internal::CaptureStderr();
    make_columns(&te->enc, &run_alignment, 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the stage line is the command's";
    make_column_strings(&run_alignment);
}

static void free_both_column_views()
{
    free_encoding(&te->enc);
    free_alignment(&run_alignment);
}

static std::vector<int32_t> counted(const std::vector<std::string> &rows)
{
    load_text(fasta_of(rows));
    make_both_column_views();
    std::vector<int32_t> t = triangle_by(count_by_engine, 1);
    // The engine's triangle is checked against the column sweep here and against the written
    // example by the caller, so one example covers both.
    EXPECT_EQ(triangle_by(count_by_columns, 1), t);
    free_both_column_views();
    return t;
}

TEST(counting, small_examples)
{
    for (const count_example &c : count_examples)
        EXPECT_EQ(counted(c.rows), c.triangle) << testing::PrintToString(c.rows);
}

TEST(counting, stage_lines)
{
    load_text(fasta_of({"AC", "AG"}));
    make_both_column_views();
    // Two sequences make one pair, hence one cell.
    int32_t t[1];
    testing::internal::CaptureStderr();
    // Both counts run under one capture. As the expected text is exactly the line of the count by
    // pairs, the engine must have printed nothing.
    count_differences(&te->enc, t, 1);
    count_differences_by_pairs(run_alignment.seq_count, run_alignment.aln_len, t, run_alignment.seqs);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Computing distances (normal)\n")
        << "the engine's stage line is the command's";
    free_both_column_views();
}

TEST(counting, single_sequence_triangle_is_an_empty_block)
{
    int64_t before = te->account.held;
    // Starts at a value that cannot be right, so the 0 expected below must have been written by
    // the call.
    size_t bytes = 7;
    int32_t *triangle = alloc_distance_triangle(&te->account, 1, &bytes);
    // One sequence has no pairs, yet the pointer must not be null, so that null can still mean
    // there is no triangle. The account is charged nothing for it.
    ASSERT_NE(triangle, nullptr);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(te->account.held, before);
    free_distance_triangle(&te->account, &triangle, &bytes);
    triangle = alloc_distance_triangle(&te->account, 1000, &bytes);
    // 1000 sequences make 499500 pairs of four bytes each, 1998000 bytes, and the account must
    // rise by the same amount.
    EXPECT_EQ(bytes, 1000u * 999 / 2 * 4);
    EXPECT_EQ(te->account.held - before, 1000 * 999 / 2 * 4);
    free_distance_triangle(&te->account, &triangle, &bytes);
    // Freeing a second time must change nothing: the account would fall below its starting figure
    // if the bytes were given back twice.
    free_distance_triangle(&te->account, &triangle, &bytes);
    EXPECT_EQ(triangle, nullptr);
    EXPECT_EQ(te->account.held, before);
}

static std::vector<std::string> random_rows(std::mt19937 &rng)
{
    int n = 1 + rng() % 60;
    int len = 1 + rng() % 300;
    // Between 2 and 256 different letters. The shuffle below makes a small alphabet a random
    // choice of byte values instead of the lowest ones.
    int alphabet = 2 + rng() % 255;
    std::vector<unsigned char> letters(256);
    for (int k = 0; k < 256; k++)
        letters[k] = (unsigned char)k;
    std::shuffle(letters.begin(), letters.end(), rng);
    std::vector<std::string> rows(n, std::string(len, 'A'));
    for (int p = 0; p < len; p++) {
        // About one column in four has the same letter in all rows, a column that adds nothing to
        // any count.
        bool constant = rng() % 4 == 0;
        for (int i = 0; i < n; i++)
            rows[i][p] = (char)letters[constant ? 0 : rng() % alphabet];
    }
    return rows;
}

// White space cannot be stored, so it stands for itself only in the rows the
// counting sees directly.
static void strip_space(std::vector<std::string> &rows)
{
    // A newline would also break a row in two, and '>' can start a new record. Several bytes may
    // become the same x, which does no harm because the expected counts are taken after the
    // replacement.
    for (std::string &r : rows)
        for (char &c : r)
            if (isspace((unsigned char)c) || c == '>')
                c = 'x';
}

TEST(counting, every_form_and_thread_count_agrees)
{
    std::mt19937 rng(20261222);
    for (int round = 0; round < 60; round++) {
        std::vector<std::string> rows = random_rows(rng);
        strip_space(rows);
        load_text(fasta_of(rows));
        make_both_column_views();
        std::vector<int32_t> expected = triangle_by(count_by_pairs, 1);
        for (int32_t threads : {1, 2, 3})
            EXPECT_EQ(triangle_by(count_by_columns, threads), expected);
        for (int32_t threads : {1, 2, 5})
            EXPECT_EQ(triangle_by(count_by_engine, threads), expected);
        free_both_column_views();
    }
}

struct name_list {
    std::vector<int32_t> sizes;
    // These point into the caller's strings, so the list is valid only while those strings live
    // unchanged.
    std::vector<char *> ptrs;
};

// Sizes count the names' bytes, zero bytes included.
static name_list name_rows(const std::vector<std::string> &row_names)
{
    name_list rows;
    for (const std::string &s : row_names) {
        // The size includes the closing zero: "a" gives 2, and a name of a, zero byte, b gives 4.
        rows.sizes.push_back((int32_t)s.size() + 1);
        rows.ptrs.push_back((char *)s.data());
    }
    return rows;
}

enum writer_form { by_cells, fast_to_memory, fast_to_file };

// A memory stream has no file descriptor, so the fast writer goes through
// stdio there. After a file, more text through the same stream must follow
// the matrix.
static std::string written(writer_form form, const std::vector<std::string> &row_names,
                           const std::vector<int32_t> &triangle, int32_t threads = 1)
{
    name_list rows = name_rows(row_names);
    int32_t n = (int32_t)row_names.size();
    char *buf = nullptr;
    size_t len = 0;
    // Only fast_to_file gets a real file; the reference writer also writes to memory.
    FILE *stream = form == fast_to_file ? tmpfile() : open_memstream(&buf, &len);
    matrix_writer writer;
    init_matrix_writer(&writer, &te->account, &te->tuning, nullptr);
    testing::internal::CaptureStderr();
    if (form == by_cells)
        save_phylip_matrix_by_cells(stream, n, rows.sizes.data(), rows.ptrs.data(), triangle.data());
    else
        save_phylip_matrix(&writer, stream, n, rows.sizes.data(), rows.ptrs.data(), triangle.data(), threads);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              form == by_cells ? "Saving distances in PHYLIP format\n" : "")
        << "the stage line is the command's";
    // Compared with zero and not with an earlier figure, so the engine must hold no encoding when
    // this is called. Tests that encode have to free it before they end.
    EXPECT_EQ(te->account.held, 0);
    if (form != fast_to_file) {
        // The buffer and length of a memory stream are settled only once it is flushed or closed,
        // so it is closed before they are read. The buffer then belongs to this function, which
        // frees it.
        fclose(stream);
        std::string text(buf, len);
        free(buf);
        return text;
    }
    fputs("<end>", stream);
    EXPECT_EQ(fflush(stream), 0);
    // The length is taken from the stream's own position after the marker. Had the writer left
    // that position wrong, the marker would land elsewhere and the check on the last five bytes
    // would fail.
    std::string text((size_t)ftell(stream), '\0');
    rewind(stream);
    EXPECT_EQ(fread(&text[0], 1, text.size(), stream), text.size());
    fclose(stream);
    EXPECT_EQ(text.substr(text.size() < 5 ? 0 : text.size() - 5), "<end>");
    // The size test keeps the subtraction from wrapping round when the text is shorter than the
    // marker.
    return text.substr(0, text.size() < 5 ? 0 : text.size() - 5);
}

struct matrix_case {
    const char *what;
    std::vector<std::string> names;
    // The lower triangle row by row: {1, 4, 3} means 1 between the first two names, 4 between the
    // third and the first, and 3 between the third and the second.
    std::vector<int32_t> triangle;
    std::string text;
};

TEST(phylip_writer, golden_layouts_from_every_form)
{
    using namespace std::string_literals;
    // Names are padded to ten or to the longest name, and a count takes two spaces and at least
    // six places. So 999999 fills eight characters and 1234567 pushes its line to nine. Texts with
    // a zero byte need the s suffix, as a plain literal would end at that byte.
    const matrix_case cases[] = {
        {"two short names",
         {"a", "bb"},
         {3},
         "    2\na                0       3\nbb               3       0\n"},
        {"one sequence", {"only"}, {}, "    1\nonly             0\n"},
        {"long name widens every row",
         {"fourteen_chars", "b", "c"},
         {1, 4, 3},
         "    3\n"
         "fourteen_chars       0       1       4\n"
         "b                    1       0       3\n"
         "c                    4       3       0\n"},
        {"seven digits overflow the field",
         {"x", "y"},
         {1234567},
         "    2\nx                0  1234567\ny           1234567       0\n"},
        {"name exactly ten wide",
         {"abcdefghij", "k"},
         {999999},
         "    2\nabcdefghij       0  999999\nk           999999       0\n"},
        {"zero byte inside a name",
         {"a\0b"s, "c"},
         {2147483647},
         "    2\na\0b              0  2147483647\nc           2147483647       0\n"s},
        {"no sequences", {}, {}, "    0\n"},
    };
    for (const matrix_case &c : cases) {
        SCOPED_TRACE(c.what);
        // The cell writer is held to these fixed texts because the next test takes its output as
        // the expected one.
        EXPECT_EQ(written(by_cells, c.names, c.triangle), c.text);
        for (int32_t threads : {1, 2}) {
            EXPECT_EQ(written(fast_to_memory, c.names, c.triangle, threads), c.text);
            EXPECT_EQ(written(fast_to_file, c.names, c.triangle, threads), c.text);
        }
    }
}

// Block sizes from one row per block to the whole matrix in one, so that
// blocks, groups of rows, spans of columns and the last short ones all vary.
TEST(phylip_writer, agrees_with_the_reference_at_every_block_size_and_thread_count)
{
    std::mt19937 rng(5);
    for (int n : {150, 1100}) {
        std::vector<std::string> row_names;
        for (int i = 0; i < n; i++) {
            std::string name(1 + rng() % 16, (char)('a' + i % 26));
            // Every seventh name gets a zero byte, so a writer that measured names as C strings
            // would cut them short.
            if (i % 7 == 0)
                name[rng() % name.size()] = '\0';
            row_names.push_back(name + std::to_string(i));
        }
        std::vector<int32_t> triangle((size_t)triangle_size(n));
        for (int32_t &v : triangle)
            v = (int32_t)(rng() % 3 == 0 ? rng() >> (1 + rng() % 31) : rng() % 100);
        std::string expected = written(by_cells, row_names, triangle);
        int64_t saved = te->tuning.writer_block_bytes;
        // The saved size comes last on purpose: the loop then ends with the engine's own setting
        // back in place, so a new size belongs before it.
        for (int64_t block_bytes : {(int64_t)1, (int64_t)5000, (int64_t)100000, (int64_t)1000000, saved}) {
            te->tuning.writer_block_bytes = block_bytes;
            for (int32_t threads : {1, 2, 3}) {
                SCOPED_TRACE(testing::Message()
                             << n << " rows, " << block_bytes << " bytes a block, " << threads << " threads");
                EXPECT_EQ(written(fast_to_memory, row_names, triangle, threads), expected);
                EXPECT_EQ(written(fast_to_file, row_names, triangle, threads), expected);
            }
        }
    }
}

TEST(phylip_writer, a_failed_write_stays_in_the_stream_error_state)
{
    std::vector<int32_t> triangle((size_t)triangle_size(300), 12345);
    std::vector<std::string> row_names(300, "seq");
    name_list rows = name_rows(row_names);
    for (int32_t threads : {1, 2}) {
        // This device accepts being opened and fails writes with no space left.
        FILE *stream = fopen("/dev/full", "w");
        ASSERT_NE(stream, nullptr);
        matrix_writer writer;
        init_matrix_writer(&writer, &te->account, &te->tuning, nullptr);
        save_phylip_matrix(&writer, stream, 300, rows.sizes.data(), rows.ptrs.data(), triangle.data(),
                           threads);
        // The failure may show in either place. If the writer has already flushed, nothing is left
        // for fflush to fail on and only the error flag tells.
        EXPECT_TRUE(fflush(stream) != 0 || ferror(stream));
        fclose(stream);
    }
}

static std::string dumped(void (*dump)(FILE *))
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *stream = open_memstream(&buf, &len);
    testing::internal::CaptureStderr();
    dump(stream);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "a dump says nothing beside it";
    fclose(stream);
    std::string text(buf, len);
    free(buf);
    return text;
}

// dumped takes functions whose only parameter is the stream, so the table's size and values reach
// dump_table through these two variables and must be set before the call.
static int32_t table_n;
static const int32_t *table_values;
static void dump_alignment(FILE *stream)
{
    print_alignment(&run_alignment, stream);
}
static void dump_columns(FILE *stream)
{
    print_columns(&run_alignment, stream);
}
static void dump_table(FILE *stream)
{
    save_triangle_table(stream, table_n, table_values);
}

TEST(dumps, alignment_columns_and_triangle)
{
    load_text(">first one\nACGT\n>b\nAC-T\n");
    // Before the column strings are made, the dump prints its heading alone; the same dump after
    // make_column_strings lists the four columns.
    EXPECT_EQ(dumped(dump_columns), "Alignment columns:\n");
    make_column_strings(&run_alignment);
    EXPECT_EQ(dumped(dump_alignment),
              "\nAlignment has 2 sequences:\n#1: \"first one\" - ACGT\n#2: \"b\" - AC-T\n");
    EXPECT_EQ(dumped(dump_columns), "Alignment columns:\n#1: AA\n#2: CC\n#3: G-\n#4: TT\n");
    free_alignment(&run_alignment);

    const int32_t three[] = {1, 4, 3};
    // Rows are numbered from 1 in the text: row 2 shows 1, and row 3 shows 4 and 3. With table_n
    // at 1 there are no pairs, so none of these values may appear.
    table_values = three;
    table_n = 3;
    EXPECT_EQ(dumped(dump_table), "            1      2\n     2      1\n     3      4      3\n");
    table_n = 1;
    EXPECT_EQ(dumped(dump_table), "      \n");
}
