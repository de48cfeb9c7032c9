#include <climits>

#include "quillmere.h"

// The command's values.
void qm_default_tuning(qm_tuning *tuning)
{
    *tuning = {};
    tuning->portable_kernel = 0;
    tuning->chunk_stripes = 0;
    tuning->slab_sets = 0;
    tuning->sparse_limit = -1;
    tuning->band_rows = 0;
    tuning->folding = 0;
    tuning->writer_block_bytes = (int64_t)64 << 20;
    tuning->max_aln_len = INT_MAX;
    tuning->max_seq_count = INT_MAX;
    // Below this a parallel region costs about what the index saves.
    tuning->min_indexed_bytes = (int64_t)4 << 20;
    tuning->row_store = 0;
    tuning->min_stored_bytes = (int64_t)1 << 30;
    tuning->max_held_bytes = (int64_t)64 << 20;
    tuning->fail_after = -1;
}
