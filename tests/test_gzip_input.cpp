// gzip input: round trips through every member layout and way of delivery,
// refusals of damaged streams, and the accounted memory after each.
#include <gtest/gtest.h>
#include <zlib.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "alignment/gzip_input.h"
#include "base/failure.h"
#include "base/memory.h"

// Builds gzip streams in memory with zlib, damages or extends some of them, and reads them back
// through one shared gzip_stream. The reading helpers differ only in delivery: the whole stream in
// memory, or a head in memory with the rest coming from a file or a pipe. Each opens the stream,
// drains it to an end or a failure, closes it, and checks that the account holds what it held
// before. The result is an outcome that the tests compare with the expected text or with refused.
// Since the stream and its account are shared, each reading must be closed before the next one is
// measured.
static const int64_t big_cap = 4 << 20;

// Alignment-like text: related sequences, so it compresses as real ones do.
static std::string make_text(size_t size, uint32_t seed)
{
    std::string base(1200, 'A');
    for (char &c : base) {
        seed = seed * 1103515245u + 12345u;
        // Bits 16 and 17 are used because the low bits of this generator repeat after very few
        // steps.
        c = "ACGT"[(seed >> 16) & 3];
    }
    std::string text;
    for (int record = 0; text.size() < size; record++) {
        text += ">seq_" + std::to_string(record) + "\n";
        for (size_t i = 0; i < base.size(); i++) {
            seed = seed * 1103515245u + 12345u;
            uint32_t r = seed >> 16;
            // About one column in 97 changes, some 12 of the 1200 in each record. The change is
            // made in base itself, so later records inherit it and stay related.
            if (r % 97 == 0)
                base[i] = "ACGTN-"[r % 6];
            text += base[i];
            // 1200 is a multiple of 60, so a record ends with a newline and the next '>' starts a
            // line.
            if (i % 60 == 59)
                text += '\n';
        }
    }
    // The loop overshoots by up to a record. The cut may fall inside a line, which is fine where
    // only bytes are compared.
    text.resize(size);
    return text;
}

// Takes a stream already set up by deflateInit2, compresses the text in one call and ends the
// stream, so callers must not end it again.
static std::string run_deflate(z_stream *z, const std::string &text)
{
    // The bound depends on the stream's settings and header, so it is asked for after both are
    // set. One Z_FINISH call reaches Z_STREAM_END only if all the output fits.
    std::string out(deflateBound(z, text.size()) + 64, '\0');
    z->next_in = (Bytef *)text.data();
    z->avail_in = (uInt)text.size();
    z->next_out = (Bytef *)&out[0];
    z->avail_out = (uInt)out.size();
    EXPECT_EQ(deflate(z, Z_FINISH), Z_STREAM_END);
    out.resize(z->total_out);
    deflateEnd(z);
    return out;
}

static std::string gzip_member(const std::string &text, int level)
{
    z_stream z;
    // Zeroed allocator fields make zlib use its own default allocation.
    memset(&z, 0, sizeof z);
    // Adding 16 to the window bits makes zlib write the gzip header and trailer around the data.
    deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    return run_deflate(&z, text);
}

// A header with every optional field: extra, name, comment and header CRC.
static std::string gzip_member_all_fields(const std::string &text)
{
    z_stream z;
    memset(&z, 0, sizeof z);
    deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    static unsigned char extra[] = {'Q', 'M', 3, 0, 1, 2, 3};
    static char name[] = "aln.fasta";
    static char comment[] = "made in the test";
    gz_header header;
    memset(&header, 0, sizeof header);
    header.extra = extra;
    header.extra_len = sizeof extra;
    header.name = (Bytef *)name;
    header.comment = (Bytef *)comment;
    header.hcrc = 1;
    // zlib keeps the pointer and writes the header during deflate, so header and the arrays it
    // points to must stay alive until run_deflate returns.
    deflateSetHeader(&z, &header);
    return run_deflate(&z, text);
}

