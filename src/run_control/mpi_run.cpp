#include "run_control/mpi_run.h"

#include <cstdio>
#include <cstdlib>

#include "alignment/alignment.h"
#include "run_control/mpi_exit.h"
#include "run_control/mpi_input.h"
#include "run_control/mpi_output.h"
#include "run_control/options.h"
#include "run_control/program.h"

// Said after the thread line, and worded as it is.
static void announce_processes()
{
    if (mpi_size == 1)
        fprintf(stderr, "Using 1 process\n");
    else
        fprintf(stderr, "Using %d processes\n", mpi_size);
}

// What only one process can do: queries against references, a row's
// nearest (they need every band) and the clusters (every pair).
static void refuse_single_process_only()
{
    const char *message = nullptr;
    if (command_settings.ref_given)
        message = "-ref is not available across MPI processes; use quillmere\n";
    else if (command_settings.nearest)
        message = "-nearest is not available across MPI processes; use quillmere\n";
    else if (command_settings.output_layout == layout_clusters)
        message = "-format clusters is not available across MPI processes; use quillmere\n";
    if (!message)
        return;
    fputs(message, stderr);
    exit(1);
}

// The single run's stages, with a status check wherever a process may
// have failed alone.
void run_mpi_program(int argc, char **argv, const mpi_knobs *knobs)
{
    GUARD_RUN();
    init_program(argc);
    start_mpi(&argc, &argv);
    print_banner();
    parse_command_line(argc, argv, &command_settings);
    refuse_single_process_only();
    announce_processes();
    open_mpi_output();
    load_and_share_alignment(knobs->receive_fail_after);
    save_mpi_matrix(knobs->ring_bytes, command_settings.output_layout, command_settings.max_dist,
                    run_alignment.seq_count, run_alignment.name_sizes, run_alignment.names,
                    command_settings.thread_count);
    finish_mpi_output();
}
