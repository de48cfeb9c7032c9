// Tests change the program's settings and tuning knobs; whatever a test
// changes, the next one starts from the values the program starts with.
#include <gtest/gtest.h>
#include <omp.h>

#include <csetjmp>
#include <cstdint>

#include "alignment/fasta_reader.h"
#include "alignment/row_store.h"
#include "base/memory.h"
#include "base/tuning.h"
#include "run_control/options.h"
#include "run_control/program.h"
#include "run_control/progress.h"

namespace
{
struct settings {
    int32_t threads, team, progress_on;
    int64_t aln_len_limit, seq_count_limit, indexed_bytes, fail_countdown, stored_bytes, held_bytes;
    double progress_wait;
    jmp_buf *reader_jump;
    int32_t row_store;
};

settings take_settings()
{
    return {thread_count,   omp_get_max_threads(), progress_enabled,   max_aln_len,
            max_seq_count,  min_indexed_bytes,     mem_fail_countdown, min_stored_bytes,
            max_held_bytes, progress_delay,        reader_exit_jump,   forced_row_store};
}

const settings at_start = take_settings();

void restore_settings()
{
    thread_count = at_start.threads;
    omp_set_num_threads(at_start.team);
    progress_enabled = at_start.progress_on;
    max_aln_len = at_start.aln_len_limit;
    max_seq_count = at_start.seq_count_limit;
    min_indexed_bytes = at_start.indexed_bytes;
    // The command's knobs start each test as the program starts them.
    run_tuning = default_tuning;
    run_account.fail_countdown = -1;
    mem_fail_countdown = at_start.fail_countdown;
    progress_delay = at_start.progress_wait;
    reader_exit_jump = at_start.reader_jump;
    min_stored_bytes = at_start.stored_bytes;
    max_held_bytes = at_start.held_bytes;
    forced_row_store = at_start.row_store;
}

struct restore_after_each_test : testing::EmptyTestEventListener {
    void OnTestEnd(const testing::TestInfo &) override { restore_settings(); }
};

testing::TestEventListener *const restorer = [] {
    testing::TestEventListener *l = new restore_after_each_test;
    testing::UnitTest::GetInstance()->listeners().Append(l);
    return l;
}();
} // namespace
