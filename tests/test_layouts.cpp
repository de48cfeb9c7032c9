// Every layout of the matrix against the square of the same numbers and
// names: each is rebuilt from the square's text by a plain formatter here,
// then compared byte for byte with the writer's at several thread counts and
// block sizes.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/memory.h"
#include "distance/difference_count.h"
#include "distance/phylip_writer.h"
#include "distance/table_text.h"
#include "support/engine_run.h"
#include "support/examples.h"
#include "support/reference_writer.h"

namespace
{
// Shared by every test in this file, with its account, tuning and guard. A test that changes the
// tuning must put it back, and one that leaves bytes on the account makes the checks for zero held
// in later writes fail.
test_engine *const te = new_test_engine();

// The whole square, both triangles and the diagonal, in row order: expected_layout reads
// values[i][j] for j above, below and equal to i.
struct matrix_text {
    std::vector<std::string> names;
    std::vector<std::vector<uint32_t>> values;
};

// The limit is handed to the writer for every layout, but expected_layout applies it to the pairs
// alone.
struct layout_case {
    int32_t layout;
    uint32_t max_dist;
    const char *stage;
};

// The limits of the pairs run from none, through 0, which keeps only pairs of equal rows, to 99,
// which cuts through the values below 200 that test_triangle draws for about half the pairs.
const layout_case layout_cases[] = {
    {layout_phylip_lower, UINT32_MAX, "Saving distances in PHYLIP lower-triangular format\n"},
    {layout_tsv, UINT32_MAX, "Saving distances as a tab-separated table\n"},
    {layout_csv, UINT32_MAX, "Saving distances as a comma-separated table\n"},
    {layout_pairs, UINT32_MAX, "Saving distances as a list of pairs\n"},
    {layout_pairs, 0, "Saving distances as a list of pairs\n"},
    {layout_pairs, 99, "Saving distances as a list of pairs\n"},
    {layout_pairs, 123456, "Saving distances as a list of pairs\n"},
};

// To a file, so that the pieces go out with writev as in a run; a memory
// stream (no descriptor) takes the stdio path.
std::string written(int32_t layout, uint32_t max_dist, const std::vector<std::string> &row_names,
                    const std::vector<int32_t> &triangle, int32_t threads, bool to_file, const char *stage)
{
    std::vector<int32_t> sizes;
    std::vector<char *> ptrs;
    for (const std::string &s : row_names) {
        // The size counts the terminating zero, so a three-byte name is passed as 4. The pointers
        // lead into row_names, which must stay unchanged until the write is over.
        sizes.push_back((int32_t)s.size() + 1);
        ptrs.push_back((char *)s.data());
    }
    char *buf = nullptr;
    size_t len = 0;
    FILE *stream = to_file ? tmpfile() : open_memstream(&buf, &len);
    matrix_writer writer;
    init_matrix_writer(&writer, &te->account, &te->tuning, nullptr);
    testing::internal::CaptureStderr();
    save_distance_matrix(&writer, stream, layout, max_dist, (int32_t)row_names.size(), sizes.data(),
                         ptrs.data(), triangle.data(), threads);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the stage line is the command's";
    EXPECT_STREQ(layout_stage_line(layout), stage);
    EXPECT_EQ(te->account.held, 0);
    std::string text;
    if (to_file) {
        // The position after the flush is the length of the text, because the file starts empty
        // and is written from its start to its end. Without the rewind the read would begin at
        // that end and get nothing.
        EXPECT_EQ(fflush(stream), 0);
        text.resize((size_t)ftell(stream));
        rewind(stream);
        EXPECT_EQ(fread(&text[0], 1, text.size(), stream), text.size());
        fclose(stream);
    } else {
        // A memory stream sets buf and len only at a flush or close, so the text is taken after
        // the close. The buffer then belongs to the caller, who frees it.
        fclose(stream);
        text.assign(buf, len);
        free(buf);
    }
    return text;
}

// Names hold no trailing spaces here, so the padding can be told from them.
matrix_text read_square(const std::string &square, int32_t width)
{
    matrix_text m;
    std::istringstream in(square);
    std::string line;
    std::getline(in, line);
    size_t n = std::stoul(line);
    while (std::getline(in, line)) {
        std::string name = line.substr(0, (size_t)width);
        // A name of spaces alone finds no position, and npos + 1 wraps to 0, which erases it all.
        // "x3" padded to ten columns finds position 1 and is cut from 2.
        name.erase(name.find_last_not_of(' ') + 1);
        m.names.push_back(name);
        std::istringstream cells(line.substr((size_t)width));
        std::vector<uint32_t> row;
        uint32_t v;
        // Cells are split at white space rather than at fixed columns, since a count of more than
        // six digits makes its cell wider.
        while (cells >> v)
            row.push_back(v);
        EXPECT_EQ(row.size(), n);
        m.values.push_back(row);
    }
    EXPECT_EQ(m.names.size(), n);
    return m;
}

// Builds the text from the parsed square alone. No name may be longer than width, or the unsigned
// subtraction for the padding wraps; the caller takes width from the longest name.
std::string expected_layout(const layout_case &c, const matrix_text &m, size_t width)
{
    size_t n = m.names.size();
    std::string text;
    if (c.layout == layout_phylip_lower) {
        text = "    " + std::to_string(n) + "\n";
        // Row i has i values, so the first row is a padded name and nothing else, and the diagonal
        // is left out.
        for (size_t i = 0; i < n; i++) {
            text += m.names[i] + std::string(width - m.names[i].size(), ' ');
            for (size_t j = 0; j < i; j++) {
                std::string v = std::to_string(m.values[i][j]);
                // Two spaces, then the value right-aligned in six: 42 takes four more spaces and
                // fills eight columns, while 2147483647 takes none and fills twelve. The test on
                // the size keeps 6 - v.size() from wrapping.
                text += "  " + std::string(v.size() < 6 ? 6 - v.size() : 0, ' ') + v;
            }
            text += "\n";
        }
        return text;
    }
    if (c.layout == layout_pairs) {
        // Each pair comes once, the earlier row first, and a distance equal to the limit is kept.
        // A single row has no pairs and gives an empty text.
        for (size_t i = 0; i < n; i++)
            for (size_t j = i + 1; j < n; j++)
                if (m.values[i][j] <= c.max_dist)
                    text += m.names[i] + "\t" + m.names[j] + "\t" + std::to_string(m.values[i][j]) + "\n";
        return text;
    }
    bool tsv = c.layout == layout_tsv;
    std::string sep = tsv ? "\t" : ",";
    // A separator goes before every name, which leaves the corner cell empty: names a and b give
    // "\ta\tb\n" as a table with tabs.
    for (size_t j = 0; j < n; j++)
        text += sep + (tsv ? m.names[j] : csv_cell(m.names[j]));
    text += "\n";
    for (size_t i = 0; i < n; i++) {
        text += tsv ? m.names[i] : csv_cell(m.names[i]);
        for (size_t j = 0; j < n; j++)
            text += sep + std::to_string(m.values[i][j]);
        text += "\n";
    }
    return text;
}

// Counts of every width from one digit to ten, and names with spaces,
// quotes and commas.
std::vector<std::string> test_names(int n, std::mt19937 &rng)
{
    static const char *const parts[] = {"a b", "q\"t", "c,d", "\"", ",", "x", "long_name_", "'"};
    std::vector<std::string> names;
    // The row number at the end keeps names distinct, as nothing before it has a digit, and also
    // means that no name ends in a space. Lengths go past ten, so the name column has to widen.
    for (int i = 0; i < n; i++)
        names.push_back(parts[rng() % 8] + std::string(rng() % 14, 'n') + std::to_string(i));
    return names;
}

std::vector<int32_t> test_triangle(int n, std::mt19937 &rng)
{
    std::vector<int32_t> triangle((size_t)triangle_size(n));
    // Half the values are below 200. The others are 31 random bits shifted right by 0 to 30, which
    // spreads their widths and keeps them from being negative: with all bits set, no shift gives
    // 2147483647 and a shift of 30 gives 1.
    for (int32_t &v : triangle)
        v = (int32_t)(rng() % 2 ? rng() % 200 : (rng() & 0x7fffffffu) >> (rng() % 31));
    return triangle;
}
} // namespace

