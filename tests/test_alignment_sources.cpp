// Alignments of their own state: loaded from a path, a descriptor or bytes
// in memory, built from names and rows, several alive at once, read
// through a row view alone or in pairs, and released to a zero balance.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "alignment/alignment.h"
#include "alignment/fasta_reader.h"
#include "alignment/row_view.h"
#include "base/failure.h"
#include "base/memory.h"
#include "support/guarded_call.h"
#include "support/gzip_text.h"
#include "support/run_binary.h"

namespace
{
// A load's whole state: its guard, its account, its settings, the reader
// and the alignment it fills.
struct own_load {
    // The account points back at this guard, and the reader and the alignment are set up with the
    // addresses of the account and the settings. Start a load where it will stay, and do not copy
    // it afterwards.
    call_guard guard;
    mem_account account;
    qm_tuning tuning;
    fasta_reader reader;
    alignment aln;
};

// Each step uses the address of something set up before it: the guard, then the account, then the
// reader and the alignment. The settings return to their defaults here, so a test changes a knob
// after this call and before it loads.
void start(own_load *l)
{
    l->guard = {};
    l->account = new_account(&l->guard);
    qm_default_tuning(&l->tuning);
    // With no least size, the headers of a whole input are searched for in parallel even in texts
    // as small as these.
    l->tuning.min_indexed_bytes = 0;
    init_reader(&l->reader, &l->tuning, &l->account);
    init_alignment(&l->aln, &l->account);
}

// Called after a load that finished and after one that was refused alike. It returns the bytes the
// account still counts, so anything but 0 means an allocation was not given back. Names and rows
// must be copied out before it.
int64_t release(own_load *l)
{
    free_reader(&l->reader);
    free_alignment(&l->aln);
    return l->account.held;
}

struct records {
    std::vector<std::string> names, rows;
    bool operator==(const records &o) const { return names == o.names && rows == o.rows; }
};

// Stored rows come out whole.
records records_of(const alignment *a)
{
    records r;
    std::vector<char> row((size_t)a->aln_len + 1);
    for (int32_t i = 0; i < a->seq_count; i++) {
        // name_sizes counts the closing zero byte: "s12" has size 4, and 3 characters are taken.
        r.names.emplace_back(a->names[i], (size_t)a->name_sizes[i] - 1);
        // A null pointer marks a row kept in the row store. Its text goes into the one shared
        // buffer, which the next stored row overwrites, so the string added below has to be a
        // copy.
        if (!a->seqs[i])
            stored_row_text(&a->store, i, row.data());
        r.rows.emplace_back(a->seqs[i] ? a->seqs[i] : row.data(), (size_t)a->aln_len);
    }
    return r;
}

// Splits a row over two lines, 30 characters and then the rest, so the reader has to join them: a
// row of 1000 becomes 30 and 970. Rows need at least 30 characters, because substr throws when it
// starts past the end.
std::string fasta_of(const records &r)
{
    std::string text;
    for (size_t i = 0; i < r.names.size(); i++)
        text += ">" + r.names[i] + "\n" + r.rows[i].substr(0, 30) + "\n" + r.rows[i].substr(30) + "\n";
    return text;
}

// Rows of len characters: row 0 random, the others a few changes from it,
// some long runs, one different almost everywhere.
records random_records(std::mt19937 &rng, int32_t n, int64_t len, char mark)
{
    records r;
    std::string row0;
    for (int64_t c = 0; c < len; c++)
        row0 += "ACGT"[rng() % 4];
    // Rows 4, 9, 14 and so on are redrawn at every column. The others after row 0 get from 1 to 20
    // changes; the limit is drawn again at each turn of the loop, so high counts are rare. A
    // change may also pick the letter already there.
    for (int32_t i = 0; i < n; i++) {
        std::string row = row0;
        if (i % 5 == 4)
            for (char &c : row)
                c = "ACGTN-"[rng() % 6];
        else if (i > 0)
            for (int32_t k = 0; k < 1 + (int32_t)(rng() % 20); k++)
                row[rng() % len] = "ACGTRYN-"[rng() % 8];
        r.names.push_back(std::string(1, mark) + std::to_string(i));
        r.rows.push_back(row);
    }
    return r;
}

enum source { FROM_PATH, FROM_FD, FROM_BYTES };

// What one source gives, and its code (0: loaded).
call_result load_from(own_load *l, source s, const std::string &path, const std::string &bytes,
                      int32_t threads)
{
    // Opened before the guarded call and closed after it, because a failure leaves the call early
    // and would skip a close placed inside. The other sources keep -1 and have nothing to close.
    int fd = s == FROM_FD ? open(path.c_str(), O_RDONLY) : -1;
    call_result r = guarded_call(&l->guard, [&] {
        if (s == FROM_PATH)
            open_alignment_path(&l->reader, path.c_str());
        else if (s == FROM_FD)
            open_alignment_fd(&l->reader, fd);
        else
            open_alignment_bytes(&l->reader, bytes.data(), (int64_t)bytes.size());
        read_alignment(&l->reader, &l->aln, threads);
    });
    if (fd >= 0)
        close(fd);
    return r;
}
} // namespace

