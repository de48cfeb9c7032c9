// Times one counting form on a FASTA file, or the fprintf-per-cell PHYLIP
// writer that the tool's own writer is measured against.
//   count_forms FILE engine|acgt|iupac|columns|pairs|fprintf THREADS [WRITE_PATH]
// acgt and iupac: the engine under that counting rule.
// Prints one line of key=value fields on stdout.
#include <omp.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "alignment/alignment.h"
#include "alignment/fasta_reader.h"
#include "base/memory.h"
#include "distance/difference_count.h"
#include "distance/engine.h"
#include "run_control/options.h"
#include "run_control/program.h"
#include "support/reference_columns.h"
#include "support/reference_counting.h"

// Loads an alignment into the shared run state, has the chosen form fill one triangle of pair
// counts, and times loading, preparation, counting and writing separately. The forms all write to
// the same triangle layout, so the checksum and sum printed beside the times show whether two
// forms agree as well as which is faster. The settings and tuning must be in place before the
// load, and the load must finish before the triangle can be sized from the sequence count.
static double now_seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Xor, then multiply, one whole cell per step. The result depends on order, so equal counts stored
// in swapped cells show up here though triangle_sum would miss them.
static uint64_t triangle_checksum(const int32_t *t, int64_t count)
{
    uint64_t h = 1469598103934665603ULL;
    for (int64_t k = 0; k < count; k++) {
        // The unsigned cast keeps a negative cell from sign-extending: -1 enters as 0xFFFFFFFF and
        // leaves the upper half of h to the multiply.
        h ^= (uint32_t)t[k];
        h *= 1099511628211ULL;
    }
    return h;
}

static int64_t triangle_sum(const int32_t *t, int64_t count)
{
    // The total needs 64 bits: three cells of 1,000,000,000 already pass the int32_t range.
    int64_t s = 0;
    for (int64_t k = 0; k < count; k++)
        s += t[k];
    return s;
}

static int32_t name_width()
{
    // Names are padded to at least 10 characters; one name of 14 widens the column to 14 in every
    // row.
    size_t width = 10;
    for (int32_t i = 0; i < run_alignment.seq_count; i++)
        if (strlen(run_alignment.names[i]) > width)
            width = strlen(run_alignment.names[i]);
    return (int32_t)width;
}

// The plain way to write the square matrix: one fprintf per cell.
static void write_by_fprintf(const char *path, const int32_t *t)
{
    FILE *f = fopen(path, "w");
    if (!f) {
        fprintf(stderr, "count_forms: can't create \"%s\"\n", path);
        exit(1);
    }
    int32_t width = name_width();
    fprintf(f, "    %d\n", run_alignment.seq_count);
    for (int64_t i = 0; i < run_alignment.seq_count; i++) {
        fprintf(f, "%-*s", width, run_alignment.names[i]);
        for (int64_t j = 0; j < run_alignment.seq_count; j++) {
            // The triangle holds each pair once, larger index first, and no diagonal: row 2,
            // column 5 reads pair_index(5, 2).
            int32_t d = i == j ? 0 : i > j ? t[pair_index(i, j)] : t[pair_index(j, i)];
            fprintf(f, "  %6d", d);
        }
        fprintf(f, "\n");
    }
    // stdio buffers the output, so a full disk may first show when fclose flushes the rest.
    if (fclose(f) != 0) {
        fprintf(stderr, "count_forms: write error on \"%s\"\n", path);
        exit(1);
    }
}

static void run_engine(int32_t *t, double *build_s, double *count_s, count_rule rule)
{
    double t0 = now_seconds();
    // Fills run_encoding, which count_differences reads, so this has to come first.
    make_columns(&run_encoding, &run_alignment, command_settings.thread_count, rule);
    double t1 = now_seconds();
    count_differences(&run_encoding, t, command_settings.thread_count);
    *build_s = t1 - t0;
    *count_s = now_seconds() - t1;
}

static void run_columns(int32_t *t, double *build_s, double *count_s)
{
    double t0 = now_seconds();
    make_column_strings(&run_alignment);
    double t1 = now_seconds();
    count_differences_by_columns(&run_alignment, t, command_settings.thread_count);
    *build_s = t1 - t0;
    *count_s = now_seconds() - t1;
}

// Works on the rows directly, with nothing to prepare, hence a build time of 0.
static void run_pairs(int32_t *t, double *build_s, double *count_s)
{
    double t0 = now_seconds();
    count_differences_by_pairs(run_alignment.seq_count, run_alignment.aln_len, t, run_alignment.seqs);
    *build_s = 0;
    *count_s = now_seconds() - t0;
}

static void usage()
{
    fprintf(stderr, "usage: count_forms FILE engine|acgt|iupac|columns|pairs|fprintf THREADS [WRITE_PATH]\n");
    exit(1);
}

int main(int argc, char **argv)
{
    if (argc < 4)
        usage();
    const char *form = argv[2];
    command_settings.thread_count = atoi(argv[3]);
    // atoi gives 0 for text that is not a number, so "x" ends here just as "0" does.
    if (command_settings.thread_count < 1)
        usage();
    omp_set_num_threads(command_settings.thread_count);
    setbuf(stderr, nullptr);
    line_buf = (char *)mem_alloc(&run_account, LINE_BUF_SIZE);

    // The plain forms read the rows themselves: every row is held whole.
    if (!strcmp(form, "columns") || !strcmp(form, "pairs")) {
        run_tuning.min_stored_bytes = INT64_MAX;
        run_tuning.max_held_bytes = INT64_MAX;
    }
    double t0 = now_seconds();
    GUARD_RUN();
    init_reader(&run_reader, &run_tuning, &run_account);
    init_alignment(&run_alignment, &run_account);
    load_run_alignment(argv[1], command_settings.thread_count);
    double load_s = now_seconds() - t0;
    int32_t *t = alloc_distance_triangle(&run_account, run_alignment.seq_count, &run_triangle_bytes);
    run_triangle = t;
    // A write_s of -1 in the output means that nothing was written, as opposed to a very quick
    // write.
    double build_s = 0, count_s = 0, write_s = -1;
    if (!strcmp(form, "engine") || !strcmp(form, "fprintf"))
        run_engine(t, &build_s, &count_s, COUNT_ALL);
    else if (!strcmp(form, "acgt"))
        run_engine(t, &build_s, &count_s, COUNT_ACGT);
    else if (!strcmp(form, "iupac"))
        run_engine(t, &build_s, &count_s, COUNT_IUPAC);
    else if (!strcmp(form, "columns"))
        run_columns(t, &build_s, &count_s);
    else if (!strcmp(form, "pairs"))
        run_pairs(t, &build_s, &count_s);
    else
        usage();
    if (!strcmp(form, "fprintf")) {
        double w0 = now_seconds();
        // Without a path the text goes to /dev/null, which leaves mostly the cost of formatting.
        write_by_fprintf(argc > 4 ? argv[4] : "/dev/null", t);
        write_s = now_seconds() - w0;
    }
    int64_t cells = triangle_size(run_alignment.seq_count);
    printf("form=%s threads=%d n=%d len=%lld load_s=%.6f build_s=%.6f count_s=%.6f write_s=%.6f "
           "checksum=%016llx sum=%lld\n",
           form, command_settings.thread_count, run_alignment.seq_count, (long long)run_alignment.aln_len,
           load_s, build_s, count_s, write_s, (unsigned long long)triangle_checksum(t, cells),
           (long long)triangle_sum(t, cells));
    return 0;
}
