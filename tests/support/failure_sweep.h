// Allocation failures swept over a stage of the program. The requests the
// stage's work makes on its accounts are counted, then each in turn is made
// to fail: every try must fail exactly while the failing request is one the
// work makes, with the allocation's own message and code, and the stage's
// release, run twice, must bring every account back where it was before.
// The work runs in this process under the guard its accounts fail into;
// a stage that ends the process as the command does (the whole run) runs
// each try in a death-test child instead, whose exit tells what its
// accounts still hold and, for the counting try, writes the counts to a
// file the test's process reads.
#pragma once
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/memory.h"
#include "support/guarded_call.h"
#include "support/request_count.h"

#define SWEEP_ACCOUNTS 2

struct failure_stage {
    const char *what;
    call_guard *guard; // where every account's failures go
    // The accounts whose requests are counted and failed in turn, null
    // past the last.
    mem_account *accounts[SWEEP_ACCOUNTS];
    void *context;
    // Before each try, outside the guard (null: nothing): the input, the
    // settings.
    void (*begin)(void *context);
    // Below it nothing may be made that has a destructor: a failure jumps
    // past its frames.
    void (*work)(void *context);
    // Safe in any state a failure leaves, and twice.
    void (*release)(void *context);
    // After the release (null: nothing): the input put away.
    void (*end)(void *context);
    int64_t least_requests;
    int64_t most_requests; // -1: no bound
    // The code of each request's failure in order, where the stage knows
    // them (else null).
    const int32_t *codes;
    // The work ends the process: each try runs in a child.
    bool in_child;
};

static inline int32_t sweep_account_count(const failure_stage *s)
{
    int32_t n = 0;
    while (n < SWEEP_ACCOUNTS && s->accounts[n])
        n++;
    return n;
}

// A file of the test's process, named alike in the children that rerun
// the test's body.
static inline std::string sweep_path(const std::string &name)
{
    const char *dir = getenv("TMPDIR");
    pid_t test_process = testing::internal::InDeathTestChild() ? getppid() : getpid();
    return std::string(dir ? dir : "/tmp") + "/quillmere_sweep_" + std::to_string(test_process) + "_" + name;
}

static const char *const allocation_failure =
    "Error: can't (allocate [0-9]+ bytes|reallocate [0-9]+ bytes into [0-9]+ bytes)\n";

// What a try that failed said, against its code.
static inline void check_failure(const call_result &r, int32_t expected_code)
{
    if (expected_code) {
        EXPECT_EQ(r.code, expected_code);
    }
    if (r.code == 12) {
        EXPECT_THAT(r.message,
                    testing::MatchesRegex("Error: can't reallocate [0-9]+ bytes into [0-9]+ bytes\n"));
    } else {
        EXPECT_TRUE(r.code == 10 || r.code == 11) << "code " << r.code << ": " << r.message;
        EXPECT_THAT(r.message, testing::MatchesRegex("Error: can't allocate [0-9]+ bytes\n"));
    }
}

// One try in this process: account `failing` fails its request k (k < 0:
// none fails, every account counts instead); the counts come back in
// `counted`.
static inline call_result sweep_try(const failure_stage *s, int32_t failing, int64_t k, int64_t *counted)
{
    int32_t accounts = sweep_account_count(s);
    int64_t before[SWEEP_ACCOUNTS];
    for (int32_t a = 0; a < accounts; a++)
        before[a] = s->accounts[a]->held;
    if (s->begin)
        s->begin(s->context);
    for (int32_t a = 0; a < accounts; a++)
        if (k < 0)
            start_counting_requests(s->accounts[a]);
    if (k >= 0)
        s->accounts[failing]->fail_countdown = k;
    call_result r = guarded_call(s->guard, [s] { s->work(s->context); });
    for (int32_t a = 0; a < accounts; a++)
        if (k < 0)
            counted[a] = requests_counted(s->accounts[a]);
        else
            s->accounts[a]->fail_countdown = -1;
    s->release(s->context);
    s->release(s->context);
    for (int32_t a = 0; a < accounts; a++)
        EXPECT_EQ(s->accounts[a]->held, before[a]) << "account " << a << ", request " << k;
    if (s->end)
        s->end(s->context);
    return r;
}

// The child's side: what its exit releases and reports, and where the
// counting try writes its counts.
static const failure_stage *child_stage;
static int64_t child_before[SWEEP_ACCOUNTS];
static char child_counts_path[4096];

