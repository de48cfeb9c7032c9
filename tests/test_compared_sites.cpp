// The positions each pair compares against counting them position by
// position: every rule, thread count and kind of row (held, kept as
// differences, two alignments back to back, blanks in runs or everywhere),
// and the pairs lines that end in them on both paths of the writer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "alignment/alignment.h"
#include "alignment/fasta_reader.h"
#include "alignment/row_view.h"
#include "base/failure.h"
#include "base/memory.h"
#include "distance/banded_matrix.h"
#include "distance/compared_sites.h"
#include "distance/difference_count.h"
#include "distance/engine.h"
#include "distance/phylip_writer.h"
#include "support/engine_run.h"
#include "support/guarded_call.h"
#include "support/named_rows.h"
#include "support/random_alignment.h"
#include "support/reference_rules.h"
#include "support/stream_text.h"

namespace
{

const count_rule rules[] = {COUNT_ALL, COUNT_ACGT, COUNT_IUPAC};

// Runs of N and gaps at the ends and inside, lone ambiguity codes, lower
// case and U: the blanks of sequenced genomes, over random bases.
std::vector<std::string> genome_rows(int32_t n, int64_t len, std::mt19937_64 &rng)
{
    // The array's closing zero is left out of the draw by sizeof(odd) - 1 below, so no zero byte
    // gets into a row from here.
    static const char odd[] = "RYSWKMBDHVNn-.?*uUacgt";
    // The rows start from this one random sequence, so two rows differ only where blanks or odd
    // letters were laid over it.
    std::string base((size_t)len, 'A');
    for (char &b : base)
        b = "ACGT"[rng() % 4];
    std::vector<std::string> rows;
    for (int32_t i = 0; i < n; i++) {
        // From the third row on, about one row in six repeats an earlier one exactly. The i > 1
        // test also means rows is not empty when its size is used as the divisor.
        if (i > 1 && rng() % 6 == 0) {
            rows.push_back(rows[rng() % rows.size()]);
            continue;
        }
        std::string r = base;
        // Each end gets 0 to 79 blanks, drawn as N or gap position by position. A row shorter than
        // the two together comes out wholly blank: with len 50, a lead of 30 and a trail of 25
        // cover it.
        int64_t lead = (int64_t)(rng() % 80), trail = (int64_t)(rng() % 80);
        for (int64_t p = 0; p < len; p++)
            if (p < lead || p >= len - trail)
                r[(size_t)p] = rng() % 2 ? 'N' : '-';
        // Up to five runs of 1 to 300 positions, each of a single character. A run that starts
        // near the end is cut at len, and runs may overlap one another or the blank ends.
        for (int32_t k = (int32_t)(rng() % 6); k > 0; k--) {
            int64_t at = (int64_t)(rng() % (uint64_t)len), run = 1 + (int64_t)(rng() % 300);
            char fill = "N-n."[rng() % 4];
            for (int64_t p = at; p < at + run && p < len; p++)
                r[(size_t)p] = fill;
        }
        // These go in last, up to seven of them, so one can fall inside a run and split it in two.
        for (int32_t k = (int32_t)(rng() % 8); k > 0; k--)
            r[(size_t)(rng() % (uint64_t)len)] = odd[rng() % (sizeof(odd) - 1)];
        rows.push_back(r);
    }
    return rows;
}

// Sizes around the stripes and the sections, and rows of any byte.
struct sites_case {
    const char *what;
    int32_t n;
    int64_t len;
    // Chooses the generator in case_rows: true takes random_rows, false takes genome_rows.
    bool any_byte;
};

// The pairs test below picks entries 3, 5 and 7 by index, so an entry inserted or moved here
// changes what that test runs on.
const sites_case sites_cases[] = {
    {"one row", 1, 100, false},
    {"one column", 9, 1, false},
    {"a stripe", 12, 64, false},
    {"a stripe and one", 12, 65, true},
    {"less than the sections", 30, 50, true},
    {"genomes", 60, 3000, false},
    {"long rows", 25, 70001, false},
    {"any byte", 70, 900, true},
};

std::vector<std::string> case_rows(const sites_case &c, std::mt19937_64 &rng)
{
    if (!c.any_byte)
        return genome_rows(c.n, c.len, rng);
    alignment_case a = {c.what, c.n, c.len, 0.4, -1, 0};
    return random_rows(a, rng);
}

// The account is made from the guard's address and the index from the account's. The three are
// therefore set up in that order and stay at one address, which is why the tests pass this struct
// by pointer and do not copy it.
struct held_index {
    call_guard guard;
    mem_account account;
    site_index index;
};

held_index *new_held_index()
{
    held_index *h = new held_index;
    // A plain new leaves the guard's fields indeterminate, so they are zeroed before its address
    // is given to new_account.
    memset(&h->guard, 0, sizeof(h->guard));
    h->account = new_account(&h->guard);
    init_site_index(&h->index, &h->account);
    return h;
}

// Every pair, both ways round, and each row with itself.
void expect_reference_sites(const site_index *x, count_rule rule, const std::vector<std::string> &rows)
{
    for (size_t i = 0; i < rows.size(); i++)
        for (size_t j = 0; j < rows.size(); j++) {
            // The expected value is counted from the row texts alone and takes nothing from the
            // index. Asking for both (i, j) and (j, i) catches an answer that depends on which row
            // comes first.
            int64_t expected =
                reference_compared_sites(rule, (int64_t)rows[i].size(), rows[i].data(), rows[j].data());
            // A failed ASSERT returns from this helper only: the rest of the pairs are skipped,
            // but the calling test goes on to its next rule or thread count.
            ASSERT_EQ(compared_sites(x, (int64_t)i, (int64_t)j), expected) << "rows " << i << " and " << j;
        }
}

void index_rows(held_index *h, const std::vector<std::string> &rows, count_rule rule, int32_t threads)
{
    // The pointer array and the view made over it end with this function, so the index has to
    // answer later calls without them. There must be at least one row, and the rows must share one
    // length, as the view takes its length from rows[0].
    std::vector<const char *> ptrs;
    for (const std::string &r : rows)
        ptrs.push_back(r.data());
    row_view v = view_of_rows((int32_t)rows.size(), (int64_t)rows[0].size(), ptrs.data());
    ASSERT_EQ(guarded_call(&h->guard, [&] { index_sites(&h->index, &v, rule, threads); }).code, 0);
}

} // namespace

