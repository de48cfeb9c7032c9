// Loads that meet an input file cut short under them, for death tests run
// in a child: at its exit the child releases what the exit hook would of
// the reader and the store, and tells what was still counted as "[left N]"
// on standard error.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "alignment/alignment.h"
#include "alignment/fasta_reader.h"
#include "alignment/input_source.h"
#include "alignment/row_store.h"
#include "base/memory.h"
#include "distance/engine.h"
#include "support/command_state.h"
#include "support/run_binary.h"

// Records of random ACGT in lines of 60, each record's last line ended,
// the same text for the same seed: inputs to cut or change under a load.
static inline std::string wrapped_records(int records, int length, uint32_t seed)
{
    std::string text;
    for (int r = 0; r < records; r++) {
        text += ">record " + std::to_string(r) + "\n";
        for (int i = 0; i < length; i++) {
            seed = seed * 1103515245u + 12345u;
            text += "ACGT"[(seed >> 16) & 3];
            if (i % 60 == 59)
                text += '\n';
        }
        if (text.back() != '\n')
            text += '\n';
    }
    return text;
}

static int64_t left_baseline;

static void report_left()
{
    free_encoding(&run_encoding);
    free_reader(&run_reader);
    free_alignment(&run_alignment);
    fprintf(stderr, "[left %lld]", (long long)(command_held() - left_baseline));
}

static void count_left_at_exit()
{
    left_baseline = command_held();
    atexit(report_left);
}

// Opens the file as a path, or as standard input, and starts counting.
// On more than one thread the headers are then found in parallel. A
// failure is told and ends the child as it ends the command.
#define open_counted(path, bytes, as_stdin)                                                                  \
    do {                                                                                                     \
        GUARD_RUN();                                                                                         \
        open_uncounted(path, bytes, as_stdin);                                                               \
    } while (0)
static void open_uncounted(const std::string &path, const std::string &bytes, bool as_stdin)
{
    run_tuning.min_indexed_bytes = 0;
    write_file(path, bytes);
    count_left_at_exit();
    if (as_stdin)
        dup2(open(path.c_str(), O_RDONLY), STDIN_FILENO);
    open_run_input(as_stdin ? nullptr : path.c_str());
}

// Cut between the opening and the reading pass: the pass, or the
// inflation of a gzip file, meets the missing pages.
static inline void load_cut_before_reading(const std::string &path, const std::string &bytes, int64_t cut,
                                           bool as_stdin, int32_t threads)
{
    open_counted(path, bytes, as_stdin);
    if (truncate(path.c_str(), cut) != 0)
        exit(99);
    read_run_alignment(threads);
    exit(0);
}

// Cut after the reading pass: the row copy (or the coding of stored rows)
// meets the missing pages, or the check of the rows before a refusal found
// at the end.
static inline void load_cut_before_copy(const std::string &path, const std::string &bytes, int64_t cut,
                                        int32_t threads)
{
    open_counted(path, bytes, false);
    const char *piece;
    int64_t n = read_input(&run_reader.in, &piece);
    reader_start(&run_reader, &run_alignment);
    reader_defer_rows(&run_reader, threads);
    reader_feed(&run_reader, piece, n);
    if (truncate(path.c_str(), cut) != 0)
        exit(99);
    reader_finish(&run_reader);
    exit(0);
}
