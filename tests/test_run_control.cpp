// Start-up checks, the exit report, accounted allocation and the options.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "base/memory.h"
#include "run_control/options.h"
#include "run_control/program.h"
#include "support/guarded_call.h"
#include "support/run_binary.h"

using testing::ExitedWithCode;

// EXPECT_EXIT runs the call in a child process, so ending the process leaves the test run alive.
// The pattern is matched against standard error, and its ^ and $ leave no room for further output.
TEST(console, missing_arguments_end_the_process_with_2)
{
    EXPECT_EXIT(check_console(0), ExitedWithCode(2), "^No console found\n$");
    EXPECT_EXIT(check_console(-1), ExitedWithCode(2), "^No console found\n$");
}

// Both accounts share one guard but keep separate byte counts. The caller passes a block's size
// back on free and realloc, so a wrong size there would leave held off balance.
TEST(memory, zeroed_and_zero_byte_requests_on_accounts_of_their_own)
{
    call_guard guard = {};
    mem_account first = new_account(&guard), second = new_account(&guard);
    char *b = (char *)mem_calloc(&first, 10, 8);
    EXPECT_EQ(b[79], 0);
    void *empty = mem_alloc(&second, 0);
    ASSERT_NE(empty, nullptr) << "a zero-byte request must succeed";
    EXPECT_EQ(first.held, 80);
    EXPECT_EQ(second.held, 0);
    // The new size comes before the old one: held goes from 80 to 80 - 80 + 8 = 8.
    b = (char *)mem_realloc(&first, b, 8, 80);
    EXPECT_EQ(first.held, 8);
    mem_free(&first, b, 8);
    mem_free(&second, empty, 0);
    EXPECT_EQ(first.held, 0);
}

