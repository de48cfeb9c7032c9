#include "run_control/mpi_output.h"

#include <mpi.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/memory.h"
#include "distance/banded_matrix.h"
#include "distance/phylip_writer.h"
#include "distance/table_text.h"
#include "run_control/mpi_exit.h"
#include "run_control/mpi_run.h"
#include "run_control/mpi_write_queue.h"
#include "run_control/options.h"
#include "run_control/output_file.h"
#include "run_control/program.h"
#include "run_control/progress.h"

// A piece of one send or one write call, within MPI's int counts.
#define TRANSFER_PIECE ((int64_t)4 << 20)
#define BAND_TAG 2

struct mpi_output_state {
    int32_t shared; // every process writes the new file
    MPI_File file;
    int32_t file_open;
    char *path; // of the new file, on the processes other than the first
    size_t path_size;
    FILE *aside; // in memory: the first line, and what the writer says first elsewhere
    char *head;  // the first line's mapping
    int64_t head_size;
    char *received; // on the first process, writing alone
    int64_t n;
    int32_t failed; // a shared write failed; told once the walk is over
};

static mpi_output_state mo;

static void unmap_head()
{
    if (mo.head)
        munmap(mo.head, (size_t)mo.head_size);
    mo.head = nullptr;
    mo.head_size = 0;
}

void free_mpi_output()
{
    free_write_queue();
    unmap_head();
    if (mo.aside)
        fclose(mo.aside);
    mo.aside = nullptr;
    if (mo.path)
        mem_free(&run_account, mo.path, mo.path_size);
    mo.path = nullptr;
    if (mo.received)
        mem_free(&run_account, mo.received, TRANSFER_PIECE);
    mo.received = nullptr;
}

// The first process's new file, opened by every process; its path is
// sent to the others, which copy it first. One process alone writes it as
// a single run does.
static void share_new_file()
{
    const char *path = mpi_rank == 0 && out_stream != stdout ? new_output_path() : nullptr;
    int64_t length = path && mpi_size > 1 ? (int64_t)strlen(path) : -1;
    MPI_Bcast(&length, 1, MPI_INT64_T, 0, MPI_COMM_WORLD);
    if (length < 0)
        return;
    if (mpi_rank != 0) {
        mo.path_size = (size_t)length + 1;
        mo.path = (char *)mem_alloc(&run_account, mo.path_size);
        path = mo.path;
    }
    check_mpi_status();
    MPI_Bcast((void *)path, (int)length + 1, MPI_CHAR, 0, MPI_COMM_WORLD);
    mo.shared = 1;
    if (MPI_File_open(MPI_COMM_WORLD, path, MPI_MODE_WRONLY, MPI_INFO_NULL, &mo.file) != MPI_SUCCESS) {
        print_named("Can't create output file \"%s\"\n", command_settings.out_path);
        exit(1);
    }
    mo.file_open = 1;
}

static void open_aside_file()
{
    int fd = memfd_create("quillmere-aside", MFD_CLOEXEC);
    mo.aside = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (fd >= 0 && !mo.aside)
        close(fd);
    if (!mo.aside)
        refuse_output_write();
}

void open_mpi_output()
{
    if (mpi_rank == 0)
        open_output();
    check_mpi_status();
    share_new_file();
    open_aside_file();
    if (!mo.shared && mpi_rank == 0)
        mo.received = (char *)mem_alloc(&run_account, TRANSFER_PIECE);
    check_mpi_status();
}

static int64_t min64(int64_t a, int64_t b)
{
    return a < b ? a : b;
}

static void send_text(const char *text, int64_t size)
{
    MPI_Send(&size, 1, MPI_INT64_T, 0, BAND_TAG, MPI_COMM_WORLD);
    for (int64_t from = 0; from < size; from += TRANSFER_PIECE)
        MPI_Send(text + from, (int)min64(TRANSFER_PIECE, size - from), MPI_BYTE, 0, BAND_TAG, MPI_COMM_WORLD);
}