// Appends the low bytes of v, lowest first: 0x1234 in two bytes gives 0x34, 0x12. Higher bits are
// dropped.
static void put_le(std::string &s, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; i++)
        s += (char)((v >> (8 * i)) & 0xff);
}

// One bgzip block: raw deflate framed by a header whose extra field
// carries the block size, as bgzip writes it.
static std::string bgzf_block(const std::string &chunk)
{
    z_stream z;
    memset(&z, 0, sizeof z);
    // Negative window bits give bare deflate data, so the header, CRC and length are added by hand
    // below.
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string body = run_deflate(&z, chunk);
    // The length is given explicitly because the literal contains zero bytes that would otherwise
    // end the string.
    std::string block("\x1f\x8b\x08\x04\0\0\0\0\0\xff\x06\0BC\x02\0", 16);
    // The field holds the whole block's size minus one: 16 header bytes, these 2, the body and 8
    // trailer bytes make body + 26. A body of 100 bytes gives a block of 126 and a field of 125.
    // With two bytes, a block can't exceed 65536.
    put_le(block, (uint32_t)(body.size() + 25), 2);
    block += body;
    put_le(block, (uint32_t)crc32(0, (const Bytef *)chunk.data(), (uInt)chunk.size()), 4);
    put_le(block, (uint32_t)chunk.size(), 4);
    return block;
}

static std::string bgzf_stream(const std::string &text, size_t block_size)
{
    std::string out;
    for (size_t at = 0; at < text.size(); at += block_size)
        out += bgzf_block(text.substr(at, block_size));
    // The empty block at the end is the end marker bgzip writes, so these streams also finish with
    // a member that gives no text.
    return out + bgzf_block("");
}

// Uneven parts at every level, stored blocks included, and an empty member.
static std::string multi_member(const std::string &text, std::vector<size_t> *ends = nullptr)
{
    static const int levels[] = {6, 1, 9, 0};
    std::string out;
    // Members take one, two, then three parts, and the fourth takes what is left. For 3000 bytes a
    // part is 429, so the sizes are 429, 858, 1287 and 426, at levels 6, 1, 9 and 0.
    size_t at = 0, part = text.size() / 7 + 1;
    for (int i = 0; at < text.size(); i++) {
        size_t n = std::min(part * (1 + i % 3), text.size() - at);
        out += gzip_member(text.substr(at, n), levels[i % 4]);
        // Offsets just past each member, the places where a cut leaves a complete shorter stream.
        if (ends)
            ends->push_back(out.size());
        at += n;
        if (i == 1) {
            out += gzip_member("", 6);
            if (ends)
                ends->push_back(out.size());
        }
    }
    return out;
}

// What one reading came to. A refusal carries no text, so whatever was read before the failure
// doesn't enter the comparison.
struct outcome {
    bool failed;
    std::string text;
};

static bool operator==(const outcome &a, const outcome &b)
{
    return a.failed == b.failed && a.text == b.text;
}

static outcome ok(const std::string &text)
{
    return {false, text};
}
static const outcome refused = {true, ""};

// Lets a failed comparison print a size instead of the whole text.
static std::ostream &operator<<(std::ostream &os, const outcome &o)
{
    return os << (o.failed ? "refused" : "read ") << o.text.size() << " bytes";
}

// One stream at a time, counted on an account of its own.
static call_guard test_guard;
static mem_account test_account = {0, -1, &test_guard};
// Static storage starts it zeroed, which matters when the test that closes before opening is run
// by itself.
static gzip_stream test_stream;

// Reads up to cap bytes at a time until 0 marks the end or a negative value a failure. A cap of 1
// makes the reader stop and resume at every byte of text.
static outcome drain(int64_t cap)
{
    std::vector<char> buf((size_t)cap);
    outcome result = {false, ""};
    for (;;) {
        int64_t n = gzip_read(&test_stream, buf.data(), cap);
        if (n < 0)
            return refused;
        EXPECT_LE(n, cap);
        if (n == 0)
            return result;
        result.text.append(buf.data(), (size_t)n);
    }
}

