// Rows kept as their differences from row 0: every way of reading gives the
// rows and the counts of rows held whole, refuses the same inputs with the
// same words, and its blocks come back at any exit.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "alignment/alignment.h"
#include "alignment/fasta_reader.h"
#include "alignment/input_source.h"
#include "alignment/row_store.h"
#include "alignment/row_view.h"
#include "base/memory.h"
#include "base/tuning.h"
#include "distance/difference_count.h"
#include "distance/engine.h"
#include "run_control/program.h"
#include "support/cut_input.h"
#include "support/engine_run.h"
#include "support/gzip_text.h"
#include "support/reference_counting.h"
#include "support/reference_reader.h"
#include "support/reference_rules.h"
#include "support/run_binary.h"

// Bytes of every kind the rules tell apart, and some no rule knows.
static const std::string alphabet = "ACGTUacgtuRYSWKMBDHVNrysw-.*0\x01\x7f\xe9";

// Rows against a random row 0: identical, a few changes, long runs of N or
// gaps, case changed over a stretch, different almost everywhere, or a copy
// of an earlier row.
static std::vector<std::string> random_rows(std::mt19937 &rng, int32_t n, int64_t len)
{
    auto pick = [&](const std::string &from) { return from[rng() % from.size()]; };
    std::vector<std::string> rows(1, std::string());
    for (int64_t c = 0; c < len; c++)
        rows[0] += pick("ACGT");
    for (int32_t i = 1; i < n; i++) {
        std::string row = rows[0];
        int64_t at = (int64_t)(rng() % len), span = 1 + (int64_t)(rng() % (len - at));
        switch (rng() % 6) {
        case 0:
            break;
        case 1:
            for (int64_t k = 0; k < 1 + len / 200; k++)
                row[rng() % len] = pick(alphabet);
            break;
        case 2:
            row.replace(at, span, span, pick("N-n"));
            row[rng() % len] = pick(alphabet);
            break;
        case 3:
            for (int64_t c = at; c < at + span; c++)
                row[c] = (char)tolower(row[c]);
            break;
        case 4:
            for (char &c : row)
                c = pick(alphabet);
            break;
        default:
            row = rows[rng() % i];
        }
        rows.push_back(row);
    }
    return rows;
}

// Lines of one width, or one line per row; carriage returns and stray
// spaces inside some.
static std::string fasta_of(const std::vector<std::string> &rows, std::mt19937 &rng)
{
    size_t width = rng() % 3 == 0 ? 0 : 1 + rng() % 100;
    const char *eol = rng() % 2 ? "\n" : "\r\n";
    std::string text;
    for (size_t i = 0; i < rows.size(); i++) {
        text += ">row " + std::to_string(i) + eol;
        for (size_t at = 0; at < rows[i].size(); at += width ? width : rows[i].size()) {
            text += rows[i].substr(at, width ? width : std::string::npos);
            text += rng() % 7 == 0 ? " \t" : "";
            text += eol;
        }
    }
    return text;
}

enum read_path { MAPPED_FILE, PIECES, GZIP_FILE, GZIP_PIPE };

struct read_form {
    const char *what;
    read_path path;
    int32_t threads;
};

static const read_form read_forms[] = {
    {"mapped file, 1 thread", MAPPED_FILE, 1}, {"mapped file, 3 threads", MAPPED_FILE, 3},
    {"pieces as from a pipe", PIECES, 1},      {"gzip file", GZIP_FILE, 2},
    {"gzip through a pipe", GZIP_PIPE, 1},
};

// Every thread count of a mapped file, each of which splits the scan for
// headers and the coding of rows differently.
static const read_form long_row_forms[] = {
    {"mapped file, 1 thread", MAPPED_FILE, 1},  {"mapped file, 2 threads", MAPPED_FILE, 2},
    {"mapped file, 3 threads", MAPPED_FILE, 3}, {"mapped file, 4 threads", MAPPED_FILE, 4},
    {"pieces as from a pipe", PIECES, 1},       {"gzip file", GZIP_FILE, 3},
    {"gzip through a pipe", GZIP_PIPE, 2},
};

static void feed_in_pieces(const std::string &text, size_t piece)
{
    reader_start(&run_reader, &run_alignment);
    for (size_t at = 0; at < text.size(); at += piece)
        reader_feed(&run_reader, text.data() + at, (int64_t)std::min(piece, text.size() - at));
    reader_finish(&run_reader);
}