TEST(compared_sites, every_pair_under_every_rule_and_thread_count_counts_as_position_by_position)
{
    std::mt19937_64 rng(404);
    held_index *h = new_held_index();
    for (const sites_case &c : sites_cases) {
        std::vector<std::string> rows = case_rows(c, rng);
        for (count_rule rule : rules)
            for (int32_t threads : {1, 3}) {
                SCOPED_TRACE(testing::Message()
                             << c.what << ", rule " << rule << ", " << threads << " threads");
                // The index is built again over the previous one with no free in between. With
                // three rules and two thread counts that makes six builds for one free, so a block
                // lost by a rebuild shows up in the account below.
                index_rows(h, rows, rule, threads);
                expect_reference_sites(&h->index, rule, rows);
            }
        free_site_index(&h->index);
        EXPECT_EQ(h->account.held, 0);
    }
    delete h;
}

// Blanks at every other position would take a run each: the row is held
// as its bitmap, within len / 8 bytes, and answers alike against rows of
// runs, of no blanks and of bitmaps.
TEST(compared_sites, rows_of_scattered_blanks_are_held_as_bitmaps_and_count_alike)
{
    std::mt19937_64 rng(5);
    // 4099 is 64 * 64 + 3, so the last word of a row's bitmap is used for three positions only.
    const int64_t len = 4099;
    std::vector<std::string> rows = genome_rows(6, len, rng);
    std::string every_other(rows[0]), every_third(rows[0]);
    for (int64_t p = 0; p < len; p += 2)
        every_other[(size_t)p] = 'N';
    for (int64_t p = 1; p < len; p += 3)
        every_third[(size_t)p] = '-';
    // Inserting at index 2 puts the first bitmap row among the ordinary ones. The three rows added
    // after it make ten in all, so every_third is at index 7, the size less 3, followed by the row
    // of N and the row of C. The checks on runs below rely on these places.
    rows.insert(rows.begin() + 2, every_other);
    rows.push_back(every_third);
    rows.push_back(std::string((size_t)len, 'N'));
    rows.push_back(std::string((size_t)len, 'C'));
    held_index *h = new_held_index();
    for (count_rule rule : {COUNT_ACGT, COUNT_IUPAC})
        for (int32_t threads : {1, 3}) {
            SCOPED_TRACE(testing::Message() << "rule " << rule << ", " << threads << " threads");
            index_rows(h, rows, rule, threads);
            const site_index *x = &h->index;
            // A runs value of -1 marks a row held as a bitmap. Without these two checks the counts
            // could agree while the bitmap form was never used.
            EXPECT_EQ(x->rows[2].runs, -1);
            EXPECT_EQ(x->rows[rows.size() - 3].runs, -1);
            // The length is rounded up to whole 64-bit words: (4099 + 63) / 64 is 65 words, or 520
            // bytes a row. The block of ten rows may thus take at most 5200 bytes.
            int64_t bitmap_bytes = (len + 63) / 64 * 8;
            EXPECT_LE((int64_t)x->block.bytes, (int64_t)rows.size() * bitmap_bytes);
            expect_reference_sites(x, rule, rows);
        }
    free_site_index(&h->index);
    EXPECT_EQ(h->account.held, 0);
    delete h;
}

