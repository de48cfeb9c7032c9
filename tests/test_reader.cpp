// The FASTA reader over small inputs: what it stores, what it refuses, and a
// balanced count after both.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alignment/alignment.h"
#include "alignment/fasta_reader.h"
#include "base/memory.h"
#include "run_control/program.h"
#include "support/command_state.h"
#include "support/reference_columns.h"
#include "support/reference_reader.h"
#include "support/run_binary.h"

using testing::ExitedWithCode;

// Feeds small FASTA inputs to the reader in pieces of a chosen size, through a file on several
// threads, or line by line, and expects the same store from each way. A load fills the global
// run_alignment; take_store copies it into plain strings, frees it and compares the held bytes
// with baseline, which SetUp takes afresh before a test body runs. So take_store must follow a
// load before the next one starts. Refused input ends the process, so those cases run in
// death-test children, whose exit hook prints the bytes left for the parent to match.
static int64_t baseline = 0;

static void feed_in_pieces(const std::string &input, size_t piece)
{
    // Pieces cut the input without regard to lines, so a header or a line end may be split between
    // two calls: 16 bytes at 7 a piece go in as 7, 7 and 2. Empty input makes no call to
    // reader_feed, and reader_finish alone has to deal with it.
    reader_start(&run_reader, &run_alignment);
    for (size_t at = 0; at < input.size(); at += piece)
        reader_feed(&run_reader, input.data() + at, (int64_t)std::min(piece, input.size() - at));
    reader_finish(&run_reader);
}

static void load_on_three_threads(const char *path)
{
    load_run_alignment(path, 3);
}

// Reads through a file, in large pieces as a run does, or line by line.
static void load_through_file(const std::string &input, void (*load)(const char *))
{
    std::string path = temp_path("reader.fasta");
    write_file(path, input);
    testing::internal::CaptureStderr();
    load(path.c_str());
    testing::internal::GetCapturedStderr();
    unlink(path.c_str());
}

struct stored {
    std::vector<std::string> names, seqs;
};

static stored take_store()
{
    stored s;
    for (int32_t i = 0; i < run_alignment.seq_count; i++) {
        // name_sizes counts the ending zero byte and aln_len does not, hence the - 1 here alone.
        // Explicit lengths keep zero bytes inside a name or a row, where a plain C string would
        // stop.
        s.names.emplace_back(run_alignment.names[i], run_alignment.name_sizes[i] - 1);
        s.seqs.emplace_back(run_alignment.seqs[i], run_alignment.aln_len);
        EXPECT_EQ(run_alignment.seqs[i][run_alignment.aln_len], 0);
        EXPECT_EQ(run_alignment.names[i][run_alignment.name_sizes[i] - 1], 0);
    }
    free_alignment(&run_alignment);
    // Only the alignment is freed here, so a balanced count also shows that a finished load keeps
    // no memory of the reader's own.
    EXPECT_EQ(command_held(), baseline);
    return s;
}

class reader : public testing::Test
{
  protected:
    void SetUp() override
    {
        // Allocated before baseline is read, so the buffer is part of the baseline and does not
        // show up as left over.
        line_buf = (char *)mem_alloc(&run_account, LINE_BUF_SIZE);
        baseline = command_held();
    }
    void TearDown() override
    {
        mem_free(&run_account, line_buf, LINE_BUF_SIZE);
        line_buf = nullptr;
    }
};

struct good_case {
    const char *what;
    std::string input;
    std::vector<std::string> names, seqs;
};

static std::string bytes(const char *p, size_t n)
{
    // A literal turned into a string without a length would end at its first zero byte. In the
    // zero-byte case, 17 takes all of the 18 characters but the last line end.
    return std::string(p, n);
}