static const unsigned char *bytes(const std::string &s)
{
    return (const unsigned char *)s.data();
}

static outcome read_head_only(const std::string &gz, int64_t cap)
{
    int64_t before = test_account.held;
    // With -1 as the descriptor, the head is all the input there is.
    gzip_open(&test_stream, &test_account, bytes(gz), (int64_t)gz.size(), -1);
    outcome result = drain(cap);
    gzip_close(&test_stream);
    EXPECT_EQ(test_account.held, before);
    return result;
}

// The caller read the first head_len bytes; the rest comes from the file.
static outcome read_through_file(const std::string &gz, size_t head_len, int64_t cap)
{
    // mkstemp writes the chosen name into this array, so it can't be a pointer to a literal.
    char path[] = "/tmp/quillmere_gz_XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    // The open descriptor keeps the file alive, and nothing is left behind however the test ends.
    unlink(path);
    EXPECT_EQ(write(fd, gz.data(), gz.size()), (ssize_t)gz.size());
    // Writing left the offset at the end of the file; it is moved to the first byte the head
    // doesn't hold.
    lseek(fd, (off_t)head_len, SEEK_SET);
    int64_t before = test_account.held;
    gzip_open(&test_stream, &test_account, bytes(gz), (int64_t)head_len, fd);
    outcome result = drain(cap);
    gzip_close(&test_stream);
    EXPECT_EQ(test_account.held, before);
    close(fd);
    return result;
}

// The rest arrives through a pipe in pieces of the given size.
static outcome read_through_pipe(const std::string &gz, size_t head_len, int64_t cap, size_t piece)
{
    // A refused stream may close the read end while the writer is still busy. Ignoring the signal
    // turns that into a failed write, which ends the writer's loop, instead of killing the
    // process.
    signal(SIGPIPE, SIG_IGN);
    int ends[2];
    EXPECT_EQ(pipe(ends), 0);
    // A pipe holds only a limited amount, so writing a large stream from the reading thread would
    // block before anything was read.
    std::thread writer([&] {
        for (size_t at = head_len; at < gz.size(); at += piece)
            if (write(ends[1], gz.data() + at, std::min(piece, gz.size() - at)) < 0)
                break;
        // The reader sees the end of input only once the write end is closed.
        close(ends[1]);
    });
    int64_t before = test_account.held;
    gzip_open(&test_stream, &test_account, bytes(gz), (int64_t)head_len, ends[0]);
    outcome result = drain(cap);
    gzip_close(&test_stream);
    EXPECT_EQ(test_account.held, before);
    // Closing comes before joining: after an early refusal the writer may be blocked on a full
    // pipe, and only this close makes its write fail. The other order could hang.
    close(ends[0]);
    writer.join();
    return result;
}

static void expect_every_path(const std::string &gz, const std::string &text, int64_t cap)
{
    SCOPED_TRACE("cap " + std::to_string(cap));
    EXPECT_EQ(read_head_only(gz, cap), ok(text));
    // The handover from head to file falls before the magic, after it, after the fixed 10-byte
    // header, further in, halfway, and at the very end, where the file has nothing to add.
    for (size_t head_len : {(size_t)0, (size_t)2, (size_t)10, (size_t)37, gz.size() / 2, gz.size()})
        EXPECT_EQ(read_through_file(gz, head_len, cap), ok(text)) << "head " << head_len;
    EXPECT_EQ(read_through_pipe(gz, 10, cap, 65536), ok(text));
    EXPECT_EQ(read_through_pipe(gz, 3, cap, 13), ok(text));
}

