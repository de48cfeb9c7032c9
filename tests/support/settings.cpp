// Tests change the program's settings and tuning knobs; whatever a test
// changes, the next one starts from the values the program starts with.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstdint>

#include "alignment/alignment.h"
#include "alignment/fasta_reader.h"
#include "base/memory.h"
#include "base/tuning.h"
#include "run_control/options.h"
#include "run_control/program.h"
#include "run_control/progress.h"

namespace
{
struct settings {
    int32_t team;
};

settings take_settings()
{
    return {omp_get_max_threads()};
}

const settings at_start = take_settings();

void restore_settings()
{
    command_settings = default_settings();
    omp_set_num_threads(at_start.team);
    progress_init(&run_progress);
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