static std::vector<good_case> good_cases()
{
    std::string long_name(70000, 'n');
    std::string long_line(200000, 'A');
    // The marker lies far inside the line, at index 65540 of 200000, where a reader that refills
    // its buffer in mid-line must not take it for a new header.
    long_line[65540] = '>';
    return {
        {"blank lines before the first header", "\n\r\n\n>a\nAC\n", {"a"}, {"AC"}},
        {"name keeps inner and trailing blanks", ">seq one  \r\nACGT\n", {"seq one  "}, {"ACGT"}},
        {"space after the marker belongs to the name", "> x\t\nA\n", {" x\t"}, {"A"}},
        {"white space inside sequences is dropped",
         ">x\nAC GT\n\n\tA C\r\n\f\v\nG\n>y\r\nACGTACG\r\n",
         {"x", "y"},
         {"ACGTACG", "ACGTACG"}},
        {"case and punctuation are kept",
         ">l\nacgt\n>u\nACGT\n>g\na-c.\n>d\n0123\n",
         {"l", "u", "g", "d"},
         {"acgt", "ACGT", "a-c.", "0123"}},
        {"no final line end", ">a\nAC\n>b\nGT", {"a", "b"}, {"AC", "GT"}},
        {"zero bytes are kept",
         bytes(">a\0b\nAC\0T\n>c\nACGT\n", 17),
         {bytes("a\0b", 3), "c"},
         {bytes("AC\0T", 4), "ACGT"}},
        {"high bytes are kept",
         ">h\n\xff\x80\x01\n>i\n\x7f\x80\x02\n",
         {"h", "i"},
         {"\xff\x80\x01", "\x7f\x80\x02"}},
        {"header longer than the line buffer", ">" + long_name + "\nAC\n", {long_name}, {"AC"}},
        {"a marker inside a long line is a character", ">a\n" + long_line + "\n", {"a"}, {long_line}},
    };
}

// Values of piece that choose a loader instead of a size. Neither is needed as a size: 0 bytes
// would make no progress, and 2^30 is far more than the longest input in good_cases.
static const size_t by_file = 0, by_lines = 1u << 30;

static void expect_same_store(const good_case &c, size_t piece)
{
    SCOPED_TRACE(piece);
    if (piece == by_file)
        load_through_file(c.input, load_on_three_threads);
    else if (piece == by_lines)
        load_through_file(c.input, load_alignment_by_lines);
    else
        feed_in_pieces(c.input, piece);
    stored s = take_store();
    EXPECT_EQ(s.names, c.names);
    EXPECT_EQ(s.seqs, c.seqs);
}

TEST_F(reader, stores_every_byte_for_any_split_of_the_input)
{
    for (const good_case &c : good_cases()) {
        SCOPED_TRACE(c.what);
        for (size_t piece : {by_file, by_lines, (size_t)1, (size_t)7, c.input.size()})
            expect_same_store(c, piece);
    }
}

TEST_F(reader, many_records_keep_file_order)
{
    std::string input;
    for (int i = 0; i < 101; i++)
        input += ">s" + std::to_string(i) + "\nAC\nGT\n";
    feed_in_pieces(input, input.size());
    // ASSERT and not EXPECT, because names[100] below exists only if all 101 records were stored.
    ASSERT_EQ(run_alignment.seq_count, 101);
    EXPECT_EQ(run_alignment.aln_len, 4);
    EXPECT_STREQ(run_alignment.names[100], "s100");
    stored s = take_store();
    EXPECT_EQ(s.names[57], "s57");
}

TEST_F(reader, columns_are_the_rows_transposed)
{
    feed_in_pieces(">a\nACGT\n>b\nAC-T\n", 18);
    // Taken with the rows already stored, so that the later difference is the cost of the columns
    // alone: 4 pointers, and 4 strings of 3 bytes for two rows and an ending zero.
    int64_t rows_only = command_held();
    make_column_strings(&run_alignment);
    ASSERT_NE(run_alignment.columns, nullptr);
    std::vector<std::string> got;
    for (int64_t c = 0; c < run_alignment.aln_len; c++)
        got.push_back(run_alignment.columns[c]);
    EXPECT_EQ(got, (std::vector<std::string>{"AA", "CC", "G-", "TT"}));
    EXPECT_EQ(command_held() - rows_only, 4 * (int64_t)sizeof(char *) + 4 * 3);
    take_store();
}

