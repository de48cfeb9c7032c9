// Times the PHYLIP writer alone on a counted FASTA file, each write to a new
// file, beside two floors for the same number of bytes into a new file: a
// copy of the written matrix as cat makes it, and writes of one buffer that
// stays in cache, with no reading at all. Dirty pages are flushed before
// each, so that none pays for another's writeback.
//   time_writer FILE THREADS OUT_PATH REPEAT [BLOCK_BYTES [LAYOUT [MAX_DIST]]]
// (BLOCK_BYTES 0 keeps the writer's own; LAYOUT as -format takes it.)
// Prints one line per write and a last line of key=value fields on stdout.
#include <fcntl.h>
#include <omp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "alignment/alignment.h"
#include "alignment/fasta_reader.h"
#include "base/memory.h"
#include "distance/difference_count.h"
#include "distance/engine.h"
#include "distance/phylip_writer.h"
#include "distance/table_text.h"
#include "run_control/options.h"
#include "run_control/program.h"

static double now_seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// As cat does: 128 KiB reads and writes.
static double copy_file(const char *from, const char *to)
{
    static char buf[1 << 17];
    unlink(to);
    sync();
    double t0 = now_seconds();
    int in = open(from, O_RDONLY), out = open(to, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0) {
        fprintf(stderr, "time_writer: can't copy \"%s\"\n", from);
        exit(1);
    }
    ssize_t got;
    while ((got = read(in, buf, sizeof buf)) > 0)
        if (write(out, buf, (size_t)got) != got) {
            fprintf(stderr, "time_writer: write error on \"%s\"\n", to);
            exit(1);
        }
    close(in);
    close(out);
    return now_seconds() - t0;
}

static double write_buffer(const char *to, int64_t size)
{
    static char buf[1 << 17];
    unlink(to);
    sync();
    double t0 = now_seconds();
    int out = open(to, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (int64_t done = 0; out >= 0 && done < size;) {
        ssize_t put = write(out, buf, (size_t)(size - done < (int64_t)sizeof buf ? size - done : sizeof buf));
        if (put <= 0) {
            fprintf(stderr, "time_writer: write error on \"%s\"\n", to);
            exit(1);
        }
        done += put;
    }
    close(out);
    return now_seconds() - t0;
}

static int64_t file_size(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 ? (int64_t)st.st_size : 0;
}

static double write_once(const char *path, int32_t threads)
{
    unlink(path);
    sync();
    double t0 = now_seconds();
    FILE *f = fopen(path, "w");
    if (!f) {
        fprintf(stderr, "time_writer: can't create \"%s\"\n", path);
        exit(1);
    }
    save_distance_matrix(&run_writer, f, command_settings.output_layout, command_settings.max_dist,
                         run_alignment.seq_count, run_alignment.name_sizes, run_alignment.names, run_triangle,
                         threads);
    if (fflush(f) != 0 || ferror(f) || fclose(f) != 0) {
        fprintf(stderr, "time_writer: write error on \"%s\"\n", path);
        exit(1);
    }
    return now_seconds() - t0;
}

int main(int argc, char **argv)
{
    if (argc < 5) {
        fprintf(stderr, "usage: time_writer FILE THREADS OUT_PATH REPEAT"
                        " [BLOCK_BYTES [LAYOUT [MAX_DIST]]]\n");
        return 1;
    }
    command_settings.thread_count = atoi(argv[2]);
    omp_set_num_threads(command_settings.thread_count);
    if (argc > 5 && atoll(argv[5]) > 0)
        run_tuning.writer_block_bytes = atoll(argv[5]);
    if (argc > 6 && (command_settings.output_layout = layout_by_name(argv[6])) < 0) {
        fprintf(stderr, "time_writer: no layout \"%s\"\n", argv[6]);
        return 1;
    }
    if (argc > 7)
        command_settings.max_dist = (uint32_t)strtoul(argv[7], nullptr, 10);
    line_buf = (char *)mem_alloc(&run_account, LINE_BUF_SIZE);
    GUARD_RUN();
    init_reader(&run_reader, &run_tuning, &run_account);
    init_alignment(&run_alignment, &run_account);
    load_run_alignment(argv[1], command_settings.thread_count);
    make_columns(&run_encoding, &run_alignment, command_settings.thread_count);
    run_triangle = alloc_distance_triangle(&run_account, run_alignment.seq_count, &run_triangle_bytes);
    count_differences(&run_encoding, run_triangle, command_settings.thread_count);
    init_matrix_writer(&run_writer, &run_account, &run_tuning, nullptr);
    std::string copy_path = std::string(argv[3]) + ".copy";
    double best_write = 1e9, best_copy = 1e9, best_buffer = 1e9;
    for (int r = 0; r < atoi(argv[4]); r++) {
        double w = write_once(argv[3], command_settings.thread_count);
        double c = copy_file(argv[3], copy_path.c_str());
        double b = write_buffer(copy_path.c_str(), file_size(argv[3]));
        printf("write_s=%.4f copy_s=%.4f buffer_s=%.4f\n", w, c, b);
        best_write = w < best_write ? w : best_write;
        best_copy = c < best_copy ? c : best_copy;
        best_buffer = b < best_buffer ? b : best_buffer;
    }
    unlink(copy_path.c_str());
    printf("threads=%d n=%d bytes=%lld best_write_s=%.4f best_copy_s=%.4f best_buffer_s=%.4f to_copy=%.2f "
           "to_buffer=%.2f\n",
           command_settings.thread_count, run_alignment.seq_count, (long long)file_size(argv[3]), best_write,
           best_copy, best_buffer, best_write / best_copy, best_write / best_buffer);
    return 0;
}