TEST(gzip_input, recognizes_the_magic_only)
{
    const unsigned char magic[] = {0x1f, 0x8b, 0x08};
    const unsigned char other[] = {0x1f, 0x8c};
    EXPECT_TRUE(is_gzip(magic, 2));
    EXPECT_TRUE(is_gzip(magic, 3));
    EXPECT_FALSE(is_gzip(magic, 1));
    EXPECT_FALSE(is_gzip(magic, 0));
    // A null pointer with length 0 must be answered without being read.
    EXPECT_FALSE(is_gzip(nullptr, 0));
    EXPECT_FALSE(is_gzip(other, 2));
    EXPECT_FALSE(is_gzip((const unsigned char *)">s\nACGT\n", 8));
}

TEST(gzip_input, round_trips_of_every_member_layout)
{
    const struct {
        const char *layout;
        // Lambdas without captures convert to this plain pointer and hide the extra arguments of
        // the builders.
        std::string (*compress)(const std::string &);
    } layouts[] = {
        {"single member", [](const std::string &t) { return gzip_member(t, 6); }},
        {"several members", [](const std::string &t) { return multi_member(t); }},
        {"bgzip", [](const std::string &t) { return bgzf_stream(t, 3000); }},
    };
    uint32_t seed = 1;
    for (const auto &l : layouts) {
        SCOPED_TRACE(l.layout);
        std::string text = make_text(40000, seed++);
        std::string gz = l.compress(text);
        for (int64_t cap : {(int64_t)1, (int64_t)7, big_cap})
            expect_every_path(gz, text, cap);
    }
}

TEST(gzip_input, large_inputs_in_full_size_reads)
{
    // 9 MiB is more than twice big_cap, so even the largest reads need at least three calls.
    std::string text = make_text(9 << 20, 4);
    for (const std::string &gz : {gzip_member(text, 6), multi_member(text), bgzf_stream(text, 65280)}) {
        EXPECT_EQ(read_head_only(gz, big_cap), ok(text));
        EXPECT_EQ(read_through_file(gz, 4096, big_cap), ok(text));
        EXPECT_EQ(read_through_pipe(gz, 4096, big_cap, 100000), ok(text));
    }
}

TEST(gzip_input, every_head_length_and_piece_size)
{
    std::string text = make_text(3000, 5);
    std::string gz = multi_member(text) + gzip_member_all_fields(text);
    // Puts the handover at every byte, including inside optional header fields and trailers.
    for (size_t head_len = 0; head_len <= gz.size(); head_len++)
        ASSERT_EQ(read_through_file(gz, head_len, 7), ok(text + text)) << "head " << head_len;
    for (size_t piece : {1, 2, 3, 5, 8, 9, 17, 100})
        ASSERT_EQ(read_through_pipe(gz, 1, 4096, piece), ok(text + text)) << "piece " << piece;
}

TEST(gzip_input, all_header_fields)
{
    std::string text = make_text(5000, 6);
    EXPECT_EQ(read_head_only(gzip_member_all_fields(text), big_cap), ok(text));
    std::string bad_header_crc = gzip_member_all_fields(text);
    // 10 fixed bytes, 2 for the extra field's length, 7 of extra data, then the name (10) and
    // comment (17) with their ending zeros put the header CRC at offset 46.
    size_t hcrc_at = 10 + 2 + 7 + sizeof "aln.fasta" + sizeof "made in the test";
    bad_header_crc[hcrc_at] ^= 1;
    EXPECT_EQ(read_head_only(bad_header_crc, big_cap), refused);
    std::string reserved_flag = gzip_member(text, 6);
    // Byte 3 holds the flags, and 0x20 is one the gzip format reserves as zero.
    reserved_flag[3] |= 0x20;
    EXPECT_EQ(read_head_only(reserved_flag, big_cap), refused);
}