// The exit hook releases the store; the child reports what is left.
static void report_balance()
{
    free_reader(&run_reader);
    free_alignment(&run_alignment);
    fprintf(stderr, "[left %lld]", (long long)(command_held() - baseline));
}

static void feed_and_fail(const std::string &input, size_t piece)
{
    GUARD_RUN();
    // Registered before the read, because a refusal exits from inside it. The exit(0) below is
    // reached only if the input was accepted, and then fails the expected status of 1.
    atexit(report_balance);
    feed_in_pieces(input, piece);
    exit(0);
}

// Through a mapped file, where later rows are copied after the pass, on as
// many threads as given.
static void load_and_fail(const std::string &input, int32_t threads)
{
    GUARD_RUN();
    std::string path = temp_path("bad.fasta");
    write_file(path, input);
    atexit(report_balance);
    load_run_alignment(path.c_str(), threads);
    exit(0);
}

// message is a piece of a regular expression, not plain text. A backslash the reader prints is
// written as four in the literal: two reach the pattern, and they match one.
struct bad_case {
    const char *what;
    std::string input;
    std::string message;
};

static std::string records_with_short_one(int count, int short_at)
{
    std::string input;
    for (int i = 1; i <= count; i++)
        input += ">r" + std::to_string(i) + (i == short_at ? "\nACG\n" : "\nACGT\n");
    return input;
}

// Every way of reading tells the same second line: the first sequence of
// another length, and both lengths (a longer one counted only up to the
// first's).
static std::vector<bad_case> bad_cases()
{
    const std::string format = "Unrecognized alignment format\n  ";
    const std::string not_header = format + "its first line does not start with '>'\n";
    const std::string lengths = "Error: Sequences don't have same lengths\n  sequence ";
    const char *empty_seq = "Error: Empty sequence in the alignment\n";
    const char *empty_name = "Error: empty sequence name in the alignment\n";
    // Order decides which error is told. A wrong length in record 2 wins over an empty name in
    // record 3, while after good lengths the empty name is told. An empty first record is an empty
    // sequence, but an empty later one has a wrong length, 0 bp against 4. The byte-order mark has
    // its own message only at the very start of the input.
    return {
        {"empty input", "", format + "the input is empty\n"},
        {"only blank lines", "\n\r\n\n", format + "the input holds only blank lines\n"},
        {"a line of spaces is not blank", "  \n>a\nA\n", not_header},
        {"sequence before any header", "ACGT\n>a\nACGT\n", not_header},
        {"FASTQ", "@r1\nACGT\n+\nIIII\n",
         format + "it starts with '@', as FASTQ does; a FASTA alignment starts with '>'\n"},
        {"byte-order mark", "\xef\xbb\xbf>a\nACGT\n",
         format + "it starts with a UTF-8 byte-order mark; a FASTA alignment starts with '>'\n"},
        {"byte-order mark after a blank line", "\n\xef\xbb\xbf>a\nACGT\n", not_header},
        {"CLUSTAL", "CLUSTAL W (1.83) multiple sequence alignment\n\na    ACGT\n", not_header},
        {"marker alone", ">\nACGT\n", empty_name},
        {"marker and line ends", ">\r\r\nACGT\n", empty_name},
        {"later empty name", ">a\nACGT\n>\n", empty_name},
        {"first record empty", ">a\n>b\nAC\n", empty_seq},
        {"first record only blank", ">a\n \t\r\n\n>b\nAC\n", empty_seq},
        {"single empty record", ">a\n", empty_seq},
        {"second record empty", ">a\nACGT\n>b\n>c\nACGT\n",
         lengths + "2 \"b\" has 0 bp, the first has 4 bp\n"},
        {"longer record", ">a\nACGT\n>b\nACGTA\n>c\nACGT\n",
         lengths + "2 \"b\" has more than 4 bp, the first has 4 bp\n"},
        {"shorter record at the end", ">a\nACGT\n>b\nACG",
         lengths + "2 \"b\" has 3 bp, the first has 4 bp\n"},
        {"short record deep in grown slots", records_with_short_one(160, 150),
         lengths + "150 \"r150\" has 3 bp, the first has 4 bp\n"},
        {"the first of two short records", records_with_short_one(20, 7) + ">late\nA\n",
         lengths + "7 \"r7\" has 3 bp, the first has 4 bp\n"},
        {"long record before an empty name", ">a\nACGT\n>b\nACGTA\n>\nAC\n",
         lengths + "2 \"b\" has more than 4 bp, the first has 4 bp\n"},
        {"short record before an empty name", ">a\nACGT\n>b\nAC\n>\n",
         lengths + "2 \"b\" has 2 bp, the first has 4 bp\n"},
        {"name with a tab", ">a\nACGT\n>b\tc\nAC\n",
         lengths + "2 \"b\\\\tc\" has 2 bp, the first has 4 bp\n"},
        {"good records before an empty name", ">a\nACGT\n>b\nAC\nGT\n>\n", empty_name},
    };
}