namespace
{

// The rows read as the command reads them, later rows kept as their
// differences from row 0.
struct read_rows {
    // The reader and the alignment are both set up with the one account, so a single check in
    // free_read covers what the two of them held.
    call_guard guard;
    mem_account account;
    qm_tuning tuning;
    fasta_reader reader;
    alignment a;
};

read_rows *read_stored(const std::vector<std::string> &rows)
{
    read_rows *r = new read_rows;
    memset(&r->guard, 0, sizeof(r->guard));
    r->account = new_account(&r->guard);
    qm_default_tuning(&r->tuning);
    // Set after the defaults, which would overwrite it, and before the reader is given the tuning.
    r->tuning.row_store = 1;
    init_reader(&r->reader, &r->tuning, &r->account);
    init_alignment(&r->a, &r->account);
    std::string text;
    for (size_t i = 0; i < rows.size(); i++)
        text += ">s" + std::to_string(i) + "\n" + rows[i] + "\n";
    const char *dir = getenv("TMPDIR");
    // The process id keeps test processes running at the same time from sharing a file. Two reads
    // in one process use the same path, which works because each removes its file before it
    // returns.
    std::string path =
        std::string(dir ? dir : "/tmp") + "/quillmere_sites_" + std::to_string(getpid()) + ".fasta";
    FILE *f = fopen(path.c_str(), "w");
    // The result of fclose counts too, since buffered bytes may fail to reach the disk only then.
    // These are EXPECT checks because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(f && fwrite(text.data(), 1, text.size(), f) == text.size() && fclose(f) == 0);
    call_result read = guarded_call(&r->guard, [&] {
        open_alignment_path(&r->reader, path.c_str());
        read_alignment(&r->reader, &r->a, 2);
    });
    // Removed before the result is checked, so a failed read leaves no file behind.
    remove(path.c_str());
    EXPECT_EQ(read.code, 0) << read.message;
    return r;
}

void free_read(read_rows *r)
{
    free_reader(&r->reader);
    free_alignment(&r->a);
    EXPECT_EQ(r->account.held, 0);
    delete r;
}

} // namespace