// Flushed at once: the writer's next block goes to the descriptor past the
// stream's buffer. A failed write stays in the stream's error state, told
// when it is closed.
static void write_received(int32_t from_rank)
{
    int64_t size = 0;
    MPI_Recv(&size, 1, MPI_INT64_T, from_rank, BAND_TAG, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    for (int64_t from = 0; from < size; from += TRANSFER_PIECE) {
        int length = (int)min64(TRANSFER_PIECE, size - from);
        MPI_Recv(mo.received, length, MPI_BYTE, from_rank, BAND_TAG, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        fwrite(mo.received, 1, (size_t)length, out_stream);
        fflush(out_stream);
    }
}

// Block k of every process: band k * mpi_size + rank.
static void write_mpi_block(band_walk *w, int64_t k, void *)
{
    int64_t size = 0;
    if (mo.shared) {
        progress_update(&run_progress, block_first_row(&w->writer, k), mo.n);
        const char *text = block_text(&w->writer, k, &size);
        queue_band_text(text, size);
    } else if (mpi_rank == 0) {
        write_matrix_block(&w->writer, k);
        for (int32_t r = 1; r < mpi_size; r++)
            write_received(r);
    } else {
        const char *text = block_text(&w->writer, k, &size);
        send_text(text, size);
    }
}

// The first line the writer put aside, on the first process.
static void map_head()
{
    struct stat st;
    if (mpi_rank != 0)
        return;
    if (fflush(mo.aside) != 0 || ferror(mo.aside) || fstat(fileno(mo.aside), &st) != 0)
        refuse_output_write();
    void *text = st.st_size > 0
                     ? mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_SHARED, fileno(mo.aside), 0)
                     : nullptr;
    if (text == MAP_FAILED)
        refuse_output_write();
    mo.head = (char *)text;
    mo.head_size = st.st_size;
}

// Bands dealt out in turn: band b to process b % mpi_size, all of the same
// height, so each process has about as many pairs and identical rows fold
// as in a single run. One process alone runs as a single run.
void save_mpi_matrix(int64_t ring_bytes, int32_t layout, uint32_t max_dist, int32_t n,
                     const int32_t *name_sizes, char *const *names, int32_t threads)
{
    if (mpi_size == 1) {
        count_and_save();
        return;
    }
    fprintf(stderr, "Computing distances\n");
    mo.n = n;
    if (mo.shared)
        start_write_queue(mo.file, ring_bytes);
    // Elsewhere than the first process writing alone, the writer's first
    // line goes aside; the first process's is then the shared file's first
    // round.
    FILE *stream = mpi_rank == 0 && !mo.shared ? out_stream : mo.aside;
    refuse_unfit_names_of_run(layout);
    fputs(layout_stage_line(layout), stderr);
    init_band_walk(&run_walk, &run_encoding);
    set_matrix_sites(&run_walk.writer, run_sites_asked());
    int64_t blocks = start_band_walk(&run_walk, stream, layout, max_dist, n, name_sizes, names, threads,
                                     mpi_rank, mpi_size);
    if (mo.shared)
        map_head();
    check_mpi_status();
    if (mo.shared) {
        queue_band_text(mo.head, mo.head_size);
        unmap_head();
    }
    if (blocks > 0)
        run_band_walk(&run_walk, write_mpi_block, nullptr);
    if (mo.shared && !drain_write_queue())
        mo.failed = 1;
    free_write_queue();
    if (mo.failed)
        refuse_output_write();
}

void finish_mpi_output()
{
    check_mpi_status();
    if (mo.file_open) {
        mo.file_open = 0;
        if (MPI_File_close(&mo.file) != MPI_SUCCESS)
            refuse_output_write();
    }
    check_mpi_status();
    if (mpi_rank == 0)
        finish_output();
    check_mpi_status();
}
