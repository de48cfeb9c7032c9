// Every block the reader and its input hold is released by the exit hook's
// release functions at any exit: here each allocation of a load fails in
// turn, through every way of reading, and the count must come back.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "alignment/alignment.h"
#include "alignment/fasta_reader.h"
#include "base/memory.h"
#include "support/command_state.h"
#include "support/gzip_text.h"
#include "support/request_count.h"
#include "support/run_binary.h"

static int64_t baseline;

// What the exit hook does for the reader's part.
static void report_left()
{
    free_reader(&run_reader);
    free_alignment(&run_alignment);
    fprintf(stderr, "[left %lld]", (long long)(command_held() - baseline));
}

// The first row grows over several lines and a carriage return, names of
// several lengths.
static const std::string few_records =
    ">first record\nACGTACGT\nAC\r\nGTAC\n>b\nACGTACGTACGTAC\n>third\nACGTAC\nACGTACGT\n";

// Past 100 records the slot arrays grow, and shrink at the end.
static std::string many_records()
{
    std::string text;
    for (int i = 0; i < 101; i++)
        text += ">s" + std::to_string(i) + "\nACGT\nAC\n";
    return text;
}

struct release_form {
    const char *what;
    std::string bytes;
    bool piped;
    int32_t threads;
};

static void PrintTo(const release_form &f, std::ostream *os)
{
    *os << f.what;
}

static std::vector<release_form> release_forms()
{
    return {
        {"mapped_file", few_records, false, 1},
        {"mapped_file_rows_copied_on_two_threads", few_records, false, 2},
        {"pipe", few_records, true, 1},
        {"gzip_file", gzip_text(few_records), false, 2},
        {"gzip_through_a_pipe", gzip_text(few_records), true, 1},
        {"many_records_mapped", many_records(), false, 1},
    };
}

// A pipe holds these small inputs whole, so it is filled before reading.
static void pipe_to_stdin(const std::string &bytes)
{
    int ends[2];
    if (pipe(ends) != 0 || write(ends[1], bytes.data(), bytes.size()) != (ssize_t)bytes.size())
        exit(99);
    close(ends[1]);
    dup2(ends[0], STDIN_FILENO);
    close(ends[0]);
}

// Headers of a whole input are found in parallel whatever its size.
static void load_form(const release_form &f, const std::string &path)
{
    run_tuning.min_indexed_bytes = 0;
    if (f.piped)
        pipe_to_stdin(f.bytes);
    load_run_alignment(f.piped ? nullptr : path.c_str(), f.threads);
}

// Counted in the test's own process, the same in every child of it.
static int64_t allocations_of(const release_form &f, const std::string &path)
{
    int64_t before = command_held();
    int saved_stdin = dup(STDIN_FILENO);
    start_counting_requests();
    testing::internal::CaptureStderr();
    load_form(f, path);
    testing::internal::GetCapturedStderr();
    int64_t calls = requests_counted();
    free_reader(&run_reader);
    free_alignment(&run_alignment);
    EXPECT_EQ(command_held(), before);
    dup2(saved_stdin, STDIN_FILENO);
    close(saved_stdin);
    return calls;
}

static bool ended_by_allocation_failure(int status)
{
    return WIFEXITED(status) && WEXITSTATUS(status) >= 10 && WEXITSTATUS(status) <= 12;
}

static void load_failing_at(const release_form &f, const std::string &path, int64_t k)
{
    GUARD_RUN();
    baseline = command_held();
    atexit(report_left);
    fail_request(k);
    load_form(f, path);
    exit(0);
}

// One test per form: a death test's child passes over every earlier one.
class reader_release : public testing::TestWithParam<release_form>
{
};

TEST_P(reader_release, every_allocation_failure_leaves_a_balanced_count)
{
    const char *failed = "^(Loading alignment from \"[^\"]*\"|Reading alignment)\n"
                         "Error: can't (allocate [0-9]+ bytes|reallocate [0-9]+ bytes into [0-9]+ bytes)\n"
                         "\\[left 0\\]$";
    const release_form &f = GetParam();
    std::string path = temp_path("release.fasta");
    write_file(path, f.bytes);
    int64_t calls = allocations_of(f, path);
    EXPECT_GT(calls, 5);
    for (int64_t k = 0; k < calls; k++)
        EXPECT_EXIT(load_failing_at(f, path, k), ended_by_allocation_failure, failed) << "allocation " << k;
    unlink(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(forms, reader_release, testing::ValuesIn(release_forms()),
                         [](const testing::TestParamInfo<release_form> &info) {
                             return std::string(info.param.what);
                         });
