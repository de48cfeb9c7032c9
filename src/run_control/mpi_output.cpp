#include "run_control/mpi_output.h"

#include <mpi.h>
#include <omp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "distance/banded_matrix.h"
#include "distance/engine.h"
#include "distance/phylip_writer.h"
#include "distance/table_text.h"
#include "run_control/memory.h"
#include "run_control/mpi_exit.h"
#include "run_control/mpi_run.h"
#include "run_control/options.h"
#include "run_control/output_file.h"
#include "run_control/program.h"
#include "run_control/progress.h"

// Text a process formats in one round, about; memory stays within it.
#define BAND_TEXT_BYTES ((int64_t)32 << 20)
// A piece of one send or one write call, within MPI's int counts.
#define TRANSFER_PIECE ((int64_t)4 << 20)
#define WRITE_PIECE ((int64_t)1 << 30)
#define BAND_TAG 2
// A band counted on its own holds at least a row of the engine's tiles,
// and its counters take about this much: few rounds, each of few bytes
// where the output is small (pairs under a threshold).
#define BAND_COUNT_BYTES ((int64_t)64 << 20)

struct mpi_output_state {
    int32_t shared;  // every process writes the new file
    MPI_File file;
    int32_t file_open;
    char *path;  // of the new file, on the processes other than the first
    size_t path_size;
    FILE *band;
    char *text;  // the band's mapping
    int64_t text_size;
    char *received;  // on the first process, writing alone
    int64_t base;    // bytes of the output before this round
    int32_t *counts;  // the band's counters, when it is counted on its own
    size_t counts_size;
};

static mpi_output_state mo;

static void free_band_counts()
{
    if (mo.counts)
        mem_free(mo.counts, mo.counts_size);
    mo.counts = nullptr;
    mo.counts_size = 0;
}

void free_mpi_output()
{
    free_band_counts();
    if (mo.text)
        munmap(mo.text, (size_t)mo.text_size);
    mo.text = nullptr;
    mo.text_size = 0;
    if (mo.band)
        fclose(mo.band);
    mo.band = nullptr;
    if (mo.path)
        mem_free(mo.path, mo.path_size);
    mo.path = nullptr;
    if (mo.received)
        mem_free(mo.received, TRANSFER_PIECE);
    mo.received = nullptr;
}

[[noreturn]] static void refuse_write()
{
    if (out_path)
        fprintf(stderr, "Can't write output file \"%s\"\n", out_path);
    else
        fprintf(stderr, "Can't write to standard output\n");
    exit(1);
}

// The first process's new file, opened by every process; its path is
// sent to the others, which copy it first.
static void share_new_file()
{
    const char *path = mpi_rank == 0 && out_stream != stdout ? new_output_path() : nullptr;
    int64_t length = path ? (int64_t)strlen(path) : -1;
    MPI_Bcast(&length, 1, MPI_INT64_T, 0, MPI_COMM_WORLD);
    if (length < 0)
        return;
    if (mpi_rank != 0) {
        mo.path_size = (size_t)length + 1;
        mo.path = (char *)mem_alloc(mo.path_size);
        path = mo.path;
    }
    check_mpi_status();
    MPI_Bcast((void *)path, (int)length + 1, MPI_CHAR, 0, MPI_COMM_WORLD);
    mo.shared = 1;
    if (MPI_File_open(MPI_COMM_WORLD, path, MPI_MODE_WRONLY, MPI_INFO_NULL, &mo.file) != MPI_SUCCESS) {
        fprintf(stderr, "Can't create output file \"%s\"\n", out_path);
        exit(1);
    }
    mo.file_open = 1;
}

static void open_band_file()
{
    int fd = memfd_create("quillmere-band", MFD_CLOEXEC);
    mo.band = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (fd >= 0 && !mo.band)
        close(fd);
}

void open_mpi_output()
{
    if (mpi_rank == 0)
        open_output();
    check_mpi_status();
    share_new_file();
    open_band_file();
    if (!mo.shared && mpi_rank == 0)
        mo.received = (char *)mem_alloc(TRANSFER_PIECE);
    check_mpi_status();
}

struct round_plan {
    int32_t layout;
    int64_t n;
    int64_t cells;  // a process's share of a round
};