TEST(layouts, each_is_the_square_laid_out_again_at_every_block_size_and_thread_count)
{
    std::mt19937 rng(11);
    for (int n : {1, 2, 37, 1100}) {
        std::vector<std::string> names = test_names(n, rng);
        std::vector<int32_t> triangle = test_triangle(n, rng);
        // The name column is ten wide at least, and as wide as the longest name beyond that.
        size_t width = 10;
        for (const std::string &s : names)
            width = s.size() > width ? s.size() : width;
        std::string square = written(layout_phylip, UINT32_MAX, names, triangle, 1, true,
                                     "Saving distances in PHYLIP format\n");
        matrix_text m = read_square(square, (int32_t)width);
        // Stops here if the names don't come back from the square, since every expected text is
        // built from them.
        ASSERT_EQ(m.names, names);
        int64_t saved = te->tuning.writer_block_bytes;
        for (const layout_case &c : layout_cases) {
            std::string expected = expected_layout(c, m, width);
            // One byte is less than any line, so no line fits in a block; the last size is the
            // engine's own.
            for (int64_t block_bytes : {(int64_t)1, (int64_t)70000, saved}) {
                te->tuning.writer_block_bytes = block_bytes;
                for (int32_t threads : {1, 2, 3}) {
                    SCOPED_TRACE(testing::Message()
                                 << n << " rows, layout " << c.layout << ", max " << c.max_dist << ", "
                                 << block_bytes << " bytes a block, " << threads << " threads");
                    EXPECT_EQ(written(c.layout, c.max_dist, names, triangle, threads, true, c.stage),
                              expected);
                    if (threads == 1) {
                        EXPECT_EQ(written(c.layout, c.max_dist, names, triangle, threads, false, c.stage),
                                  expected);
                    }
                }
            }
            // Put back before the next square is written and for the tests that follow. A failed
            // EXPECT doesn't leave the loops, so this line is still reached.
            te->tuning.writer_block_bytes = saved;
        }
    }
}