TEST(compared_sites, rows_kept_as_differences_and_two_alignments_back_to_back_count_alike)
{
    std::mt19937_64 rng(77);
    for (int64_t len : {3000, 20000}) {
        // Each call draws its own base sequence, so a query and a reference are unrelated rows,
        // while rows within one set are close to each other.
        std::vector<std::string> queries = genome_rows(7, len, rng), references = genome_rows(40, len, rng);
        read_rows *q = read_stored(queries), *r = read_stored(references);
        int32_t stored = 0;
        for (int32_t i = 0; i < r->a.seq_count; i++)
            stored += !r->a.seqs[i];
        EXPECT_GT(stored, 0) << "the references must have rows kept as differences";
        // The queries come first, as in view_of_pair: reference j is row 7 + j of the joint
        // numbering, and the last of the 47 rows is row 46.
        std::vector<std::string> joint = queries;
        joint.insert(joint.end(), references.begin(), references.end());
        held_index *h = new_held_index();
        for (count_rule rule : {COUNT_ACGT, COUNT_IUPAC})
            for (int32_t threads : {1, 3}) {
                SCOPED_TRACE(testing::Message() << len << " columns, rule " << rule << ", " << threads);
                row_view alone = view_of(&r->a), pair = view_of_pair(&q->a, &r->a);
                ASSERT_EQ(
                    guarded_call(&h->guard, [&] { index_sites(&h->index, &alone, rule, threads); }).code, 0);
                expect_reference_sites(&h->index, rule, references);
                // The same index goes from 40 rows to 47 here and back to 40 on the next round, so
                // growing and shrinking are both covered.
                ASSERT_EQ(guarded_call(&h->guard, [&] { index_sites(&h->index, &pair, rule, threads); }).code,
                          0);
                expect_reference_sites(&h->index, rule, joint);
            }
        free_site_index(&h->index);
        EXPECT_EQ(h->account.held, 0);
        delete h;
        free_read(q);
        free_read(r);
    }
}

TEST(compared_sites, an_index_handed_over_answers_as_the_one_it_came_from)
{
    std::mt19937_64 rng(8);
    std::vector<std::string> rows = genome_rows(30, 2500, rng);
    rows.push_back(std::string(2500, 'N'));
    held_index *from = new_held_index(), *to = new_held_index();
    index_rows(from, rows, COUNT_ACGT, 2);
    site_header head;
    site_index_header(&from->index, &head);
    // Taking the header makes room for the table and the block in the receiving index. Their bytes
    // are still to be copied, so this has to come before the two memcpy calls.
    ASSERT_EQ(guarded_call(&to->guard, [&] { take_site_index(&to->index, &head); }).code, 0);
    memcpy(to->index.table.data, from->index.table.data, (size_t)head.table_bytes);
    memcpy(to->index.block.data, from->index.block.data, (size_t)head.data_bytes);
    // The source is freed before any counting, so the answers cannot lean on its memory.
    free_site_index(&from->index);
    expect_reference_sites(&to->index, COUNT_ACGT, rows);
    free_site_index(&to->index);
    EXPECT_EQ(from->account.held, 0);
    EXPECT_EQ(to->account.held, 0);
    delete from;
    delete to;
}