// Cells of rows [0, r) in the layout, and one more for each row's name, so
// that every row weighs something.
static int64_t cells_before(const round_plan *p, int64_t r)
{
    int64_t n = p->n;
    if (p->layout == layout_phylip_lower)
        return r * (r - 1) / 2 + r;
    if (p->layout == layout_pairs)
        return r * n - r * (r + 1) / 2 + r;
    return r * n + r;
}

// The first row in [lo, hi] with at least `cells` cells before it.
static int64_t row_at(const round_plan *p, int64_t cells, int64_t lo, int64_t hi)
{
    while (lo < hi) {
        int64_t mid = lo + (hi - lo) / 2;
        if (cells_before(p, mid) >= cells)
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

static void plan_rounds(round_plan *p, int32_t layout, int32_t n, const int32_t *name_sizes, bool banded)
{
    int64_t longest = 0;
    for (int32_t i = 0; i < n; i++)
        if (name_sizes[i] - 1 > longest)
            longest = name_sizes[i] - 1;
    int64_t cell_bytes = layout == layout_pairs ? 2 * longest + 8 : 8;
    p->layout = layout;
    p->n = n;
    p->cells = BAND_TEXT_BYTES / cell_bytes > 1 ? BAND_TEXT_BYTES / cell_bytes : 1;
    int64_t counted = BAND_COUNT_BYTES / (int64_t)sizeof(int32_t);
    if (banded && p->cells < counted)
        p->cells = counted;
    if (banded && p->cells < (int64_t)TILE_ROWS * n)
        p->cells = (int64_t)TILE_ROWS * n;
}

// Rows [b0, b1) counted against every row they need, in tiles shared out
// among the threads.
static void count_band(const band_request *want, int64_t n, int64_t b0, int64_t b1, int32_t threads)
{
    free_band_counts();
    if (b0 >= b1)
        return;
    mo.counts_size = (size_t)((b1 - b0) * n) * sizeof(int32_t);
    mo.counts = (int32_t *)mem_alloc(mo.counts_size);
    int64_t tiles = band_tiles(b0, b1);
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads) if (threads > 1)
    for (int64_t t = 0; t < tiles; t++)
        count_band_part(want, b0, b1, t, mo.counts);
}

static void unmap_band()
{
    if (mo.text)
        munmap(mo.text, (size_t)mo.text_size);
    mo.text = nullptr;
    mo.text_size = 0;
}

// The band's text, formatted into the band file and mapped, from the
// triangle or from the band's own counters; the first process's first band
// begins with the first line.
static void format_band(int32_t layout, uint32_t max_dist, int32_t n, const int32_t *name_sizes,
                        char *const *names, const int32_t *triangle, int32_t threads, int64_t b0, int64_t b1,
                        bool first_line)
{
    if (!mo.band)
        refuse_write();
    if (fflush(mo.band) != 0 || ftruncate(fileno(mo.band), 0) != 0 || fseek(mo.band, 0, SEEK_SET) != 0)
        refuse_write();
    if (first_line)
        write_first_line(mo.band, layout, n, name_sizes, names);
    if (triangle)
        save_matrix_rows(mo.band, layout, max_dist, n, name_sizes, names, triangle, threads, (int32_t)b0,
                         (int32_t)b1);
    else
        save_band_rows(mo.band, layout, max_dist, n, name_sizes, names, mo.counts, threads, (int32_t)b0,
                       (int32_t)b1);
    free_band_counts();
    struct stat st;
    if (fflush(mo.band) != 0 || ferror(mo.band) || fstat(fileno(mo.band), &st) != 0)
        refuse_write();
    if (st.st_size == 0)
        return;
    void *text = mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_SHARED, fileno(mo.band), 0);
    if (text == MAP_FAILED)
        refuse_write();
    mo.text = (char *)text;
    mo.text_size = st.st_size;
}

static int64_t min64(int64_t a, int64_t b) { return a < b ? a : b; }