static bool gzipped(const std::string &bytes)
{
    return bytes.size() > 1 && bytes[0] == '\x1f';
}

// The input along the form's path: a file, a pipe on standard input that a
// thread fills while the reader reads, or pieces of memory; made gzip for
// the gzip forms. A reader that stops early closes the pipe and the thread
// gives up.
struct prepared {
    std::string given;
    std::string path;
    int saved_stdin = -1;
    std::thread writer;
};

static void prepare(const read_form &f, const std::string &bytes, prepared *p)
{
    bool gzip = (f.path == GZIP_FILE || f.path == GZIP_PIPE) && !gzipped(bytes);
    p->given = gzip ? gzip_text(bytes, 1) : bytes;
    if (f.path == MAPPED_FILE || f.path == GZIP_FILE) {
        p->path = temp_path("row_store.fasta");
        write_file(p->path, p->given);
    }
    if (f.path != GZIP_PIPE)
        return;
    signal(SIGPIPE, SIG_IGN);
    int ends[2];
    if (pipe(ends) != 0)
        abort();
    p->writer = std::thread([p, in = ends[1]] {
        for (size_t at = 0; at < p->given.size();) {
            ssize_t n = write(in, p->given.data() + at, p->given.size() - at);
            if (n <= 0)
                break;
            at += (size_t)n;
        }
        close(in);
    });
    p->saved_stdin = dup(STDIN_FILENO);
    dup2(ends[0], STDIN_FILENO);
    close(ends[0]);
}

// Nothing here has a destructor: a refusal may jump out of it.
static void read_prepared(const read_form &f, const prepared *p, size_t piece)
{
    if (f.path == PIECES)
        feed_in_pieces(p->given, piece);
    else
        load_run_alignment(f.path == GZIP_PIPE ? nullptr : p->path.c_str(), f.threads);
}

static void finish(prepared *p)
{
    if (!p->path.empty())
        unlink(p->path.c_str());
    if (p->saved_stdin >= 0) {
        dup2(p->saved_stdin, STDIN_FILENO);
        close(p->saved_stdin);
        p->writer.join();
    }
}

// A refusal goes on to the guard set before once the input is put away.
static void read_by(const read_form &f, const std::string &bytes, size_t piece)
{
    bool read;
    {
        prepared p;
        prepare(f, bytes, &p);
        read = call_keeping_failure(&run_guard, [&] { read_prepared(f, &p, piece); });
        finish(&p);
    }
    if (!read)
        raise_again(&run_guard);
}

// The alignment of text read along the form's path into the store.
static void load_by(const read_form &f, const std::string &text, size_t piece)
{
    run_tuning.min_indexed_bytes = 0;
    testing::internal::CaptureStderr();
    read_by(f, text, piece);
    testing::internal::GetCapturedStderr();
}

struct reading {
    std::vector<std::string> rows;
    std::vector<std::vector<int32_t>> counts; // per rule
    int32_t stored;                           // rows kept as differences
};

static test_engine *const te = new_test_engine();

static reading read_and_count(const read_form &f, const std::string &text, size_t piece, bool store)
{
    int64_t before = command_held();
    run_tuning.row_store = store;
    load_by(f, text, piece);
    run_tuning.row_store = 0;
    reading r;
    r.stored = 0;
    std::vector<char> text_row((size_t)run_alignment.aln_len + 1);
    for (int32_t i = 0; i < run_alignment.seq_count; i++) {
        if (!run_alignment.seqs[i])
            stored_row_text(&run_alignment.store, i, text_row.data());
        r.rows.emplace_back(run_alignment.seqs[i] ? run_alignment.seqs[i] : text_row.data(),
                            (size_t)run_alignment.aln_len);
        r.stored += !run_alignment.seqs[i];
    }
    for (count_rule rule : {COUNT_ALL, COUNT_ACGT, COUNT_IUPAC}) {
        row_view view = view_of(&run_alignment);
        encode_view(&te->enc, &view, f.threads, rule);
        std::vector<int32_t> tri((size_t)triangle_size(run_alignment.seq_count), -1);
        count_encoded(&te->enc, tri.data(), f.threads);
        r.counts.push_back(tri);
    }
    release_rows(&run_alignment);
    free_encoding(&te->enc);
    free_alignment(&run_alignment);
    EXPECT_EQ(command_held(), before);
    EXPECT_EQ(te->account.held, 0);
    return r;
}

