// Regressions found by the sanitizer build and the fuzzer.
#include <gtest/gtest.h>

#include <csetjmp>
#include <string>

#include "alignment/alignment.h"
#include "alignment/fasta_reader.h"
#include "base/memory.h"

// The style was once set from a static initializer that gtest's own flag
// construction then overwrote, so death tests ran forked in "fast" style.
TEST(death_tests, run_in_threadsafe_style)
{
    EXPECT_EQ(std::string(GTEST_FLAG_GET(death_test_style)), "threadsafe");
}

// Reads in pieces of the given size, whole or with later rows deferred;
// returns what the reader said, or "ok", and leaves the store released.
static std::string read_through_harness(const std::string &input, size_t piece, bool deferred)
{
    int64_t before = mem_allocated;
    jmp_buf jump;
    reader_exit_jump = &jump;
    testing::internal::CaptureStderr();
    bool ok = false;
    if (!setjmp(jump)) {
        reader_start();
        if (deferred)
            reader_defer_rows(2);
        for (size_t at = 0; at < input.size(); at += piece)
            reader_feed(input.data() + at, (int64_t)std::min(piece, input.size() - at));
        reader_finish();
        ok = true;
    }
    reader_exit_jump = nullptr;
    std::string said = testing::internal::GetCapturedStderr();
    free_alignment();
    EXPECT_EQ(mem_allocated, before);
    return ok ? "ok" : said;
}

// Found by the fuzzer: a line opened by a carriage return was skipped whole
// before the first header, so text in it, or a header, was taken in unseen.
TEST(fuzz_findings, only_carriage_returns_make_a_line_blank)
{
    const std::string format = "Unrecognized alignment format\n";
    struct {
        const char *input;
        std::string said;
    } cases[] = {
        {"\rjunk\n>a\nAC\n", format},
        {"\r>lost\n>a\nAC\n", format},
        {"\n\r \n>a\nAC\n", format},
        {"\r\r\n\r\n\n>a\nAC\n", "ok"},
        {"\r", format},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.input)));
        std::string input = c.input;
        for (size_t piece : {(size_t)1, (size_t)2, input.size()}) {
            EXPECT_EQ(read_through_harness(input, piece, false), c.said);
        }
        EXPECT_EQ(read_through_harness(input, input.size(), true), c.said);
    }
}