TEST(gzip_input, empty_member_alone_gives_nothing)
{
    // A complete member without text is a normal end, unlike input of no bytes at all, which the
    // truncation test expects to be refused.
    EXPECT_EQ(read_head_only(gzip_member("", 6), big_cap), ok(""));
    EXPECT_EQ(read_head_only(bgzf_block(""), big_cap), ok(""));
    EXPECT_EQ(read_through_pipe(gzip_member("", 9), 2, 7, 1), ok(""));
}

// Cut anywhere but at a member's end: refused, whatever was read before.
TEST(gzip_input, truncated_streams_are_refused)
{
    std::string text = make_text(4000, 7);
    std::vector<size_t> ends;
    std::string gz = multi_member(text, &ends);
    // One entry more than the size, since the last member's end equals gz.size().
    std::vector<bool> at_end(gz.size() + 1, false);
    for (size_t e : ends)
        at_end[e] = true;
    for (size_t cut = 0; cut < gz.size(); cut++) {
        if (at_end[cut])
            continue;
        std::string part = gz.substr(0, cut);
        ASSERT_EQ(read_head_only(part, 7), refused) << "cut " << cut;
        ASSERT_EQ(read_through_file(part, cut / 2, big_cap), refused) << "cut " << cut;
    }
    EXPECT_EQ(read_through_pipe(gz.substr(0, gz.size() - 1), 5, big_cap, 64), refused);
}

TEST(gzip_input, damaged_bytes_are_refused)
{
    std::string text = make_text(20000, 8);
    std::string gz = gzip_member(text, 6);
    size_t size = gz.size();
    // Deep in the deflate data, the CRC, the length, the method byte.
    for (size_t at : {size / 3, size / 2, size - 30, size - 8, size - 5, size - 1, (size_t)2}) {
        std::string bad = gz;
        // XOR with a nonzero value changes any byte. The CRC occupies size - 8 to size - 5 and the
        // length the last four bytes, so both ends of the CRC and the top of the length are hit.
        bad[at] ^= 0x5a;
        EXPECT_EQ(read_head_only(bad, big_cap), refused) << "byte " << at;
        EXPECT_EQ(read_through_pipe(bad, 2, 7, 1000), refused) << "byte " << at;
    }
    std::string second_magic = gz + gz;
    // Breaks the second byte of the second member's magic, so a good member is followed by
    // something that is neither a member nor padding.
    second_magic[size + 1] = 0x8c;
    EXPECT_EQ(read_head_only(second_magic, big_cap), refused);
}

TEST(gzip_input, trailing_garbage_is_refused)
{
    std::string text = make_text(5000, 9);
    std::string gz = gzip_member(text, 6);
    // Two of the tails begin like a member and stop before its header is complete.
    for (const std::string &tail : {std::string("hello"), std::string("\x1f"), std::string("\x1f\x8b"),
                                    std::string(4, '\0') + "x", std::string("\n")}) {
        EXPECT_EQ(read_head_only(gz + tail, big_cap), refused) << tail.size();
        EXPECT_EQ(read_through_pipe(gz + tail, 4, big_cap, 333), refused) << tail.size();
    }
    EXPECT_EQ(read_head_only(bgzf_stream(text, 1000) + "garbage", big_cap), refused);
}

// Zero padding up to the end, as tape and some transfers leave it, is let
// go as gzip lets it go; zeros followed by anything, a member included, are
// still damage.
TEST(gzip_input, zero_padding_to_the_end_is_let_go)
{
    std::string text = make_text(5000, 9);
    std::string gz = gzip_member(text, 6);
    const outcome whole = {false, text};
    struct padding_case {
        std::string tail;
        bool accepted;
    };
    const padding_case cases[] = {
        {std::string(1, '\0'), true},
        {std::string(512, '\0'), true},
        {std::string(300000, '\0'), true}, // past a pipe's piece
        {std::string(512, '\0') + "\x01", false},
        {std::string(300000, '\0') + "\n", false},
        {std::string(3, '\0') + gz, false},
    };
    for (const padding_case &c : cases) {
        SCOPED_TRACE(c.tail.size());
        const outcome &expected = c.accepted ? whole : refused;
        EXPECT_EQ(read_head_only(gz + c.tail, big_cap), expected);
        // Small pieces spread the padding over many writes. Whether it is acceptable is known only
        // at the end of input, as the case with one newline after 300000 zeros shows.
        EXPECT_EQ(read_through_pipe(gz + c.tail, 4, big_cap, 333), expected);
        EXPECT_EQ(read_through_pipe(gz + c.tail, 4, big_cap, 65536), expected);
    }
}