namespace
{

// Shared by the writers' helpers below: whoever calls them must have encoded the rows into te->enc
// first.
test_engine *const te = new_test_engine();

// Short names take the writer's slots; one long name turns them off.
named_rows named(const std::vector<std::string> &rows, bool long_name)
{
    std::vector<std::string> names;
    for (size_t i = 0; i < rows.size(); i++)
        names.push_back((long_name && i == 1 ? "a_name_longer_than_any_slot_of_names_" : "s") +
                        std::to_string(i));
    return named_rows_of(rows, names);
}

// Name, name, count and compared positions, for the pairs within max_dist.
std::string reference_lines(const named_rows &a, count_rule rule, const std::vector<int32_t> &tri,
                            uint32_t max_dist)
{
    std::string text;
    for (size_t i = 0; i < a.rows.size(); i++)
        for (size_t j = i + 1; j < a.rows.size(); j++) {
            // The later row goes first in pair_index. Lines follow the upper triangle row by row,
            // so three rows give 0-1, 0-2, 1-2, and a pair at exactly max_dist is kept.
            uint32_t d = (uint32_t)tri[(size_t)pair_index((int64_t)j, (int64_t)i)];
            if (d > max_dist)
                continue;
            int64_t sites =
                reference_compared_sites(rule, (int64_t)a.rows[i].size(), a.rows[i].data(), a.rows[j].data());
            text += a.names[i] + "\t" + a.names[j] + "\t" + std::to_string(d) + "\t" + std::to_string(sites) +
                    "\n";
        }
    return text;
}

std::string by_triangle(const named_rows &a, const site_index *x, uint32_t max_dist, int32_t threads)
{
    int32_t n = (int32_t)a.rows.size();
    std::vector<int32_t> tri((size_t)triangle_size(n));
    count_encoded(&te->enc, tri.data(), threads);
    FILE *stream = tmpfile();
    matrix_writer w;
    init_matrix_writer(&w, &te->account, &te->tuning, nullptr);
    // The sites are attached after the writer is initialised and before it saves; they are what
    // adds the fourth field to each line.
    set_matrix_sites(&w, x);
    save_distance_matrix(&w, stream, layout_pairs, max_dist, n, a.name_sizes.data(), a.name_ptrs.data(),
                         tri.data(), threads);
    return stream_text(stream);
}

std::string by_bands(const named_rows &a, const site_index *x, uint32_t max_dist, int32_t rows,
                     int32_t threads)
{
    // Set before the walk is initialised and put back to 0 afterwards, because the engine is
    // shared with the cases that follow.
    te->tuning.band_rows = rows;
    FILE *stream = tmpfile();
    band_walk w;
    init_band_walk(&w, &te->enc);
    set_matrix_sites(&w.writer, x);
    count_and_save_in_bands(&w, stream, layout_pairs, max_dist, (int32_t)a.rows.size(), a.name_sizes.data(),
                            a.name_ptrs.data(), threads);
    te->tuning.band_rows = 0;
    return stream_text(stream);
}

} // namespace

TEST(compared_sites, pairs_lines_end_in_the_compared_positions_from_the_triangle_and_from_bands)
{
    std::mt19937_64 rng(31);
    held_index *h = new_held_index();
    for (const sites_case &c : {sites_cases[3], sites_cases[5], sites_cases[7]})
        for (bool long_name : {false, true}) {
            named_rows a = named(case_rows(c, rng), long_name);
            for (count_rule rule : rules) {
                encode_columns(&te->enc, c.n, c.len, a.row_ptrs.data(), 2, rule);
                std::vector<int32_t> tri((size_t)triangle_size(c.n));
                // The expected counts come from the reference, not from the engine, so a wrong
                // count in both writer paths would still be noticed.
                reference_rule_counts(rule, c.n, c.len, a.row_ptrs.data(), tri.data());
                std::vector<int32_t> sorted = tri;
                std::sort(sorted.begin(), sorted.end());
                // The count a fifth of the way up the sorted pairs: 12 rows have 66 pairs, so
                // entry 13 is taken and at least 14 pairs pass, more if there are ties.
                uint32_t near = sorted.empty() ? 0 : (uint32_t)sorted[sorted.size() / 5];
                index_rows(h, a.rows, rule, 2);
                int64_t before = te->account.held;
                for (uint32_t max_dist : {UINT32_MAX, near}) {
                    std::string expected = reference_lines(a, rule, tri, max_dist);
                    for (int32_t threads : {1, 3}) {
                        SCOPED_TRACE(testing::Message()
                                     << c.what << ", long name " << long_name << ", rule " << rule << ", max "
                                     << max_dist << ", " << threads << " threads");
                        ASSERT_EQ(by_triangle(a, &h->index, max_dist, threads), expected);
                        // For the case of 12 rows these are single rows, a size that does not
                        // divide the rows evenly, and one larger than the whole matrix.
                        for (int32_t rows : {1, 7, 33})
                            ASSERT_EQ(by_bands(a, &h->index, max_dist, rows, threads), expected)
                                << rows << " rows a band";
                    }
                }
                // The encoding is already part of the starting figure, so this checks that the
                // writers gave back whatever they took.
                EXPECT_EQ(te->account.held, before);
            }
            free_encoding(&te->enc);
        }
    free_site_index(&h->index);
    delete h;
}
