// Start-up, exit hook and the run's shared buffers.
// Owns out_stream, line_buf, start_dir, start_time, memory_report_fd, and
// the command's knobs, encoding, band walk, writer and triangle.
#pragma once
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "alignment/alignment.h"
#include "alignment/fasta_reader.h"
#include "base/failure.h"
#include "base/memory.h"
#include "distance/banded_matrix.h"
#include "distance/clusters.h"
#include "distance/compared_sites.h"
#include "distance/engine.h"
#include "distance/nearest_walk.h"
#include "distance/phylip_writer.h"
#include "quillmere.h"
#include "run_control/options.h"

#define LINE_BUF_SIZE 65536

// The command's settings, as its options give them.
extern run_settings command_settings;
// The command's one guard and account: every unit of the run counts its
// blocks on run_account, and a failure in any of them comes back to the
// guard, which tells its message and ends the process with its code (the
// exit hook then releases what is held).
extern call_guard run_guard;
extern mem_account run_account;
// Sets run_guard; on a failure below it, the message and the exit.
#define GUARD_RUN()                                                                                          \
    do {                                                                                                     \
        if (setjmp(run_guard.jump))                                                                          \
            end_failed_run();                                                                                \
    } while (0)
[[noreturn]] void end_failed_run();

// The command's knobs (the program's defaults; tests change them before a
// run), the reader and the alignment it fills, its encoding, its walk of
// bands (or of nearest sequences, or clusters), its writer, its triangle
// and, with -sites, the index of the positions each row compares, all
// counted on run_account and released by the exit hook.
extern qm_tuning run_tuning;
extern fasta_reader run_reader;
extern alignment run_alignment;
// The reference alignment of -ref, empty without it.
extern alignment run_references;
extern encoding run_encoding;
extern band_walk run_walk;
extern nearest_walk run_nearest;
extern cluster_state run_clusters;
// The thresholds of -max-dist as clusters take them.
extern uint32_t *run_thresholds;
extern int32_t run_threshold_count;
extern matrix_writer run_writer;
extern site_index run_sites;
extern int32_t *run_triangle;
extern size_t run_triangle_bytes;
// Names the layout can't hold end the run, their message told byte for
// byte, before its stage line.
void refuse_unfit_names_of_run(int32_t layout);

// Messages naming a path, its control bytes escaped (format takes %s for
// each name).
void print_named(const char *format, const char *name);
void print_two_named(const char *format, const char *first, const char *second);
// The second line of a message whose cause is the system's (an errno;
// 0: none known, no line).
void print_cause(int error);
// Ends the run for an output that could not be written whole.
[[noreturn]] void refuse_output_write();

extern FILE *out_stream;
extern char *line_buf;
extern char *start_dir;
extern int32_t start_dir_size;
extern time_t start_time;
// Where an unbalanced count is told: standard error, or the console of a
// process whose other lines are left to another process of the same run.
extern int memory_report_fd;

void init_program(int argc);
void check_console(int argc);
void reserve_standard_descriptors();
void done_program();
void print_banner();
void open_output();
// The alignment at path (null: standard input) read into run_alignment,
// with the stage lines that name the input and tell its size: the input
// opened and named, then read.
void load_run_alignment(const char *path, int32_t threads);
// The loaded rows encoded under the run's rule (and, with -sites, their
// compared positions indexed), then let go. With a share, only the
// share's rows are coded, the scan's findings combined as it says.
void encode_run_alignment(int32_t threads, const encoding_share *share);
// The index the pairs lines take their fourth column from; null without
// -sites.
const site_index *run_sites_asked();
void open_run_input(const char *path);
void read_run_alignment(int32_t threads);
// The reference alignment of -ref read into run_references after the
// input, with its own stage lines; a length other than the input's ends the
// run.
void load_run_references(const char *path, int32_t threads);
void finish_output();
// The encoded alignment counted and written to out_stream, as the options say.
void count_and_save();
void run_program(int argc, char **argv);