TEST(row_store, every_path_gives_the_rows_and_counts_of_rows_held_whole)
{
    std::mt19937 rng(11);
    int32_t stored = 0;
    for (int32_t round = 0; round < 24; round++) {
        int32_t n = 2 + (int32_t)(rng() % 30);
        // Past a window of the coder now and then, and ends inside a stripe.
        int64_t len = round % 6 == 5 ? 16384 * 2 + 1 + rng() % 5000 : 1 + rng() % 3000;
        std::vector<std::string> rows = random_rows(rng, n, len);
        std::string text = fasta_of(rows, rng);
        size_t piece = 1 + rng() % 5000;
        te->tuning.chunk_stripes = rng() % 2 ? 0 : 1 + (int32_t)(rng() % 256);
        te->tuning.sparse_limit = (int32_t)(rng() % 4) - 1;
        run_tuning.read_piece_bytes = rng() % 2 ? 0 : 2 + (int64_t)(rng() % 3000);
        for (const read_form &f : read_forms) {
            reading held = read_and_count(f, text, piece, false);
            reading kept = read_and_count(f, text, piece, true);
            ASSERT_EQ(held.rows, rows) << f.what << ", round " << round;
            EXPECT_EQ(kept.rows, rows) << f.what << ", round " << round;
            EXPECT_EQ(kept.counts, held.counts) << f.what << ", round " << round;
            EXPECT_EQ(held.stored, 0);
            stored += kept.stored;
        }
    }
    te->tuning = default_tuning;
    run_tuning.read_piece_bytes = 0;
    EXPECT_GT(stored, 100);
}

// Rows on one line or wrapped, with either line end.
static std::string laid_out(const std::vector<std::string> &rows, size_t width, const char *eol)
{
    std::string text;
    for (size_t i = 0; i < rows.size(); i++) {
        text += ">long row " + std::to_string(i) + eol;
        for (size_t at = 0; at < rows[i].size(); at += width ? width : rows[i].size())
            text += rows[i].substr(at, width ? width : std::string::npos) + eol;
    }
    return text;
}

// The rows as the line-by-line reader holds them.
static std::vector<std::string> rows_by_lines(const std::string &text)
{
    std::string path = temp_path("long_rows_by_lines.fasta");
    write_file(path, text);
    line_buf = (char *)mem_alloc(&run_account, LINE_BUF_SIZE);
    testing::internal::CaptureStderr();
    load_alignment_by_lines(path.c_str());
    testing::internal::GetCapturedStderr();
    std::vector<std::string> rows;
    for (int32_t i = 0; i < run_alignment.seq_count; i++)
        rows.emplace_back(run_alignment.seqs[i], (size_t)run_alignment.aln_len);
    free_alignment(&run_alignment);
    mem_free(&run_account, line_buf, LINE_BUF_SIZE);
    line_buf = nullptr;
    unlink(path.c_str());
    return rows;
}

// Pair by pair and position by position, under each rule in turn.
static std::vector<std::vector<int32_t>> counts_by_pairs(std::vector<std::string> rows)
{
    int32_t n = (int32_t)rows.size();
    int64_t len = (int64_t)rows[0].size();
    std::vector<char *> ptrs;
    for (std::string &row : rows)
        ptrs.push_back(&row[0]);
    std::vector<std::vector<int32_t>> counts(3, std::vector<int32_t>((size_t)triangle_size(n)));
    count_differences_by_pairs(n, len, counts[0].data(), ptrs.data());
    reference_rule_counts(COUNT_ACGT, n, len, ptrs.data(), counts[1].data());
    reference_rule_counts(COUNT_IUPAC, n, len, ptrs.data(), counts[2].data());
    return counts;
}

struct long_row_layout {
    const char *what;
    size_t width; // 0: one line per row
    const char *eol;
};