TEST(alignment_sources, path_descriptor_and_bytes_give_the_same_alignment)
{
    std::mt19937 rng(21);
    records want = random_records(rng, 40, 1000, 's');
    std::string plain = fasta_of(want);
    std::string path = temp_path("sources.fasta");
    // Two texts, two store settings, three sources and two thread counts make 24 loads, all
    // compared with the same records. The bytes go both to the file and to the call, so each
    // source sees the same input.
    for (const std::string &bytes : {plain, gzip_text(plain)}) {
        write_file(path, bytes);
        for (int32_t store : {0, 1})
            for (source s : {FROM_PATH, FROM_FD, FROM_BYTES})
                for (int32_t threads : {1, 3}) {
                    SCOPED_TRACE(testing::Message() << "gzip " << (bytes != plain) << ", store " << store
                                                    << ", source " << s << ", threads " << threads);
                    own_load l;
                    start(&l);
                    // Set after start, which would put the default back.
                    l.tuning.row_store = store;
                    call_result r = load_from(&l, s, path, bytes, threads);
                    EXPECT_EQ(r.code, 0) << r.message;
                    EXPECT_TRUE(records_of(&l.aln) == want);
                    EXPECT_EQ(release(&l), 0);
                }
    }
    unlink(path.c_str());
}

// A descriptor someone already read from, its rows coded into the row
// store a piece at a time: the pieces are read at the file's offsets, not
// the mapping's, which starts at the page before.
TEST(alignment_sources, a_descriptor_read_from_its_offset_gives_the_records_after_it)
{
    std::mt19937 rng(29);
    // Each row has 32846 characters and is written below on a single line, so it runs over several
    // pages of the file.
    records want = random_records(rng, 9, 16384 * 2 + 78, 'o');
    std::string text;
    for (size_t i = 0; i < want.names.size(); i++)
        text += ">" + want.names[i] + "\n" + want.rows[i] + "\n";
    std::string path = temp_path("offset_sources.fasta");
    // The records begin at byte skipped + 15. With pages of 4096 bytes, the values 0, 100, 4096,
    // 5000 and 8193 put them 15, 115, 15, 919 and 16 bytes into a page, the first two in the
    // file's first page and the others in later ones.
    for (size_t skipped : {(size_t)0, (size_t)100, (size_t)4096, (size_t)5000, (size_t)4096 * 2 + 1}) {
        write_file(path, ">already read\n" + std::string(skipped, 'x') + "\n" + text);
        for (int64_t piece : {(int64_t)0, (int64_t)4, (int64_t)4097})
            for (int32_t threads : {1, 2, 3, 4}) {
                SCOPED_TRACE(testing::Message()
                             << "skipped " << skipped << ", piece " << piece << ", threads " << threads);
                own_load l;
                start(&l);
                l.tuning.row_store = 1;
                l.tuning.read_piece_bytes = piece;
                // start set the reader up with the default knobs; this repeats it with the two
                // changed ones, before anything is opened.
                init_reader(&l.reader, &l.tuning, &l.account);
                int fd = open(path.c_str(), O_RDONLY);
                // ">already read" and its newline take 14 bytes and the newline after the filler
                // one more, hence 15. The descriptor then stands on the first wanted header.
                ASSERT_EQ(lseek(fd, (off_t)(skipped + 15), SEEK_SET), (off_t)(skipped + 15));
                call_result r = guarded_call(&l.guard, [&] {
                    open_alignment_fd(&l.reader, fd);
                    read_alignment(&l.reader, &l.aln, threads);
                });
                close(fd);
                EXPECT_EQ(r.code, 0) << r.message;
                EXPECT_TRUE(records_of(&l.aln) == want);
                EXPECT_EQ(release(&l), 0);
            }
    }
    unlink(path.c_str());
}

