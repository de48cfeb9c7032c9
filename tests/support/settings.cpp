// Tests change the program's settings and tuning knobs; whatever a test
// changes, the next one starts from the values the program starts with.
#include <gtest/gtest.h>
#include <omp.h>

#include <csetjmp>
#include <cstdint>

#include "alignment/fasta_reader.h"
#include "alignment/row_store.h"
#include "distance/banded_matrix.h"
#include "distance/engine.h"
#include "distance/phylip_writer.h"
#include "base/memory.h"
#include "run_control/options.h"
#include "run_control/progress.h"

namespace
{
struct settings {
    int32_t threads, team, portable, progress_on, chunk_stripes, slab_sets, sparse_limit;
    int64_t aln_len_limit, seq_count_limit, indexed_bytes, writer_bytes, fail_countdown, stored_bytes,
        held_bytes;
    double progress_wait;
    jmp_buf *reader_jump;
    int32_t row_store;
    int32_t band_rows;
    int32_t folding;
};

settings take_settings()
{
    return {thread_count,         omp_get_max_threads(), force_portable_kernel, progress_enabled,
            forced_chunk_stripes, forced_slab_sets,      forced_sparse_limit,   max_aln_len,
            max_seq_count,        min_indexed_bytes,     writer_block_bytes,    mem_fail_countdown,
            min_stored_bytes,     max_held_bytes,        progress_delay,        reader_exit_jump,
            forced_row_store,     forced_band_rows,      forced_folding};
}

const settings at_start = take_settings();

void restore_settings()
{
    thread_count = at_start.threads;
    omp_set_num_threads(at_start.team);
    force_portable_kernel = at_start.portable;
    progress_enabled = at_start.progress_on;
    max_aln_len = at_start.aln_len_limit;
    max_seq_count = at_start.seq_count_limit;
    min_indexed_bytes = at_start.indexed_bytes;
    forced_chunk_stripes = at_start.chunk_stripes;
    forced_slab_sets = at_start.slab_sets;
    forced_sparse_limit = at_start.sparse_limit;
    forced_band_rows = at_start.band_rows;
    forced_folding = at_start.folding;
    writer_block_bytes = at_start.writer_bytes;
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