TEST_F(reader, refuses_bad_input_with_a_balanced_count)
{
    for (const bad_case &c : bad_cases()) {
        SCOPED_TRACE(c.what);
        // Anchored at both ends, so the child may write nothing to stderr beyond the error and a
        // count of 0 bytes left.
        std::string expected = std::string("^") + c.message + "\\[left 0\\]$";
        // One byte at a time, then everything at once; the + 1 keeps the piece above 0 for the
        // empty input.
        for (size_t piece : {(size_t)1, c.input.size() + 1})
            EXPECT_EXIT(feed_and_fail(c.input, piece), ExitedWithCode(1), expected);
        if (c.input.empty())
            continue; // an empty file is not mapped; the pieces above cover it
        std::string loading =
            std::string("^Loading alignment from \"[^\"]*\"\n") + c.message + "\\[left 0\\]$";
        for (int32_t threads : {1, 3})
            EXPECT_EXIT(load_and_fail(c.input, threads), ExitedWithCode(1), loading);
    }
    unlink(temp_path("bad.fasta").c_str());
}

TEST_F(reader, refuses_alignments_beyond_the_data_model)
{
    // Lowered before the child starts, so that it runs with the small limit. The row has 3 + 3 = 6
    // characters over two lines, one too many, though neither line is too long alone.
    run_tuning.max_aln_len = 5;
    EXPECT_EXIT(feed_and_fail(">a\nACG\nTAC\n", 1), ExitedWithCode(1),
                "^Sequences longer than 5 characters are not supported\n\\[left 0\\]$");
    // Raised again so that only the number of sequences can be refused, at the third record.
    run_tuning.max_aln_len = 2147483647;
    run_tuning.max_seq_count = 2;
    EXPECT_EXIT(feed_and_fail(">a\nA\n>b\nA\n>c\nA\n", 64), ExitedWithCode(1),
                "^Alignments of more than 2 sequences are not supported\n\\[left 0\\]$");
}

static stored load_file_with(const std::string &path, void (*load)(const char *))
{
    testing::internal::CaptureStderr();
    load(path.c_str());
    testing::internal::GetCapturedStderr();
    return take_store();
}

