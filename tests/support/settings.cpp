// Tests change the program's settings and tuning knobs; whatever a test
// changes, the next one starts from the values the program starts with.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstdint>

#include "base/memory.h"
#include "distance/banded_matrix.h"
#include "distance/engine.h"
#include "distance/phylip_writer.h"
#include "run_control/options.h"
#include "run_control/program.h"
#include "run_control/progress.h"

namespace
{
struct settings {
    int32_t threads, team, portable, progress_on, chunk_stripes, slab_sets, sparse_limit;
    int64_t writer_bytes, fail_countdown;
    double progress_wait;
    int32_t band_rows;
    int32_t folding;
};

settings take_settings()
{
    return {thread_count,         omp_get_max_threads(), force_portable_kernel, progress_enabled,
            forced_chunk_stripes, forced_slab_sets,      forced_sparse_limit,   writer_block_bytes,
            mem_fail_countdown,   progress_delay,        forced_band_rows,      forced_folding};
}

const settings at_start = take_settings();

void restore_settings()
{
    thread_count = at_start.threads;
    omp_set_num_threads(at_start.team);
    force_portable_kernel = at_start.portable;
    progress_enabled = at_start.progress_on;
    forced_chunk_stripes = at_start.chunk_stripes;
    forced_slab_sets = at_start.slab_sets;
    forced_sparse_limit = at_start.sparse_limit;
    forced_band_rows = at_start.band_rows;
    forced_folding = at_start.folding;
    writer_block_bytes = at_start.writer_bytes;
    mem_fail_countdown = at_start.fail_countdown;
    progress_delay = at_start.progress_wait;
    // The command's reader settings, and its reader and alignment ready to
    // load with them.
    qm_default_tuning(&run_tuning);
    run_account.fail_countdown = -1;
    init_reader(&run_reader, &run_tuning, &run_account);
    init_alignment(&run_alignment, &run_account);
}

struct restore_after_each_test : testing::EmptyTestEventListener {
    void OnTestEnd(const testing::TestInfo &) override { restore_settings(); }
};

testing::TestEventListener *const restorer = [] {
    restore_settings();
    testing::TestEventListener *l = new restore_after_each_test;
    testing::UnitTest::GetInstance()->listeners().Append(l);
    return l;
}();
} // namespace