// One collective write a piece, as many on every process, at the band's
// offset in the round.
static void write_band_shared()
{
    int64_t size = mo.text_size, offset = 0, total = 0;
    MPI_Exscan(&size, &offset, 1, MPI_INT64_T, MPI_SUM, MPI_COMM_WORLD);
    if (mpi_rank == 0)
        offset = 0;
    MPI_Allreduce(&size, &total, 1, MPI_INT64_T, MPI_SUM, MPI_COMM_WORLD);
    int64_t mine = (size + WRITE_PIECE - 1) / WRITE_PIECE, pieces = 0;
    MPI_Allreduce(&mine, &pieces, 1, MPI_INT64_T, MPI_MAX, MPI_COMM_WORLD);
    bool ok = true;
    for (int64_t k = 0; k < pieces; k++) {
        int64_t from = min64(k * WRITE_PIECE, size);
        int length = (int)min64(WRITE_PIECE, size - from);
        char *at = mo.text ? mo.text + from : (char *)&size;
        MPI_Status status;
        int written = 0;
        int rc = MPI_File_write_at_all(mo.file, (MPI_Offset)(mo.base + offset + from), at, length, MPI_BYTE, &status);
        if (rc == MPI_SUCCESS)
            MPI_Get_count(&status, MPI_BYTE, &written);
        ok = ok && rc == MPI_SUCCESS && written == length;
    }
    mo.base += total;
    if (!ok)
        refuse_write();
}

static void send_band()
{
    int64_t size = mo.text_size;
    MPI_Send(&size, 1, MPI_INT64_T, 0, BAND_TAG, MPI_COMM_WORLD);
    for (int64_t from = 0; from < size; from += TRANSFER_PIECE)
        MPI_Send(mo.text + from, (int)min64(TRANSFER_PIECE, size - from), MPI_BYTE, 0, BAND_TAG, MPI_COMM_WORLD);
}

// A failed write stays in the stream's error state, told when it is closed.
static void write_received(int32_t from_rank)
{
    int64_t size = 0;
    MPI_Recv(&size, 1, MPI_INT64_T, from_rank, BAND_TAG, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    for (int64_t from = 0; from < size; from += TRANSFER_PIECE) {
        int length = (int)min64(TRANSFER_PIECE, size - from);
        MPI_Recv(mo.received, length, MPI_BYTE, from_rank, BAND_TAG, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        fwrite(mo.received, 1, (size_t)length, out_stream);
    }
}

static void write_bands_in_order()
{
    if (mpi_rank != 0) {
        send_band();
        return;
    }
    if (mo.text_size > 0)
        fwrite(mo.text, 1, (size_t)mo.text_size, out_stream);
    for (int32_t r = 1; r < mpi_size; r++)
        write_received(r);
}

void save_mpi_matrix(int32_t layout, uint32_t max_dist, int32_t n, const int32_t *name_sizes, char *const *names,
                     const int32_t *triangle, int32_t threads)
{
    refuse_unfit_names(layout, n, name_sizes, names);
    fputs(layout_stage_line(layout), stderr);
    threads = threads > 1 ? threads : 1;
    round_plan plan;
    plan_rounds(&plan, layout, n, name_sizes, !triangle);
    // Rounds cut bands of varying heights, which identical rows do not fold into.
    band_request want = band_request_of(layout, max_dist, 0);
    if (!triangle)
        start_band_count(&want, threads);
    progress_start(triangle ? "Saving distances" : "Computing distances");
    int64_t r0 = 0;
    do {
        int64_t c0 = cells_before(&plan, r0);
        int64_t r1 = row_at(&plan, c0 + plan.cells * mpi_size, r0, n);
        int64_t c1 = cells_before(&plan, r1);
        int64_t b0 = row_at(&plan, c0 + (c1 - c0) * mpi_rank / mpi_size, r0, r1);
        int64_t b1 = row_at(&plan, c0 + (c1 - c0) * (mpi_rank + 1) / mpi_size, r0, r1);
        if (!triangle)
            count_band(&want, n, b0, b1, threads);
        format_band(layout, max_dist, n, name_sizes, names, triangle, threads, b0, b1, r0 == 0 && mpi_rank == 0);
        check_mpi_status();
        if (mo.shared)
            write_band_shared();
        else
            write_bands_in_order();
        unmap_band();
        progress_update(r1, n);
        r0 = r1;
    } while (r0 < n);
    progress_end();
    if (!triangle)
        end_band_count();
}

void finish_mpi_output()
{
    check_mpi_status();
    if (mo.file_open) {
        mo.file_open = 0;
        if (MPI_File_close(&mo.file) != MPI_SUCCESS)
            refuse_write();
    }
    check_mpi_status();
    if (mpi_rank == 0)
        finish_output();
    check_mpi_status();
}