TEST(gzip_input, ends_and_refusals_are_sticky)
{
    std::string gz = gzip_member("ACGT\n", 6);
    char buf[16];
    int64_t before = test_account.held;
    gzip_open(&test_stream, &test_account, bytes(gz), (int64_t)gz.size(), -1);
    EXPECT_EQ(gzip_read(&test_stream, buf, sizeof buf), 5);
    EXPECT_EQ(gzip_read(&test_stream, buf, sizeof buf), 0);
    EXPECT_EQ(gzip_read(&test_stream, buf, sizeof buf), 0);
    gzip_close(&test_stream);
    // Only the trailer's length is cut, so all five bytes of text could be decoded, yet the first
    // read must already fail.
    std::string bad = gz.substr(0, gz.size() - 2);
    gzip_open(&test_stream, &test_account, bytes(bad), (int64_t)bad.size(), -1);
    EXPECT_EQ(gzip_read(&test_stream, buf, sizeof buf), -1);
    EXPECT_EQ(gzip_read(&test_stream, buf, sizeof buf), -1);
    gzip_close(&test_stream);
    EXPECT_EQ(test_account.held, before);
}

TEST(gzip_input, releases_everything_in_any_state)
{
    int64_t before = test_account.held;
    gzip_close(&test_stream);
    gzip_close(&test_stream);
    EXPECT_EQ(test_account.held, before);
    std::string gz = gzip_member(make_text(100000, 10), 6);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    // The pipe stays empty with its write end open, so waiting on it would never return. The later
    // read of 100 bytes must be served from the head alone.
    gzip_open(&test_stream, &test_account, bytes(gz), (int64_t)gz.size(), ends[0]);
    EXPECT_GT(test_account.held, before);
    gzip_close(&test_stream);
    EXPECT_EQ(test_account.held, before);
    // Opening again without a close releases the first reader.
    gzip_open(&test_stream, &test_account, bytes(gz), (int64_t)gz.size(), ends[0]);
    char buf[100];
    EXPECT_EQ(gzip_read(&test_stream, buf, sizeof buf), 100);
    // Twenty bytes and no descriptor make a truncated stream, so the failure also shows that
    // nothing of the previous input is still in use.
    gzip_open(&test_stream, &test_account, bytes(gz), 20, -1);
    EXPECT_EQ(gzip_read(&test_stream, buf, sizeof buf), -1);
    gzip_close(&test_stream);
    EXPECT_EQ(test_account.held, before);
    close(ends[0]);
    close(ends[1]);
}

// A file that can't be opened records a failure and gives an empty string.
static std::string slurp(const std::string &path)
{
    std::string s;
    FILE *f = fopen(path.c_str(), "rb");
    EXPECT_NE(f, nullptr) << path;
    if (!f)
        return s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

// Made by the gzip tool: a file name in the header, two members.
TEST(gzip_input, file_made_by_gzip_tool)
{
    std::string dir = TEST_DATA_DIR "/gz/";
    std::string text = slurp(dir + "two_members.fasta");
    std::string gz = slurp(dir + "two_members.fasta.gz");
    // Stops here if the expected text is missing, before it is compared with anything.
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(read_head_only(gz, 7), ok(text));
    EXPECT_EQ(read_through_file(gz, 16, big_cap), ok(text));
}