TEST(alignment_sources, refusals_name_the_source)
{
    // Messages count sequences from 1, so the short second row is "sequence 2". The last case cuts
    // a gzip stream to 12 bytes, fewer than the 10 of its header and 8 of its trailer together, so
    // it cannot be complete.
    struct {
        source s;
        std::string bytes;
        std::string said;
    } cases[] = {
        {FROM_PATH, ">a\nAC\n>b\nA\n",
         "Error: Sequences don't have same lengths\n  sequence 2 \"b\" has 1 bp, the first has 2 bp\n"},
        {FROM_FD, ">a\nAC\n>\nAC\n", "Error: empty sequence name in the alignment\n"},
        {FROM_BYTES, "AC\n", "Unrecognized alignment format\n  its first line does not start with '>'\n"},
        {FROM_BYTES, "", "Unrecognized alignment format\n  the input is empty\n"},
        {FROM_BYTES, gzip_text(">a\nACGT\n").substr(0, 12),
         "Damaged or truncated gzip data in the alignment in memory\n"},
    };
    std::string path = temp_path("refused.fasta");
    for (const auto &c : cases) {
        write_file(path, c.bytes);
        own_load l;
        start(&l);
        call_result r = load_from(&l, c.s, path, c.bytes, 2);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.message, c.said);
        // A refused load must also come back to zero: whatever was taken before the refusal is
        // still released.
        EXPECT_EQ(release(&l), 0);
    }
    own_load l;
    start(&l);
    call_result r = load_from(&l, FROM_PATH, "/nonexistent/a.fasta", "", 1);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.message, "Can't open alignment file \"/nonexistent/a.fasta\"\n  No such file or directory\n");
    EXPECT_EQ(release(&l), 0);
    unlink(path.c_str());
}

// Two loads alive at once, their pieces fed in turn: each gives what it
// gives alone.
TEST(alignment_sources, two_loads_interleaved_give_what_each_gives_alone)
{
    std::mt19937 rng(5);
    records first = random_records(rng, 30, 700, 'a'), second = random_records(rng, 17, 1300, 'b');
    std::string texts[2] = {fasta_of(first), fasta_of(second)};
    own_load loads[2];
    for (own_load &l : loads) {
        start(&l);
        // Only the second load uses the row store, so the two differ in settings as well as in
        // input, and a setting leaking from one to the other could show.
        l.tuning.row_store = &l == &loads[1];
    }
    for (int k = 0; k < 2; k++)
        ASSERT_EQ(guarded_call(&loads[k].guard, [&] { reader_start(&loads[k].reader, &loads[k].aln); }).code,
                  0);
    // The texts have 21200 and 22209 bytes, which makes 219 and 229 pieces. The cuts drift through
    // headers and rows, and the last ten rounds feed the second load alone.
    const size_t piece = 97;
    for (size_t at = 0; at < texts[0].size() || at < texts[1].size(); at += piece)
        for (int k = 0; k < 2; k++)
            if (at < texts[k].size()) {
                // The last piece is shorter: 54 bytes for the first text and 93 for the second.
                size_t n = std::min(piece, texts[k].size() - at);
                call_result r = guarded_call(&loads[k].guard, [&] {
                    reader_feed(&loads[k].reader, texts[k].data() + at, (int64_t)n);
                });
                ASSERT_EQ(r.code, 0) << r.message;
            }
    for (int k = 0; k < 2; k++)
        ASSERT_EQ(guarded_call(&loads[k].guard, [&] { reader_finish(&loads[k].reader); }).code, 0);
    EXPECT_TRUE(records_of(&loads[0].aln) == first);
    EXPECT_TRUE(records_of(&loads[1].aln) == second);
    // The row store setting does not promise that a given row is stored. Without at least one
    // stored row here, the comparison above would say nothing about stored rows.
    int32_t stored = 0;
    for (int32_t i = 0; i < loads[1].aln.seq_count; i++)
        stored += !loads[1].aln.seqs[i];
    EXPECT_GT(stored, 0);
    for (own_load &l : loads)
        EXPECT_EQ(release(&l), 0);
}