// Zero bytes inside names are kept, as in the square.
TEST(layouts, names_are_written_by_their_stored_size)
{
    // The length is given because a string made from the bare literal would end at the zero byte,
    // as "a".
    std::vector<std::string> names = {std::string("a\0b", 3), "c"};
    std::vector<int32_t> triangle = {7};
    EXPECT_EQ(written(layout_tsv, UINT32_MAX, names, triangle, 1, true,
                      "Saving distances as a tab-separated table\n"),
              std::string("\ta\0b\tc\na\0b\t0\t7\nc\t7\t0\n", 21));
    EXPECT_EQ(
        written(layout_pairs, UINT32_MAX, names, triangle, 1, false, "Saving distances as a list of pairs\n"),
        std::string("a\0b\tc\t7\n", 8));
}

// A name a layout can't hold fails the write before anything is written,
// with the command's message and code.
TEST(layouts, unfit_names_fail_through_the_guard_before_anything_is_written)
{
    static const int32_t triangle[] = {1, 2, 3};
    // Terminating zeros are counted: "b\tc\n" is four bytes and a zero, hence 5. It is at index 1,
    // and the messages count sequences from one, hence "Sequence 2".
    static const int32_t sizes[] = {2, 5, 2};
    static char *const names[] = {(char *)"a", (char *)"b\tc\n", (char *)"d"};
    struct refusal {
        int32_t layout;
        const char *message; // empty: the layout holds the names
    };
    const refusal refusals[] = {
        {layout_phylip, ""},
        {layout_phylip_lower, ""},
        {layout_tsv,
         "Sequence 2 \"b\\tc\\n\" has a tab or a line end in its name, which -format tsv can't hold\n"},
        {layout_csv, "Sequence 2 \"b\\tc\\n\" has a line end in its name, which -format csv can't hold\n"},
        {layout_pairs,
         "Sequence 2 \"b\\tc\\n\" has a tab or a line end in its name, which -format pairs can't hold\n"},
    };
    for (const refusal &r : refusals) {
        char *buf = nullptr;
        size_t len = 0;
        FILE *stream = open_memstream(&buf, &len);
        matrix_writer writer;
        init_matrix_writer(&writer, &te->account, &te->tuning, nullptr);
        // The guard turns a failure into a message and a code, so the stream is closed and the
        // text checked on both paths.
        call_result failed = guarded_call(&te->guard, [&] {
            save_distance_matrix(&writer, stream, r.layout, UINT32_MAX, 3, sizes, names, triangle, 1);
        });
        fclose(stream);
        std::string text(buf, len);
        free(buf);
        EXPECT_EQ(failed.message, r.message) << "layout " << r.layout;
        EXPECT_EQ(failed.code, r.message[0] ? 1 : 0);
        if (r.message[0]) {
            EXPECT_EQ(text, "");
        }
        // Comes before the check of the account, so that a refused write too must end with nothing
        // held.
        free_matrix_writer(&writer);
        EXPECT_EQ(te->account.held, 0);
    }
}