// One-line rows several windows of the coder long, read through pieces
// smaller than a row, than a line end and than a window: each way of
// reading keeps what the line-by-line reader holds, and counts as pairs
// compared position by position do.
TEST(row_store, rows_longer_than_a_window_read_in_pieces_as_the_lines_give_them)
{
    std::mt19937 rng(23);
    const long_row_layout layouts[] = {{"one line", 0, "\n"},
                                       {"one line, CRLF", 0, "\r\n"},
                                       {"wrapped at 60", 60, "\n"},
                                       {"wrapped at 61, CRLF", 61, "\r\n"}};
    int32_t stored = 0;
    for (int64_t len : {(int64_t)16384 * 2 + 4097, (int64_t)16384 * 4 + 1}) {
        std::vector<std::string> rows = random_rows(rng, 2 + (int32_t)(rng() % 4), len);
        std::vector<std::vector<int32_t>> want = counts_by_pairs(rows);
        for (const long_row_layout &l : layouts) {
            std::string text = laid_out(rows, l.width, l.eol);
            ASSERT_EQ(rows_by_lines(text), rows) << l.what;
            for (int64_t piece : {(int64_t)0, 2 + (int64_t)(rng() % 7), (int64_t)4099, (int64_t)16384 + 3}) {
                run_tuning.read_piece_bytes = piece;
                for (const read_form &f : long_row_forms) {
                    reading kept = read_and_count(f, text, 1 + rng() % 70000, true);
                    EXPECT_EQ(kept.rows, rows) << l.what << ", piece " << piece << ", " << f.what;
                    EXPECT_EQ(kept.counts, want) << l.what << ", piece " << piece << ", " << f.what;
                    stored += kept.stored;
                }
            }
        }
    }
    run_tuning.read_piece_bytes = 0;
    EXPECT_GT(stored, 0);
}

// What the reader said and whether it ended the reading.
static std::string refusal_of(const read_form &f, const std::string &bytes, size_t piece, bool store)
{
    int64_t before = command_held();
    run_tuning.row_store = store;
    run_tuning.min_indexed_bytes = 0;
    prepared p;
    prepare(f, bytes, &p);
    testing::internal::CaptureStderr();
    call_result r = guarded_call(&run_guard, [&] { read_prepared(f, &p, piece); });
    std::string said = testing::internal::GetCapturedStderr() + r.message;
    finish(&p);
    run_tuning.row_store = 0;
    release_command_load();
    EXPECT_EQ(command_held(), before);
    return (r.code ? "ended: " : "read: ") + said;
}

TEST(row_store, inputs_refused_late_are_refused_alike)
{
    std::mt19937 rng(5);
    std::vector<std::string> rows = random_rows(rng, 12, 20000);
    std::string good = fasta_of(rows, rng);
    std::string longer = good + "A\n", shorter = good.substr(0, good.size() - 9) + "\n";
    std::string late_long = good;
    late_long.insert(good.find('\n', good.find(">row 6")) + 1, "ACGT");
    std::string gz = gzip_text(good), cut = gz.substr(0, gz.size() - 6), damaged = gz;
    damaged[damaged.size() - 5] ^= 0x55;
    struct bad_case {
        const char *what;
        std::string bytes;
        std::string said;
    };
    const bad_case cases[] = {
        {"last row longer", longer,
         "Error: Sequences don't have same lengths\n  sequence 12 \"row 11\" has more than 20000 bp, the "
         "first "
         "has 20000 bp\n"},
        {"last row shorter", shorter,
         "Error: Sequences don't have same lengths\n  sequence 12 \"row 11\" has "},
        {"a middle row longer", late_long,
         "Error: Sequences don't have same lengths\n  sequence 7 \"row 6\" has more than 20000 bp, the first "
         "has 20000 bp\n"},
        {"gzip cut short", cut, "Damaged or truncated gzip data "},
        {"gzip damaged at its end", damaged, "Damaged or truncated gzip data "},
    };
    for (int64_t piece : {(int64_t)0, (int64_t)1001}) {
        run_tuning.read_piece_bytes = piece;
        for (const bad_case &c : cases)
            for (const read_form &f : read_forms) {
                if (gzipped(c.bytes) && f.path == PIECES)
                    continue;
                std::string held = refusal_of(f, c.bytes, 777, false);
                EXPECT_EQ(refusal_of(f, c.bytes, 777, true), held) << c.what << ", " << f.what;
                EXPECT_NE(held.find(c.said), std::string::npos) << c.what << ", " << f.what << ": " << held;
                EXPECT_EQ(held.rfind("ended: ", 0), 0u) << c.what << ", " << f.what;
            }
    }
    run_tuning.read_piece_bytes = 0;
}

// A file that shrinks under its mapping, before the reading pass or before
// the rows are coded: the read failure, as when rows are held.
static void load_stored_cut(const std::string &path, const std::string &bytes, int64_t cut, int32_t threads,
                            bool before_pass)
{
    run_tuning.row_store = 1;
    if (before_pass)
        load_cut_before_reading(path, bytes, cut, false, threads);
    load_cut_before_copy(path, bytes, cut, threads);
}

