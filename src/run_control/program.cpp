#include "run_control/program.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "alignment/alignment.h"
#include "alignment/columns.h"
#include "alignment/fasta_reader.h"
#include "distance/bit_planes.h"
#include "distance/difference_count.h"
#include "distance/phylip_writer.h"
#include "run_control/memory.h"
#include "run_control/options.h"
#include "run_control/progress.h"

FILE *out_stream = nullptr;
char *line_buf = nullptr;
char *start_dir = nullptr;
int32_t start_dir_size = 0;
time_t start_time = 0;

void check_console(int argc)
{
    if (argc > 0 && stdin && stdout && stderr)
        return;
    fprintf(stderr, "No console found\n");
    exit(2);
}

void init_program(int argc)
{
    atexit(done_program);
    check_console(argc);
    start_time = time(nullptr);
    setbuf(stderr, nullptr);
    progress_init();
    line_buf = (char *)mem_alloc(LINE_BUF_SIZE);
    if (!getcwd(line_buf, LINE_BUF_SIZE)) {
        fprintf(stderr, "Can't get current directory\n");
        exit(3);
    }
    start_dir_size = (int32_t)strlen(line_buf) + 1;
    start_dir = (char *)mem_alloc(start_dir_size);
    memcpy(start_dir, line_buf, start_dir_size);
}

void print_banner()
{
    fprintf(stderr, "quillmere " QUILLMERE_VERSION "\n");
    fprintf(stderr, "Pairwise differences of a FASTA alignment as a PHYLIP distance matrix\n");
}

// Opening the output truncates it, so a path naming the input itself would
// destroy the alignment before it is read.
static void refuse_output_over_input()
{
    struct stat out_st, in_st;
    if (stat(out_path, &out_st) != 0)
        return;
    bool same = in_path ? stat(in_path, &in_st) == 0 : fstat(STDIN_FILENO, &in_st) == 0;
    if (!same || out_st.st_dev != in_st.st_dev || out_st.st_ino != in_st.st_ino)
        return;
    fprintf(stderr, "Input and output are the same file \"%s\"\n", out_path);
    exit(1);
}

void open_output()
{
    if (!out_path) {
        out_stream = stdout;
        return;
    }
    refuse_output_over_input();
    out_stream = fopen(out_path, "w");
    if (!out_stream) {
        fprintf(stderr, "Can't create output file \"%s\"\n", out_path);
        exit(1);
    }
}

// A full disk or a vanished output must not pass for a written matrix.
void finish_output()
{
    if (fflush(out_stream) == 0 && !ferror(out_stream))
        return;
    if (out_path)
        fprintf(stderr, "Can't write output file \"%s\"\n", out_path);
    else
        fprintf(stderr, "Can't write to standard output\n");
    exit(1);
}

void done_program()
{
    if (out_stream && out_stream != stdout) {
        fclose(out_stream);
        out_stream = nullptr;
    }
    free_distance_triangle();
    free_encoded_columns();
    free_reader();
    free_alignment();
    if (start_dir) {
        mem_free(start_dir, start_dir_size);
        start_dir = nullptr;
        start_dir_size = 0;
    }
    if (line_buf) {
        mem_free(line_buf, LINE_BUF_SIZE);
        line_buf = nullptr;
    }
    if (mem_allocated > 0)
        fprintf(stderr, "Memory leak! %lld bytes leaked\n", (long long)mem_allocated);
    else if (mem_allocated < 0)
        fprintf(stderr, "Memory error: %lld bytes allocated on exit\n", (long long)mem_allocated);
    fprintf(stderr, "Seconds elapsed: %d\n", (int32_t)(time(nullptr) - start_time));
}

void run_program(int argc, char **argv)
{
    init_program(argc);
    print_banner();
    parse_command_line(argc, argv);
    open_output();
    load_alignment(in_path, thread_count);
    make_columns();
    distances = alloc_distance_triangle(seq_count);
    count_differences(distances);
    save_phylip_matrix(out_stream, seq_count, name_sizes, names, distances);
    finish_output();
}