// The window of row i as the view must give it: zero padded past len.
static std::string expected_window(const std::string &row, int64_t first, int64_t count)
{
    // Filled with zeros first, so the columns past the row's end need no further step.
    std::string w((size_t)(count * STRIPE_COLUMNS), '\0');
    for (int64_t c = 0; c < count * STRIPE_COLUMNS && first * STRIPE_COLUMNS + c < (int64_t)row.size(); c++)
        w[(size_t)c] = row[(size_t)(first * STRIPE_COLUMNS + c)];
    return w;
}

TEST(row_view, pair_windows_are_the_rows_of_both_with_stored_rows_in_both)
{
    std::mt19937 rng(9);
    // 471 columns, an odd number, so the last stripe is only partly filled for any even stripe
    // width and the padding gets tested.
    const int64_t len = 64 * 7 + 23;
    records queries = random_records(rng, 9, len, 'q');
    records references = random_records(rng, 12, len, 'r');
    own_load loads[2];
    const records *given[2] = {&queries, &references};
    for (int k = 0; k < 2; k++) {
        start(&loads[k]);
        loads[k].tuning.row_store = 1;
        std::string text = fasta_of(*given[k]);
        call_result r = load_from(&loads[k], FROM_BYTES, "", text, 2);
        ASSERT_EQ(r.code, 0) << r.message;
        int32_t stored = 0;
        for (int32_t i = 0; i < loads[k].aln.seq_count; i++)
            stored += !loads[k].aln.seqs[i];
        ASSERT_GT(stored, 0);
    }
    // The 9 queries come first and the 12 references after them, so view row 9 is the first
    // reference, and query row 0 is the base for both.
    row_view v = view_of_pair(&loads[0].aln, &loads[1].aln);
    ASSERT_EQ(v.n, 21);
    ASSERT_EQ(v.len, len);
    std::vector<std::string> rows = queries.rows;
    rows.insert(rows.end(), references.rows.begin(), references.rows.end());
    // Rounded up, so a partly filled last stripe counts as one.
    const int64_t stripes = (len + STRIPE_COLUMNS - 1) / STRIPE_COLUMNS;
    // Windows start at every stripe and have 1, 3, 5 and so on stripes, as far as fit before the
    // end.
    for (int64_t first = 0; first < stripes; first++)
        for (int64_t count = 1; first + count <= stripes; count += 2) {
            SCOPED_TRACE(testing::Message() << "stripes " << first << " + " << count);
            std::vector<unsigned char> pad(count * STRIPE_COLUMNS), out(count * STRIPE_COLUMNS);
            const unsigned char *base = view_base_window(&v, first, count, pad.data(), out.data());
            // Copied now, since the buffers behind base are used again for the rows below.
            std::string base_bytes((const char *)base, (size_t)(count * STRIPE_COLUMNS));
            EXPECT_EQ(base_bytes, expected_window(rows[0], first, count));
            for (int32_t i = 1; i < v.n; i++) {
                // The window may lie in out, so it is compared before view_window_done changes
                // that buffer.
                const unsigned char *w = view_window(&v, i, first, count, out.data());
                EXPECT_EQ(std::string((const char *)w, (size_t)(count * STRIPE_COLUMNS)),
                          expected_window(rows[(size_t)i], first, count))
                    << "row " << i;
                view_window_done(&v, i, first, count, base, out.data());
                // Between rows, out must hold the base window again, because the next stored row
                // is built over it. A byte left behind here would spoil the rows that follow.
                EXPECT_EQ(std::string((const char *)out.data(), out.size()), base_bytes) << "row " << i;
            }
        }
    for (own_load &l : loads)
        EXPECT_EQ(release(&l), 0);
}