// Runs after the program's own exit hook, registered before it.
static void report_child_accounts()
{
    const failure_stage *s = child_stage;
    s->release(s->context);
    s->release(s->context);
    int32_t accounts = sweep_account_count(s);
    FILE *counts = child_counts_path[0] ? fopen(child_counts_path, "w") : nullptr;
    fprintf(stderr, "[held");
    for (int32_t a = 0; a < accounts; a++) {
        fprintf(stderr, " %lld", (long long)(s->accounts[a]->held - child_before[a]));
        if (counts)
            fprintf(counts, "%lld\n", (long long)requests_counted(s->accounts[a]));
    }
    fprintf(stderr, "]");
    if (counts)
        fclose(counts);
}

static void run_in_child(const failure_stage *s, int32_t failing, int64_t k, const std::string &counts_path)
{
    child_stage = s;
    snprintf(child_counts_path, sizeof child_counts_path, "%s", k < 0 ? counts_path.c_str() : "");
    if (s->begin)
        s->begin(s->context);
    int32_t accounts = sweep_account_count(s);
    for (int32_t a = 0; a < accounts; a++) {
        child_before[a] = s->accounts[a]->held;
        if (k < 0)
            start_counting_requests(s->accounts[a]);
    }
    if (k >= 0)
        s->accounts[failing]->fail_countdown = k;
    atexit(report_child_accounts);
    s->work(s->context);
    exit(0);
}

static inline std::string held_nothing(int32_t accounts)
{
    std::string text = "[held";
    for (int32_t a = 0; a < accounts; a++)
        text += " 0";
    return text + "]";
}

static inline bool ended_by_allocation_failure(int status)
{
    return WIFEXITED(status) && WEXITSTATUS(status) >= 10 && WEXITSTATUS(status) <= 12;
}

static inline void count_in_child(const failure_stage *s, int64_t *counted)
{
    using testing::AllOf;
    using testing::EndsWith;
    using testing::HasSubstr;
    using testing::Not;
    int32_t accounts = sweep_account_count(s);
    std::string path = sweep_path("counts");
    EXPECT_EXIT(run_in_child(s, 0, -1, path), testing::ExitedWithCode(0),
                AllOf(Not(HasSubstr("Error")), Not(HasSubstr("Memory")), EndsWith(held_nothing(accounts))));
    FILE *counts = fopen(path.c_str(), "r");
    for (int32_t a = 0; a < accounts; a++) {
        long long n = -1;
        if (!counts || fscanf(counts, "%lld", &n) != 1)
            n = -1;
        counted[a] = n;
    }
    if (counts)
        fclose(counts);
}

static inline void fail_in_child(const failure_stage *s, int32_t failing, int64_t k, int64_t counted)
{
    using testing::AllOf;
    using testing::ContainsRegex;
    using testing::EndsWith;
    using testing::HasSubstr;
    using testing::Not;
    std::string held = held_nothing(sweep_account_count(s));
    if (k < counted) {
        EXPECT_EXIT(run_in_child(s, failing, k, ""), ended_by_allocation_failure,
                    AllOf(ContainsRegex(allocation_failure), Not(HasSubstr("Memory")), EndsWith(held)));
    } else {
        EXPECT_EXIT(run_in_child(s, failing, k, ""), testing::ExitedWithCode(0),
                    AllOf(Not(HasSubstr("Error")), Not(HasSubstr("Memory")), EndsWith(held)));
    }
}

// The driver: the counts first, then every request of every account
// failing in turn, and the try past the last that must succeed.
static inline void sweep_failures(const failure_stage *s)
{
    int32_t accounts = sweep_account_count(s);
    for (int32_t a = 0; a < accounts; a++)
        ASSERT_EQ(s->accounts[a]->guard, s->guard) << "account " << a << " fails elsewhere";
    int64_t counted[SWEEP_ACCOUNTS] = {0};
    if (s->in_child) {
        count_in_child(s, counted);
    } else {
        call_result r = sweep_try(s, 0, -1, counted);
        ASSERT_EQ(r.code, 0) << r.message;
    }
    int64_t total = 0;
    for (int32_t a = 0; a < accounts; a++) {
        ASSERT_GE(counted[a], 0) << "account " << a << " not counted";
        total += counted[a];
    }
    EXPECT_GE(total, s->least_requests);
    if (s->most_requests >= 0) {
        EXPECT_LE(total, s->most_requests);
    }
    int64_t earlier = 0;
    for (int32_t a = 0; a < accounts; a++) {
        for (int64_t k = 0; k <= counted[a]; k++) {
            SCOPED_TRACE(testing::Message() << "account " << a << ", request " << k << " of " << counted[a]);
            if (s->in_child) {
                fail_in_child(s, a, k, counted[a]);
                continue;
            }
            call_result r = sweep_try(s, a, k, nullptr);
            if (k == counted[a]) {
                EXPECT_EQ(r.code, 0) << r.message;
            } else {
                check_failure(r, s->codes ? s->codes[earlier + k] : 0);
            }
        }
        earlier += counted[a];
    }
    if (s->in_child)
        unlink(sweep_path("counts").c_str());
}
