// Regressions found by the sanitizer build and the fuzzer.
#include <gtest/gtest.h>

#include <string>

#include "alignment/alignment.h"
#include "alignment/fasta_reader.h"
#include "base/memory.h"
#include "support/command_state.h"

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
    int64_t before = command_held();
    call_result r = guarded_call(&run_guard, [&] {
        reader_start(&run_reader, &run_alignment);
        if (deferred)
            reader_defer_rows(&run_reader, 2);
        for (size_t at = 0; at < input.size(); at += piece)
            reader_feed(&run_reader, input.data() + at, (int64_t)std::min(piece, input.size() - at));
        reader_finish(&run_reader);
    });
    release_command_load();
    EXPECT_EQ(command_held(), before);
    EXPECT_EQ(r.code, r.message.empty() ? 0 : 1);
    return r.code ? r.message : "ok";
}

// Found by the fuzzer: a line opened by a carriage return was skipped whole
// before the first header, so text in it, or a header, was taken in unseen.
TEST(fuzz_findings, only_carriage_returns_make_a_line_blank)
{
    const std::string format = "Unrecognized alignment format\n  its first line does not start with '>'\n";
    struct {
        const char *input;
        std::string said;
    } cases[] = {
        {"\rjunk\n>a\nAC\n", format},
        {"\r>lost\n>a\nAC\n", format},
        {"\n\r \n>a\nAC\n", format},
        {"\r\r\n\r\n\n>a\nAC\n", "ok"},
        {"\r", "Unrecognized alignment format\n  the input holds only blank lines\n"},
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