TEST(alignment_build, takes_copies_and_refuses_as_the_reader_does)
{
    // The first fault in row order is the one reported: with "b" too short and the third name
    // empty, the message is about sequence 2. A row that is too long is only said to have more
    // than 4 bp, and a tab in a name is printed as \t.
    struct {
        std::vector<const char *> names, rows;
        const char *said; // null: built
    } cases[] = {
        {{"a", "b"}, {"ACGT", "AC-T"}, nullptr},
        {{}, {}, "Unrecognized alignment format\n  no sequences were given\n"},
        {{"a", ""}, {"ACGT", "ACGT"}, "Error: empty sequence name in the alignment\n"},
        {{"a", "b"}, {"", ""}, "Error: Empty sequence in the alignment\n"},
        {{"a", "b", "c"},
         {"ACGT", "ACGT", "ACG"},
         "Error: Sequences don't have same lengths\n  sequence 3 \"c\" has 3 bp, the first has 4 bp\n"},
        {{"a", "b", ""},
         {"ACGT", "ACG", "ACGT"},
         "Error: Sequences don't have same lengths\n  sequence 2 \"b\" has 3 bp, the first has 4 bp\n"},
        {{"a", "b\tc"},
         {"ACGT", "ACGTA"},
         "Error: Sequences don't have same lengths\n  sequence 2 \"b\\tc\" has more than 4 bp, the first has "
         "4 bp\n"},
    };
    for (const auto &c : cases) {
        own_load l;
        start(&l);
        call_result r = guarded_call(&l.guard, [&] {
            // For the case without sequences the count is 0, and the data pointers may be null.
            build_alignment(&l.aln, (int32_t)c.names.size(), c.names.data(), c.rows.data());
        });
        if (c.said) {
            EXPECT_EQ(r.code, 1);
            EXPECT_EQ(r.message, c.said);
        } else {
            ASSERT_EQ(r.code, 0) << r.message;
            records got = records_of(&l.aln);
            // The expected records are written out here because a single case succeeds; another
            // one that builds would need its own.
            EXPECT_EQ(got.names, (std::vector<std::string>{"a", "b"}));
            EXPECT_EQ(got.rows, (std::vector<std::string>{"ACGT", "AC-T"}));
        }
        EXPECT_EQ(release(&l), 0);
    }
}