TEST(row_store, a_file_shrunk_under_the_coding_is_unreadable)
{
    std::mt19937 rng(8);
    std::string text = fasta_of(random_rows(rng, 60, 3000), rng);
    std::string path = temp_path("row_store_shrinking.fasta");
    const char *said =
        "^Loading alignment from \"[^\"]*\"\nCan't read alignment file \"[^\"]*\"\n\\[left 0\\]$";
    // Read a piece at a time, a cut may fall inside a piece or between two.
    for (int64_t piece : {(int64_t)0, (int64_t)1000}) {
        run_tuning.read_piece_bytes = piece;
        for (bool before_pass : {true, false})
            for (int64_t cut :
                 {(int64_t)2000, (int64_t)4096 * 3, (int64_t)50001, (int64_t)text.size() - 4000})
                for (int32_t threads : {1, 2})
                    EXPECT_EXIT(load_stored_cut(path, text, cut, threads, before_pass),
                                testing::ExitedWithCode(1), said)
                        << "piece " << piece << ", before the pass " << before_pass << ", cut " << cut
                        << ", threads " << threads;
    }
    run_tuning.read_piece_bytes = 0;
    unlink(path.c_str());
}

// Names of every kind the scan for headers tells apart: short, past a
// piece read for the scan, past the longest line it measures, ending in
// carriage returns or holding spaces and tabs.
static std::string random_name(std::mt19937 &rng, size_t i)
{
    std::string name = "row " + std::to_string(i);
    switch (rng() % 8) {
    case 0:
        return name + std::string(200 + rng() % 3000, 'n');
    case 1:
        return name + std::string(65536 + rng() % 100, 'L');
    case 2:
        return name + "\t x\r";
    default:
        return name;
    }
}

// Records of the given rows and names, wrapped or one line each, with
// either line end and blank lines now and then.
static std::string named_fasta(const std::vector<std::string> &rows, const std::vector<std::string> &names,
                               std::mt19937 &rng)
{
    size_t width = rng() % 3 == 0 ? 1 + rng() % 100 : 0;
    const char *eol = rng() % 2 ? "\n" : "\r\n";
    std::string text = rng() % 4 == 0 ? "\n\n" : "";
    for (size_t i = 0; i < rows.size(); i++) {
        text += ">" + names[i] + eol;
        for (size_t at = 0; at < rows[i].size(); at += width ? width : rows[i].size())
            text += rows[i].substr(at, width ? width : std::string::npos) + eol;
        text += rng() % 9 == 0 ? eol : "";
    }
    return text;
}

struct named_reading {
    std::vector<std::string> names;
    std::vector<std::string> rows;
    int32_t stored;
};

static named_reading read_named(const read_form &f, const std::string &text, size_t piece, bool store)
{
    int64_t before = command_held();
    run_tuning.row_store = store;
    load_by(f, text, piece);
    run_tuning.row_store = 0;
    named_reading r;
    r.stored = 0;
    std::vector<char> text_row((size_t)run_alignment.aln_len + 1);
    for (int32_t i = 0; i < run_alignment.seq_count; i++) {
        if (!run_alignment.seqs[i])
            stored_row_text(&run_alignment.store, i, text_row.data());
        r.names.emplace_back(run_alignment.names[i]);
        r.rows.emplace_back(run_alignment.seqs[i] ? run_alignment.seqs[i] : text_row.data(),
                            (size_t)run_alignment.aln_len);
        r.stored += !run_alignment.seqs[i];
    }
    release_command_load();
    EXPECT_EQ(command_held(), before);
    return r;
}

// Windows from a few bytes to the whole input, each ending inside a record,
// a header, a line end or a row: every way of reading keeps the names and
// rows as they were written, for any thread count.
TEST(row_store, windows_of_any_size_keep_the_names_and_rows)
{
    std::mt19937 rng(31);
    int32_t stored = 0;
    for (int32_t round = 0; round < 12; round++) {
        int32_t n = 2 + (int32_t)(rng() % 40);
        int64_t len = round % 4 == 3 ? 16384 * 2 + 1 + rng() % 3000 : 1 + rng() % 3000;
        std::vector<std::string> rows = random_rows(rng, n, len), names, want_names;
        for (int32_t i = 0; i < n; i++) {
            names.push_back(random_name(rng, (size_t)i));
            std::string shown = names.back();
            while (shown.back() == '\r')
                shown.pop_back();
            want_names.push_back(shown);
        }
        std::string text = named_fasta(rows, names, rng);
        run_tuning.read_piece_bytes = rng() % 2 ? 0 : 2 + (int64_t)(rng() % 3000);
        for (int64_t window : {(int64_t)0, 1 + (int64_t)(rng() % 300), 1 + (int64_t)(rng() % text.size())}) {
            run_tuning.window_bytes = window;
            for (const read_form &f : long_row_forms)
                for (bool store : {false, true}) {
                    named_reading r = read_named(f, text, 1 + rng() % 70000, store);
                    ASSERT_EQ(r.names, want_names) << f.what << ", round " << round << ", window " << window;
                    ASSERT_EQ(r.rows, rows) << f.what << ", round " << round << ", window " << window;
                    stored += r.stored;
                }
        }
    }
    run_tuning.window_bytes = 0;
    run_tuning.read_piece_bytes = 0;
    EXPECT_GT(stored, 100);
}