// guarded_call hands back the exit code and message of a failing request, so the cases can run one
// after another in this process and check the account after each.
TEST(memory, failures_report_the_requested_sizes_and_their_own_codes)
{
    // The expected messages rely on a 64-bit size_t. Halving SIZE_MAX gives 9223372036854775807;
    // huge / 4 drops a remainder of 3, so the calloc case asks for 9223372036854775804 bytes.
    size_t huge = SIZE_MAX / 2;
    call_guard guard = {};
    mem_account account = new_account(&guard);
    void *block = mem_alloc(&account, 16);
    struct {
        std::function<void()> request;
        int code;
        const char *message;
    } cases[] = {
        {[&] { mem_alloc(&account, huge); }, 10, "Error: can't allocate 9223372036854775807 bytes\n"},
        {[&] { mem_calloc(&account, huge / 4, 4); }, 11, "Error: can't allocate 9223372036854775804 bytes\n"},
        {[&] { mem_realloc(&account, block, huge, 16); }, 12,
         "Error: can't reallocate 16 bytes into 9223372036854775807 bytes\n"},
        // A countdown fails the request it reaches, whatever its size.
        {[&] {
             // The first block is freed within the same expression, so held is back at 16 before
             // the second request.
             account.fail_countdown = 1, mem_free(&account, mem_alloc(&account, 8), 8),
             mem_alloc(&account, 8);
         },
         10, "Error: can't allocate 8 bytes\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        call_result r = guarded_call(&guard, c.request);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(account.held, 16) << "a failed request holds nothing";
    }
    // The failed realloc must leave the block valid at its old size, since it is released here as
    // 16 bytes.
    mem_free(&account, block, 16);
}

// Each call returns the part's offset and rounds the end up to a multiple of 64. The 10 bytes at 0
// push the next part to 64, the empty part at 128 takes no room, and 65 bytes from 128 fill two
// lines, ending at 256.
TEST(memory, a_layout_places_each_part_on_its_own_cache_lines)
{
    block_layout layout = {0};
    EXPECT_EQ(layout_part(&layout, 10), 0u);
    EXPECT_EQ(layout_part(&layout, 64), 64u);
    EXPECT_EQ(layout_part(&layout, 0), 128u);
    EXPECT_EQ(layout_part(&layout, 65), 128u);
    EXPECT_EQ(layout.bytes, 256u);
}

// The exit hook with nothing held except a deliberately wrong count.
static void exit_with_balance(int64_t balance)
{
    // Taking the start time right before the report is what makes the elapsed line read 0.
    start_time = time(nullptr);
    // This overwrites a global count, which is harmless to other tests because the function runs
    // only in the child process of EXPECT_EXIT.
    run_account.held = balance;
    done_program();
    exit(0);
}

TEST(exit_report, unbalanced_counts_are_reported_before_the_elapsed_line)
{
    EXPECT_EXIT(exit_with_balance(0), ExitedWithCode(0), "^Seconds elapsed: 0\n$");
    EXPECT_EXIT(exit_with_balance(42), ExitedWithCode(0),
                "^Memory leak! 42 bytes leaked\nSeconds elapsed: 0\n$");
    EXPECT_EXIT(exit_with_balance(-8), ExitedWithCode(0),
                "^Memory error: -8 bytes allocated on exit\nSeconds elapsed: 0\n$");
}

// value is compared only where code is 0.
struct uint_case {
    const char *text;
    int32_t code;
    uint32_t value;
};

// Code 1 is a null pointer, 2 no digits after blanks and sign, 3 a character that doesn't belong,
// even a trailing space, and 5 a number above 4294967295. Leading zeros don't count towards the
// size.
TEST(parse_uint32, result_codes_and_values)
{
    const uint_case cases[] = {
        {"8", 0, 8},
        {"+0008", 0, 8},
        {"  \t12", 0, 12},
        {"0", 0, 0},
        {"0000", 0, 0},
        {"+0", 0, 0},
        {" 0", 0, 0},
        {"4294967295", 0, 4294967295u},
        {"0004294967295", 0, 4294967295u},
        {"", 2, 0},
        {"   ", 2, 0},
        {"+", 2, 0},
        {" +", 2, 0},
        {"abc", 3, 0},
        {"4x", 3, 0},
        {"-2", 3, 0},
        {"12 ", 3, 0},
        {"++1", 3, 0},
        {"4294967296", 5, 0},
        {"9999999999", 5, 0},
        {"12345678901", 5, 0},
    };
    for (const uint_case &c : cases) {
        SCOPED_TRACE(c.text);
        // No case expects 12345, so a success that forgets to store its result is caught.
        uint32_t value = 12345;
        EXPECT_EQ(parse_uint32(c.text, &value), c.code);
        if (c.code == 0) {
            EXPECT_EQ(value, c.value);
        }
    }
    uint32_t value;
    EXPECT_EQ(parse_uint32(nullptr, &value), 1);
    EXPECT_EQ(parse_uint32("5", nullptr), 1);
}

static run_settings parse(std::vector<const char *> args)
{
    run_settings s = default_settings();
    // The parser gets a program name in the first slot, as main would. No null follows the last
    // argument, so the count alone bounds the array.
    args.insert(args.begin(), "quillmere");
    parse_command_line((int)args.size(), (char **)args.data(), &s);
    return s;
}

TEST(options, pairs_set_the_paths_and_later_ones_win)
{
    run_settings s = parse({});
    EXPECT_EQ(s.in_path, nullptr);
    EXPECT_EQ(s.out_path, nullptr);
    EXPECT_EQ(s.thread_count, 1);
    s = parse({"-in", "a.fa", "-out", "b.phy", "-in", "c.fa"});
    EXPECT_STREQ(s.in_path, "c.fa");
    EXPECT_STREQ(s.out_path, "b.phy");
    // The word after an option is taken as its value even when it looks like an option itself.
    EXPECT_STREQ(parse({"-in", "-help"}).in_path, "-help");
}

TEST(options, probe_reports_the_threads_the_runtime_grants)
{
    // The parse runs before fprintf prints, so its own line comes first and the bracketed count
    // follows.
    EXPECT_EXIT((fprintf(stderr, "[%d]", parse({"-n-threads", "3"}).thread_count), exit(0)),
                ExitedWithCode(0), "^Using 3 threads\n\\[3\\]$");
}

// A list of thresholds as clusters take it: the items, spaces and plus
// signs as a single value takes them, and the largest kept as max_dist.
TEST(options, max_dist_lists_keep_every_threshold_and_the_largest)
{
    // Items are listed in ascending order, which lets back() stand for the largest. The item 010
    // is read as decimal 10, not as octal.
    const struct {
        const char *value;
        std::vector<uint32_t> items;
    } cases[] = {
        {"5", {5}},
        {"0,1", {0, 1}},
        {" 2,+3, 010", {2, 3, 10}},
        {"1,4294967295", {1, 4294967295u}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        run_settings s = parse({"-format", "clusters", "-max-dist", c.value});
        EXPECT_EQ(s.max_dist_count, (int32_t)c.items.size());
        EXPECT_EQ(s.max_dist, c.items.back());
        std::vector<uint32_t> got(c.items.size() + 1, 7);
        EXPECT_EQ(parse_max_dist_list(s.max_dist_list, got.data(), (int32_t)c.items.size()),
                  (int32_t)c.items.size());
        got.pop_back();
        EXPECT_EQ(got, c.items);
    }
    // With a null array and no capacity the list is still checked, and one bad item makes the
    // whole result -1.
    EXPECT_EQ(parse_max_dist_list("1,x", nullptr, 0), -1);
    EXPECT_EQ(parse_max_dist_list("1,4294967296", nullptr, 0), -1);
}

// Asking for nearest rows selects the pairs layout even without -format, and it can be combined
// with a distance limit. Left out, nearest stays 0.
TEST(options, nearest_sets_the_pairs_layout)
{
    run_settings s = parse({"-nearest", "4"});
    EXPECT_EQ(s.nearest, 4u);
    EXPECT_EQ(s.output_layout, layout_pairs);
    s = parse({"-format", "pairs", "-nearest", "1", "-max-dist", "3"});
    EXPECT_EQ(s.nearest, 1u);
    EXPECT_EQ(s.max_dist, 3u);
    EXPECT_EQ(parse({}).nearest, 0u);
}