// First words of the headers, and the first name that repeats, reported
// by its earliest second sequence.
TEST(alignment_sources, names_cut_to_words_and_their_first_repeat)
{
    // In the second case both "y" and "x" repeat. The second "y" is at 2 and the second "x" at 3,
    // so the answer is 2 with 1 as the earlier one, although "x" appears first. In the fourth,
    // "ab" and "abc" merely begin with "a" and do not count as repeats.
    struct {
        std::vector<const char *> names;
        std::vector<std::string> cut;
        int32_t repeated, earlier;
    } cases[] = {
        {{"a b", "\tc\td", "e"}, {"a", "c", "e"}, -1, -1},
        {{"x 1", "y", "y 2", "x"}, {"x", "y", "y", "x"}, 2, 1},
        {{"same", "same"}, {"same", "same"}, 1, 0},
        {{"ab", "a", "abc", "a b"}, {"ab", "a", "abc", "a"}, 3, 1},
        {{"only"}, {"only"}, -1, -1},
    };
    for (const auto &c : cases) {
        own_load l;
        start(&l);
        std::vector<const char *> rows(c.names.size(), "ACGT");
        call_result r = guarded_call(&l.guard, [&] {
            build_alignment(&l.aln, (int32_t)c.names.size(), c.names.data(), rows.data());
            cut_names_to_words(&l.aln);
        });
        ASSERT_EQ(r.code, 0) << r.message;
        std::vector<std::string> got;
        // The length comes from name_sizes, so cutting a name has to update its size along with
        // its text.
        for (int32_t i = 0; i < l.aln.seq_count; i++)
            got.emplace_back(l.aln.names[i], (size_t)l.aln.name_sizes[i] - 1);
        EXPECT_EQ(got, c.cut);
        // No case expects 7, so a call that finds no repeat and leaves this untouched fails the
        // check for -1.
        int32_t earlier = 7;
        EXPECT_EQ(first_repeated_name(&l.aln, &earlier), c.repeated);
        EXPECT_EQ(earlier, c.earlier);
        EXPECT_EQ(release(&l), 0);
    }
}

// Rows read in another order, held or stored (their differences read over
// row 0, which stays first), are the alignment's rows in that order, a
// window at a time as the engine reads them.
TEST(alignment_sources, rows_in_another_order_read_as_those_rows)
{
    std::mt19937 rng(31);
    records want = random_records(rng, 30, 700, 'v');
    std::string text = fasta_of(want);
    for (int32_t store : {0, 1}) {
        SCOPED_TRACE(testing::Message() << "store " << store);
        own_load l;
        start(&l);
        l.tuning.row_store = store;
        call_result r = load_from(&l, FROM_BYTES, "", text, 2);
        ASSERT_EQ(r.code, 0) << r.message;
        int32_t n = l.aln.seq_count;
        std::vector<int32_t> order(n);
        for (int32_t k = 0; k < n; k++)
            order[k] = k;
        // The shuffle starts at the second place because stored differences refer to row 0. The
        // generator runs on between the two settings, so held and stored rows are tried in
        // different orders.
        std::shuffle(order.begin() + 1, order.end(), rng);
        // The view is built in these arrays and in moved, which therefore have to live as long as
        // it is read.
        std::vector<const unsigned char *> seqs(n);
        std::vector<stored_row> stored(n);
        row_store moved;
        row_view v = view_in_order(&l.aln, order.data(), seqs.data(), &moved, stored.data());
        int64_t stripes = (v.len + STRIPE_COLUMNS - 1) / STRIPE_COLUMNS;
        // Windows of three stripes side by side, the last one cut to the stripes that remain.
        for (int64_t first = 0; first < stripes; first += 3) {
            int64_t count = std::min<int64_t>(3, stripes - first);
            std::vector<unsigned char> pad(count * STRIPE_COLUMNS), out(count * STRIPE_COLUMNS);
            const unsigned char *base = view_base_window(&v, first, count, pad.data(), out.data());
            for (int32_t k = 0; k < n; k++) {
                const unsigned char *w = view_window(&v, k, first, count, out.data());
                // Stops at the end of the row, so the padding in the last window is not compared.
                // It is a copy, taken before view_window_done may change the bytes behind w.
                std::string got((const char *)w, (size_t)std::min<int64_t>(count * STRIPE_COLUMNS,
                                                                           v.len - first * STRIPE_COLUMNS));
                // order[k] is the alignment's row shown at place k of the view.
                ASSERT_EQ(got, want.rows[order[k]].substr(first * STRIPE_COLUMNS, got.size())) << "row " << k;
                view_window_done(&v, k, first, count, base, out.data());
            }
        }
        EXPECT_EQ(release(&l), 0);
    }
}
