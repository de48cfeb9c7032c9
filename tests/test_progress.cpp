// The progress line shows only on a terminal, updates in place and is
// erased before whatever comes next.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <vector>

#include "distance/engine.h"
#include "distance/phylip_writer.h"
#include "run_control/progress.h"
#include "support/engine_run.h"

// Checks the progress line by pointing standard error at a pseudo-terminal, a plain file or a
// capture and comparing the exact bytes shown, then checks the library's calls to its progress
// hooks with a recorder in place of the line. The first two tests share the global run_progress
// and the process-wide standard error, so the one that swaps descriptors puts standard error back
// and initialises run_progress again before its final checks. The recorder keeps its state in a
// told object passed as the hooks' context.
static std::string drain(int fd)
{
    std::string text;
    char buf[4096];
    ssize_t n;
    // Stops at end of input or on any error. On a terminal master that is empty it relies on
    // O_NONBLOCK, without which the read could wait for ever.
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, (size_t)n);
    return text;
}

TEST(progress, updates_in_place_on_a_terminal_and_is_erased)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    // The slave side can be opened only after both the grant and the unlock.
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    int saved = dup(STDERR_FILENO);
    dup2(slave, STDERR_FILENO);

    progress_init(&run_progress);
    // Kept in a local because run_progress is initialised again before the checks.
    int32_t on_terminal = run_progress.enabled;
    // The library's long stages reach the line through its hooks.
    const qm_progress *hooks = progress_hooks(&run_progress);
    ASSERT_NE(hooks, nullptr);
    // No waiting time, so the first update shows at once: 1 of 2 is 50%.
    run_progress.delay = 0;
    hooks->start(hooks->context, "Computing distances");
    hooks->update(hooks->context, 1, 2);
    hooks->update(hooks->context, 2, 2); // too soon after the last one to be shown
    hooks->end(hooks->context);
    progress_end(&run_progress); // nothing left to erase

    // Off a terminal (a file here, whatever the tests run from) it is off.
    FILE *file = tmpfile();
    dup2(fileno(file), STDERR_FILENO);
    progress_init(&run_progress);
    int32_t on_file = run_progress.enabled;
    const qm_progress *file_hooks = progress_hooks(&run_progress);
    // The hooks were asked for while standard error was still the file; from here on output goes
    // to its usual place again.
    dup2(saved, STDERR_FILENO);
    fclose(file);
    close(saved);
    close(slave);
    fcntl(master, F_SETFL, O_NONBLOCK);
    std::string shown = drain(master);
    close(master);
    // Fits run_progress to the restored standard error, so later tests don't inherit the state for
    // the file.
    progress_init(&run_progress);
    EXPECT_EQ(on_terminal, 1);
    EXPECT_EQ(on_file, 0);
    EXPECT_EQ(file_hooks, nullptr) << "off a terminal the library batches no work for a line";
    // One line and one erasure: the update to 2 of 2 and the second end add nothing. The closing
    // bytes return to the first column and clear to the end of the line.
    EXPECT_EQ(shown, "\rComputing distances:  50% (0 s)\r\033[K");
}

TEST(progress, silent_before_the_delay_and_off_a_terminal)
{
    // Set by hand, so the result doesn't depend on where the tests run; the delay is far longer
    // than the test takes.
    run_progress.enabled = 1;
    run_progress.delay = 3600;
    testing::internal::CaptureStderr();
    progress_start(&run_progress, "Saving");
    progress_update(&run_progress, 1, 2);
    progress_end(&run_progress);
    // With no delay left, only the cleared flag can keep the second round silent.
    run_progress.enabled = 0;
    run_progress.delay = 0;
    progress_start(&run_progress, "Saving");
    progress_update(&run_progress, 1, 2);
    progress_end(&run_progress);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// What the library tells the hooks it is given.
struct told {
    std::vector<std::string> labels;
    int64_t updates = 0, ends = 0, last_total = 0;
    // Each check is and-ed into it, so one breach keeps it false.
    bool in_order = true;
};

static void tell_start(void *context, const char *label)
{
    told *t = (told *)context;
    // A stage may start only when all earlier ones have ended: the second start needs one label
    // and one end.
    t->in_order = t->in_order && t->labels.size() == (size_t)t->ends;
    t->labels.push_back(label);
}

static void tell_update(void *context, int64_t done, int64_t total)
{
    told *t = (told *)context;
    t->updates++;
    // Inside a stage there is one more label than ends, so an update before a start or after an
    // end is caught.
    t->in_order = t->in_order && done >= 0 && done <= total && t->labels.size() == (size_t)t->ends + 1;
    t->last_total = total;
}

static void tell_end(void *context)
{
    told *t = (told *)context;
    // No check here: an end too many upsets the count at the next start or update, or the final
    // total.
    t->ends++;
}

TEST(progress, the_count_and_the_write_tell_their_hooks)
{
    const int32_t n = 450;
    std::vector<std::string> rows;
    std::vector<char *> row_ptrs, name_ptrs;
    std::vector<std::string> names;
    std::vector<int32_t> name_sizes;
    for (int32_t i = 0; i < n; i++) {
        rows.push_back(std::string(100, "ACGT"[i % 4]));
        names.push_back("s" + std::to_string(i));
    }
    // A second loop because growing a vector may move its strings, and with them the characters
    // the pointers refer to.
    for (int32_t i = 0; i < n; i++) {
        row_ptrs.push_back(&rows[(size_t)i][0]);
        name_ptrs.push_back(&names[(size_t)i][0]);
        // The size counts the terminating null.
        name_sizes.push_back((int32_t)names[(size_t)i].size() + 1);
    }
    told t;
    const qm_progress hooks = {tell_start, tell_update, tell_end, &t, nullptr};
    test_engine *te = new_test_engine();
    te->enc.progress = &hooks;
    encode_columns(&te->enc, n, 100, row_ptrs.data(), 2);
    std::vector<int32_t> tri((size_t)triangle_size(n));
    count_encoded(&te->enc, tri.data(), 2);
    matrix_writer writer;
    // Smaller than any row, so the matrix is written in many blocks and the hooks hear of more
    // than one.
    te->tuning.writer_block_bytes = 1;
    init_matrix_writer(&writer, &te->account, &te->tuning, &hooks);
    FILE *null = fopen("/dev/null", "w");
    save_distance_matrix(&writer, null, layout_phylip, UINT32_MAX, n, name_sizes.data(), name_ptrs.data(),
                         tri.data(), 2);
    fclose(null);
    // The encoder was given the hooks too, yet encoding adds no label of its own.
    EXPECT_EQ(t.labels, (std::vector<std::string>{"Computing distances", "Saving distances"}));
    EXPECT_EQ(t.ends, 2);
    EXPECT_TRUE(t.in_order);
    EXPECT_GE(t.updates, 100 + 2) << "a hundred batches of tiles, a block of rows at a time";
    // The last stage is the write, which counts in rows, so its total is 450.
    EXPECT_EQ(t.last_total, n);
    free_encoding(&te->enc);
    // Everything charged to the account, by the encoder and the writer alike, has been given back.
    EXPECT_EQ(te->account.held, 0);
    delete te;
}
