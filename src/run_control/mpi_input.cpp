#include "run_control/mpi_input.h"

#include <fcntl.h>
#include <mpi.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "alignment/alignment.h"
#include "run_control/memory.h"
#include "run_control/mpi_exit.h"
#include "run_control/mpi_run.h"
#include "run_control/options.h"

#define SHARED_PIECE (4 << 20)

static char *piece;
static int32_t copy_in_place;  // standard input is the copy

void free_shared_input()
{
    if (piece)
        mem_free(piece, SHARED_PIECE);
    piece = nullptr;
}

// A failed read is sent as -1, so that every process fails alike.
static int64_t read_piece()
{
    ssize_t n;
    do
        n = read(STDIN_FILENO, piece, SHARED_PIECE);
    while (n < 0 && errno == EINTR);
    return n;
}

static bool write_all(int fd, const char *p, int64_t n)
{
    while (n > 0) {
        ssize_t done = write(fd, p, (size_t)n);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return false;
        p += done;
        n -= done;
    }
    return true;
}

// Every process takes every piece, whatever its own copy's state, so that
// the broadcasts stay in step.
static bool receive_pieces(int copy)
{
    bool kept = copy >= 0;
    for (;;) {
        int64_t n = mpi_rank == 0 ? read_piece() : 0;
        MPI_Bcast(&n, 1, MPI_INT64_T, 0, MPI_COMM_WORLD);
        if (n <= 0)
            return kept && n == 0;
        MPI_Bcast(piece, (int)n, MPI_BYTE, 0, MPI_COMM_WORLD);
        kept = kept && write_all(copy, piece, n);
    }
}

// An input that could not be read or kept is read as a descriptor that
// fails, so the reader says what it says of an unreadable input.
static void make_standard_input(int copy, bool kept)
{
    int fd = kept ? copy : open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (kept)
        lseek(copy, 0, SEEK_SET);
    if (fd >= 0 && dup2(fd, STDIN_FILENO) >= 0)
        copy_in_place = kept;
    if (copy >= 0)
        close(copy);
    if (!kept && fd >= 0)
        close(fd);
}

void share_standard_input()
{
    piece = (char *)mem_alloc(SHARED_PIECE);
    int copy = memfd_create("quillmere-input", MFD_CLOEXEC);
    check_mpi_status();
    bool kept = receive_pieces(copy);
    free_shared_input();
    make_standard_input(copy, kept);
}

void drop_shared_input()
{
    if (copy_in_place && ftruncate(STDIN_FILENO, 0) != 0) {
        // Given back at the end of the process instead.
    }
    copy_in_place = 0;
}

// FNV-1a over every name, its end included.
static int64_t names_hash()
{
    uint64_t h = 14695981039346656037ull;
    for (int32_t i = 0; i < seq_count; i++)
        for (int32_t k = 0; k < name_sizes[i]; k++)
            h = (h ^ (unsigned char)names[i][k]) * 1099511628211ull;
    return (int64_t)(h >> 1);
}

void refuse_different_alignments()
{
    int64_t mine[3] = {seq_count, aln_len, names_hash()}, low[3], high[3];
    MPI_Allreduce(mine, low, 3, MPI_INT64_T, MPI_MIN, MPI_COMM_WORLD);
    MPI_Allreduce(mine, high, 3, MPI_INT64_T, MPI_MAX, MPI_COMM_WORLD);
    for (int32_t k = 0; k < 3; k++)
        if (low[k] != high[k]) {
            fprintf(stderr, "The processes read different alignments from \"%s\"\n", in_path ? in_path : "-");
            exit(1);
        }
}