// Wrong records past the first window are refused as a reader of the
// records one by one refuses them: the first of them in the input, named.
TEST(row_store, records_refused_in_later_windows_are_refused_alike)
{
    std::mt19937 rng(41);
    std::vector<std::string> rows = random_rows(rng, 30, 2000);
    std::vector<std::string> names;
    for (size_t i = 0; i < rows.size(); i++)
        names.push_back("row " + std::to_string(i));
    std::string good = named_fasta(rows, names, rng);
    auto after_header = [&](const char *name) { return good.find('\n', good.find(name)) + 1; };
    std::string late_long = good, late_short = good, empty_name = good, empty_row = good, two_faults = good;
    late_long.insert(after_header(">row 17"), "ACGT");
    late_short.erase(after_header(">row 21"), 5);
    empty_name.insert(good.find(">row 25"), ">\r\n");
    empty_row.insert(good.find(">row 12"), ">lone\n");
    two_faults.insert(after_header(">row 19"), "A");
    two_faults.insert(two_faults.find(">row 27"), ">\n");
    const std::string cases[] = {late_long, late_short, empty_name, empty_row, two_faults, good + ">end"};
    const read_form one_by_one = {"mapped file, 1 thread", MAPPED_FILE, 1};
    // The stage line names the input, which differs from form to form.
    auto message = [](std::string said) {
        for (const char *stage : {"ended: Loading alignment", "ended: Reading alignment"})
            if (said.rfind(stage, 0) == 0)
                said = "ended: " + said.substr(said.find('\n') + 1);
        return said;
    };
    for (const std::string &bytes : cases) {
        run_tuning.window_bytes = 0;
        std::string said = refusal_of(one_by_one, bytes, 777, false), want = message(said);
        EXPECT_EQ(said.rfind("ended: ", 0), 0u) << said;
        for (int64_t window : {(int64_t)0, (int64_t)1000, 1 + (int64_t)(rng() % 5000)}) {
            run_tuning.window_bytes = window;
            for (const read_form &f : long_row_forms)
                for (bool store : {false, true})
                    EXPECT_EQ(message(refusal_of(f, bytes, 1 + rng() % 3000, store)), want)
                        << f.what << ", window " << window << ", store " << store;
        }
    }
    run_tuning.window_bytes = 0;
}

// More coded rows than the threads' lanes hold at once, many of them held
// whole: rounds end as a lane fills, and every row comes out as written.
TEST(row_store, rounds_that_fill_the_lanes_keep_every_row)
{
    std::mt19937 rng(47);
    const int32_t n = 1500;
    const int64_t len = 12000;
    std::vector<std::string> rows = random_rows(rng, n, len), names;
    // Two rows in three differ everywhere: 12 MB held whole.
    for (int32_t i = 1; i < n; i++)
        for (int64_t c = 0; i % 3 && c < len; c++)
            rows[i][c] = "ACGT"[rng() % 4];
    for (int32_t i = 0; i < n; i++)
        names.push_back("row " + std::to_string(i));
    std::string text = named_fasta(rows, names, rng);
    for (int64_t window : {(int64_t)0, (int64_t)3 << 20})
        for (int32_t threads : {1, 2, 3}) {
            run_tuning.window_bytes = window;
            named_reading r = read_named({"mapped file", MAPPED_FILE, threads}, text, 0, true);
            EXPECT_EQ(r.rows, rows) << threads << " threads, window " << window;
            EXPECT_EQ(r.names, names) << threads << " threads, window " << window;
            EXPECT_GT(r.stored, 0);
        }
    run_tuning.window_bytes = 0;
}