TEST_F(reader, large_pieces_and_lines_read_fixtures_alike)
{
    std::string long_lines = temp_path("long_lines.fasta");
    std::string text;
    for (int i = 0; i < 3; i++)
        text += ">long " + std::string(100000 + i, 'h') + "\r\n" + std::string(300000, "ACG"[i]) + "\t\r\n";
    write_file(long_lines, text);
    for (const std::string &path :
         {std::string(TEST_DATA_DIR "/crlf_tabs.fasta"), std::string(TEST_DATA_DIR "/zero_bytes.fasta"),
          std::string(TEST_DATA_DIR "/typical.fasta"), long_lines}) {
        SCOPED_TRACE(path);
        // The two ways are checked against each other, which says nothing if both go wrong alike;
        // hence the check for names below and the spelled-out crlf_tabs result at the end.
        stored fast = load_file_with(path, load_on_three_threads);
        stored lines = load_file_with(path, load_alignment_by_lines);
        EXPECT_EQ(fast.names, lines.names);
        EXPECT_EQ(fast.seqs, lines.seqs);
        EXPECT_FALSE(fast.names.empty());
    }
    unlink(long_lines.c_str());
    stored crlf = load_file_with(TEST_DATA_DIR "/crlf_tabs.fasta", load_on_three_threads);
    EXPECT_EQ(crlf.names, (std::vector<std::string>{"s1", "s2 \t"}));
    EXPECT_EQ(crlf.seqs, (std::vector<std::string>{"ACGTAC", "TTGGCA"}));
}

// count records of len characters in lines of 70, each record the same
// size, so that a part of a parallel scan can be made to start anywhere.
static std::string uniform_records(int count, int len, char mark)
{
    std::string text;
    for (int r = 0; r < count; r++) {
        // Six digits for any r below 900000 keep a header at 9 bytes. With 700 characters, 10 line
        // ends among them and the one after the loop, each record has 720 bytes.
        std::string name = ">" + std::string(1, mark) + std::to_string(100000 + r) + "\n";
        text += name;
        for (int i = 0; i < len; i++) {
            text += "ACGT"[(r + (int64_t)i * i) % 4];
            if (i % 70 == 69)
                text += '\n';
        }
        text += '\n';
    }
    return text;
}

// Three records of 2 MiB in all: three threads scan them in three parts.
// Blank lines in the first and at the end put a third of the size, where
// the second part starts, at the given offset from the second header.
static std::string split_near_header(int offset)
{
    std::string record = uniform_records(1, 700000, 'p');
    // With records of R bytes the total is 3R + 30 + 3 * offset, whose third is R + 10 + offset,
    // while the second header is at R + 10. Here R is 710010: for offset -1 the total is 2130057
    // and its third 710019, one byte before the header at 710020. offset must not go below -6, or
    // the number of line ends added last would be negative.
    const int blank = 10;
    std::string text =
        record + std::string(blank, '\n') + uniform_records(1, 700000, 'q') + uniform_records(1, 700000, 'r');
    return text + std::string(2 * blank + 3 * offset, '\n');
}

// Three threads split the input into parts scanned for headers at once:
// many headers per part, few, and part boundaries at, just after and just
// before a header.
TEST_F(reader, headers_found_in_parallel_agree_with_the_lines)
{
    run_tuning.min_indexed_bytes = 0;
    std::string path = temp_path("parallel.fasta");
    std::vector<std::string> texts = {uniform_records(4000, 700, 'd'), uniform_records(40, 75000, 's'),
                                      split_near_header(0), split_near_header(1), split_near_header(-1)};
    for (const std::string &text : texts) {
        SCOPED_TRACE(text.size());
        write_file(path, text);
        stored fast = load_file_with(path, load_on_three_threads);
        stored lines = load_file_with(path, load_alignment_by_lines);
        EXPECT_EQ(fast.names, lines.names);
        EXPECT_EQ(fast.seqs, lines.seqs);
        // The split inputs have three records, the fewest here; without this check two empty
        // stores would agree as well.
        EXPECT_GE(fast.names.size(), 3u);
    }
    unlink(path.c_str());
}
